// netstat's and arp's printing: FreeBSD 8.1's layouts (headers, column
// widths, numeric and symbolic forms) over the records of netstat_data.h.
// Pure functions of their records and options, so each layout can be
// checked on its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bsd/netstat/netstat_data.h"

namespace bsd::ns {

struct ns_opts {
  bool Aflag = false, aflag = false, bflag = false, dflag = false, hflag = false, Lflag = false;
  bool Wflag = false, xflag = false;
  int sflag = 0;
  bool numeric_addr = false, numeric_port = false;
  std::string interface;  // -I: the only interface shown
  bool link_rows = true;  // netstat -i: the link-level rows (-f link: only them)
  bool inet_rows = true;  //   and the IPv4 ones (-f inet: only them)
};

const char *plural(uint64_t n);
const char *plurales(uint64_t n);
const char *pluralies(uint64_t n);

// Address forms.
std::string ns_routename(uint32_t addr, bool numeric);                 // a host
std::string ns_netname(uint32_t addr, uint32_t mask, bool numeric);    // a network, with /len
std::string ns_inetname(uint32_t addr, bool numeric);                  // "*" for any
std::string ns_ether(const uint8_t mac[6]);

// Connection table of one protocol; *first tells whether the heading is
// still to be printed (shared by the protocols of one listing).
void ns_print_pcbs(FILE *out, const ns_opts &o, const char *name, const std::vector<ns_pcb> &pcbs, bool *first);
// "Routing tables" and the Internet table.
void ns_print_routes(FILE *out, const ns_opts &o, const std::vector<ns_route> &routes);
void ns_print_rtstat(FILE *out, const ns_opts &o, const ns_rtstat &st);
void ns_print_interfaces(FILE *out, const ns_opts &o, const std::vector<ns_if> &ifs);
void ns_print_mbufs(FILE *out, const ns_mbufs &m);

void ns_print_tcpstat(FILE *out, const ns_opts &o, const char *name, const ns_tcpstat &s);
void ns_print_udpstat(FILE *out, const ns_opts &o, const char *name, const ns_udpstat &s);
void ns_print_ipstat(FILE *out, const ns_opts &o, const char *name, const ns_ipstat &s);
void ns_print_icmpstat(FILE *out, const ns_opts &o, const char *name, const ns_icmpstat &s);
void ns_print_igmpstat(FILE *out, const ns_opts &o, const char *name, const ns_igmpstat &s);
void ns_print_arpstat(FILE *out, const ns_opts &o, const char *name, const ns_arpstat &s);

// One line of arp -a.
void ns_print_arp_entry(FILE *out, bool numeric, const ns_arp &e);

}  // namespace bsd::ns
