// netstat's and arp's layouts (see netstat_fmt.h). Column widths, headings
// and counter lines are FreeBSD 8.1's, so scripts written for its netstat
// read ours.

#include "bsd/netstat/netstat_fmt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace bsd::ns {

// The plural helpers return only an ending, so each format holds the stem: "packet%s" gives "1
// packet" but "0 packets" and "2 packets". Zero takes the plural.
const char *plural(uint64_t n) { return n != 1 ? "s" : ""; }
const char *plurales(uint64_t n) { return n != 1 ? "es" : ""; }
// One item gives "y" here, not an empty string, so the format must stop before that letter:
// "entr%s" becomes "1 entry" or "3 entries".
const char *pluralies(uint64_t n) { return n != 1 ? "ies" : "y"; }

namespace {

// Takes host order, so callers that hold an address as it sits in a sockaddr run it through ntohl
// first.
std::string dotted(uint32_t host_order) {
  char b[16];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u", (host_order >> 24) & 0xff, (host_order >> 16) & 0xff,
                (host_order >> 8) & 0xff, host_order & 0xff);
  return b;
}

// Our own domain is left off host names, as the kernel's tools do.
void trimdomain(std::string *name) {
  char host[256];
  if (gethostname(host, sizeof(host)) != 0) return;
  // POSIX leaves open whether a host name cut to fit is terminated, so the last byte is forced to
  // zero before strchr scans it.
  host[sizeof(host) - 1] = '\0';
  // The domain is taken from the first dot and keeps that dot, so a match can only fall between
  // labels. On host "a.example.org" the name "b.example.org" becomes "b", while "bexample.org"
  // stays as it is. A host name without a dot leaves names whole.
  const char *dot = std::strchr(host, '.');
  if (!dot) return;
  std::string domain(dot);
  // The strict size test means something always remains in front of the removed domain, so a name
  // is never trimmed to nothing.
  if (name->size() > domain.size() && name->compare(name->size() - domain.size(), domain.size(), domain) == 0)
    name->resize(name->size() - domain.size());
}

// Expects addr in network order, since it goes straight into s_addr. On failure *name is left
// untouched; ns_print_arp_entry depends on that to keep its "?".
bool hostname_of(uint32_t addr, std::string *name) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  char host[NI_MAXHOST];
  // NI_NAMEREQD turns a missing name into an error instead of numeric text, which lets each caller
  // choose its own fallback. The call goes through the resolver, so it can take time for each
  // address printed.
  if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof(sin), host, sizeof(host), nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  *name = host;
  trimdomain(name);
  return true;
}

// The classful parts of an address (host order).
uint32_t classful_mask(uint32_t i) {
  if ((i & 0x80000000u) == 0) return 0xff000000u;
  if ((i & 0xc0000000u) == 0x80000000u) return 0xffff0000u;
  return 0xffffff00u;
}

// Any of the three class masks passes, whatever class the address itself belongs to; the address
// is not known here.
bool is_classful_mask(uint32_t m) { return m == 0xff000000u || m == 0xffff0000u || m == 0xffffff00u; }

// Takes the mask in host order. A zero mask adds nothing, which is also what route_dst passes for
// a route without a mask. Class masks are dropped only when names are wanted, so numeric output
// spells out "/8", "/16" and "/24".
void append_mask(std::string *s, uint32_t mask, bool numeric) {
  if (mask == 0 || (!numeric && is_classful_mask(mask))) return;
  // Holds the index of the lowest set bit, or -2 once a hole is found. The mask is not zero at
  // this point, so the loop always replaces the -1.
  int low = -1;
  for (int b = 0; b < 32; b++)
    if (mask & (1u << b)) {
      low = b;
      // A prefix mask has every bit above its lowest set bit also set. 0xffffff00 has its lowest
      // at 8 and no hole, giving "/24"; 0xff00ff00 also starts at 8 but bit 16 is clear, so it
      // prints as "&0xff00ff00".
      for (int bb = b + 1; bb < 32; bb++)
        if (!(mask & (1u << bb))) {
          low = -2;  // not contiguous
          break;
        }
      break;
    }
  char buf[24];
  if (low == -2)
    std::snprintf(buf, sizeof(buf), "&0x%x", mask);
  else
    std::snprintf(buf, sizeof(buf), "/%d", 32 - low);
  *s += buf;
}

// Indexed directly by tcp_state, so the order is part of the contract: LISTEN must stay at
// kTcpsListen, and the number of entries must equal kTcpNStates, which bounds the lookup in
// ns_print_pcbs.
const char *const tcpstates[] = {"CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RCVD", "ESTABLISHED", "CLOSE_WAIT",
                                 "FIN_WAIT_1", "CLOSING",    "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT"};
constexpr int kTcpNStates = 11;
constexpr int kTcpsListen = 1;

// The host part of an address under its class (inet_lnaof).
uint32_t lnaof(uint32_t net_order) {
  uint32_t i = ntohl(net_order);
  return i & ~classful_mask(i);
}

// Prints one "host.port" column. Both addr and port are in network order. num_port forces the port
// to be shown as a number, while the host follows numeric_addr, so the two can differ within one
// column.
void inetprint(FILE *out, const ns_opts &o, uint32_t addr, uint16_t port, const char *proto, bool num_port) {
  std::string host = ns_inetname(addr, o.numeric_addr);
  char line[128];
  // Without -W the host is cut so that the port still has room in the column. Only a service name
  // under -A needs the tighter 12; a dotted address, at most 15 characters, fits whole within 16.
  if (o.Wflag)
    std::snprintf(line, sizeof(line), "%s.", host.c_str());
  else
    std::snprintf(line, sizeof(line), "%.*s.", (o.Aflag && !num_port) ? 12 : 16, host.c_str());
  // The first snprintf has already limited the text to the buffer, so this offset is in range and
  // the port is appended right after the dot.
  size_t used = std::strlen(line);
  servent se, *sp = nullptr;
  char sbuf[1024];
  // The reentrant lookup works in local storage and so leaves the application's own getservbyport
  // result alone. It wants the port in network order, as held. With no entry sp stays null and the
  // number is printed; port 0 skips the lookup and shows "*".
  if (!num_port && port) getservbyport_r(port, proto, &se, sbuf, sizeof(sbuf), &sp);
  if (sp || port == 0)
    std::snprintf(line + used, sizeof(line) - used, "%.15s ", sp ? sp->s_name : "*");
  else
    std::snprintf(line + used, sizeof(line) - used, "%d ", ntohs(port));
  // These widths repeat those of the address headings in ns_print_pcbs and must change together
  // with them.
  int width = (o.Aflag && !o.Wflag) ? 18 : 22;
  // With -W the width is only a minimum, so a long name pushes the rest of the row right.
  // Otherwise the text is both padded and cut to the width.
  if (o.Wflag)
    std::fprintf(out, "%-*s ", width, line);
  else
    std::fprintf(out, "%-*.*s ", width, width, line);
}

