// The sysctl utility, run inside the process against the stack's own tree:
// lists, reads and writes sysctls with the output of FreeBSD 8.1's
// sysctl(8). It walks the tree through the meta-oids (sysctl.name,
// sysctl.next, sysctl.name2oid, sysctl.oidfmt, sysctl.oiddescr) like the
// kernel's own tool, so a handler sees exactly the requests it would there.
//
// Callers: the command server ("sysctl", "hstk_config"), sysctl_setval.
// Every call starts from clean flags; errors that end FreeBSD's program end
// this call with status 1 and leave the process running.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <type_traits>

#include <sys/time.h>

#include "bsd/sys/sysctl.h"
#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_server.h"

namespace bsd {

namespace {

// Turns command words into sysctl requests and prints the answers. run sets the flags on a
// sysctl_tool and either walks the whole tree with sysctl_all or hands the operands one by one to
// parse, which resolves a name to an oid, asks for its kind and format, and then shows it, walks
// below it or writes it. Both paths print through show_var, whose result tells newline whether a
// line was begun. A fatal error sets failed, which the callers test to stop early, while lesser
// errors only add to warncount. sysctl_setval takes the same route as sysctl_main, but into a
// stream that discards everything.
constexpr const char *kProg = "sysctl";
constexpr size_t kBuf = 8192;

struct sysctl_tool {
  FILE *out;
  bool aflag = false, bflag = false, dflag = false, eflag = false, hflag = false, iflag = false;
  bool Nflag = false, nflag = false, oflag = false, qflag = false, xflag = false, Qflag = false;
  // Errors that do not stop the run: names not found under -Q, and writes refused for a reason
  // parse does not treat as fatal. Without a fatal error this count is the exit status.
  int warncount = 0;
  bool failed = false;  // a fatal error: the call ends with status 1

  explicit sysctl_tool(FILE *o) : out(o) {}

  template <typename... A>
  void fatalx(const char *fmt, A... a) {
    cmd_warnx(kProg, fmt, a...);
    failed = true;
  }
  // Reads errno on entry, so it must be called before anything else that could change errno.
  template <typename... A>
  void fatal(const char *fmt, A... a) {
    cmd_warnc(kProg, errno, fmt, a...);
    failed = true;
  }

