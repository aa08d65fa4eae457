// The arp utility, run inside the process on the stack's ARP table:
// listing (-a, one host), deleting and setting entries, with the options,
// messages and output of FreeBSD 8.1's arp.
//
// Caller: the command server ("arp"). Every call starts from clean flags;
// usage errors print the usage and answer 1, and nothing ends the process.
// The table is a copy taken under the stack's locks (netstat_data.h).

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bsd/netstat/netstat_fmt.h"
#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_server.h"

namespace bsd::ns {

namespace {

// Parses one arp command line and carries it out against the stack's ARP table. arp_main builds a
// fresh arp_run holding the output stream, flags and table hooks, and run reads the options into
// it, settles on one operation and checks the operand count before calling the matching method.
// Listing and lookup filter a local copy of the table, while changes go entry by entry through the
// source's set and delete hooks. Methods return the exit status, 0 for success.
constexpr const char *kProg = "arp";

// F_NONE means that no operation option was seen. run then turns it into F_GET, which no option
// letter selects directly.
enum arp_func { F_NONE, F_GET, F_SET, F_FILESET, F_REPLACE, F_DELETE };

void usage() {
  std::fprintf(cmd_out(), "%s\n%s\n%s\n%s\n%s\n%s\n%s\n", "usage: arp [-n] [-i interface] hostname",
               "       arp [-n] [-i interface] -a", "       arp -d hostname [pub]", "       arp -d [-i interface] -a",
               "       arp -s hostname ether_addr [temp] [reject | blackhole] [pub [only]]",
               "       arp -S hostname ether_addr [temp] [reject | blackhole] [pub [only]]",
               "       arp -f filename");
}

struct arp_run {
  FILE *out;
  bool aflag = false, nflag = false;
  const char *rifname = nullptr;
  const ns_source &src = ns_current_source();

  // A source without a table hook counts as an empty table, so a listing prints nothing and a
  // lookup reports no entry.
  bool table(std::vector<ns_arp> *t) {
    if (!src.arp_table) return true;  // no entries yet
    return src.arp_table(t);
  }
  // Without -i, rifname is null and every entry passes.
  bool wanted(const ns_arp &e) const { return !rifname || e.ifname == rifname; }

  // A host name or dotted address; false after FreeBSD's message.
  bool getaddr(const char *host, uint32_t *addr) {
    in_addr a;
    // Numeric addresses are settled here and never reach the resolver. inet_aton also takes short
    // forms: "10.1" becomes 10.0.0.1. The result is in network order, as is the resolver's below.
    if (inet_aton(host, &a)) {
      *addr = a.s_addr;
      return true;
    }
    addrinfo hints{}, *res = nullptr;
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid. Only the
    // first result is used.
    hints.ai_family = AF_INET;
    int e = getaddrinfo(host, nullptr, &hints, &res);
    if (e != 0 || !res) {
      cmd_warnx(kProg, "%s: %s", host, e == EAI_NONAME ? "Unknown host" : gai_strerror(e));
      return false;
    }
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
  }

  int list_all() {
    std::vector<ns_arp> t;
    table(&t);
    for (const ns_arp &e : t)
      if (wanted(e)) ns_print_arp_entry(out, nflag, e);
    return 0;
  }

  int get(const char *host) {
    uint32_t addr;
    if (!getaddr(host, &addr)) return 1;
    std::vector<ns_arp> t;
    table(&t);
    bool found = false;
    // The loop goes on after a match, so an address present on several interfaces prints one line
    // for each.
    for (const ns_arp &e : t)
      if (e.addr == addr && wanted(e)) {
        ns_print_arp_entry(out, nflag, e);
        found = true;
      }
    if (!found) {
      in_addr a{addr};
      std::fprintf(out, "%s (%s) -- no entry", host, inet_ntoa(a));
      if (rifname) std::fprintf(out, " on %s", rifname);
      std::fputc('\n', out);
      return 1;
    }
    return 0;
  }

  // Changes need the stack's routing socket; without it, FreeBSD's line
  // for a kernel that has none.
  bool can_change() {
    // Both hooks are required even though each caller uses just one, so set and delete are
    // available or refused together.
    if (src.arp_set && src.arp_delete) return true;
    cmd_warnc(kProg, EPROTONOSUPPORT, "socket");
    return false;
  }

  int remove(const char *host) {
    uint32_t addr;
    if (!getaddr(host, &addr)) return 1;
    if (!can_change()) return 1;
    if (src.arp_delete(addr) != 0) {
      std::fprintf(out, "delete: cannot locate %s\n", host);
      return 1;
    }
    in_addr a{addr};
    std::fprintf(out, "%s (%s) deleted\n", host, inet_ntoa(a));
    return 0;
  }

  int remove_all() {
    if (!can_change()) return 1;
    std::vector<ns_arp> t;
    table(&t);
    // Deleting inside the loop is fine because it walks the local vector, not the live table. An
    // entry whose deletion fails gets no line and does not change the status.
    for (const ns_arp &e : t) {
      if (!wanted(e)) continue;
      if (src.arp_delete(e.addr) == 0) {
        std::string host = ns_routename(e.addr, nflag);
        in_addr a{e.addr};
        std::fprintf(out, "%s (%s) deleted\n", host.c_str(), inet_ntoa(a));
      }
    }
    return 0;
  }