// A destination as netstat -r shows it.
std::string route_dst(const ns_route &r, bool numeric) {
  // Only an explicit zero mask makes a zero destination the default route; one without a mask goes
  // on to the ordinary forms below.
  if (r.dst == 0 && r.has_mask && r.mask == 0) return "default";
  if (r.flags & NS_RTF_HOST) return ns_routename(r.dst, numeric);
  // The route holds its mask in network order while ns_netname wants host order, hence the
  // conversion for the mask and none for the destination.
  return ns_netname(r.dst, r.has_mask ? ntohl(r.mask) : 0, numeric);
}

std::string route_gw(const ns_route &r, bool numeric) {
  // The gateway is either an IPv4 address or a link. A link with a 6-byte hardware address prints
  // as that address; any other length, zero included, falls back to the interface index, as in
  // "link#2".
  if (!r.gw_is_link) return ns_routename(r.gw, numeric);
  if (r.gw_alen == 6) return ns_ether(r.gw_mac);
  return "link#" + std::to_string(r.gw_index);
}

std::string route_flags(uint32_t flags) {
  // Letters come out in table order, not in bit order, so a static gateway route that is up reads
  // "UGS". Moving an entry changes the output.
  static const struct {
    uint32_t mask;
    char c;
  } bits[] = {{NS_RTF_UP, 'U'},        {NS_RTF_GATEWAY, 'G'},  {NS_RTF_HOST, 'H'},     {NS_RTF_REJECT, 'R'},
              {NS_RTF_DYNAMIC, 'D'},   {NS_RTF_MODIFIED, 'M'}, {NS_RTF_DONE, 'd'},     {NS_RTF_XRESOLVE, 'X'},
              {NS_RTF_STATIC, 'S'},    {NS_RTF_PROTO1, '1'},   {NS_RTF_PROTO2, '2'},   {NS_RTF_PROTO3, '3'},
              {NS_RTF_BLACKHOLE, 'B'}, {NS_RTF_BROADCAST, 'b'}};
  std::string s;
  for (const auto &b : bits)
    if (flags & b.mask) s += b.c;
  return s;
}

// FreeBSD's humanize_number for a 4-character field: plain up to 9999,
// then scaled by 1024 with a K, M, G... prefix, one decimal below 10.
std::string humanize(uint64_t value) {
  static const char prefixes[] = "KMGTPE";
  // This early return also protects the prefix lookups below: any larger value passes through the
  // loop at least once, so i - 1 is never negative.
  if (value < 10000) return std::to_string(value);
  uint64_t quotient = value, remainder = 0;
  int i = 0;
  // Each pass divides by 1024 and keeps the last remainder for rounding. 10000 becomes 9 with
  // remainder 784; 1048576 becomes 1024, then 1, and so takes the M prefix. The limit of 6 matches
  // the number of prefixes.
  while ((quotient >= 1000 || (quotient == 999 && remainder >= 973)) && i < 6) {
    remainder = quotient % 1024;
    quotient /= 1024;
    i++;
  }
  char buf[48];
  if (quotient <= 9) {
    // Rounds the remainder to the nearest tenth: 784 gives 8352 / 1024 = 8, so 10000 prints as
    // "9.8K". A remainder near 1024 can round to 10 tenths, which is carried into the whole part:
    // 1 with remainder 1000 prints "2.0".
    uint64_t tenths = (remainder * 10 + 512) / 1024;
    uint64_t whole = quotient + tenths / 10;
    std::snprintf(buf, sizeof(buf), "%" PRIu64 ".%" PRIu64 "%c", whole, tenths % 10, prefixes[i - 1]);
  } else {
    // Half or more of a unit rounds up: 20000 is 19 with remainder 544, which prints as "20K".
    uint64_t rounded = quotient + (remainder + 512) / 1024;
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "%c", rounded, prefixes[i - 1]);
  }
  return buf;
}

// One counter column of netstat -i: "-" where the row has no such count.
// lead: a blank before the field; trail: a blank after it.
void show_stat(FILE *out, const ns_opts &o, int width, uint64_t value, bool shown, bool lead = false,
               bool trail = true) {
  const char *l = lead ? " " : "";
  const char *t = trail ? " " : "";
  // The dash takes the same width as a number, so columns stay aligned and "not counted" can be
  // told apart from a real zero.
  if (!shown)
    std::fprintf(out, "%s%*s%s", l, width, "-", t);
  else if (o.hflag)
    std::fprintf(out, "%s%*s%s", l, width, humanize(value).c_str(), t);
  else
    std::fprintf(out, "%s%*" PRIu64 "%s", l, width, value, t);
}

}  // namespace

// Takes addr in network order. A failed lookup falls through to the dotted form, so there is a
// result either way. Zero is not special here, unlike in ns_inetname.
std::string ns_routename(uint32_t addr, bool numeric) {
  std::string name;
  if (!numeric && hostname_of(addr, &name)) return name;
  return dotted(ntohl(addr));
}

// The two arguments differ in byte order: addr is in network order, mask in host order. The
// address picks how many octets to show, and append_mask then adds the prefix length.
std::string ns_netname(uint32_t addr, uint32_t mask, bool numeric) {
  uint32_t i = ntohl(addr);
  std::string line;
  // Network names from the networks database are not looked up: its
  // reader keeps static state that the application may be using.
  uint32_t dmask = classful_mask(i);
  char b[24];
  if (dmask == 0xff000000u && (i & 0x00ffffffu) == 0)
    std::snprintf(b, sizeof(b), "%u", i >> 24);
  else if (dmask != 0xffffff00u && (i & 0x0000ffffu) == 0)
    std::snprintf(b, sizeof(b), "%u.%u", i >> 24, (i >> 16) & 0xff);
  else if ((i & 0xffu) == 0)
    std::snprintf(b, sizeof(b), "%u.%u.%u", i >> 24, (i >> 16) & 0xff, (i >> 8) & 0xff);
  else
    std::snprintf(b, sizeof(b), "%s", dotted(i).c_str());
  line = b;
  append_mask(&line, mask, numeric);
  return line;
}

std::string ns_inetname(uint32_t addr, bool numeric) {
  // An unbound or wildcard address needs no lookup. Together with port 0, inetprint turns it into
  // "*.*".
  if (addr == 0) return "*";
  std::string name;
  if (!numeric && hostname_of(addr, &name)) return name;
  return dotted(ntohl(addr));
}

std::string ns_ether(const uint8_t mac[6]) {
  char b[24];
  std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return b;
}

// ---- connection tables ------------------------------------------------------------------------------

