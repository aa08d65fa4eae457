// Module declarations, loaded at start-up by their hooks.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct module;
typedef module *module_t;
typedef int (*modeventhand_t)(module_t mod, int what, void *arg);

constexpr int MOD_LOAD = 0;
constexpr int MOD_UNLOAD = 1;
constexpr int MOD_SHUTDOWN = 2;
constexpr int MOD_QUIESCE = 3;

struct moduledata {
  const char *name;
  modeventhand_t evhand;
  void *priv;
};

struct module {
  char *name;
  modeventhand_t handler;
  void *arg;
  module *next;  // every loaded module stays reachable for the process's life
};

// Start-up hook of a module declaration (udata: moduledata).
void module_register_init(const void *data);
int modevent_nop(module_t mod, int what, void *arg);

}  // namespace bsd
