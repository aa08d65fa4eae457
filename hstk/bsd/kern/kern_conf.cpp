// The configuration file: "name=value" lines applied as sysctl writes at
// start-up, and the conversion of one setting by the oid's type.
//
// Caller: hstk_sysctl_init (start-up); the command server for one setting.

#include <cstdlib>
#include <cstring>

#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "os_host/os_stdio.h"

namespace bsd {

// Turns lines of text into typed sysctl writes. os_sysctl_from_file skips a line's leading blanks
// and passes the rest to kernel_sysctl_set_keyval, which splits a private copy, looks the oid up
// by name, converts the text by the oid's type and hands the binary value to kernel_sysctl. A
// refused setting is reported with the file's base name and a line number, and reading goes on
// with the next line.
const char *fbasename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

static bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

int kernel_sysctl_set_keyval(const char *string) {
  char buf[2048];
  size_t slen = std::strlen(string);
  if (slen >= sizeof(buf)) {
    printf("oid too long: '%s'", string);
    return EINVAL;
  }
  std::memcpy(buf, string, slen + 1);

  // The first '=' splits the copy: "a.b= 5" gives the name "a.b" and the value "5". Later '='
  // signs and trailing blanks stay in the value; blanks before the '=' stay in the name.
  char *value = std::strchr(buf, '=');
  if (value) {
    *value++ = '\0';
    while (is_space(*value)) value++;
  }

  int mib[CTL_MAXNAME];
  int len = 0;
  sysctl_oid *oid = nullptr;
  int error = name2oid(buf, mib, &len, &oid);
  if (error) return error;

  u_int kind = oid->oid_kind;
  u_int type = kind & CTLTYPE;
  if (type == CTLTYPE_NODE) return EINVAL;
  if (!(kind & CTLFLAG_WR)) {
    if (kind & CTLFLAG_TUN) {
      printf("oid '%s' is a read only tunable", buf);
      printf("Tunable values are set in /boot/loader.conf");
    } else {
      printf("oid '%s' is read only", buf);
    }
    return EINVAL;
  }

  bool numeric = type == CTLTYPE_INT || type == CTLTYPE_UINT || type == CTLTYPE_LONG || type == CTLTYPE_ULONG ||
                 type == CTLTYPE_QUAD;
  if (numeric && (!value || !*value)) {
    printf("empty numeric value");
    return EINVAL;
  }
  // A string oid named without '=' is left as it is and counts as success; "name=" does have a
  // value, the empty one, and goes on to be written with length 0.
  if (type == CTLTYPE_STRING && !value) return 0;

  union {
    int i;
    u_int ui;
    long l;
    u_long ul;
    unsigned long long q;
  } num{};
  const void *newval = nullptr;
  size_t newlen = 0;
  char *end = nullptr;
  switch (type) {
    case CTLTYPE_INT:
      // Base 0 follows the prefix: "0x10" is 16 and "010" is 8. Text left after the number refuses
      // it, so "12k" and "12 " both fail. The UINT, LONG and ULONG cases parse alike.
      num.i = static_cast<int>(std::strtol(value, &end, 0));
      if (end == value || *end) {
        printf("invalid integer '%s'", value);
        return EINVAL;
      }
      newval = &num.i;
      newlen = sizeof(int);
      break;
    case CTLTYPE_UINT:
      num.ui = static_cast<u_int>(std::strtoul(value, &end, 0));
      if (end == value || *end) {
        printf("invalid unsigned integer '%s'", value);
        return EINVAL;
      }
      newval = &num.ui;
      newlen = sizeof(u_int);
      break;
    case CTLTYPE_LONG:
      num.l = std::strtol(value, &end, 0);
      if (end == value || *end) {
        printf("invalid long integer '%s'", value);
        return EINVAL;
      }
      newval = &num.l;
      newlen = sizeof(long);
      break;
    case CTLTYPE_ULONG:
      num.ul = std::strtoul(value, &end, 0);
      if (end == value || *end) {
        printf("invalid unsigned long integer '%s'", value);
        return EINVAL;
      }
      newval = &num.ul;
      newlen = sizeof(u_long);
      break;
    case CTLTYPE_QUAD:
      num.q = std::strtoull(value, nullptr, 10);
      newval = &num.q;
      newlen = sizeof(num.q);
      break;
    case CTLTYPE_STRING:
      newval = value;
      newlen = std::strlen(value);
      break;
    default:
      printf("oid '%s' is type %d, cannot set that", buf, static_cast<int>(type));
      return EINVAL;
  }
  return kernel_sysctl(nullptr, mib, static_cast<u_int>(len), nullptr, nullptr, newval, newlen, nullptr, 0);
}

// Only a file that cannot be opened gives -1; refused settings still end in 0.
int os_sysctl_from_file(const char *path) {
  os_file *f = os_fopen_read(path);
  if (!f) return -1;
  char line[1023];  // pieces of at most 1022 characters
  int lineno = 0;
  while (os_fgets(line, sizeof(line), f)) {
    lineno++;
    char *p = line;
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (!*p || *p == '#') continue;
    // A newline left in place would become part of the value, and a number such as "5\n" would
    // then fail the end check.
    char *nl = std::strchr(p, '\n');
    if (nl) *nl = '\0';
    if (kernel_sysctl_set_keyval(p) != 0) {
      printf("QEL error: config file %s:%d can't set %s\n", fbasename(path), lineno, p);
    }
  }
  os_fclose(f);
  os_flush_stdout();
  return 0;
}

}  // namespace bsd