void ns_print_pcbs(FILE *out, const ns_opts &o, const char *name, const std::vector<ns_pcb> &pcbs, bool *first) {
  // *first belongs to the caller, so successive calls for different protocols can share one
  // heading. It is cleared once the heading has been written, and stays set if no socket gets past
  // the filters.
  for (const ns_pcb &p : pcbs) {
    // 6 is TCP's IP protocol number. The test guards each use of tcp_state, which means nothing
    // for other protocols.
    bool istcp = p.proto == 6;
    if (!(p.vflag & NS_INP_IPV4)) continue;
    // Without -a, listening TCP sockets are hidden, and so is any socket whose local address has
    // no host part, such as one bound to 0.0.0.0.
    if (!o.aflag && ((istcp && p.tcp_state == kTcpsListen) || lnaof(p.laddr) == 0)) continue;
    if (*first) {
      if (!o.Lflag)
        std::fprintf(out, "Active Internet connections%s\n", o.aflag ? " (including servers)" : "");
      else
        std::fputs("Current listen queue sizes (qlen/incqlen/maxqlen)\n", out);
      // Eight characters and a blank, the same as the address field at the start of each row.
      if (o.Aflag) std::fprintf(out, "%-8.8s ", "Tcpcb");
      if (o.Lflag) {
        // The widths 5, 14 and 22 are repeated by the protocol, queue and address fields of the
        // rows.
        std::fprintf(out, "%-5.5s %-14.14s %-22.22s\n", "Proto", "Listen", "Local Address");
      } else {
        std::fprintf(out,
                     (o.Aflag && !o.Wflag) ? "%-5.5s %-6.6s %-6.6s  %-18.18s %-18.18s"
                                           : "%-5.5s %-6.6s %-6.6s  %-22.22s %-22.22s",
                     "Proto", "Recv-Q", "Send-Q", "Local Address", "Foreign Address");
        if (o.xflag)
          std::fprintf(out, " %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %-6.6s %s\n",
                       "R-MBUF", "S-MBUF", "R-CLUS", "S-CLUS", "R-HIWA", "S-HIWA", "R-LOWA", "S-LOWA", "R-BCNT",
                       "S-BCNT", "R-BMAX", "S-BMAX", "(state)");
        else
          std::fputs(" (state)\n", out);
      }
      *first = false;
    }
    // A queue limit of zero marks a socket that is not listening, so it has no place in the -L
    // table. The test comes after the heading, which is therefore printed even if every row is
    // then skipped.
    if (o.Lflag && p.qlimit == 0) continue;
    if (o.Aflag) std::fprintf(out, "%8" PRIx64 " ", p.pcb_addr);
    // The name is cut to three characters and followed by the address family, giving "tcp4" or
    // "udp4".
    std::fprintf(out, "%-3.3s%-2.2s ", name, "4 ");
    if (o.Lflag) {
      // Holds the 14 characters of the "Listen" column and a terminator; snprintf cuts anything
      // longer.
      char q[15];
      std::snprintf(q, sizeof(q), "%d/%d/%d", p.qlen, p.incqlen, p.qlimit);
      std::fprintf(out, "%-14.14s ", q);
    } else {
      std::fprintf(out, "%6u %6u ", p.rcv.cc, p.snd.cc);
    }
    // Decides which ports may show service names. An anonymous local port has no useful name, so
    // only the foreign one is looked up. Otherwise the local port is named, and the foreign one
    // only if it is the same: local 22 with foreign 51000 shows "ssh" and 51000, while 123 on both
    // sides is named twice.
    if (o.numeric_port) {
      inetprint(out, o, p.laddr, p.lport, name, true);
      if (!o.Lflag) inetprint(out, o, p.faddr, p.fport, name, true);
    } else if (p.anonport) {
      inetprint(out, o, p.laddr, p.lport, name, true);
      if (!o.Lflag) inetprint(out, o, p.faddr, p.fport, name, false);
    } else {
      inetprint(out, o, p.laddr, p.lport, name, false);
      if (!o.Lflag) inetprint(out, o, p.faddr, p.fport, name, p.lport != p.fport);
    }
    if (o.xflag) {
      if (o.Lflag) std::fprintf(out, "%21s ", " ");
      // Receive and send values alternate in the order of the R- and S- headings above; a change
      // to one list needs the same change to the other.
      std::fprintf(out, "%6u %6u %6u %6u %6u %6u %6u %6u %6u %6u %6u %6u ", p.rcv.mcnt, p.snd.mcnt, p.rcv.ccnt,
                   p.snd.ccnt, p.rcv.hiwat, p.snd.hiwat, p.rcv.lowat, p.snd.lowat, p.rcv.mbcnt, p.snd.mbcnt,
                   p.rcv.mbmax, p.snd.mbmax);
    }
    if (istcp && !o.Lflag) {
      // A state outside the table is printed as its number, which keeps the array index in range.
      if (p.tcp_state < 0 || p.tcp_state >= kTcpNStates)
        std::fprintf(out, "%d", p.tcp_state);
      else
        std::fputs(tcpstates[p.tcp_state], out);
    }
    std::fputc('\n', out);
  }
}

// ---- routes -------------------------------------------------------------------------------------------

void ns_print_routes(FILE *out, const ns_opts &o, const std::vector<ns_route> &routes) {
  // Sorts pointers, so the caller's vector keeps its order and no route is copied. They point into
  // routes, which must not change during the call.
  std::vector<const ns_route *> sorted;
  for (const ns_route &r : routes) sorted.push_back(&r);
  // The radix tree's order: ascending destination, the wider mask first.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ns_route *a, const ns_route *b) {
    // Compared in host order so that the first octet weighs most; raw network order on a
    // little-endian machine would sort by the last octet.
    if (ntohl(a->dst) != ntohl(b->dst)) return ntohl(a->dst) < ntohl(b->dst);
    uint32_t ma = a->has_mask ? ntohl(a->mask) : 0xffffffffu, mb = b->has_mask ? ntohl(b->mask) : 0xffffffffu;
    return ma < mb;
  });

  // These are the fixed column widths, and with -W the minimum ones, since the loop below only
  // ever widens them.
  int wid_dst = 18, wid_gw = 18, wid_flags = 6, wid_refs = 6, wid_use = 8, wid_mtu = 6;
  int wid_if = o.Wflag ? 8 : 6, wid_expire = 6;
  if (o.Wflag) {
    for (const ns_route *r : sorted) {
      // Measured with the same helpers that print the rows, so the widths fit the text. When names
      // are wanted, each address is therefore looked up here and again when printed.
      wid_dst = std::max<int>(wid_dst, static_cast<int>(route_dst(*r, o.numeric_addr).size()));
      wid_gw = std::max<int>(wid_gw, static_cast<int>(route_gw(*r, o.numeric_addr).size()));
      wid_flags = std::max<int>(wid_flags, static_cast<int>(route_flags(r->flags).size()));
      wid_refs = std::max<int>(wid_refs, static_cast<int>(std::to_string(r->refcnt).size()));
      wid_use = std::max<int>(wid_use, static_cast<int>(std::to_string(r->use).size()));
      // A zero MTU prints as blanks and needs no room. The interface and expiry tests below
      // likewise repeat the conditions of the print loop.
      if (r->mtu) wid_mtu = std::max<int>(wid_mtu, static_cast<int>(std::to_string(r->mtu).size()));
      if (!r->ifname.empty()) {
        wid_if = std::max<int>(wid_if, static_cast<int>(r->ifname.size()));
        if (r->expire > 0) wid_expire = std::max<int>(wid_expire, static_cast<int>(std::to_string(r->expire).size()));
      }
    }
  }

  std::fputs("Routing tables\n", out);
  std::fputs("\nInternet:\n", out);
  if (o.Aflag) std::fprintf(out, "%-8.8s ", "Address");
  // -W adds the Mtu column. Both formats take a width and a precision for each column but the
  // last, so the argument pairs must stay in step with the headings.
  if (o.Wflag)
    std::fprintf(out, "%-*.*s %-*.*s %-*.*s %*.*s %*.*s %*.*s %*.*s %*s\n", wid_dst, wid_dst, "Destination", wid_gw,
                 wid_gw, "Gateway", wid_flags, wid_flags, "Flags", wid_refs, wid_refs, "Refs", wid_use, wid_use,
                 "Use", wid_mtu, wid_mtu, "Mtu", wid_if, wid_if, "Netif", wid_expire, "Expire");
  else
    std::fprintf(out, "%-*.*s %-*.*s %-*.*s %*.*s %*.*s %*.*s %*s\n", wid_dst, wid_dst, "Destination", wid_gw,
                 wid_gw, "Gateway", wid_flags, wid_flags, "Flags", wid_refs, wid_refs, "Refs", wid_use, wid_use,
                 "Use", wid_if, wid_if, "Netif", wid_expire, "Expire");

  // Numeric addresses are padded but never cut, since a shortened address would read as a
  // different one. Names are cut to the column.
  auto addr_col = [&](const std::string &s, int width) {
    if (o.numeric_addr)
      std::fprintf(out, "%-*s ", width, s.c_str());
    else
      std::fprintf(out, "%-*.*s ", width, width, s.c_str());
  };
  for (const ns_route *r : sorted) {
    // Fills the space under the "Address" heading so that the following columns stay in line.
    if (o.Aflag) std::fprintf(out, "%-8.8s ", "");
    addr_col(route_dst(*r, o.numeric_addr), wid_dst);
    addr_col(route_gw(*r, o.numeric_addr), wid_gw);
    std::fprintf(out, "%-*.*s ", wid_flags, wid_flags, route_flags(r->flags).c_str());
    std::fprintf(out, "%*d %*lu ", wid_refs, r->refcnt, wid_use, r->use);
    if (o.Wflag) {
      // A zero MTU leaves the column blank instead of showing 0.
      if (r->mtu)
        std::fprintf(out, "%*lu ", wid_mtu, r->mtu);
      else
        std::fprintf(out, "%*s ", wid_mtu, "");
    }
    // Without an interface name the row ends after the use count, and the expiry is left out too.
    // An expiry that is zero or negative is not shown.
    if (!r->ifname.empty()) {
      std::fprintf(out, "%*.*s", wid_if, wid_if, r->ifname.c_str());
      if (r->expire > 0) std::fprintf(out, " %*ld", wid_expire, r->expire);
    }
    std::fputc('\n', out);
  }
}