  int name2oid(const char *name, int *oidp);
  bool oidfmt(const int *oid, int len, char *fmt, u_int *kind);
  int show_var(const int *oid, int nlen);
  // The values of an int, long or quad leaf, blank separated; kind is the
  // format's second letter: U unsigned, X hexadecimal, K tenths of kelvin.
  template <typename T>
  void print_ints(const unsigned char *p, size_t len, char kind) {
    using U = std::make_unsigned_t<T>;
    const char *gap = "";
    // Bytes left over at the end that do not fill a whole T are ignored.
    for (; len >= sizeof(T); len -= sizeof(T), p += sizeof(T)) {
      T v;
      std::memcpy(&v, p, sizeof(v));
      std::fputs(gap, out);
      // Going through the unsigned type of the same width keeps the value from being
      // sign-extended: an int of -1 becomes 4294967295, not a 64-bit run of ones.
      uintmax_t uv = static_cast<U>(v);
      // The hexadecimal width is two digits per byte plus two for the prefix, so an int of 255
      // prints as 0x000000ff. For K, 3010 gives (3010 - 2732) / 10 = 27.8C; a negative K value
      // falls through to the plain signed form, without grouping.
      if (kind == 'U')
        std::fprintf(out, hflag ? "%'ju" : "%ju", uv);
      else if (kind == 'X')  // grouping never applies to hexadecimal
        std::fprintf(out, "%#0*jx", static_cast<int>(2 + 2 * sizeof(T)), uv);
      else if (kind == 'K' && v >= 0)
        std::fprintf(out, "%.1fC", (static_cast<double>(v) - 2732.0) / 10);
      else
        std::fprintf(out, hflag && kind != 'K' ? "%'jd" : "%jd", static_cast<intmax_t>(v));
      gap = " ";
    }
  }
  int show_struct(const char *fmt, const unsigned char *p, size_t len);
  int sysctl_all(const int *oid, int len);
  void parse(const char *string);
  // Takes show_var's result: only 0 means that text is waiting for its line end. Binary output
  // gets none, since a newline would mix with the value's bytes.
  void newline(int shown) {
    if (!shown && !bflag) std::fputc('\n', out);
  }
};

void usage() {
  std::fprintf(cmd_out(), "%s\n%s\n", "usage: sysctl [-bdehiNnoqx] name[=value] ...",
               "       sysctl [-bdehNnoqx] -a");
}

// The name travels as the request's new value, without its NUL, and the oid comes back as the old
// value. Returns the number of oid components, or -1 with errno set; oidp needs room for
// CTL_MAXNAME ints.
int sysctl_tool::name2oid(const char *name, int *oidp) {
  int qoid[2] = {0, 3};
  size_t j = CTL_MAXNAME * sizeof(int);
  if (sysctl(qoid, 2, oidp, &j, name, std::strlen(name)) < 0) return -1;
  return static_cast<int>(j / sizeof(int));
}

// The answer is a u_int of kind (type and flag bits) followed by the format string. Either output
// pointer may be null; fmt must hold kBuf bytes. On failure the fatal flag is already set, so
// callers only clean up and return.
bool sysctl_tool::oidfmt(const int *oid, int len, char *fmt, u_int *kind) {
  int qoid[CTL_MAXNAME + 2] = {0, 4};
  std::memcpy(qoid + 2, oid, static_cast<size_t>(len) * sizeof(int));
  unsigned char buf[kBuf];
  size_t j = sizeof(buf);
  int i = sysctl(qoid, static_cast<u_int>(len + 2), buf, &j, nullptr, 0);
  if (i) {
    fatal("sysctl fmt %d %zu %d", i, j, errno);
    return false;
  }
  if (kind) std::memcpy(kind, buf, sizeof(u_int));
  if (fmt) {
    // An answer of 7 bytes, for example, leaves 3 for the format. Since n is at most kBuf less the
    // size of kind, the terminator below stays inside a kBuf buffer.
    size_t n = j > sizeof(u_int) ? j - sizeof(u_int) : 0;
    std::memcpy(fmt, buf + sizeof(u_int), n);
    fmt[n] = '\0';
  }
  return true;
}

// The structures FreeBSD's tool knows by format name.
struct clockinfo_rec {
  int hz, tick, spare, stathz, profhz;
};
// Filled by memcpy from the raw value, so member order and padding must match what the handler
// exports. The averages are fixed-point: 1024 with an fscale of 2048 prints as 0.50.
struct loadavg_rec {
  uint32_t ldavg[3];
  long fscale;
};

// Must list the same formats as show_struct. show_var asks here before it prints the name, so that
// an unknown structure can still be passed over without leaving half a line.
bool known_struct(const char *fmt) {
  return !std::strcmp(fmt, "S,clockinfo") || !std::strcmp(fmt, "S,loadavg") || !std::strcmp(fmt, "S,timeval");
}

// One of the known_struct formats; 0 when printed, 1 for a wrong size.
int sysctl_tool::show_struct(const char *fmt, const unsigned char *p, size_t len) {
  if (std::strcmp(fmt, "S,clockinfo") == 0) {
    clockinfo_rec ci;
    if (len != sizeof(ci)) {
      cmd_warnx(kProg, "S_clockinfo %zu != %zu", len, sizeof(ci));
      return 1;
    }
    std::memcpy(&ci, p, sizeof(ci));
    std::fprintf(out, hflag ? "{ hz = %'d, tick = %'d, profhz = %'d, stathz = %'d }"
                            : "{ hz = %d, tick = %d, profhz = %d, stathz = %d }",
                 ci.hz, ci.tick, ci.profhz, ci.stathz);
    return 0;
  }
  if (std::strcmp(fmt, "S,loadavg") == 0) {
    loadavg_rec la;
    if (len != sizeof(la)) {
      cmd_warnx(kProg, "S_loadavg %zu != %zu", len, sizeof(la));
      return 1;
    }
    std::memcpy(&la, p, sizeof(la));
    double f = static_cast<double>(la.fscale);
    std::fprintf(out, hflag ? "{ %'.2f %'.2f %'.2f }" : "{ %.2f %.2f %.2f }", la.ldavg[0] / f, la.ldavg[1] / f,
                 la.ldavg[2] / f);
    return 0;
  }
  if (std::strcmp(fmt, "S,timeval") == 0) {
    timeval tv;
    if (len != sizeof(tv)) {
      cmd_warnx(kProg, "S_timeval %zu != %zu", len, sizeof(tv));
      return 1;
    }
    std::memcpy(&tv, p, sizeof(tv));
    std::fprintf(out, hflag ? "{ sec = %'jd, usec = %'ld } " : "{ sec = %jd, usec = %ld } ",
                 static_cast<intmax_t>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    char when[32];
    time_t sec = tv.tv_sec;
    if (ctime_r(&sec, when)) {
      // ctime_r ends its text with a newline; it is cut because the caller ends the line.
      when[std::strcspn(when, "\n")] = '\0';
      std::fputs(when, out);
    }
    return 0;
  }
  return 1;
}

// 0 when something was printed, 1 when there was nothing to print.
int sysctl_tool::show_var(const int *oid, int nlen) {
  int qoid[CTL_MAXNAME + 2] = {0, 1};
  std::memcpy(qoid + 2, oid, static_cast<size_t>(nlen) * sizeof(int));
  char name[kBuf] = {};
  size_t j = sizeof(name);
  int i = sysctl(qoid, static_cast<u_int>(nlen + 2), name, &j, nullptr, 0);
  if (i || !j) {
    fatal("sysctl name %d %zu %d", i, j, errno);
    return -1;
  }
  // The name was looked up first, so a bad oid is still fatal under -Q.
  if (Qflag) return 1;
  if (Nflag) {
    std::fputs(name, out);
    return 0;
  }
  const char *sep = eflag ? "=" : ": ";
  if (dflag) {
    char descr[kBuf] = {};
    // Only the request number changes; the target oid is still in place from qoid[2] on. The
    // result is not checked: the buffer is zeroed and one byte is held back, so an oid without a
    // description prints as an empty one.
    qoid[1] = 5;
    j = sizeof(descr) - 1;
    sysctl(qoid, static_cast<u_int>(nlen + 2), descr, &j, nullptr, 0);
    if (!nflag) std::fprintf(out, "%s%s", name, sep);
    std::fputs(descr, out);
    return 0;
  }

  // The size first, then the value in a buffer twice as large (a value may
  // grow in between).
  j = 0;
  sysctl(oid, static_cast<u_int>(nlen), nullptr, &j, nullptr, 0);
  j += j;
  // The extra byte is for the terminator written at val[len]. It also makes the request nonzero
  // when the size query reported nothing.
  auto *val = static_cast<unsigned char *>(std::malloc(j + 1));
  if (!val) {
    cmd_warnx(kProg, "malloc failed");
    return 1;
  }
  size_t len = j;
  i = sysctl(oid, static_cast<u_int>(nlen), val, &len, nullptr, 0);
  if (i || !len) {
    std::free(val);
    return 1;
  }
  // Raw output needs no format, so it leaves before oidfmt is asked.
  if (bflag) {
    std::fwrite(val, 1, len, out);
    std::free(val);
    return 0;
  }
  val[len] = '\0';
  char fmtbuf[kBuf];
  u_int kind = 0;
  if (!oidfmt(oid, nlen, fmtbuf, &kind)) {
    std::free(val);
    return -1;
  }
  const char *fmt = fmtbuf;
  const unsigned char *p = val;
  int rc = 0;
  switch (*fmt) {
    case 'A':
      if (!nflag) std::fprintf(out, "%s%s", name, sep);
      // The precision limits the text to the bytes returned; printing also stops at the first NUL.
      std::fprintf(out, "%.*s", static_cast<int>(len), reinterpret_cast<const char *>(p));
      break;
    case 'I':
      if (!nflag) std::fprintf(out, "%s%s", name, sep);
      print_ints<int>(p, len, fmt[1]);
      break;
    case 'L':
      if (!nflag) std::fprintf(out, "%s%s", name, sep);
      print_ints<long>(p, len, fmt[1]);
      break;
    case 'Q':
      if (!nflag) std::fprintf(out, "%s%s", name, sep);
      print_ints<int64_t>(p, len, fmt[1]);
      break;
    case 'P': {
      if (!nflag) std::fprintf(out, "%s%s", name, sep);
      void *ptr = nullptr;
      // Copies no more than a pointer's size; for a shorter value the remaining bytes stay zero
      // from the initialisation.
      std::memcpy(&ptr, p, len < sizeof(ptr) ? len : sizeof(ptr));
      std::fprintf(out, "%p", ptr);
      break;
    }
    default: {
      if (known_struct(fmt)) {
        if (!nflag) std::fprintf(out, "%s%s", name, sep);
        rc = show_struct(fmt, p, len);
        break;
      }
      // Opaque values are passed over unless -o or -x asks for a dump. Result 1 keeps newline from
      // leaving an empty line for each of them in a full listing.
      if (!oflag && !xflag) {
        rc = 1;
        break;
      }
      if (!nflag) std::fprintf(out, "%s%s", name, sep);
      std::fprintf(out, "Format:%s Length:%zu Dump:0x", fmt, len);
      while (len-- && (xflag || p < val + 16)) std::fprintf(out, "%02x", *p++);
      if (!xflag && len > 16) std::fputs("...", out);
      break;
    }
  }
  std::free(val);
  return rc;
}

// Every leaf below oid[0..len) (len 0: the whole tree but the meta-oids).
int sysctl_tool::sysctl_all(const int *oid, int len) {
  int name1[CTL_MAXNAME + 2], name2[CTL_MAXNAME + 2];
  name1[0] = 0;
  name1[1] = 2;
  size_t l1 = 2;
  if (len) {
    std::memcpy(name1 + 2, oid, static_cast<size_t>(len) * sizeof(int));
    l1 += static_cast<size_t>(len);
  } else {
    // Starting the search at top-level number 1 passes over everything under 0, where the
    // meta-oids live.
    name1[2] = 1;
    l1++;
  }
  for (;;) {
    size_t l2 = sizeof(name2);
    int j = sysctl(name1, static_cast<u_int>(l1), name2, &l2, nullptr, 0);
    if (j < 0) {
      // ENOENT from the next-oid request means there is no further leaf, the normal end of the
      // walk.
      if (errno == ENOENT) return 0;
      fatal("sysctl(getnext) %d %zu", j, l2);
      return 1;
    }
    l2 /= sizeof(int);
    // The next leaf can lie outside the subtree asked for. Starting from {4, 2}, an answer of {4,
    // 3, 1} differs at index 1 and ends the walk; an answer shorter than the prefix does too.
    if (len < 0 || l2 < static_cast<size_t>(len)) return 0;
    for (int i = 0; i < len; i++)
      if (name2[i] != oid[i]) return 0;
    int i = show_var(name2, static_cast<int>(l2));
    if (failed) return 1;
    newline(i);
    // The leaf just shown becomes the starting point of the next request; this is what moves the
    // walk forward.
    std::memcpy(name1 + 2, name2, l2 * sizeof(int));
    l1 = 2 + l2;
  }
}

// Handles one operand, "name" or "name=value". Results are reported only through failed and
// warncount; run looks at failed before it takes the next operand.
void sysctl_tool::parse(const char *string) {
  char buf[kBuf];
  if (static_cast<size_t>(std::snprintf(buf, sizeof(buf), "%s", string)) >= sizeof(buf)) {
    fatalx("oid too long: '%s'", string);
    return;
  }
  char *newval = nullptr;
  size_t newsize = 0;
  // Splits at the first '=', so a string value may itself contain one. Blanks after it are
  // dropped: "a.b= 5" yields the name "a.b" and the value "5".
  if (char *cp = std::strchr(buf, '=')) {
    *cp++ = '\0';
    while (*cp == ' ' || (*cp >= '\t' && *cp <= '\r')) cp++;
    newval = cp;
    newsize = std::strlen(cp);
  }
  // FreeBSD's messages name the setting by its name part only.
  const char *bufp = buf;

  int mib[CTL_MAXNAME];
  int len = name2oid(bufp, mib);
  if (len < 0) {
    // The order decides when flags are combined: -i ignores an unknown name altogether, -Q counts
    // it and goes on, -q ends the call with status 1 but no message.
    if (iflag) return;
    if (Qflag) {
      warncount++;
      return;
    }
    if (qflag) {
      failed = true;
      return;
    }
    fatalx("unknown oid '%s'", bufp);
    return;
  }
  char fmt[kBuf];
  u_int kind = 0;
  if (!oidfmt(mib, len, fmt, &kind)) return;

  // With -d a given value is ignored and nothing is written.
  if (newval == nullptr || dflag) {
    if ((kind & CTLTYPE) == CTLTYPE_NODE) {
      if (dflag) {
        int i = show_var(mib, len);
        if (failed) return;
        newline(i);
      }
      sysctl_all(mib, len);
    } else {
      int i = show_var(mib, len);
      if (failed) return;
      newline(i);
    }
    return;
  }

  if ((kind & CTLTYPE) == CTLTYPE_NODE) {
    fatalx("oid '%s' isn't a leaf node", bufp);
    return;
  }
  if (!(kind & CTLFLAG_WR)) {
    if (kind & CTLFLAG_TUN) {
      cmd_warnx(kProg, "oid '%s' is a read only tunable", bufp);
      fatalx("Tunable values are set in /boot/loader.conf");
    } else {
      fatalx("oid '%s' is read only", bufp);
    }
    return;
  }
  u_int type = kind & CTLTYPE;
  // Only numbers need text; a string sysctl may be set to the empty string.
  if ((type == CTLTYPE_INT || type == CTLTYPE_UINT || type == CTLTYPE_LONG || type == CTLTYPE_ULONG ||
       type == CTLTYPE_QUAD) &&
      newsize == 0) {
    fatalx("empty numeric value");
    return;
  }
  // Holds the converted number while value points at it; newsize is then changed from the text's
  // length to the member's size.
  union {
    int i;
    unsigned u;
    long l;
    unsigned long ul;
    int64_t q;
  } num{};
  const void *value = newval;
  char *end = nullptr;
  switch (type) {
    case CTLTYPE_INT:
      // Base 0 accepts decimal, 0x and leading-0 octal, so "0x10" is 16 and "010" is 8. The end
      // test refuses text without digits as well as trailing characters such as "5k".
      num.i = static_cast<int>(std::strtol(newval, &end, 0));
      if (end == newval || *end != '\0') return fatalx("invalid integer '%s'", newval);
      value = &num.i;
      newsize = sizeof(num.i);
      break;
    case CTLTYPE_UINT:
      num.u = static_cast<unsigned>(std::strtoul(newval, &end, 0));
      if (end == newval || *end != '\0') return fatalx("invalid unsigned integer '%s'", newval);
      value = &num.u;
      newsize = sizeof(num.u);
      break;
    case CTLTYPE_LONG:
      num.l = std::strtol(newval, &end, 0);
      if (end == newval || *end != '\0') return fatalx("invalid long integer '%s'", newval);
      value = &num.l;
      newsize = sizeof(num.l);
      break;
    case CTLTYPE_ULONG:
      num.ul = std::strtoul(newval, &end, 0);
      if (end == newval || *end != '\0') return fatalx("invalid unsigned long integer '%s'", newval);
      value = &num.ul;
      newsize = sizeof(num.ul);
      break;
    case CTLTYPE_STRING:
      // Strings are written as typed: value still points at the text, and newsize is its length
      // without the NUL.
      break;
    case CTLTYPE_QUAD:
      num.q = std::strtoll(newval, &end, 0);
      if (end == newval || *end != '\0') return fatalx("invalid quad integer '%s'", newval);
      value = &num.q;
      newsize = sizeof(num.q);
      break;
    default:
      return fatalx("oid '%s' is type %d, cannot set that", bufp, static_cast<int>(type));
  }

  // The old value is printed before the write, to give "name: old -> new". The result is kept
  // because a refused write must still end this line.
  int i = show_var(mib, len);
  if (failed) return;
  if (sysctl(mib, static_cast<u_int>(len), nullptr, nullptr, value, newsize) == -1) {
    // Saved first, since the output in newline may change errno.
    int e = errno;
    newline(i);
    switch (e) {
      case EOPNOTSUPP:
        return fatalx("%s: value is not available", bufp);
      case ENOTDIR:
        return fatalx("%s: specification is incomplete", bufp);
      case ENOMEM:
        return fatalx("%s: type is unknown to this program", bufp);
      default:
        if (!Qflag) cmd_warnc(kProg, e, "%s", bufp);
        // Other errors do not set failed, so the remaining operands are still handled.
        warncount++;
        return;
    }
  }
  if (Qflag) return;
  if (!bflag) std::fputs(" -> ", out);
  bool saved = nflag;
  // The name already stands at the start of the line, so only the new value is wanted after the
  // arrow. The flag is put back for the operands that follow.
  nflag = true;
  int k = show_var(mib, len);
  newline(k);
  nflag = saved;
}

int run(sysctl_tool &t, int argc, char **argv) {
  cmd_getopt g;
  int ch;
  while ((ch = g.next(argc, argv, "AabdehiNnoqwxXQ", kProg)) != -1) {
    switch (ch) {
      case 'A': t.aflag = t.oflag = true; break;
      case 'a': t.aflag = true; break;
      case 'b': t.bflag = true; break;
      case 'd': t.dflag = true; break;
      case 'e': t.eflag = true; break;
      case 'h': t.hflag = true; break;
      case 'i': t.iflag = true; break;
      case 'N': t.Nflag = true; break;
      case 'n': t.nflag = true; break;
      case 'o': t.oflag = true; break;
      case 'q': t.qflag = true; break;
      case 'Q': t.Qflag = true; break;
      case 'w': break;  // compatibility: writing needs no flag
      case 'X': t.aflag = t.xflag = true; break;
      case 'x': t.xflag = true; break;
      default: usage(); return 1;
    }
  }
  argc -= g.optind;
  argv += g.optind;
  if (t.Nflag && t.nflag) {
    usage();
    return 1;
  }
  // -a counts only without operands; with them, just the named sysctls are handled.
  if (t.aflag && argc == 0) {
    int rc = t.sysctl_all(nullptr, 0);
    return t.failed ? 1 : rc;
  }
  if (argc == 0) {
    usage();
    return 1;
  }
  for (int i = 0; i < argc && !t.failed; i++) t.parse(argv[i]);
  return t.failed ? 1 : t.warncount;
}

}  // namespace

}  // namespace bsd

extern "C" int sysctl_main(int argc, char **argv) {
  // -h groups digits as the environment's locale says; the locale is taken
  // for this thread only, never for the application's.
  locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  locale_t prev = numeric ? uselocale(numeric) : static_cast<locale_t>(nullptr);
  bsd::sysctl_tool t(bsd::cmd_out());
  int rc = bsd::run(t, argc, argv);
  std::fflush(t.out);
  if (numeric) {
    // The thread must leave this locale before it is freed.
    uselocale(prev);
    freelocale(numeric);
  }
  return rc;
}

// Runs one "name=value" silently and returns run's status, 0 for success. Text of 1024 bytes or
// more, or a failed allocation, gives 1.
extern "C" int sysctl_setval(const char *cmd) {
  if (std::strlen(cmd) >= 1024) return 1;
  FILE *null = bsd::cmd_null_stream();
  if (!null) return 1;
  int rc;
  {
    // Diagnostics go through cmd_out, not t.out, so they need this redirection as well. The block
    // ends before the stream is closed below, which restores the previous output first.
    bsd::cmd_output_scope quiet(null);
    char word0[] = "sysctl", flag[] = "-Q";
    char *arg = strdup(cmd);
    if (!arg) {
      std::fclose(null);
      return 1;
    }
    char *argv[] = {word0, flag, arg, nullptr};
    bsd::sysctl_tool t(null);
    rc = bsd::run(t, 3, argv);
    std::free(arg);
  }
  std::fclose(null);
  return rc;
}
