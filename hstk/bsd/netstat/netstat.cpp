// The netstat utility, run inside the process on the stack's own tables:
// connection tables, routes, protocol and routing statistics, interfaces
// and mbuf memory, laid out as FreeBSD 8.1's netstat lays them out. Modes
// whose facility the stack does not have (bpf, multicast routing, kernel
// images, zeroing counters) print what FreeBSD prints when its kernel lacks
// them and answer 1.
//
// Caller: the command server ("netstat", "hstk_routes", "hstk_stats");
// exported for direct calls too. Every call starts from clean flags and
// never ends the process; the tables come from the data source as copies
// taken under the stack's locks (netstat_data.h).

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bsd/netstat/netstat_fmt.h"
#include "bsd/netstat/netstat_zones.h"
#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_server.h"

namespace bsd::ns {

namespace {

const ns_source *installed_source = nullptr;
const ns_source empty_source{};

}  // namespace

const ns_source &ns_current_source() {
  const ns_source *s = __atomic_load_n(&installed_source, __ATOMIC_ACQUIRE);
  return s ? *s : empty_source;
}

void ns_set_source(const ns_source *src) { __atomic_store_n(&installed_source, src, __ATOMIC_RELEASE); }

namespace {

constexpr const char *kProg = "netstat";

enum family { AF_ANY, AF_INET4, AF_IPX4, AF_UNIX4, AF_LINK4 };

enum proto_kind { PK_TCP, PK_UDP, PK_DIVERT, PK_IP, PK_ICMP, PK_IGMP, PK_PIM, PK_CARP, PK_PFSYNC, PK_ARP };

// The inet protocols in FreeBSD's order: which have control blocks, which
// have statistics, and which of those this stack keeps.
struct protox {
  const char *name;
  proto_kind kind;
  int protocol;     // the control blocks' protocol; -1: none
  bool has_stats;
};
const protox protos[] = {
    {"tcp", PK_TCP, 6, true},       {"udp", PK_UDP, 17, true},       {"divert", PK_DIVERT, 258, false},
    {"ip", PK_IP, 255, true},       {"icmp", PK_ICMP, 1, true},      {"igmp", PK_IGMP, 2, true},
    {"pim", PK_PIM, 103, true},     {"carp", PK_CARP, -1, true},     {"pfsync", PK_PFSYNC, -1, true},
    {"arp", PK_ARP, -1, true},
};

struct netstat_run {
  FILE *out;
  ns_opts o;
  family af = AF_ANY;
  const protox *tp = nullptr;
  bool Bflag = false, gflag = false, iflag = false, mflag = false, rflag = false, zflag = false, pflag = false;
  const char *memf = nullptr, *nlistf = nullptr;
  const ns_source &src = ns_current_source();
  bool first_pcb = true;

