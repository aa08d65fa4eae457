// The stack's clock, start-up hooks and boot tunables.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

// Written only by the progress thread, read everywhere without a lock.
extern volatile int ticks;      // starts at 1
extern int hz;                  // 100
extern int tick;                // 10000 microseconds
extern volatile int64_t time_second;  // progress-thread seconds, from 1
extern volatile int64_t time_uptime;

// ---- start-up hooks ----------------------------------------------------------
// A hook is a row of the stack's one registration table
// (kern/kern_sysinit_table.cpp); mi_startup sorts the rows by (subsystem,
// order) and runs each once. Subsystem 0 marks a placeholder, 1 a hook
// that has run.
struct sysinit {
  u_int subsystem;
  u_int order;
  void (*func)(const void *udata);
  const void *udata;
};

constexpr u_int SI_SUB_DUMMY = 0x0000000;
constexpr u_int SI_SUB_DONE = 0x0000001;
constexpr u_int SI_SUB_TUNABLES = 0x0700000;
constexpr u_int SI_SUB_KMEM = 0x1800000;
constexpr u_int SI_SUB_LOCK = 0x1b00000;
constexpr u_int SI_SUB_RANDOM = 0x2120000;
constexpr u_int SI_SUB_INTRINSIC = 0x2200000;
constexpr u_int SI_SUB_MBUF = 0x2700000;
constexpr u_int SI_SUB_SOFTINTR = 0x2800001;
constexpr u_int SI_SUB_INIT_IF = 0x3000000;
constexpr u_int SI_SUB_PSEUDO = 0x7000000;
constexpr u_int SI_SUB_PROTO_BEGIN = 0x8000000;
constexpr u_int SI_SUB_PROTO_IF = 0x8400000;
constexpr u_int SI_SUB_PROTO_DOMAININIT = 0x8600000;
constexpr u_int SI_SUB_PROTO_DOMAIN = 0x8800000;
constexpr u_int SI_SUB_PROTO_IFATTACHDOMAIN = 0x8800001;
constexpr u_int SI_SUB_PROTO_END = 0x8ffffff;

constexpr u_int SI_ORDER_FIRST = 0x0000000;
constexpr u_int SI_ORDER_SECOND = 0x0000001;
constexpr u_int SI_ORDER_THIRD = 0x0000002;
constexpr u_int SI_ORDER_FOURTH = 0x0000003;
constexpr u_int SI_ORDER_MIDDLE = 0x1000000;
constexpr u_int SI_ORDER_ANY = 0xfffffff;

// The registration table (kern/kern_sysinit_table.cpp).
extern const sysinit sysinit_table[];
extern const size_t sysinit_table_count;
// Sorts a private copy of the rows and runs them (FreeBSD order).
void mi_startup();
// The same runner over any table, for tests of the ordering.
void mi_startup_rows(const sysinit *rows, size_t n);

// ---- boot tunables -------------------------------------------------------------
// Read from environment variables named by their dotted names; numbers
// take one optional K, M, G or T suffix (powers of 1024). Returns 1 and
// stores the value, or 0 and leaves it alone.
int getenv_quad(const char *name, quad_t *value);
int getenv_int(const char *name, int *value);
int getenv_uint(const char *name, u_int *value);
int getenv_long(const char *name, long *value);
int getenv_ulong(const char *name, u_long *value);
char *getenv(const char *name);  // the environment's string (not a copy)
void freeenv(char *env);
int testenv(const char *name);

struct tunable_int { const char *path; int *var; };
struct tunable_long { const char *path; long *var; };
struct tunable_ulong { const char *path; u_long *var; };
void tunable_int_init(const void *t);
void tunable_long_init(const void *t);
void tunable_ulong_init(const void *t);

#define TUNABLE_INT_FETCH(path, var) ::bsd::getenv_int((path), (var))
#define TUNABLE_LONG_FETCH(path, var) ::bsd::getenv_long((path), (var))
#define TUNABLE_ULONG_FETCH(path, var) ::bsd::getenv_ulong((path), (var))
#define TUNABLE_QUAD_FETCH(path, var) ::bsd::getenv_quad((path), (var))

}  // namespace bsd
