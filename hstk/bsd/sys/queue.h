// Intrusive singly and doubly linked lists with the kernel's macro names.
#pragma once

// Links live inside the elements, so inserting allocates nothing and cannot fail, but an element
// needs a separate entry field for each list it is on at once. SLIST keeps forward links only;
// LIST and TAILQ also store the address of the pointer that leads to an element, which lets
// removal skip the search. Macros take no lock and evaluate arguments repeatedly, so pass
// expressions without side effects.
#define SLIST_HEAD(name, type) struct name { struct type *slh_first; }
#define SLIST_HEAD_INITIALIZER(head) { nullptr }
#define SLIST_ENTRY(type) struct { struct type *sle_next; }
#define SLIST_FIRST(head) ((head)->slh_first)
#define SLIST_EMPTY(head) ((head)->slh_first == nullptr)
#define SLIST_NEXT(elm, field) ((elm)->field.sle_next)
#define SLIST_INIT(head) do { (head)->slh_first = nullptr; } while (0)
#define SLIST_FOREACH(var, head, field) \
  for ((var) = SLIST_FIRST(head); (var); (var) = SLIST_NEXT(var, field))
// The successor is read before the body runs, so the body may unlink or free var, but not tvar.
// The trailing 1 keeps the last element, whose successor is null, from ending the loop early.
#define SLIST_FOREACH_SAFE(var, head, field, tvar) \
  for ((var) = SLIST_FIRST(head); (var) && ((tvar) = SLIST_NEXT(var, field), 1); (var) = (tvar))
#define SLIST_INSERT_HEAD(head, elm, field) do { \
    (elm)->field.sle_next = (head)->slh_first; (head)->slh_first = (elm); } while (0)
#define SLIST_INSERT_AFTER(slistelm, elm, field) do { \
    (elm)->field.sle_next = (slistelm)->field.sle_next; (slistelm)->field.sle_next = (elm); } while (0)
#define SLIST_REMOVE_HEAD(head, field) do { \
    (head)->slh_first = (head)->slh_first->field.sle_next; } while (0)
// Walks from the head to find the predecessor; elm must be on the list, or the walk dereferences
// null.
#define SLIST_REMOVE(head, elm, type, field) do { \
    if ((head)->slh_first == (elm)) { SLIST_REMOVE_HEAD(head, field); } else { \
      struct type *curelm_ = (head)->slh_first; \
      while (curelm_->field.sle_next != (elm)) curelm_ = curelm_->field.sle_next; \
      curelm_->field.sle_next = curelm_->field.sle_next->field.sle_next; } } while (0)

#define LIST_HEAD(name, type) struct name { struct type *lh_first; }
#define LIST_HEAD_INITIALIZER(head) { nullptr }
#define LIST_ENTRY(type) struct { struct type *le_next; struct type **le_prev; }
#define LIST_FIRST(head) ((head)->lh_first)
#define LIST_EMPTY(head) ((head)->lh_first == nullptr)
#define LIST_NEXT(elm, field) ((elm)->field.le_next)
#define LIST_INIT(head) do { (head)->lh_first = nullptr; } while (0)
#define LIST_FOREACH(var, head, field) \
  for ((var) = LIST_FIRST(head); (var); (var) = LIST_NEXT(var, field))
#define LIST_FOREACH_SAFE(var, head, field, tvar) \
  for ((var) = LIST_FIRST(head); (var) && ((tvar) = LIST_NEXT(var, field), 1); (var) = (tvar))
#define LIST_INSERT_HEAD(head, elm, field) do { \
    if (((elm)->field.le_next = (head)->lh_first) != nullptr) \
      (head)->lh_first->field.le_prev = &(elm)->field.le_next; \
    (head)->lh_first = (elm); (elm)->field.le_prev = &(head)->lh_first; } while (0)
// Needs no head, because le_prev addresses either the head's pointer or the previous element's
// le_next. The element's own links stay stale, so it must not be removed twice.
#define LIST_REMOVE(elm, field) do { \
    if ((elm)->field.le_next != nullptr) \
      (elm)->field.le_next->field.le_prev = (elm)->field.le_prev; \
    *(elm)->field.le_prev = (elm)->field.le_next; } while (0)

#define TAILQ_HEAD(name, type) struct name { struct type *tqh_first; struct type **tqh_last; }
#define TAILQ_HEAD_INITIALIZER(head) { nullptr, &(head).tqh_first }
#define TAILQ_ENTRY(type) struct { struct type *tqe_next; struct type **tqe_prev; }
#define TAILQ_FIRST(head) ((head)->tqh_first)
#define TAILQ_EMPTY(head) ((head)->tqh_first == nullptr)
#define TAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
// A zeroed head is not an empty queue: tqh_last must address tqh_first, since appending stores
// through it.
#define TAILQ_INIT(head) do { (head)->tqh_first = nullptr; (head)->tqh_last = &(head)->tqh_first; } while (0)
// Relies on head and entry sharing one layout. With A then B, tqh_last addresses B's entry; read
// as a head, its second field is B's tqe_prev, which addresses A's tqe_next, giving B. An empty
// queue gives null.
#define TAILQ_LAST(head, headname) (*(((struct headname *)((head)->tqh_last))->tqh_last))
#define TAILQ_PREV(elm, headname, field) (*(((struct headname *)((elm)->field.tqe_prev))->tqh_last))
#define TAILQ_FOREACH(var, head, field) \
  for ((var) = TAILQ_FIRST(head); (var); (var) = TAILQ_NEXT(var, field))
#define TAILQ_FOREACH_SAFE(var, head, field, tvar) \
  for ((var) = TAILQ_FIRST(head); (var) && ((tvar) = TAILQ_NEXT(var, field), 1); (var) = (tvar))
#define TAILQ_INSERT_HEAD(head, elm, field) do { \
    if (((elm)->field.tqe_next = (head)->tqh_first) != nullptr) \
      (head)->tqh_first->field.tqe_prev = &(elm)->field.tqe_next; \
    else (head)->tqh_last = &(elm)->field.tqe_next; \
    (head)->tqh_first = (elm); (elm)->field.tqe_prev = &(head)->tqh_first; } while (0)
// The store through the old tqh_last must come before tqh_last moves, or elm would link to itself.
#define TAILQ_INSERT_TAIL(head, elm, field) do { \
    (elm)->field.tqe_next = nullptr; (elm)->field.tqe_prev = (head)->tqh_last; \
    *(head)->tqh_last = (elm); (head)->tqh_last = &(elm)->field.tqe_next; } while (0)
// Removing the last element moves tqh_last back to the link before it; for a sole element that is
// tqh_first, the empty state again.
#define TAILQ_REMOVE(head, elm, field) do { \
    if ((elm)->field.tqe_next != nullptr) \
      (elm)->field.tqe_next->field.tqe_prev = (elm)->field.tqe_prev; \
    else (head)->tqh_last = (elm)->field.tqe_prev; \
    *(elm)->field.tqe_prev = (elm)->field.tqe_next; } while (0)
