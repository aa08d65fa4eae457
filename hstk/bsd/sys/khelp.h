// The helper framework's interface for subsystems and helpers: a
// subsystem sets up the data of the helpers of its class when it creates
// an object and releases it when the object ends; helpers find their data
// and their id, and add or remove hook functions of their own.
//
// Callers: TCP (control block creation and discard), helpers. Below:
// kern_khelp (module_khelp.h holds the helper record and its module).
#pragma once

#include "bsd/sys/kdefs.h"
#include "bsd/sys/rwlock.h"

namespace bsd {

struct helper;
struct hookinfo;
struct osd;

// Classes of objects a helper keeps data on.
constexpr uint32_t HELPER_CLASS_TCP = 0x00000001;

int khelp_register_helper(helper *h);
// 0, ENOENT (not registered) or EBUSY (objects still hold its data).
int khelp_deregister_helper(helper *h);

// Sets up the data of every helper of classes on the object: 0, or ENOMEM
// with none of it left set up. Never waits (called under the object's
// lock).
int khelp_init_osd(uint32_t classes, osd *hosd);
// Releases every helper's data of the object.
int khelp_destroy_osd(osd *hosd);
void *khelp_get_osd(osd *hosd, int32_t id);
// The id of the helper of that name, or -1.
int32_t khelp_get_id(const char *hname);

int khelp_add_hhook(hookinfo *hki, uint32_t flags);
int khelp_remove_hhook(hookinfo *hki);

// Start-up: the helper list's lock (locks stage); at the end of start-up,
// the helpers registered meanwhile join the hook points registered after
// them (khelp_init those outside the stack instance, khelp_vnet_init those
// in it).
extern rw_args khelp_list_lock_args;
void khelp_init(const void *);
void khelp_vnet_init(const void *);

}  // namespace bsd
