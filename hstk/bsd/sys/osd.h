// Object-specific data: numbered slots through which a subsystem hangs
// data of its own on objects it does not own (the helper data of a TCP
// control block). A user of a type registers a slot, with a destructor for
// values still set when the slot is withdrawn; each object carries a
// struct osd holding its values, grown on demand and shrunk again as its
// last values go.
//
// Callers: the helper framework (kern_khelp). Below: kernel malloc.
//
// Locks, per type: the module lock (sx) serialises registration; the
// object lock is taken shared by get, set and del and exclusively while a
// slot is withdrawn from every object; the list lock (mtx) guards the list
// of objects that hold values. An object's own struct osd is written only
// under its owner's lock (a control block's inpcb lock).
#pragma once

#include "bsd/sys/kdefs.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/queue.h"

namespace bsd {

MALLOC_DECLARE(M_OSD);  // the slot tables and the objects' value arrays

constexpr u_int OSD_THREAD = 1;
constexpr u_int OSD_JAIL = 2;
constexpr u_int OSD_KHELP = 3;
constexpr u_int OSD_FIRST = OSD_THREAD;
constexpr u_int OSD_LAST = OSD_KHELP;

// Embedded in the object, zeroed with it: no slots, on no list.
struct osd {
  u_int osd_nslots;            // slots the array holds (the highest set)
  void **osd_slots;            // slot n's value at index n - 1
  LIST_ENTRY(osd) osd_next;    // on the type's list while it holds slots
};

typedef void (*osd_destructor_t)(void *value);
typedef int (*osd_method_t)(void *obj, void *data);

// A free slot of type (numbered from 1); destructor may be null. The
// types here have no methods: methods must be null.
int osd_register(u_int type, osd_destructor_t destructor, osd_method_t *methods);
// Withdraws slot: its values on every object go to the destructor.
void osd_deregister(u_int type, u_int slot);
// 0, or ENOMEM when the object's slots could not grow (value not set).
int osd_set(u_int type, osd *hosd, u_int slot, void *value);
void *osd_get(u_int type, osd *hosd, u_int slot);
// Clears slot on the object, through the destructor.
void osd_del(u_int type, osd *hosd, u_int slot);
// Clears every slot of the object (its end).
void osd_exit(u_int type, osd *hosd);

// Start-up hook (locks stage): the types' locks.
void osd_init(const void *);

}  // namespace bsd