void ns_print_rtstat(FILE *out, const ns_opts &o, const ns_rtstat &st) {
  std::fputs("routing:\n", out);
  // Passes the value and then its ending, so each format needs %lu followed by %s, in that order.
  // At sflag 0 or 1 every line appears; from 2 on, only the nonzero ones.
  auto p = [&](unsigned long v, const char *fmt) {
    if (v || o.sflag <= 1) std::fprintf(out, fmt, v, plural(v));
  };
  p(st.badredirect, "\t%lu bad routing redirect%s\n");
  p(st.dynamic, "\t%lu dynamically created route%s\n");
  p(st.newgateway, "\t%lu new gateway%s due to redirects\n");
  p(st.unreach, "\t%lu destination%s found unreachable\n");
  p(st.wildcard, "\t%lu use%s of a wildcard route\n");
  p(st.rttrash, "\t%lu route%s not in table but not freed\n");
}

// ---- interfaces ---------------------------------------------------------------------------------------

void ns_print_interfaces(FILE *out, const ns_opts &o, const std::vector<ns_if> &ifs) {
  // The name width here, 7 with -W and 5 without, is repeated in the rows below and also decides
  // the indent of the group lines.
  std::fprintf(out, o.Wflag ? "%-7.7s" : "%-5.5s", "Name");
  std::fprintf(out, " %5.5s %-13.13s %-17.17s %8.8s %5.5s %5.5s", "Mtu", "Network", "Address", "Ipkts", "Ierrs",
               "Idrop");
  if (o.bflag) std::fprintf(out, " %10.10s", "Ibytes");
  std::fprintf(out, " %8.8s %5.5s", "Opkts", "Oerrs");
  if (o.bflag) std::fprintf(out, " %10.10s", "Obytes");
  std::fprintf(out, " %5s", "Coll");
  if (o.dflag) std::fprintf(out, " %s", "Drop");
  std::fputc('\n', out);

  for (const ns_if &ifp : ifs) {
    // An empty interface name in the options selects all of them; otherwise the name must match
    // exactly, before the '*' is added.
    if (!o.interface.empty() && ifp.name != o.interface) continue;
    std::string name = ifp.name;
    // A trailing star marks an interface that is down. It is part of the text that the column
    // width is applied to.
    if (!ifp.up) name += '*';
    // A row per address: the link-level one first, then each IPv4 one.
    for (int row = -1; row < static_cast<int>(ifp.addrs.size()); row++) {
      // Row -1 stands for the link level and has no entry in addrs, so an interface without
      // addresses still gets that row. The counter and bound are signed because -1 against an
      // unsigned size would compare as a huge value and end the loop at once.
      bool link = row < 0;
      if (link ? !o.link_rows : !o.inet_rows) continue;
      std::fprintf(out, o.Wflag ? "%-7.7s" : "%-5.5s", name.c_str());
      std::fprintf(out, " %5lu ", ifp.mtu);
      // Starts with the interface totals, which the link row prints. An address row replaces all
      // four with the counts kept for that address.
      unsigned long ipk = ifp.ipackets, opk = ifp.opackets, ib = ifp.ibytes, ob = ifp.obytes;
      if (link) {
        char linknum[16];
        std::snprintf(linknum, sizeof(linknum), "<Link#%d>", ifp.index);
        // m adds up the characters written so that the row can be padded to 32, the width of the
        // network and address columns together. The link number takes 14 and each hardware byte 3,
        // so six bytes reach 14 + 18 = 32 exactly, and an empty hardware address gets 18 blanks.
        int m = std::fprintf(out, "%-13.13s ", linknum);
        for (int n = 0; n < ifp.alen; n++) m += std::fprintf(out, "%02x%c", ifp.lladdr[n], n + 1 < ifp.alen ? ':' : ' ');
        for (m = 32 - m; m > 0; m--) std::fputc(' ', out);
      } else {
        const ns_ifaddr &a = ifp.addrs[static_cast<size_t>(row)];
        // The subnet and its mask are held in host order, so the subnet is converted for
        // ns_netname and the mask passed as it is. The address on the next line is already in
        // network order.
        std::fprintf(out, "%-13.13s ", ns_netname(htonl(a.subnet), a.subnetmask, o.numeric_addr).c_str());
        std::fprintf(out, "%-17.17s ", ns_routename(a.addr, o.numeric_addr).c_str());
        ipk = a.ipackets;
        opk = a.opackets;
        ib = a.ibytes;
        ob = a.obytes;
      }
      // Packets and bytes are counted for both kinds of row, while errors, drops and collisions
      // exist only per interface, so address rows show "-" for them.
      show_stat(out, o, 8, ipk, true);
      show_stat(out, o, 5, ifp.ierrors, link);
      show_stat(out, o, 5, ifp.iqdrops, link);
      if (o.bflag) show_stat(out, o, 10, ib, true);
      show_stat(out, o, 8, opk, true);
      show_stat(out, o, 5, ifp.oerrors, link);
      if (o.bflag) show_stat(out, o, 10, ob, true);
      // Collisions may be the last column, so no blank follows; the drop column, when asked for,
      // brings its own in front.
      show_stat(out, o, 5, ifp.collisions, link, false, false);
      if (o.dflag) show_stat(out, o, 4, static_cast<uint64_t>(ifp.snd_drops), link, true, true);
      std::fputc('\n', out);
      if (!o.aflag) continue;
      // -a: the memberships of this row's family under it.
      int indent = o.Wflag ? 27 : 25;
      // The indent and the blank after it equal the width of the name, MTU and network columns, 5
      // + 7 + 14 = 26 without -W, so the groups line up under "Address".
      if (link) {
        for (const auto &g : ifp.link_groups) {
          std::fprintf(out, "%*s %-17.17s", indent, "", ns_ether(g.data()).c_str());
          // The multicast counts belong to the interface, so every group line repeats the same
          // totals.
          std::fprintf(out, " %8lu", ifp.imcasts);
          std::fprintf(out, "%*s", o.bflag ? 17 : 6, "");
          std::fprintf(out, " %8lu\n", ifp.omcasts);
        }
      } else {
        // Groups are kept per interface, not per address, so an interface with two IPv4 rows lists
        // them under both.
        for (uint32_t g : ifp.inet_groups)
          std::fprintf(out, "%*s %-17.17s\n", indent, "", ns_routename(g, o.numeric_addr).c_str());
      }
    }
  }
}

