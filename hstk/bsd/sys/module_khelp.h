// A helper as a module: its record, and the module event handler that
// loads it (creating the zone of its per-object data, running its own
// initialisation, registering it) and unloads it.
//
// A helper declared with KHELP_DECLARE_MOD_UMA loads at start-up from a
// row of the registration table (kern_sysinit_table):
//   {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_ANY, module_register_init, &h_<name>}
#pragma once

#include "bsd/sys/hhook.h"
#include "bsd/sys/khelp.h"
#include "bsd/sys/module.h"
#include "bsd/sys/queue.h"
#include "bsd/vm/uma.h"

namespace bsd {

constexpr int HELPER_NAME_MAXLEN = 16;
constexpr uint16_t HELPER_NEEDS_OSD = 0x01;  // keeps data on each object of its classes

// A helper sets h_classes and, as it needs, h_flags, mod_init and
// mod_destroy; the framework fills the rest.
struct helper {
  int (*mod_init)();
  int (*mod_destroy)();
  char h_name[HELPER_NAME_MAXLEN];
  uma_zone_t h_zone;              // its data items (HELPER_NEEDS_OSD)
  hookinfo *h_hooks;
  uint32_t h_nhooks;
  uint32_t h_classes;
  int32_t h_id;                   // its object-specific data slot
  volatile uint32_t h_refcount;   // objects holding its data
  uint16_t h_flags;
  TAILQ_ENTRY(helper) h_next;
};

struct khelp_modevent_data {
  const char *name;   // lives as long as the process: its zone keeps it
  struct helper *helper;
  hookinfo *hooks;
  int nhooks;
  int uma_zsize;      // size of its data items; 0 without data
  uma_ctor umactor;
  uma_dtor umadtor;
};

// MOD_LOAD: 0, EINVAL (data without a size), ENOMEM, or the helper's own
// or registration's error. MOD_UNLOAD (QUIESCE, SHUTDOWN): 0, or EBUSY
// while objects hold its data.
int khelp_modevent(module_t mod, int event_type, void *data);

#define KHELP_DECLARE_MOD_UMA(hname, hdata, hhooks, size, ctor, dtor)                     \
  ::bsd::khelp_modevent_data kmd_##hname = {                                              \
      #hname, (hdata), (hhooks), static_cast<int>(sizeof(hhooks) / sizeof((hhooks)[0])),   \
      static_cast<int>(size), (ctor), (dtor)};                                              \
  const ::bsd::moduledata h_##hname = {#hname, ::bsd::khelp_modevent, &kmd_##hname}
#define KHELP_DECLARE_MOD(hname, hdata, hhooks) KHELP_DECLARE_MOD_UMA(hname, hdata, hhooks, 0, nullptr, nullptr)

}  // namespace bsd
