// Boot tunables from the environment: the variable's name is the tunable's
// dotted name; numbers take one optional K, M, G or T suffix.
//
// Callers: the tunable start-up hooks and direct reads in the stack.

#include <cstdlib>

#include "bsd/sys/kernel.h"

namespace bsd {

char *getenv(const char *name) { return std::getenv(name); }
void freeenv(char *) {}
int testenv(const char *name) { return std::getenv(name) != nullptr; }

int getenv_quad(const char *name, quad_t *value) {
  const char *s = std::getenv(name);
  if (!s) return 0;
  char *end = nullptr;
  long long iv = std::strtoll(s, &end, 0);
  if (end == s) return 0;
  switch (end[0]) {
    case 't': case 'T': iv *= 1024; [[fallthrough]];
    case 'g': case 'G': iv *= 1024; [[fallthrough]];
    case 'm': case 'M': iv *= 1024; [[fallthrough]];
    case 'k': case 'K': iv *= 1024; [[fallthrough]];
    case '\0': break;
    default: return 0;
  }
  if (end[0] != '\0' && end[1] != '\0') return 0;
  *value = iv;
  return 1;
}

int getenv_int(const char *name, int *value) {
  quad_t v;
  if (!getenv_quad(name, &v)) return 0;
  *value = static_cast<int>(v);
  return 1;
}

int getenv_uint(const char *name, u_int *value) {
  quad_t v;
  if (!getenv_quad(name, &v)) return 0;
  *value = static_cast<u_int>(v);
  return 1;
}

int getenv_long(const char *name, long *value) {
  quad_t v;
  if (!getenv_quad(name, &v)) return 0;
  *value = static_cast<long>(v);
  return 1;
}

int getenv_ulong(const char *name, u_long *value) {
  quad_t v;
  if (!getenv_quad(name, &v)) return 0;
  *value = static_cast<u_long>(v);
  return 1;
}

void tunable_int_init(const void *data) {
  auto *t = static_cast<const tunable_int *>(data);
  getenv_int(t->path, t->var);
}

void tunable_long_init(const void *data) {
  auto *t = static_cast<const tunable_long *>(data);
  getenv_long(t->path, t->var);
}

void tunable_ulong_init(const void *data) {
  auto *t = static_cast<const tunable_ulong *>(data);
  getenv_ulong(t->path, t->var);
}

}  // namespace bsd