// ---- memory ---------------------------------------------------------------------------------------------

void ns_print_mbufs(FILE *out, const ns_mbufs &m) {
  const ns_zone &mb = m.mbuf, &cl = m.cluster, &pk = m.packet, &jp = m.jumbop, &j9 = m.jumbo9, &j16 = m.jumbo16;
  // %ju needs a uintmax_t, and a variadic call does not convert its arguments, so each 64-bit
  // value is cast here first.
  auto u = [](uint64_t v) { return static_cast<uintmax_t>(v); };
  // A packet is an mbuf with a cluster already attached, so mbufs are found in both the mbuf zone
  // and the packet zone, and the two are added.
  std::fprintf(out, "%ju/%ju/%ju mbufs in use (current/cache/total)\n", u(mb.count + pk.count), u(mb.free + pk.free),
               u(mb.count + pk.count + mb.free + pk.free));
  // Packets draw their clusters from the cluster zone, so the clusters of cached packets are part
  // of cl.count though nobody is using them. They move from current to cache and the total stays
  // the same: count 100, free 20 and 30 cached packets give 70/50/120.
  std::fprintf(out, "%ju/%ju/%ju/%ju mbuf clusters in use (current/cache/total/max)\n", u(cl.count - pk.free),
               u(cl.free + pk.free), u(cl.count + cl.free), u(cl.limit));
  std::fprintf(out, "%ju/%ju mbuf+clusters out of packet secondary zone in use (current/cache)\n", u(pk.count),
               u(pk.free));
  // The page size comes from the zone itself, so 4096 prints as "4k".
  std::fprintf(out, "%ju/%ju/%ju/%ju %juk (page size) jumbo clusters in use (current/cache/total/max)\n", u(jp.count),
               u(jp.free), u(jp.count + jp.free), u(jp.limit), u(jp.size / 1024));
  std::fprintf(out, "%ju/%ju/%ju/%ju 9k jumbo clusters in use (current/cache/total/max)\n", u(j9.count), u(j9.free),
               u(j9.count + j9.free), u(j9.limit));
  std::fprintf(out, "%ju/%ju/%ju/%ju 16k jumbo clusters in use (current/cache/total/max)\n", u(j16.count),
               u(j16.free), u(j16.count + j16.free), u(j16.limit));
  // A packet in use accounts for one mbuf and one cluster. The clusters of used and of cached
  // packets are then taken off cl.count so that none is counted twice: of 100 clusters with 40
  // packets in use and 30 cached, 30 are left as clusters on their own. This relies on cl.count
  // being at least the sum of the two packet counts, as the arithmetic is unsigned.
  uint64_t inuse = mb.count * mb.size + pk.count * mb.size + pk.count * cl.size +
                   (cl.count - pk.count - pk.free) * cl.size + m.tag_bytes + jp.count * jp.size +
                   j9.count * j9.size + j16.count * j16.size;
  // Cached packets bring in both their mbuf and their cluster here, the share left out of the sum
  // above.
  uint64_t incache = mb.free * mb.size + pk.free * mb.size + pk.free * cl.size + cl.free * cl.size +
                     jp.free * jp.size + j9.free * j9.size + j16.free * j16.size;
  // The total is divided after adding, so it can exceed the sum of the printed parts: 1536 bytes
  // in each gives 1K/1K/3K.
  std::fprintf(out, "%juK/%juK/%juK bytes allocated to network (current/cache/total)\n", u(inuse / 1024),
               u(incache / 1024), u((inuse + incache) / 1024));
  std::fprintf(out, "%ju/%ju/%ju requests for mbufs denied (mbufs/clusters/mbuf+clusters)\n", u(mb.failures),
               u(cl.failures), u(pk.failures));
  std::fprintf(out, "%ju/%ju/%ju requests for jumbo clusters denied (%juk/9k/16k)\n", u(jp.failures),
               u(j9.failures), u(j16.failures), u(jp.size / 1024));
  std::fprintf(out, "%lu requests for sfbufs denied\n", m.sf_allocfail);
  std::fprintf(out, "%lu requests for sfbufs delayed\n", m.sf_allocwait);
  std::fprintf(out, "%lu requests for I/O initiated by sendfile\n", m.sf_iocnt);
  std::fprintf(out, "%lu calls to protocol drain routines\n", m.m_drain);
}

// ---- protocol statistics --------------------------------------------------------------------------------