  void printproto(const protox &p);
  void print_stats(const protox &p);
  int absent_zeroing(const protox &p);
};

void usage() {
  std::fprintf(cmd_out(), "%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n",
               "usage: netstat [-AaLnSWx] [-f protocol_family | -p protocol]\n"
               "               [-M core] [-N system]",
               "       netstat -i | -I interface [-abdhnW] [-f address_family]\n"
               "               [-M core] [-N system]",
               "       netstat -w wait [-I interface] [-d] [-M core] [-N system] [-q howmany]",
               "       netstat -s [-s] [-z] [-f protocol_family | -p protocol]\n"
               "               [-M core] [-N system]",
               "       netstat -i | -I interface -s [-f protocol_family | -p protocol]\n"
               "               [-M core] [-N system]",
               "       netstat -m [-M core] [-N system]", "       netstat -B [-I interface]",
               "       netstat -r [-AanW] [-f address_family] [-M core] [-N system]",
               "       netstat -rs [-s] [-M core] [-N system]",
               "       netstat -g [-W] [-f address_family] [-M core] [-N system]",
               "       netstat -gs [-s] [-f address_family] [-M core] [-N system]");
}

const protox *name2protox(const char *name) {
  for (const protox &p : protos)
    if (std::strcmp(p.name, name) == 0) return &p;
  // Aliases of the protocols database ("TCP", "IP"...).
  protoent pe, *res = nullptr;
  char buf[1024];
  if (getprotobyname_r(name, &pe, buf, sizeof(buf), &res) == 0 && res) {
    for (const protox &p : protos)
      if (std::strcmp(p.name, res->p_name) == 0) return &p;
    for (char **alias = res->p_aliases; *alias; alias++)
      for (const protox &p : protos)
        if (std::strcmp(p.name, *alias) == 0) return &p;
  }
  return nullptr;
}

// Zeroing asks the kernel to write the counters, which this stack's
// counters do not take: FreeBSD's line for a refused write.
int netstat_run::absent_zeroing(const protox &p) {
  const char *mib = p.kind == PK_TCP    ? "net.inet.tcp.stats"
                    : p.kind == PK_UDP  ? "net.inet.udp.stats"
                    : p.kind == PK_IP   ? "net.inet.ip.stats"
                    : p.kind == PK_ICMP ? "net.inet.icmp.stats"
                    : p.kind == PK_IGMP ? "net.inet.igmp.stats"
                                        : "net.link.ether.arp.stats";
  cmd_warnc(kProg, EPERM, "sysctl: %s", mib);
  return 1;
}

// A protocol's counters from the source (zeros without one), printed.
template <typename Stat>
void show_stats(FILE *out, const ns_opts &o, const char *name, bool (*fetch)(Stat *),
                void (*print)(FILE *, const ns_opts &, const char *, const Stat &)) {
  Stat s{};
  if (fetch) fetch(&s);
  print(out, o, name, s);
}

void netstat_run::print_stats(const protox &p) {
  switch (p.kind) {
    case PK_TCP: return show_stats(out, o, p.name, src.tcpstat, ns_print_tcpstat);
    case PK_UDP: return show_stats(out, o, p.name, src.udpstat, ns_print_udpstat);
    case PK_IP: return show_stats(out, o, p.name, src.ipstat, ns_print_ipstat);
    case PK_ICMP: return show_stats(out, o, p.name, src.icmpstat, ns_print_icmpstat);
    case PK_IGMP: return show_stats(out, o, p.name, src.igmpstat, ns_print_igmpstat);
    case PK_ARP: return show_stats(out, o, p.name, src.arpstat, ns_print_arpstat);
    default:
      // pim, carp, pfsync: not in this stack; FreeBSD is silent when its
      // kernel lacks them.
      return;
  }
}

void netstat_run::printproto(const protox &p) {
  if (o.sflag) {
    if (iflag) {
      // Per-interface statistics exist only for IPv6.
      if (pflag) std::fprintf(out, "%s: no per-interface stats routine\n", p.name);
      return;
    }
    if (!p.has_stats) {
      if (pflag) std::fprintf(out, "%s: no stats routine\n", p.name);
      return;
    }
    print_stats(p);
    return;
  }
  if (p.protocol < 0) {
    if (pflag) std::fprintf(out, "%s: no PCB routine\n", p.name);
    return;
  }
  std::vector<ns_pcb> pcbs;
  if (!src.pcbs || !src.pcbs(p.protocol, &pcbs)) return;
  ns_print_pcbs(out, o, p.name, pcbs, &first_pcb);
}

int run(netstat_run &r, int argc, char **argv) {
  cmd_getopt g;
  int ch;
  ns_opts &o = r.o;
  while ((ch = g.next(argc, argv, "AaBbdf:ghI:iLlM:mN:np:q:rSstuWw:xz", kProg)) != -1) {
    switch (ch) {
      case 'A': o.Aflag = true; break;
      case 'a': o.aflag = true; break;
      case 'B': r.Bflag = true; break;
      case 'b': o.bflag = true; break;
      case 'd': o.dflag = true; break;
      case 'f':
        if (!std::strcmp(g.optarg, "inet"))
          r.af = AF_INET4;
        else if (!std::strcmp(g.optarg, "ipx"))
          r.af = AF_IPX4;
        else if (!std::strcmp(g.optarg, "unix"))
          r.af = AF_UNIX4;
        else if (!std::strcmp(g.optarg, "link"))
          r.af = AF_LINK4;
        else {
          cmd_warnx(kProg, "%s: unknown address family", g.optarg);
          return 1;
        }
        break;
      case 'g': r.gflag = true; break;
      case 'h': o.hflag = true; break;
      case 'I':
        r.iflag = true;
        o.interface = g.optarg;
        break;
      case 'i': r.iflag = true; break;
      case 'L': o.Lflag = true; break;
      case 'M': r.memf = g.optarg; break;
      case 'm': r.mflag = true; break;
      case 'N': r.nlistf = g.optarg; break;
      case 'n': o.numeric_addr = o.numeric_port = true; break;
      case 'p':
        r.tp = name2protox(g.optarg);
        if (!r.tp) {
          cmd_warnx(kProg, "%s: unknown or uninstrumented protocol", g.optarg);
          return 1;
        }
        r.pflag = true;
        break;
      case 'q': break;  // a count of repeats: nothing repeats here
      case 'r': r.rflag = true; break;
      case 's': o.sflag++; break;
      case 'S': o.numeric_addr = true; break;
      case 'u': r.af = AF_UNIX4; break;
      case 'W':
      case 'l': o.Wflag = true; break;
      case 'w': r.iflag = true; break;  // the interval is ignored: one listing
      case 'x': o.xflag = true; break;
      case 'z': r.zflag = true; break;
      default: usage(); return 1;
    }
  }
  argv += g.optind;
  argc -= g.optind;
  // The old form: an interval, then a kernel image and a core file.
  if (argc > 0) {
    if (std::isdigit(static_cast<unsigned char>(**argv))) {
      if (std::atoi(*argv) <= 0) {
        usage();
        return 1;
      }
      argv++;
      argc--;
      r.iflag = true;
    }
    if (argc > 0) {
      r.nlistf = *argv;
      if (argc > 1) r.memf = argv[1];
    }
  }

  FILE *out = r.out;
  if (r.Bflag) {
    if (r.memf || r.nlistf) {
      usage();
      return 1;
    }
    cmd_warnc(kProg, ENOENT, "sysctl(net.bpf.stats)");
    return 1;
  }
  if (r.memf || r.nlistf) {
    // There is no kernel image to read in a process.
    cmd_warnx(kProg, "kvm not available: %s: %s", r.memf ? r.memf : r.nlistf, std::strerror(ENOENT));
    return 1;
  }
  if (r.mflag) {
    ns_mbufs m{};
    if (r.src.mbufs)
      r.src.mbufs(&m);
    else
      ns_stack_mbufs(&m);
    ns_print_mbufs(out, m);
    return 0;
  }
  if (r.iflag && !o.sflag) {
    std::vector<ns_if> ifs;
    if (r.src.interfaces) r.src.interfaces(&ifs);
    // -f picks the rows: the link-level ones, or the inet ones.
    o.link_rows = r.af == AF_ANY || r.af == AF_LINK4;
    o.inet_rows = r.af == AF_ANY || r.af == AF_INET4;
    ns_print_interfaces(out, o, ifs);
    return 0;
  }
  if (r.rflag) {
    if (o.sflag) {
      ns_rtstat st{};
      if (r.src.rtstat) r.src.rtstat(&st);
      ns_print_rtstat(out, o, st);
    } else {
      std::vector<ns_route> routes;
      if (r.src.routes) r.src.routes(&routes);
      if (r.af == AF_ANY || r.af == AF_INET4)
        ns_print_routes(out, o, routes);
      else
        std::fputs("Routing tables\n", out);
    }
    return 0;
  }
  if (r.gflag) {
    // No multicast routing in this stack: FreeBSD's lines for a kernel
    // without it, for each family asked.
    bool inet = r.af == AF_ANY || r.af == AF_INET4;
    if (o.sflag) {
      if (inet) cmd_warnc(kProg, ENOENT, "sysctl: net.inet.ip.mrtstat");
      if (r.af == AF_ANY) cmd_warnc(kProg, ENOENT, "sysctl: net.inet6.ip6.mrt6stat");
    } else {
      if (inet) cmd_warnc(kProg, ENOENT, "sysctl: net.inet.ip.viftable");
      if (r.af == AF_ANY) cmd_warnc(kProg, ENOENT, "sysctl: net.inet6.ip6.mif6table");
    }
    return 1;
  }
  if (r.zflag && o.sflag && !r.iflag) {
    if (r.tp) return r.tp->has_stats && r.tp->protocol != 258 ? r.absent_zeroing(*r.tp) : 1;
    if (r.af == AF_ANY || r.af == AF_INET4)
      for (const protox &p : protos)
        if (p.kind == PK_TCP || p.kind == PK_UDP || p.kind == PK_IP || p.kind == PK_ICMP || p.kind == PK_IGMP ||
            p.kind == PK_ARP)
          r.absent_zeroing(p);
    return 1;
  }
  if (r.tp) {
    r.printproto(*r.tp);
    return 0;
  }
  if (r.af == AF_ANY || r.af == AF_INET4)
    for (const protox &p : protos) r.printproto(p);
  // Unix-domain sockets belong to the host kernel, not to this stack.
  return 0;
}

}  // namespace

}  // namespace bsd::ns

extern "C" int netstat_main(int argc, char **argv) {
  bsd::ns::netstat_run r{bsd::cmd_out(), {}};
  int rc = bsd::ns::run(r, argc, argv);
  std::fflush(r.out);
  return rc;
}
