// ICMP messages: header, types and codes.
#pragma once

#include "bsd/netinet/ip.h"

namespace bsd {

// Lays an ICMP message over packet bytes: four common bytes, four whose meaning depends on the
// type, then a body holding timestamps, a quoted IP header, a mask or plain data. The macros below
// let union members read like direct fields, so icmp_ip and icmp_otime name the same bytes and
// icmp_type decides which applies. icmp_input compares the message length with the constants below
// before it reads a body, and icmp_error writes through the same layout.
struct __attribute__((packed)) icmp {
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint16_t icmp_cksum;
  union __attribute__((packed)) {
    uint8_t ih_pptr;         // parameter problem
    in_addr ih_gwaddr;       // redirect
    struct __attribute__((packed)) { uint16_t icd_id, icd_seq; } ih_idseq;
    int32_t ih_void;
    struct __attribute__((packed)) { uint16_t ipm_void, ipm_nextmtu; } ih_pmtu;
  } icmp_hun;
  union __attribute__((packed)) {
    struct __attribute__((packed)) { uint32_t its_otime, its_rtime, its_ttime; } id_ts;
    struct __attribute__((packed)) { struct ip idi_ip; } id_ip;  // the quoted header, options follow
    uint32_t id_mask;
    char id_data[1];
  } icmp_dun;
};
// As macros these names are replaced everywhere the header is included, so nothing else can use
// them.
#define icmp_pptr icmp_hun.ih_pptr
#define icmp_gwaddr icmp_hun.ih_gwaddr
#define icmp_id icmp_hun.ih_idseq.icd_id
#define icmp_seq icmp_hun.ih_idseq.icd_seq
#define icmp_void icmp_hun.ih_void
#define icmp_pmvoid icmp_hun.ih_pmtu.ipm_void
#define icmp_nextmtu icmp_hun.ih_pmtu.ipm_nextmtu
#define icmp_otime icmp_dun.id_ts.its_otime
#define icmp_rtime icmp_dun.id_ts.its_rtime
#define icmp_ttime icmp_dun.id_ts.its_ttime
#define icmp_ip icmp_dun.id_ip.idi_ip
#define icmp_mask icmp_dun.id_mask
#define icmp_data icmp_dun.id_data

constexpr int ICMP_MINLEN = 8;
constexpr int ICMP_TSLEN = 8 + 3 * 4;
constexpr int ICMP_MASKLEN = 12;
// The shortest usable error: ICMP header, a quoted header without options, and 8 bytes of its
// payload.
constexpr int ICMP_ADVLENMIN = 8 + 20 + 8;
// An ip_hl of 5 gives 36, 15 gives 76. Reads the quoted header, so check ICMP_ADVLENMIN first.
inline int ICMP_ADVLEN(const icmp *p) { return 8 + (p->icmp_ip.ip_hl << 2) + 8; }

constexpr int ICMP_ECHOREPLY = 0;
constexpr int ICMP_UNREACH = 3;
constexpr int ICMP_UNREACH_NET = 0;
constexpr int ICMP_UNREACH_HOST = 1;
constexpr int ICMP_UNREACH_PROTOCOL = 2;
constexpr int ICMP_UNREACH_PORT = 3;
constexpr int ICMP_UNREACH_NEEDFRAG = 4;
constexpr int ICMP_UNREACH_SRCFAIL = 5;
constexpr int ICMP_UNREACH_NET_UNKNOWN = 6;
constexpr int ICMP_UNREACH_HOST_UNKNOWN = 7;
constexpr int ICMP_UNREACH_ISOLATED = 8;
constexpr int ICMP_UNREACH_NET_PROHIB = 9;
constexpr int ICMP_UNREACH_HOST_PROHIB = 10;
constexpr int ICMP_UNREACH_TOSNET = 11;
constexpr int ICMP_UNREACH_TOSHOST = 12;
constexpr int ICMP_UNREACH_FILTER_PROHIB = 13;
constexpr int ICMP_UNREACH_HOST_PRECEDENCE = 14;
constexpr int ICMP_UNREACH_PRECEDENCE_CUTOFF = 15;
constexpr int ICMP_SOURCEQUENCH = 4;
constexpr int ICMP_REDIRECT = 5;
constexpr int ICMP_ALTHOSTADDR = 6;
constexpr int ICMP_ECHO = 8;
constexpr int ICMP_ROUTERADVERT = 9;
constexpr int ICMP_ROUTERSOLICIT = 10;
constexpr int ICMP_TIMXCEED = 11;
constexpr int ICMP_TIMXCEED_INTRANS = 0;
constexpr int ICMP_TIMXCEED_REASS = 1;
constexpr int ICMP_PARAMPROB = 12;
constexpr int ICMP_PARAMPROB_ERRATPTR = 0;
constexpr int ICMP_PARAMPROB_OPTABSENT = 1;
constexpr int ICMP_PARAMPROB_LENGTH = 2;
constexpr int ICMP_TSTAMP = 13;
constexpr int ICMP_TSTAMPREPLY = 14;
constexpr int ICMP_IREQ = 15;
constexpr int ICMP_IREQREPLY = 16;
constexpr int ICMP_MASKREQ = 17;
constexpr int ICMP_MASKREPLY = 18;
// Highest type icmp_input counts; larger ones go straight to rip_input.
constexpr int ICMP_MAXTYPE = 40;

// True for requests and replies. Any other type, even an unknown one, counts as an error, and
// icmp_error then sends nothing about it unless it is sending a redirect.
inline bool ICMP_INFOTYPE(int type) {
  return type == ICMP_ECHOREPLY || type == ICMP_ECHO || type == ICMP_ROUTERADVERT ||
         type == ICMP_ROUTERSOLICIT || type == ICMP_TSTAMP || type == ICMP_TSTAMPREPLY ||
         type == ICMP_IREQ || type == ICMP_IREQREPLY || type == ICMP_MASKREQ || type == ICMP_MASKREPLY;
}

struct mbuf;
struct ifnet;
void icmp_error(mbuf *n, int type, int code, uint32_t dest, int mtu);
void icmp_input(mbuf *m, int off);

}  // namespace bsd