namespace {

// The counter lines: with -s once every line, with -ss only those whose
// counters are not all zero.
struct stat_printer {
  // Borrowed from the caller; the printer neither flushes nor closes it.
  FILE *out;
  int sflag;
  // The format must take the value and then the ending. It arrives as a variable, so the
  // compiler's usual check of formats against arguments does not cover these calls, and the right
  // method has to be picked by hand.
  void p(unsigned long v, const char *fmt) {
    if (v || sflag <= 1) std::fprintf(out, fmt, v, plural(v));
  }
  // For lines without a countable noun: the value is the only argument, so the format must not
  // contain %s.
  void p1a(unsigned long v, const char *fmt) {
    if (v || sflag <= 1) std::fprintf(out, fmt, v);
  }
  // One nonzero counter is enough to show the line, so with -ss the other may still appear as 0.
  // The format takes value, ending, value, ending.
  void p2(unsigned long a, unsigned long b, const char *fmt) {
    if (a || b || sflag <= 1) std::fprintf(out, fmt, a, plural(a), b, plural(b));
  }
  // As p2, but the second number has no ending, as in "(%lu delayed)".
  void p2a(unsigned long a, unsigned long b, const char *fmt) {
    if (a || b || sflag <= 1) std::fprintf(out, fmt, a, plural(a), b);
  }
  // For nouns in -y, whose stem stops before the last letter: "entr%s", "repl%s".
  void p3(unsigned long v, const char *fmt) {
    if (v || sflag <= 1) std::fprintf(out, fmt, v, pluralies(v));
  }
  // For nouns that take -es, such as "address%s".
  void pes(unsigned long v, const char *fmt) {
    if (v || sflag <= 1) std::fprintf(out, fmt, v, plurales(v));
  }
  // For 64-bit counters: the format must use %ju, which matches the cast even where unsigned long
  // is only 32 bits wide.
  void p64(uint64_t v, const char *fmt) {
    if (v || sflag <= 1) std::fprintf(out, fmt, static_cast<uintmax_t>(v), plural(v));
  }
  void py64(uint64_t v, const char *fmt) {
    if (v || sflag <= 1) std::fprintf(out, fmt, static_cast<uintmax_t>(v), pluralies(v));
  }
};

// The index is the ICMP type, and the "#n" entries hold the places of types without a name here.
// Leaving one out would shift every later name to the wrong type and end the table with a null
// pointer.
const char *const icmpnames[NS_ICMP_MAXTYPE + 1] = {
    "echo reply", "#1", "#2", "destination unreachable", "source quench", "routing redirect", "#6", "#7", "echo",
    "router advertisement", "router solicitation", "time exceeded", "parameter problem", "time stamp",
    "time stamp reply", "information request", "information request reply", "address mask request",
    "address mask reply", "#19", "#20", "#21", "#22", "#23", "#24", "#25", "#26", "#27", "#28", "#29",
    "icmp traceroute", "datagram conversion error", "mobile host redirect", "IPv6 where-are-you",
    "IPv6 i-am-here", "mobile registration req", "mobile registration reply", "domain name request",
    "domain name reply", "icmp SKIP", "icmp photuris"};

}  // namespace

void ns_print_tcpstat(FILE *out, const ns_opts &o, const char *name, const ns_tcpstat &s) {
  // The heading appears even with -ss and all counters zero. Below it, one tab marks a total and
  // two tabs a line that breaks down the total above.
  std::fprintf(out, "%s:\n", name);
  stat_printer t{out, o.sflag};
  t.p(s.tcps_sndtotal, "\t%lu packet%s sent\n");
  t.p2(s.tcps_sndpack, s.tcps_sndbyte, "\t\t%lu data packet%s (%lu byte%s)\n");
  t.p2(s.tcps_sndrexmitpack, s.tcps_sndrexmitbyte, "\t\t%lu data packet%s (%lu byte%s) retransmitted\n");
  t.p(s.tcps_sndrexmitbad, "\t\t%lu data packet%s unnecessarily retransmitted\n");
  t.p(s.tcps_mturesent, "\t\t%lu resend%s initiated by MTU discovery\n");
  // The delayed count is a bare number in brackets, hence p2a; its line still appears if only that
  // count is nonzero.
  t.p2a(s.tcps_sndacks, s.tcps_delack, "\t\t%lu ack-only packet%s (%lu delayed)\n");
  t.p(s.tcps_sndurg, "\t\t%lu URG only packet%s\n");
  t.p(s.tcps_sndprobe, "\t\t%lu window probe packet%s\n");
  t.p(s.tcps_sndwinup, "\t\t%lu window update packet%s\n");
  t.p(s.tcps_sndctrl, "\t\t%lu control packet%s\n");
  t.p(s.tcps_rcvtotal, "\t%lu packet%s received\n");
  t.p2(s.tcps_rcvackpack, s.tcps_rcvackbyte, "\t\t%lu ack%s (for %lu byte%s)\n");
  t.p(s.tcps_rcvdupack, "\t\t%lu duplicate ack%s\n");
  t.p(s.tcps_rcvacktoomuch, "\t\t%lu ack%s for unsent data\n");
  t.p2(s.tcps_rcvpack, s.tcps_rcvbyte, "\t\t%lu packet%s (%lu byte%s) received in-sequence\n");
  t.p2(s.tcps_rcvduppack, s.tcps_rcvdupbyte, "\t\t%lu completely duplicate packet%s (%lu byte%s)\n");
  t.p(s.tcps_pawsdrop, "\t\t%lu old duplicate packet%s\n");
  t.p2(s.tcps_rcvpartduppack, s.tcps_rcvpartdupbyte, "\t\t%lu packet%s with some dup. data (%lu byte%s duped)\n");
  t.p2(s.tcps_rcvoopack, s.tcps_rcvoobyte, "\t\t%lu out-of-order packet%s (%lu byte%s)\n");
  t.p2(s.tcps_rcvpackafterwin, s.tcps_rcvbyteafterwin, "\t\t%lu packet%s (%lu byte%s) of data after window\n");
  t.p(s.tcps_rcvwinprobe, "\t\t%lu window probe%s\n");
  t.p(s.tcps_rcvwinupd, "\t\t%lu window update packet%s\n");
  t.p(s.tcps_rcvafterclose, "\t\t%lu packet%s received after close\n");
  t.p(s.tcps_rcvbadsum, "\t\t%lu discarded for bad checksum%s\n");
  t.p(s.tcps_rcvbadoff, "\t\t%lu discarded for bad header offset field%s\n");
  t.p1a(s.tcps_rcvshort, "\t\t%lu discarded because packet too short\n");
  t.p1a(s.tcps_rcvmemdrop, "\t\t%lu discarded due to memory problems\n");
  t.p(s.tcps_connattempt, "\t%lu connection request%s\n");
  t.p(s.tcps_accepts, "\t%lu connection accept%s\n");
  t.p(s.tcps_badsyn, "\t%lu bad connection attempt%s\n");
  t.p(s.tcps_listendrop, "\t%lu listen queue overflow%s\n");
  t.p(s.tcps_badrst, "\t%lu ignored RSTs in the window%s\n");
  t.p(s.tcps_connects, "\t%lu connection%s established (including accepts)\n");
  // The line is shown if either connections closed or drops is nonzero, and each number gets its
  // own ending.
  t.p2(s.tcps_closed, s.tcps_drops, "\t%lu connection%s closed (including %lu drop%s)\n");
  t.p(s.tcps_cachedrtt, "\t\t%lu connection%s updated cached RTT on close\n");
  t.p(s.tcps_cachedrttvar, "\t\t%lu connection%s updated cached RTT variance on close\n");
  t.p(s.tcps_cachedssthresh, "\t\t%lu connection%s updated cached ssthresh on close\n");
  t.p(s.tcps_conndrops, "\t%lu embryonic connection%s dropped\n");
  t.p2(s.tcps_rttupdated, s.tcps_segstimed, "\t%lu segment%s updated rtt (of %lu attempt%s)\n");
  t.p(s.tcps_rexmttimeo, "\t%lu retransmit timeout%s\n");
  t.p(s.tcps_timeoutdrop, "\t\t%lu connection%s dropped by rexmit timeout\n");
  t.p(s.tcps_persisttimeo, "\t%lu persist timeout%s\n");
  t.p(s.tcps_persistdrop, "\t\t%lu connection%s dropped by persist timeout\n");
  t.p(s.tcps_finwait2_drops, "\t%lu Connection%s (fin_wait_2) dropped because of timeout\n");
  t.p(s.tcps_keeptimeo, "\t%lu keepalive timeout%s\n");
  t.p(s.tcps_keepprobe, "\t\t%lu keepalive probe%s sent\n");
  t.p(s.tcps_keepdrops, "\t\t%lu connection%s dropped by keepalive\n");
  t.p(s.tcps_predack, "\t%lu correct ACK header prediction%s\n");
  t.p(s.tcps_preddat, "\t%lu correct data packet header prediction%s\n");
  // "entr%s" needs the y/ies ending, so p would print the wrong word here.
  t.p3(s.tcps_sc_added, "\t%lu syncache entr%s added\n");
  // The syncache outcomes are mostly plain words with no noun to inflect, so they go through p1a,
  // indented under the entries added.
  t.p1a(s.tcps_sc_retransmitted, "\t\t%lu retransmitted\n");
  t.p1a(s.tcps_sc_dupsyn, "\t\t%lu dupsyn\n");
  t.p1a(s.tcps_sc_dropped, "\t\t%lu dropped\n");
  t.p1a(s.tcps_sc_completed, "\t\t%lu completed\n");
  t.p1a(s.tcps_sc_bucketoverflow, "\t\t%lu bucket overflow\n");
  t.p1a(s.tcps_sc_cacheoverflow, "\t\t%lu cache overflow\n");
  t.p1a(s.tcps_sc_reset, "\t\t%lu reset\n");
  t.p1a(s.tcps_sc_stale, "\t\t%lu stale\n");
  t.p1a(s.tcps_sc_aborted, "\t\t%lu aborted\n");
  t.p1a(s.tcps_sc_badack, "\t\t%lu badack\n");
  t.p1a(s.tcps_sc_unreach, "\t\t%lu unreach\n");
  t.p(s.tcps_sc_zonefail, "\t\t%lu zone failure%s\n");
  t.p(s.tcps_sc_sendcookie, "\t%lu cookie%s sent\n");
  t.p(s.tcps_sc_recvcookie, "\t%lu cookie%s received\n");
  t.p(s.tcps_sack_recovery_episode, "\t%lu SACK recovery episode%s\n");
  t.p(s.tcps_sack_rexmits, "\t%lu segment rexmit%s in SACK recovery episodes\n");
  t.p(s.tcps_sack_rexmit_bytes, "\t%lu byte rexmit%s in SACK recovery episodes\n");
  t.p(s.tcps_sack_rcv_blocks, "\t%lu SACK option%s (SACK blocks) received\n");
  t.p(s.tcps_sack_send_blocks, "\t%lu SACK option%s (SACK blocks) sent\n");
  t.p1a(s.tcps_sack_sboverflow, "\t%lu SACK scoreboard overflow\n");
  t.p(s.tcps_ecn_ce, "\t%lu packet%s with ECN CE bit set\n");
  t.p(s.tcps_ecn_ect0, "\t%lu packet%s with ECN ECT(0) bit set\n");
  t.p(s.tcps_ecn_ect1, "\t%lu packet%s with ECN ECT(1) bit set\n");
  t.p(s.tcps_ecn_shs, "\t%lu successful ECN handshake%s\n");
  t.p(s.tcps_ecn_rcwnd, "\t%lu time%s ECN reduced the congestion window\n");
}