  int set(int argc, char **argv) {
    const char *host = argv[0];
    const char *eaddr = argv[1];
    ns_arp entry;
    if (!getaddr(host, &entry.addr)) return 1;
    unsigned int m[6];
    char tail;
    // The trailing %c detects leftover text: "0:1b:21:a:b:c" converts six items and is accepted,
    // while "0:1b:21:a:b:cx" converts seven and is refused. Single-digit bytes are allowed.
    if (std::sscanf(eaddr, "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6) {
      cmd_warnx(kProg, "invalid Ethernet address '%s'", eaddr);
      return 1;
    }
    for (int i = 0; i < 6; i++) {
      // %x accepts values wider than a byte, so "100" parses as 256 and must be refused here
      // before the cast would cut it to 0.
      if (m[i] > 0xff) {
        cmd_warnx(kProg, "invalid Ethernet address '%s'", eaddr);
        return 1;
      }
      entry.mac[i] = static_cast<uint8_t>(m[i]);
    }
    // Order matters: "only" takes effect only after "pub" has set published. "temp" gives an
    // expire value of 1200.
    for (int i = 2; i < argc; i++) {
      if (!std::strcmp(argv[i], "temp"))
        entry.expire = 60 * 20;
      else if (!std::strcmp(argv[i], "pub"))
        entry.published = true;
      else if (!std::strcmp(argv[i], "only") && entry.published)
        entry.proxy_only = true;
    }
    if (!can_change()) return 1;
    int e = src.arp_set(entry);
    if (e == ENETUNREACH) {
      // Not on a network of an Ethernet interface: nowhere to put it.
      cmd_warnx(kProg, "cannot intuit interface index and type for %s", host);
      return 1;
    }
    if (e) {
      cmd_warnc(kProg, e, "writing to routing socket");
      return 1;
    }
    return 0;
  }

  // Each line of the file is the arguments of -s.
  int from_file(const char *name) {
    FILE *fp = std::fopen(name, "re");
    if (!fp) {
      cmd_warnc(kProg, errno, "cannot open %s", name);
      return 1;
    }
    char line[100];
    int rc = 0;
    while (std::fgets(line, sizeof(line), fp)) {
      char *words[6];
      int n = 0;
      char *save = nullptr;
      // Splits the line in place, so the words point into it and last until the next fgets. Six
      // words are kept at most, the same limit run puts on the operands of -s.
      for (char *w = strtok_r(line, " \t\n", &save); w && n < 6; w = strtok_r(nullptr, " \t\n", &save)) words[n++] = w;
      if (n < 2) {
        cmd_warnx(kProg, "bad line: %s", line);
        rc = 1;
        continue;
      }
      // A failed line does not stop the file: later lines are still applied, and the final status
      // stays 1.
      if (set(n, words)) rc = 1;
    }
    std::fclose(fp);
    return rc;
  }
};

int run(arp_run &r, int argc, char **argv) {
  cmd_getopt g;
  int ch;
  arp_func func = F_NONE;
  while ((ch = g.next(argc, argv, "andfsSi:", kProg)) != -1) {
    arp_func next = F_NONE;
    switch (ch) {
      case 'a': r.aflag = true; break;
      case 'n': r.nflag = true; break;
      case 'd': next = F_DELETE; break;
      case 'S': next = F_REPLACE; break;
      case 's': next = F_SET; break;
      case 'f': next = F_FILESET; break;
      case 'i': r.rifname = g.optarg; break;
      default: usage(); return 1;
    }
    if (next != F_NONE) {
      // Two operations at once are a usage error: nothing is done.
      if (func != F_NONE) {
        usage();
        return 1;
      }
      func = next;
    }
  }
  // From here argv[0] is the first operand. For "arp -s host mac temp", optind is 2 and argc drops
  // from 5 to 3.
  argc -= g.optind;
  argv += g.optind;
  if (func == F_NONE) func = F_GET;
  if (r.rifname) {
    // An interface restricts a listing, a single lookup or "-d -a". The other operations take a
    // host and no interface filter.
    if (func != F_GET && !(func == F_DELETE && r.aflag)) {
      cmd_warnx(kProg, "-i not applicable to this operation");
      return -1;
    }
    // Cleared so that a failure which leaves errno unset reads as 0 below and is reported as a
    // missing interface, not with a stale error.
    errno = 0;
    if (if_nametoindex(r.rifname) == 0) {
      if (errno == ENXIO || errno == ENODEV || errno == 0)
        cmd_warnx(kProg, "interface %s does not exist", r.rifname);
      else
        cmd_warnc(kProg, errno, "if_nametoindex(%s)", r.rifname);
      return -1;
    }
  }
  switch (func) {
    case F_GET:
      if (r.aflag) {
        // A break in this switch means a wrong operand count and leads to the usage text after it.
        if (argc != 0) break;
        return r.list_all();
      }
      if (argc != 1) break;
      return r.get(argv[0]);
    case F_SET:
    case F_REPLACE:
      if (argc < 2 || argc > 6) break;
      // -S removes the old entry first and ignores the result, since there may be none, then
      // continues exactly as -s.
      if (func == F_REPLACE && r.src.arp_delete) {
        uint32_t addr;
        if (r.getaddr(argv[0], &addr)) r.src.arp_delete(addr);
      }
      return r.set(argc, argv);
    case F_DELETE:
      if (r.aflag) {
        if (argc != 0) break;
        return r.remove_all();
      }
      if (argc < 1 || argc > 2) break;
      return r.remove(argv[0]);
    case F_FILESET:
      if (argc != 1) break;
      return r.from_file(argv[0]);
    default:
      break;
  }
  usage();
  return 1;
}

}  // namespace

}  // namespace bsd::ns

extern "C" int arp_main(int argc, char **argv) {
  bsd::ns::arp_run r{bsd::cmd_out()};
  int rc = bsd::ns::run(r, argc, argv);
  // The stream is flushed but not closed here, so buffered output is written out before the status
  // is returned.
  std::fflush(r.out);
  return rc;
}