void ns_print_udpstat(FILE *out, const ns_opts &o, const char *name, const ns_udpstat &s) {
  std::fprintf(out, "%s:\n", name);
  stat_printer t{out, o.sflag};
  t.p(s.udps_ipackets, "\t%lu datagram%s received\n");
  t.p1a(s.udps_hdrops, "\t%lu with incomplete header\n");
  t.p1a(s.udps_badlen, "\t%lu with bad data length field\n");
  t.p1a(s.udps_badsum, "\t%lu with bad checksum\n");
  t.p1a(s.udps_nosum, "\t%lu with no checksum\n");
  t.p1a(s.udps_noport, "\t%lu dropped due to no socket\n");
  t.p(s.udps_noportbcast, "\t%lu broadcast/multicast datagram%s undelivered\n");
  t.p1a(s.udps_fullsock, "\t%lu dropped due to full socket buffers\n");
  t.p1a(s.udpps_pcbhashmiss, "\t%lu not for hashed pcb\n");
  // No counter holds the delivered datagrams, so they are worked out as those received less each
  // kind of discard: 100 received with 2 bad checksums and 5 without a socket leave 93. Datagrams
  // with no checksum and hash misses are reported above but not subtracted.
  unsigned long delivered = s.udps_ipackets - s.udps_hdrops - s.udps_badlen - s.udps_badsum - s.udps_noport -
                            s.udps_noportbcast - s.udps_fullsock;
  t.p1a(delivered, "\t%lu delivered\n");
  t.p(s.udps_opackets, "\t%lu datagram%s output\n");
  t.p(s.udps_filtermcast, "\t%lu time%s multicast source filter matched\n");
}

void ns_print_ipstat(FILE *out, const ns_opts &o, const char *name, const ns_ipstat &s) {
  std::fprintf(out, "%s:\n", name);
  stat_printer t{out, o.sflag};
  t.p(s.ips_total, "\t%lu total packet%s received\n");
  t.p(s.ips_badsum, "\t%lu bad header checksum%s\n");
  t.p1a(s.ips_toosmall, "\t%lu with size smaller than minimum\n");
  t.p1a(s.ips_tooshort, "\t%lu with data size < data length\n");
  t.p1a(s.ips_toolong, "\t%lu with ip length > max ip packet size\n");
  t.p1a(s.ips_badhlen, "\t%lu with header length < data size\n");
  t.p1a(s.ips_badlen, "\t%lu with data length < header length\n");
  t.p1a(s.ips_badoptions, "\t%lu with bad options\n");
  t.p1a(s.ips_badvers, "\t%lu with incorrect version number\n");
  t.p(s.ips_fragments, "\t%lu fragment%s received\n");
  t.p(s.ips_fragdropped, "\t%lu fragment%s dropped (dup or out of space)\n");
  t.p(s.ips_fragtimeout, "\t%lu fragment%s dropped after timeout\n");
  t.p(s.ips_reassembled, "\t%lu packet%s reassembled ok\n");
  t.p(s.ips_delivered, "\t%lu packet%s for this host\n");
  t.p(s.ips_noproto, "\t%lu packet%s for unknown/unsupported protocol\n");
  // Neither this format nor the next ends the line, so both counts share one: "12 packets
  // forwarded (3 packets fast forwarded)".
  t.p(s.ips_forward, "\t%lu packet%s forwarded");
  t.p(s.ips_fastforward, " (%lu packet%s fast forwarded)");
  // Repeats the test that p applies to ips_forward, so with -ss and no forwarded packets no
  // newline is written here.
  if (s.ips_forward || o.sflag <= 1) std::fputc('\n', out);
  t.p(s.ips_cantforward, "\t%lu packet%s not forwardable\n");
  t.p(s.ips_notmember, "\t%lu packet%s received for unknown multicast group\n");
  t.p(s.ips_redirectsent, "\t%lu redirect%s sent\n");
  t.p(s.ips_localout, "\t%lu packet%s sent from this host\n");
  t.p(s.ips_rawout, "\t%lu packet%s sent with fabricated ip header\n");
  t.p(s.ips_odropped, "\t%lu output packet%s dropped due to no bufs, etc.\n");
  t.p(s.ips_noroute, "\t%lu output packet%s discarded due to no route\n");
  t.p(s.ips_fragmented, "\t%lu output datagram%s fragmented\n");
  t.p(s.ips_ofragments, "\t%lu fragment%s created\n");
  t.p(s.ips_cantfrag, "\t%lu datagram%s that can't be fragmented\n");
  t.p(s.ips_nogif, "\t%lu tunneling packet%s that can't find gif\n");
  t.p(s.ips_badaddr, "\t%lu datagram%s with bad address in header\n");
}

void ns_print_icmpstat(FILE *out, const ns_opts &o, const char *name, const ns_icmpstat &s) {
  std::fprintf(out, "%s:\n", name);
  stat_printer t{out, o.sflag};
  // Lists only the types that were seen, whatever sflag says. The title waits for the first
  // nonzero count, so an all-zero histogram prints nothing at all.
  auto histogram = [&](const unsigned long *h, const char *title) {
    bool first = true;
    // The bound is inclusive, matching the NS_ICMP_MAXTYPE + 1 entries of icmpnames; h must have
    // as many.
    for (int i = 0; i <= NS_ICMP_MAXTYPE; i++) {
      if (!h[i]) continue;
      if (first) std::fprintf(out, "\t%s histogram:\n", title);
      first = false;
      std::fprintf(out, "\t\t%s: %lu\n", icmpnames[i], h[i]);
    }
  };
  t.p(s.icps_error, "\t%lu call%s to icmp_error\n");
  t.p(s.icps_oldicmp, "\t%lu error%s not generated in response to an icmp message\n");
  histogram(s.icps_outhist, "Output");
  t.p(s.icps_badcode, "\t%lu message%s with bad code fields\n");
  t.p(s.icps_tooshort, "\t%lu message%s less than the minimum length\n");
  t.p(s.icps_checksum, "\t%lu message%s with bad checksum\n");
  t.p(s.icps_badlen, "\t%lu message%s with bad length\n");
  t.p1a(s.icps_bmcastecho, "\t%lu multicast echo requests ignored\n");
  t.p1a(s.icps_bmcasttstamp, "\t%lu multicast timestamp requests ignored\n");
  histogram(s.icps_inhist, "Input");
  t.p(s.icps_reflect, "\t%lu message response%s generated\n");
  t.pes(s.icps_badaddr, "\t%lu invalid return address%s\n");
  t.p(s.icps_noroute, "\t%lu no return route%s\n");
  // This is a setting and not a counter, so it is printed at every sflag level.
  std::fprintf(out, "\tICMP address mask responses are %sabled\n", s.maskrepl ? "en" : "dis");
}

void ns_print_igmpstat(FILE *out, const ns_opts &o, const char *name, const ns_igmpstat &s) {
  std::fprintf(out, "%s:\n", name);
  stat_printer t{out, o.sflag};
  // The IGMP counters are 64 bits wide, so this whole function uses the p64 and py64 forms with
  // %ju.
  t.p64(s.igps_rcv_total, "\t%ju message%s received\n");
  t.p64(s.igps_rcv_tooshort, "\t%ju message%s received with too few bytes\n");
  t.p64(s.igps_rcv_badttl, "\t%ju message%s received with wrong TTL\n");
  t.p64(s.igps_rcv_badsum, "\t%ju message%s received with bad checksum\n");
  // "quer%s" takes the y/ies ending, hence py64.
  t.py64(s.igps_rcv_v1v2_queries, "\t%ju V1/V2 membership quer%s received\n");
  t.py64(s.igps_rcv_v3_queries, "\t%ju V3 membership quer%s received\n");
  t.py64(s.igps_rcv_badqueries, "\t%ju membership quer%s received with invalid field(s)\n");
  t.py64(s.igps_rcv_gen_queries, "\t%ju general quer%s received\n");
  t.py64(s.igps_rcv_group_queries, "\t%ju group quer%s received\n");
  t.py64(s.igps_rcv_gsr_queries, "\t%ju group-source quer%s received\n");
  t.py64(s.igps_drop_gsr_queries, "\t%ju group-source quer%s dropped\n");
  t.p64(s.igps_rcv_reports, "\t%ju membership report%s received\n");
  t.p64(s.igps_rcv_badreports, "\t%ju membership report%s received with invalid field(s)\n");
  t.p64(s.igps_rcv_ourreports, "\t%ju membership report%s received for groups to which we belong\n");
  t.p64(s.igps_rcv_nora, "\t%ju V3 report%s received without Router Alert\n");
  t.p64(s.igps_snd_reports, "\t%ju membership report%s sent\n");
}

void ns_print_arpstat(FILE *out, const ns_opts &o, const char *name, const ns_arpstat &s) {
  std::fprintf(out, "%s:\n", name);
  stat_printer t{out, o.sflag};
  t.p(s.txrequests, "\t%lu ARP request%s sent\n");
  // Replies need p3 for "1 ARP reply" and "2 ARP replies", while requests take the plain s.
  t.p3(s.txreplies, "\t%lu ARP repl%s sent\n");
  t.p(s.rxrequests, "\t%lu ARP request%s received\n");
  t.p3(s.rxreplies, "\t%lu ARP repl%s received\n");
  t.p(s.received, "\t%lu ARP packet%s received\n");
  t.p(s.dropped, "\t%lu total packet%s dropped due to no ARP entry\n");
  t.p(s.timeouts, "\t%lu ARP entry%s timed out\n");
  t.p(s.dupips, "\t%lu Duplicate IP%s seen\n");
}

// ---- arp ----------------------------------------------------------------------------------------------------

void ns_print_arp_entry(FILE *out, bool numeric, const ns_arp &e) {
  // The "?" stays both when numeric output is asked for and when the lookup finds no name. The
  // dotted address follows in brackets either way.
  std::string host = "?";
  if (!numeric) hostname_of(e.addr, &host);
  std::fprintf(out, "%s (%s) at ", host.c_str(), dotted(ntohl(e.addr)).c_str());
  if (e.complete)
    std::fputs(ns_ether(e.mac).c_str(), out);
  else
    std::fputs("(incomplete)", out);
  if (!e.ifname.empty()) std::fprintf(out, " on %s", e.ifname.c_str());
  // The sign carries the meaning: zero is an entry that does not time out, a positive value the
  // seconds left, a negative one an entry already past its time. 300 prints " expires in 300
  // seconds".
  if (e.expire == 0)
    std::fputs(" permanent", out);
  else if (e.expire > 0)
    std::fprintf(out, " expires in %d seconds", static_cast<int>(e.expire));
  else
    std::fputs(" expired", out);
  // The two flags are tested separately, so an entry with both set prints both notes.
  if (e.proxy_only) std::fputs(" published (proxy only)", out);
  if (e.published) std::fputs(" published", out);
  // Other interface types get no bracketed note; the line simply ends.
  if (e.iftype == NS_IFT_ETHER)
    std::fputs(" [ethernet]", out);
  else if (e.iftype == NS_IFT_L2VLAN)
    std::fputs(" [vlan]", out);
  std::fputc('\n', out);
}

}  // namespace bsd::ns
