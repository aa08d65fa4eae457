// Packet-level test support: see pkt.h.

#include "pkt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "bsd/net/if_types.h"
#include "bsd/net/netisr.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/hhook.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/uio.h"
#include "bsd/kern/unet_api.h"
#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"

#include <sys/stat.h>

namespace bsd {
// These types are named here so that Snapshot::take can read their use counts at the end of this
// file.
MALLOC_DECLARE(M_IFNET);
MALLOC_DECLARE(M_IFADDR);
MALLOC_DECLARE(M_IFMADDR);
MALLOC_DECLARE(M_LLTABLE);
MALLOC_DECLARE(M_CLONE);
MALLOC_DECLARE(M_PACKET_TAGS);
MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_INADDR);
MALLOC_DECLARE(M_IPMADDR);
MALLOC_DECLARE(M_IPMOPTS);
MALLOC_DECLARE(M_IPMSOURCE);
MALLOC_DECLARE(M_IGMP);
}  // namespace bsd

namespace pkt {

// ---- addresses and bytes -------------------------------------------------------------------------

std::string to_string(const Mac &m) {
  // Six pairs of hex digits, five colons and the terminator make exactly 18 bytes.
  char buf[18];
  snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m.b[0], m.b[1], m.b[2], m.b[3], m.b[4], m.b[5]);
  return buf;
}

uint32_t ip4(const char *dotted) {
  unsigned a, b, c, d;
  if (sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) abort();
  uint32_t host = a << 24 | b << 16 | c << 8 | d;
  return __builtin_bswap32(host);
}

std::string ip4s(uint32_t net) {
  uint32_t h = __builtin_bswap32(net);
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
  return buf;
}

// The factor 7 alone repeats after 256 bytes, so i >> 8 is added to make successive 256-byte
// blocks differ. With seed 0, byte 0 is 0 and byte 256 is 1, so data misplaced by one block does
// not compare equal.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

static uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
static void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Copies the object's bytes as they lie in memory, with no swapping: multi-byte fields must
// already be in network order, and T must be plain data without padding.
template <typename T>
static void append(Bytes &b, const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// Adds big-endian 16-bit words to sum and returns the complement in host order, so builders store
// it with put16. Run over data that already holds its correct checksum, it returns 0, which is how
// the *_sum_ok checks work. The 32-bit sum has room for the carries of a full 64 KB packet; they
// are folded in at the end, as in 0x2fffe to 0x10000 to 1.
uint16_t cksum(const uint8_t *data, size_t len, uint32_t sum) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += be16(data + i);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Partial sum of the UDP pseudo-header, left unfolded for cksum to continue from. Addresses come
// in network order and are swapped because cksum adds host-order words.
static uint32_t pseudo(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  uint32_t s = __builtin_bswap32(src), d = __builtin_bswap32(dst);
  return (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + proto + static_cast<uint32_t>(len);
}

// ---- builders -----------------------------------------------------------------------------------------------

Bytes eth(const Eth &h, const Bytes &payload) {
  Bytes b;
  b.insert(b.end(), h.dst.b, h.dst.b + 6);
  b.insert(b.end(), h.src.b, h.src.b + 6);
  uint8_t t[2];
  // The tag sits between the source address and the real type. Zero is a legal tag control word,
  // so a negative value stands for no tag. Nothing pads the frame to the Ethernet minimum length.
  if (h.vlan_tci >= 0) {
    put16(t, bsd::ETHERTYPE_VLAN);
    b.insert(b.end(), t, t + 2);
    put16(t, static_cast<uint16_t>(h.vlan_tci));
    b.insert(b.end(), t, t + 2);
  }
  put16(t, h.type);
  b.insert(b.end(), t, t + 2);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes ip(const Ip &h, const Bytes &payload) {
  // Options are padded with zero bytes to a multiple of 4 because the header length is counted in
  // 4-byte words: 3 option bytes become 4, hlen is 24 and ip_hl is 6.
  Bytes opts = h.options;
  while (opts.size() % 4) opts.push_back(0);
  bsd::ip hdr{};
  size_t hlen = sizeof hdr + opts.size();
  hdr.ip_v = static_cast<uint8_t>(h.version);
  // An explicit hl or len changes just the field, not the bytes laid out, so a test can build a
  // header that lies about its size.
  hdr.ip_hl = static_cast<uint8_t>(h.hl >= 0 ? h.hl : static_cast<int>(hlen / 4));
  hdr.ip_tos = h.tos;
  hdr.ip_len = __builtin_bswap16(static_cast<uint16_t>(h.len >= 0 ? h.len : static_cast<int>(hlen + payload.size())));
  hdr.ip_id = __builtin_bswap16(h.id);
  hdr.ip_off = __builtin_bswap16(h.off);
  hdr.ip_ttl = h.ttl;
  hdr.ip_p = h.proto;
  // Addresses are held in network order throughout, so unlike the length, id and offset they are
  // not swapped.
  hdr.ip_src.s_addr = h.src;
  hdr.ip_dst.s_addr = h.dst;
  Bytes b;
  append(b, hdr);
  b.insert(b.end(), opts.begin(), opts.end());
  // The checksum field is still zero here, as the sum requires, and the overrides are already in
  // place. A header with a false length or version therefore still carries a matching checksum,
  // and a test reaches the check it aims at rather than the checksum test.
  uint16_t sum = cksum(b.data(), b.size());
  if (h.bad_sum) sum = static_cast<uint16_t>(sum ^ 0x5a5a);
  put16(b.data() + 10, sum);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The pseudo-header takes the real datagram size even when h.len overrides the length field.
Bytes udp(const Udp &h, uint32_t src, uint32_t dst, const Bytes &data) {
  Bytes b(8);
  put16(b.data(), h.sport);
  put16(b.data() + 2, h.dport);
  put16(b.data() + 4, static_cast<uint16_t>(h.len >= 0 ? h.len : static_cast<int>(8 + data.size())));
  b.insert(b.end(), data.begin(), data.end());
  uint16_t sum = cksum(b.data(), b.size(), pseudo(src, dst, 17, b.size()));
  // On the wire a zero UDP checksum means that none was computed, so a computed zero is sent as
  // 0xffff, its equal in ones' complement. Sum::Zero is applied afterwards, so that it does reach
  // the wire as zero.
  if (sum == 0) sum = 0xffff;
  if (h.sum == Sum::Zero) sum = 0;
  if (h.sum == Sum::Bad) sum = static_cast<uint16_t>(sum ^ 0x1234);
  put16(b.data() + 6, sum);
  return b;
}

// The four bytes of rest go out as they lie in memory, so the caller gives them in network order.
// ICMP has no pseudo-header: the sum covers the message alone.
Bytes icmp(uint8_t type, uint8_t code, uint32_t rest, const Bytes &body, bool bad_sum) {
  Bytes b{type, code, 0, 0};
  append(b, rest);
  b.insert(b.end(), body.begin(), body.end());
  uint16_t sum = cksum(b.data(), b.size());
  if (bad_sum) sum = static_cast<uint16_t>(sum ^ 0x0101);
  put16(b.data() + 2, sum);
  return b;
}

// The 8 fixed bytes, then MAC and IPv4 address of the sender and of the target, make 28 bytes.
// parse reads the same offsets: 8, 14, 18 and 24.
Bytes arp(uint16_t op, const Mac &sha, uint32_t spa, const Mac &tha, uint32_t tpa) {
  Bytes b(8);
  put16(b.data(), 1);
  put16(b.data() + 2, bsd::ETHERTYPE_IP);
  b[4] = 6;
  b[5] = 4;
  put16(b.data() + 6, op);
  b.insert(b.end(), sha.b, sha.b + 6);
  append(b, spa);
  b.insert(b.end(), tha.b, tha.b + 6);
  append(b, tpa);
  return b;
}

Bytes igmp_query(uint8_t code, uint32_t group, int version, std::vector<uint32_t> sources, uint8_t qqic,
                 bool bad_sum) {
  // Versions 1 and 2 stop after the group, at 8 bytes, and ignore sources and qqic. Version 3 adds
  // 4 bytes and then 4 for each source, so two sources give 20 bytes.
  Bytes b{bsd::IGMP_HOST_MEMBERSHIP_QUERY, static_cast<uint8_t>(version == 1 ? 0 : code), 0, 0};
  append(b, group);
  if (version == 3) {
    b.push_back(2);  // robustness 2
    b.push_back(qqic);
    uint8_t n[2];
    put16(n, static_cast<uint16_t>(sources.size()));
    b.insert(b.end(), n, n + 2);
    for (uint32_t s : sources) append(b, s);
  }
  uint16_t sum = cksum(b.data(), b.size());
  if (bad_sum) sum = static_cast<uint16_t>(sum ^ 0x0f0f);
  put16(b.data() + 2, sum);
  return b;
}

Bytes igmp_msg(uint8_t type, uint8_t code, uint32_t group) {
  Bytes b{type, code, 0, 0};
  append(b, group);
  // cksum runs as an argument, before put16 writes, so it sees the checksum field as zero.
  put16(b.data() + 2, cksum(b.data(), b.size()));
  return b;
}

// The sport, dport and protocol set here replace those in uh and iph; the other fields are kept.
// The UDP checksum uses the addresses in iph, so it stays right when a test changes the source or
// destination.
Bytes udp_frame(uint16_t sport, uint16_t dport, const Bytes &data, Ip iph, Udp uh) {
  uh.sport = sport;
  uh.dport = dport;
  iph.proto = 17;
  return eth({}, ip(iph, udp(uh, iph.src, iph.dst, data)));
}

// The protocol in iph is overwritten, while its other fields, such as ttl or options, go out as
// given.
Bytes icmp_frame(uint8_t type, uint8_t code, uint32_t rest, const Bytes &body, Ip iph) {
  iph.proto = 1;
  return eth({}, ip(iph, icmp(type, code, rest, body)));
}

// ---- parsing and checks ----------------------------------------------------------------------------------------------------------

Frame parse(const Bytes &raw) {
  // Layers are filled from the outside in, and parsing stops at the first that does not fit. The
  // has_* flags then stay false, and the checks test them before reading a header.
  Frame f;
  f.raw = raw;
  if (raw.size() < sizeof f.eh) return f;
  std::memcpy(&f.eh, raw.data(), sizeof f.eh);
  f.type = be16(raw.data() + 12);
  f.l3 = 14;
  // One tag is taken off. A tagged frame too short to hold the inner type keeps the VLAN type and
  // ends up with no network layer.
  if (f.type == bsd::ETHERTYPE_VLAN && raw.size() >= 18) {
    f.vlan_tci = be16(raw.data() + 14);
    f.type = be16(raw.data() + 16);
    f.l3 = 18;
  }
  const uint8_t *p = raw.data() + f.l3;
  size_t left = raw.size() - f.l3;
  // Hardware type and address lengths are not examined; the offsets are those of Ethernet with
  // IPv4. Bytes beyond 28, such as frame padding, are ignored.
  if (f.type == bsd::ETHERTYPE_ARP && left >= 28) {
    f.has_arp = true;
    f.arp_op = be16(p + 6);
    std::memcpy(f.arp_sha.b, p + 8, 6);
    std::memcpy(&f.arp_spa, p + 14, 4);
    std::memcpy(f.arp_tha.b, p + 18, 6);
    std::memcpy(&f.arp_tpa, p + 24, 4);
    return f;
  }
  if (f.type != bsd::ETHERTYPE_IP || left < sizeof(bsd::ip)) return f;
  std::memcpy(&f.iph, p, sizeof f.iph);
  f.hlen = static_cast<size_t>(f.iph.ip_hl) * 4;
  size_t len = __builtin_bswap16(f.iph.ip_len);
  // iph and hlen are filled by now even when this gives up, so has_ip is what says they can be
  // relied on. The version is not tested here but in ip_sum_ok.
  if (f.hlen < sizeof(bsd::ip) || len < f.hlen || len > left) return f;
  f.has_ip = true;
  // The payload ends where ip_len says, which drops Ethernet padding: in a 60-byte untagged frame
  // with ip_len 29 and a 20-byte header it is 9 bytes, not 26.
  f.ip_payload.assign(p + f.hlen, p + len);
  // A later fragment carries no transport header, so its bytes stay in ip_payload and are not read
  // as UDP or ICMP.
  bool first = (__builtin_bswap16(f.iph.ip_off) & bsd::IP_OFFMASK) == 0;
  const Bytes &pl = f.ip_payload;
  if (first && f.iph.ip_p == 17 && pl.size() >= 8) {
    f.has_udp = true;
    std::memcpy(&f.uh, pl.data(), 8);
    // This runs to the end of the IP payload whatever uh_ulen says; udp_sum_ok compares the two
    // lengths.
    f.l4_payload.assign(pl.begin() + 8, pl.end());
  } else if (first && f.iph.ip_p == 1 && pl.size() >= 8) {
    f.has_icmp = true;
    // The first 8 bytes are common to the messages handled here; the rest of ich stays zero, and
    // what follows is found in l4_payload.
    std::memcpy(&f.ich, pl.data(), 8);
    f.l4_payload.assign(pl.begin() + 8, pl.end());
  }
  return f;
}

::testing::AssertionResult matches(const Bytes &frame, std::initializer_list<Check> checks) {
  Frame f = parse(frame);
  // All checks run even after one has failed, so a single report lists every wrong field.
  std::string errors;
  for (const Check &c : checks) {
    std::string e = c(f);
    if (!e.empty()) errors += "\n  " + e;
  }
  if (errors.empty()) return ::testing::AssertionSuccess();
  std::ostringstream hex;
  // At most 96 bytes are dumped, 16 to a row.
  for (size_t i = 0; i < frame.size() && i < 96; i++) {
    char b[4];
    snprintf(b, sizeof b, "%02x", frame[i]);
    hex << b << ((i % 16 == 15) ? "\n    " : " ");
  }
  return ::testing::AssertionFailure() << "frame of " << frame.size() << " bytes:" << errors << "\n    "
                                       << hex.str();
}

// Gives the empty string on a match, as a Check must. Both values need the same type, and callers
// widen bytes to int because a uint8_t would be streamed as a character.
template <typename T>
static std::string differ(const char *what, const T &got, const T &want) {
  if (got == want) return {};
  std::ostringstream o;
  o << what << ": got " << got << ", want " << want;
  return o.str();
}
// Returns from the lambda it stands in, which must call its frame f. The name must be a string
// literal, as it is joined to the text at compile time. The explicit std::string keeps the
// lambda's return type the same as that of differ.
#define NEED(layer, name) \
  if (!f.layer) return std::string(name " header missing")

// The checks capture their arguments by value, because the returned function outlives the call.
// The Ethernet checks have no presence test: a frame shorter than 14 bytes is compared as zeros.
Check eth_dst(const Mac &m) {
  return [m](const Frame &f) {
    Mac got;
    std::memcpy(got.b, f.eh.ether_dhost, 6);
    return differ("eth dst", to_string(got), to_string(m));
  };
}
Check eth_src(const Mac &m) {
  return [m](const Frame &f) {
    Mac got;
    std::memcpy(got.b, f.eh.ether_shost, 6);
    return differ("eth src", to_string(got), to_string(m));
  };
}
Check eth_type(uint16_t t) {
  return [t](const Frame &f) { return differ("eth type", int{f.type}, int{t}); };
}
// Compares the whole 16-bit control word, priority bits included; -1 asks for an untagged frame.
Check vlan_tci(int tci) {
  return [tci](const Frame &f) { return differ("802.1Q tag", f.vlan_tci, tci); };
}
Check ip_src(uint32_t a) {
  return [a](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip src", ip4s(f.iph.ip_src.s_addr), ip4s(a));
  };
}
Check ip_dst(uint32_t a) {
  return [a](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip dst", ip4s(f.iph.ip_dst.s_addr), ip4s(a));
  };
}
Check ip_proto(uint8_t p) {
  return [p](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip proto", int{f.iph.ip_p}, int{p});
  };
}
Check ip_ttl(uint8_t t) {
  return [t](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip ttl", int{f.iph.ip_ttl}, int{t});
  };
}
Check ip_tos(uint8_t t) {
  return [t](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip tos", int{f.iph.ip_tos}, int{t});
  };
}
// Expects the total length, header included, as the field has it.
Check ip_len(size_t n) {
  return [n](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip len", size_t{__builtin_bswap16(f.iph.ip_len)}, n);
  };
}
Check ip_id(uint16_t id) {
  return [id](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip id", int{__builtin_bswap16(f.iph.ip_id)}, int{id});
  };
}
Check ip_df(bool set) {
  return [set](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip DF", (__builtin_bswap16(f.iph.ip_off) & bsd::IP_DF) != 0, set);
  };
}
Check ip_frag(size_t offset_bytes, bool more) {
  return [offset_bytes, more](const Frame &f) {
    NEED(has_ip, "IPv4");
    uint16_t off = __builtin_bswap16(f.iph.ip_off);
    // The field counts 8-byte units, so 185 stands for 1480 bytes, and offset_bytes has to be a
    // multiple of 8 to match.
    std::string e = differ("fragment offset", size_t{static_cast<size_t>(off & bsd::IP_OFFMASK) * 8}, offset_bytes);
    if (e.empty()) e = differ("ip MF", (off & bsd::IP_MF) != 0, more);
    return e;
  };
}
Check ip_hl(int words) {
  return [words](const Frame &f) {
    NEED(has_ip, "IPv4");
    return differ("ip hl", int{f.iph.ip_hl}, words);
  };
}
Check ip_sum_ok() {
  return [](const Frame &f) {
    NEED(has_ip, "IPv4");
    if (f.iph.ip_v != 4) return differ("ip version", int{f.iph.ip_v}, 4);
    // Summing the header with its own checksum in place gives 0 when it is right. hlen takes in
    // the options, and l3 skips a VLAN tag.
    return differ("ip header checksum over header", int{cksum(f.raw.data() + f.l3, f.hlen)}, 0);
  };
}
Check udp_ports(uint16_t sport, uint16_t dport) {
  return [sport, dport](const Frame &f) {
    NEED(has_udp, "UDP");
    std::string e = differ("udp sport", int{__builtin_bswap16(f.uh.uh_sport)}, int{sport});
    if (e.empty()) e = differ("udp dport", int{__builtin_bswap16(f.uh.uh_dport)}, int{dport});
    return e;
  };
}
// Expects a whole datagram: in a first fragment uh_ulen exceeds the IP payload, and the length
// comparison fails before any sum is made.
Check udp_sum_ok() {
  return [](const Frame &f) {
    NEED(has_udp, "UDP");
    if (f.uh.uh_sum == 0) return std::string("udp checksum absent");
    std::string e = differ("udp length", size_t{__builtin_bswap16(f.uh.uh_ulen)}, f.ip_payload.size());
    if (!e.empty()) return e;
    uint32_t ps = pseudo(f.iph.ip_src.s_addr, f.iph.ip_dst.s_addr, 17, f.ip_payload.size());
    return differ("udp checksum over datagram", int{cksum(f.ip_payload.data(), f.ip_payload.size(), ps)}, 0);
  };
}
Check udp_payload(const Bytes &data) {
  return [data](const Frame &f) {
    NEED(has_udp, "UDP");
    if (f.l4_payload == data) return std::string();
    return "udp payload differs: " + std::to_string(f.l4_payload.size()) + " bytes, want " +
           std::to_string(data.size());
  };
}
Check icmp_type(uint8_t type, uint8_t code) {
  return [type, code](const Frame &f) {
    NEED(has_icmp, "ICMP");
    std::string e = differ("icmp type", int{f.ich.icmp_type}, int{type});
    if (e.empty()) e = differ("icmp code", int{f.ich.icmp_code}, int{code});
    return e;
  };
}
Check icmp_sum_ok() {
  return [](const Frame &f) {
    NEED(has_icmp, "ICMP");
    return differ("icmp checksum over message", int{cksum(f.ip_payload.data(), f.ip_payload.size())}, 0);
  };
}
Check icmp_rest(uint32_t rest) {
  return [rest](const Frame &f) {
    NEED(has_icmp, "ICMP");
    uint32_t got;
    // has_icmp guarantees 8 bytes of payload, so this read stays inside it. The value is kept in
    // network order, like the rest argument of icmp().
    std::memcpy(&got, f.ip_payload.data() + 4, 4);
    return differ("icmp bytes 4-7", got, rest);
  };
}
Check icmp_body(const Bytes &body) {
  return [body](const Frame &f) {
    NEED(has_icmp, "ICMP");
    if (f.l4_payload == body) return std::string();
    return "icmp body differs: " + std::to_string(f.l4_payload.size()) + " bytes, want " +
           std::to_string(body.size());
  };
}
Check icmp_quotes(const Bytes &prefix) {
  return [prefix](const Frame &f) {
    NEED(has_icmp, "ICMP");
    // The size is tested first, so that std::equal does not run past a quote shorter than the
    // prefix. Longer quotes pass.
    if (f.l4_payload.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f.l4_payload.begin()))
      return std::string();
    return "icmp quote differs (" + std::to_string(f.l4_payload.size()) + " bytes quoted, want a prefix of " +
           std::to_string(prefix.size()) + ")";
  };
}
Check arp_op(uint16_t op) {
  return [op](const Frame &f) {
    NEED(has_arp, "ARP");
    return differ("arp op", int{f.arp_op}, int{op});
  };
}
Check arp_sender(const Mac &mac, uint32_t addr) {
  return [mac, addr](const Frame &f) {
    NEED(has_arp, "ARP");
    std::string e = differ("arp sender mac", to_string(f.arp_sha), to_string(mac));
    if (e.empty()) e = differ("arp sender ip", ip4s(f.arp_spa), ip4s(addr));
    return e;
  };
}
Check arp_target(const Mac &mac, uint32_t addr) {
  return [mac, addr](const Frame &f) {
    NEED(has_arp, "ARP");
    std::string e = differ("arp target mac", to_string(f.arp_tha), to_string(mac));
    if (e.empty()) e = differ("arp target ip", ip4s(f.arp_tpa), ip4s(addr));
    return e;
  };
}

// ---- the stack and its clock --------------------------------------------------------------------------------------

void start_stack() {
  // Each test suite calls this from SetUpTestSuite, so a program with several suites must not
  // initialize the stack again.
  static std::once_flag once;
  std::call_once(once, [] {
    // The tests are the clock: no progress thread.
    setenv("QEL_NO_PROGRESS_THREAD", "1", 1);
    bsd::os_init();
    bsd::kern_shim_init();
  });
}

// Ticks since the last full second, from 0 to hz - 1. It carries over from one test to the next
// and also stamps the frames that Link::log records.
static int subsecond_ticks;

void step_ticks(int n) {
  // Ticks go one at a time so that callout_tick runs for each value of ticks, which is advanced
  // first. The seconds move after the callouts, so a callout on the boundary tick still reads the
  // old second.
  for (int i = 0; i < n; i++) {
    bsd::ticks = bsd::ticks + 1;
    bsd::callout_tick();
    if (++subsecond_ticks == bsd::hz) {
      subsecond_ticks = 0;
      bsd::time_second = bsd::time_second + 1;
      bsd::time_uptime = bsd::time_uptime + 1;
    }
  }
}

// Starting part way through a second, this still crosses exactly s second boundaries and ends at
// the same fraction.
void step_seconds(int s) { step_ticks(s * bsd::hz); }

// ---- the link --------------------------------------------------------------------------------------------------------

Link::Link(const char *name, Mac mac) {
  ifp_ = bsd::if_alloc(bsd::IFT_ETHER);
  // Takes the first unit number the stack does not know yet: with mem0 present, a second link
  // becomes mem1.
  int unit = 0;
  while (bsd::ifunit((std::string(name) + std::to_string(unit)).c_str())) unit++;
  bsd::if_initname(ifp_, name, unit);
  // transmit is static and finds its Link through this pointer, so the object must stay at one
  // address while attached; the deleted copy operations help to ensure that.
  ifp_->if_softc = this;
  ifp_->if_flags = bsd::IFF_BROADCAST | bsd::IFF_SIMPLEX | bsd::IFF_MULTICAST;
  // The callbacks are set before ether_ifattach makes the interface known to the stack, which may
  // call them from then on.
  ifp_->if_ioctl = ioctl;
  ifp_->if_transmit = transmit;
  bsd::IFQ_SET_MAXLEN(&ifp_->if_snd, bsd::IFQ_MAXLEN);
  bsd::ether_ifattach(ifp_, mac.b);
  ifp_->if_drv_flags |= bsd::IFF_DRV_RUNNING;
}

Link::~Link() {
  // Detaching comes first, while the ifnet still exists; freeing it earlier would leave the stack
  // with a dangling interface.
  bsd::ether_ifdetach(ifp_);
  bsd::if_free(ifp_);
}

// Calls the address ioctl's handler directly, without a socket. With broadcast 0 the broadcast
// field is left zeroed.
int Link::add_addr(uint32_t addr, uint32_t mask, uint32_t broadcast) {
  bsd::in_aliasreq ifra{};
  std::snprintf(ifra.ifra_name, sizeof ifra.ifra_name, "%s", ifp_->if_xname);
  ifra.ifra_addr = sa_in(addr, 0);
  ifra.ifra_mask = sa_in(mask, 0);
  if (broadcast) ifra.ifra_broadaddr = sa_in(broadcast, 0);
  return bsd::in_control(nullptr, bsd::SIOCAIFADDR, reinterpret_cast<caddr_t>(&ifra), ifp_, nullptr);
}

int Link::ioctl(bsd::ifnet *ifp, u_long cmd, caddr_t data) {
  switch (cmd) {
    // An in-memory link has no receive filter or hardware state to update, so these succeed
    // without work. Other requests get the generic Ethernet handling.
    case bsd::SIOCADDMULTI:
    case bsd::SIOCDELMULTI:
    case bsd::SIOCSIFFLAGS:
      return 0;
    default:
      return bsd::ether_ioctl(ifp, cmd, data);
  }
}

// Called by the stack to send. It owns m: the chain, however split, is copied into one flat buffer
// and then freed, so captured frames hold no mbufs that the end-of-test count would find.
int Link::transmit(bsd::ifnet *ifp, bsd::mbuf *m) {
  auto *self = static_cast<Link *>(ifp->if_softc);
  Bytes frame(static_cast<size_t>(m->m_pkthdr.len));
  bsd::m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(frame.data()));
  bsd::m_freem(m);
  ifp->if_opackets++;
  // Logging copies the frame, so it must come before the move, which leaves frame empty.
  self->log(frame);
  self->out_.push_back(std::move(frame));
  return 0;
}

// Frames sent and injected share this log, so the pcap shows both directions in the order they
// happened.
void Link::log(const Bytes &frame) { log_.push_back({bsd::time_second, subsecond_ticks, frame}); }

void Link::inject(const Bytes &frame, const std::vector<int> &pieces) {
  log(frame);
  auto *buf = const_cast<char *>(reinterpret_cast<const char *>(frame.data()));
  int len = static_cast<int>(frame.size());
  bsd::mbuf *m;
  if (pieces.empty()) {
    // ETHER_ALIGN shifts the data so that the IP header behind the 14-byte Ethernet header falls
    // on a 4-byte boundary.
    m = bsd::m_devget(buf, len, bsd::ETHER_ALIGN, ifp_, nullptr);
  } else {
    // One mbuf per piece, so that every header boundary can be split.
    m = bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA);
    // Just the first mbuf has a packet header, and its length is that of the whole frame, not of
    // the piece.
    m->m_pkthdr.rcvif = ifp_;
    m->m_pkthdr.len = len;
    bsd::mbuf *last = m;
    int off = 0;
    for (size_t i = 0; off < len; i++) {
      // Sizes beyond the frame's end are cut, and once the list runs out the rest goes into one
      // piece: a 60-byte frame with {14, 20} gives mbufs of 14, 20 and 26 bytes. Each piece, the
      // rest included, must fit in one cluster.
      int n = i < pieces.size() ? std::min(pieces[i], len - off) : len - off;
      bsd::mbuf *piece = last;
      if (i > 0) {
        piece = n > bsd::MLEN ? bsd::m_getcl(bsd::M_WAIT, bsd::MT_DATA, 0) : bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
        last->m_next = piece;
        last = piece;
      } else if (n > bsd::MHLEN) {
        bsd::m_clget(piece, bsd::M_WAIT);
      }
      std::memcpy(mtod(piece, char *), buf + off, static_cast<size_t>(n));
      piece->m_len = n;
      off += n;
    }
  }
  ASSERT_NE(m, nullptr);
  // The chain belongs to the stack from here on and must not be touched again.
  ifp_->if_input(ifp_, m);
}

void Link::inject_stamped(const Bytes &frame, uint64_t ns) {
  log(frame);
  bsd::mbuf *m = bsd::m_devget(const_cast<char *>(reinterpret_cast<const char *>(frame.data())),
                               static_cast<int>(frame.size()), bsd::ETHER_ALIGN, ifp_, nullptr);
  ASSERT_NE(m, nullptr);
  // The flag marks the timestamp field as filled in; both are set before the stack sees the
  // packet.
  m->m_flags |= bsd::M_TSTMP;
  m->m_pkthdr.timestamp = ns;
  ifp_->if_input(ifp_, m);
}

Bytes Link::take() {
  // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
  // frame returned. parse accepts that, and checks that need a header then report it missing.
  if (out_.empty()) {
    ADD_FAILURE() << "no frame was sent";
    return {};
  }
  Bytes f = std::move(out_.front());
  out_.pop_front();
  return f;
}

void Link::write_pcap(const std::string &path) const {
  // Best effort: if the file cannot be opened, nothing is written and the test result is
  // unaffected.
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (!fp) return;
  // The 24-byte pcap file header, laid out without padding. It is written in host byte order,
  // which readers recognize from the magic number.
  struct {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0, snaplen = 65535, linktype = 1;
  } gh;
  std::fwrite(&gh, sizeof gh, 1, fp);
  for (const Record &r : log_) {
    // Seconds, microseconds, then captured and original length, which are equal as frames are
    // logged whole. With hz at 100, tick 5 gives 50000 microseconds.
    uint32_t rh[4] = {static_cast<uint32_t>(r.sec), static_cast<uint32_t>(r.tick * (1000000 / bsd::hz)),
                      static_cast<uint32_t>(r.frame.size()), static_cast<uint32_t>(r.frame.size())};
    std::fwrite(rh, sizeof rh, 1, fp);
    std::fwrite(r.frame.data(), 1, r.frame.size(), fp);
  }
  std::fclose(fp);
}

// ---- sockets ---------------------------------------------------------------------------------------------------------------

HostSin host_sin(uint32_t addr, uint16_t port) { return {bsd::AF_INET, __builtin_bswap16(port), addr, {}}; }

// The port is given in host order and swapped here, while the address is already in network order.
// sin_len is the BSD length byte that the host's layout lacks.
bsd::sockaddr_in sa_in(uint32_t addr, uint16_t port) {
  bsd::sockaddr_in s{};
  s.sin_len = sizeof s;
  s.sin_family = bsd::AF_INET;
  s.sin_port = __builtin_bswap16(port);
  s.sin_addr.s_addr = addr;
  return s;
}

Sock::Sock(int type, int proto, int domain) {
  create_error_ = bsd::socreate(domain, &so_, type, proto, curthread->td_ucred, curthread);
  // A null so_ lets close() and the destructor skip a socket that was not created. The other calls
  // do not test for it, so check create_error() first where creation may fail.
  if (create_error_) so_ = nullptr;
}

Sock::~Sock() { close(); }

void Sock::close() {
  if (so_) bsd::soclose(so_);
  // Clearing the pointer makes a second close harmless, including the destructor's after an
  // explicit one.
  so_ = nullptr;
}

int Sock::bind(uint32_t addr, uint16_t port) {
  bsd::sockaddr_in s = sa_in(addr, port);
  return bsd::sobind(so_, reinterpret_cast<bsd::sockaddr *>(&s), curthread);
}

int Sock::connect(uint32_t addr, uint16_t port) {
  bsd::sockaddr_in s = sa_in(addr, port);
  return bsd::soconnect(so_, reinterpret_cast<bsd::sockaddr *>(&s), curthread);
}

// An empty vector means no control data at all. Otherwise the bytes go into one mbuf, with a
// cluster when they exceed MLEN, and the mbuf is handed on to sosend. The content must fit in that
// cluster.
static bsd::mbuf *control_mbuf(const Bytes &control) {
  if (control.empty()) return nullptr;
  bsd::mbuf *c = bsd::m_get(bsd::M_WAIT, bsd::MT_CONTROL);
  if (control.size() > static_cast<size_t>(bsd::MLEN)) bsd::m_clget(c, bsd::M_WAIT);
  std::memcpy(mtod(c, char *), control.data(), control.size());
  c->m_len = static_cast<int>(control.size());
  return c;
}

int Sock::send(const Bytes &data, int flags, const Bytes &control) {
  // The uio points straight at the caller's bytes; the const_cast is there because iovec has no
  // const form, and a write reads from it.
  bsd::iovec iov{const_cast<uint8_t *>(data.data()), data.size()};
  bsd::uio uio{&iov, 1, 0, static_cast<int64_t>(data.size()), bsd::UIO_USERSPACE, bsd::UIO_WRITE, curthread};
  return bsd::sosend(so_, nullptr, &uio, nullptr, control_mbuf(control), flags, curthread);
}

int Sock::sendto(const Bytes &data, uint32_t addr, uint16_t port, int flags, const Bytes &control) {
  bsd::sockaddr_in s = sa_in(addr, port);
  return sendto(data, reinterpret_cast<bsd::sockaddr *>(&s), flags, control);
}

// The address is passed on unaltered, so sa_len and family can be anything a test wants to try.
int Sock::sendto(const Bytes &data, const bsd::sockaddr *to, int flags, const Bytes &control) {
  bsd::iovec iov{const_cast<uint8_t *>(data.data()), data.size()};
  bsd::uio uio{&iov, 1, 0, static_cast<int64_t>(data.size()), bsd::UIO_USERSPACE, bsd::UIO_WRITE, curthread};
  return bsd::sosend(so_, const_cast<bsd::sockaddr *>(to), &uio, nullptr, control_mbuf(control), flags, curthread);
}

Msg Sock::recv(size_t room, int flags, bool want_control) {
  Msg msg;
  msg.data.resize(room);
  bsd::iovec iov{msg.data.data(), room};
  bsd::uio uio{&iov, 1, 0, static_cast<int64_t>(room), bsd::UIO_USERSPACE, bsd::UIO_READ, curthread};
  bsd::sockaddr *from = nullptr;
  bsd::mbuf *control = nullptr;
  // The flags go both ways: the request goes in, and what soreceive reports about the message
  // replaces it.
  msg.flags = flags;
  msg.error = bsd::soreceive(so_, &from, &uio, nullptr, want_control ? &control : nullptr, &msg.flags);
  // uio_resid is the room left over: with room 100 and a 10-byte datagram it is 90, and the buffer
  // shrinks to 10.
  msg.data.resize(room - static_cast<size_t>(uio.uio_resid));
  if (from) {
    // The copy is limited by both the address's own length and the size of msg.from. The address
    // was allocated for the caller, so it is freed here; the M_SONAME count at the end of the test
    // would show it otherwise.
    std::memcpy(&msg.from, from, std::min<size_t>(from->sa_len, sizeof msg.from));
    bsd::free(from, bsd::M_SONAME);
  }
  // Control data may span several mbufs; their bytes are joined in order before the chain is
  // freed.
  for (bsd::mbuf *c = control; c; c = c->m_next)
    msg.control.insert(msg.control.end(), mtod(c, uint8_t *), mtod(c, uint8_t *) + c->m_len);
  if (control) bsd::m_freem(control);
  return msg;
}

std::vector<Cmsg> cmsgs(const Bytes &control) {
  std::vector<Cmsg> out;
  size_t off = 0;
  while (off + sizeof(bsd::os_cmsghdr) <= control.size()) {
    bsd::os_cmsghdr h;
    std::memcpy(&h, control.data() + off, sizeof h);
    // cmsg_len counts the header too. A smaller value would underrun the data range, and zero
    // would keep the loop at the same offset, so either ends the parse with a failure.
    if (h.cmsg_len < sizeof h || off + h.cmsg_len > control.size()) {
      ADD_FAILURE() << "control message of length " << h.cmsg_len << " at " << off;
      break;
    }
    out.push_back({h.cmsg_level, h.cmsg_type,
                   Bytes(control.begin() + static_cast<long>(off + sizeof h),
                         control.begin() + static_cast<long>(off + h.cmsg_len))});
    // The next header starts at a multiple of 8: a 16-byte header with 4 data bytes has length 20
    // and advances by 24. If the last message lacks its padding, off passes the end and the loop
    // stops.
    off += (h.cmsg_len + 7) & ~size_t{7};
  }
  return out;
}

int Sock::setopt(int level, int name, const void *val, size_t len) {
  bsd::sockopt s{bsd::SOPT_SET, level, name, const_cast<void *>(val), len, nullptr};
  return bsd::sosetopt(so_, &s);
}

// len carries the buffer size in and the option's size out, and is written back on error as well.
int Sock::getopt(int level, int name, void *val, size_t *len) {
  bsd::sockopt s{bsd::SOPT_GET, level, name, val, *len, nullptr};
  int error = bsd::sogetopt(so_, &s);
  *len = s.sopt_valsize;
  return error;
}

int Sock::getopt_int(int level, int name, int *v) {
  size_t len = sizeof *v;
  return getopt(level, name, v, &len);
}

// Asks the protocol for the bound address. If that fails, the result is all zeros rather than an
// error.
bsd::sockaddr_in Sock::local() const {
  bsd::sockaddr *sa = nullptr;
  bsd::sockaddr_in out{};
  if (so_->so_proto->pr_usrreqs->pru_sockaddr(so_, &sa) == 0 && sa) {
    std::memcpy(&out, sa, sizeof out);
    bsd::free(sa, bsd::M_SONAME);
  }
  return out;
}

// ---- the fixture ------------------------------------------------------------------------------------------------------------------

void flush_netisr() {
  // The lock is held throughout, so the queues, their lengths and the pending bits change
  // together.
  mtx_lock(&bsd::nws0.nws_mtx);
  for (bsd::netisr_work &w : bsd::nws0.nws_work) {
    bsd::mbuf *m = w.nw_head;
    w.nw_head = w.nw_tail = nullptr;
    w.nw_len = 0;
    while (m) {
      // The link to the next packet is read before m is freed. m_freem releases the mbufs of one
      // packet, so the queue has to be walked here.
      bsd::mbuf *next = m->m_nextpkt;
      m->m_nextpkt = nullptr;
      bsd::m_freem(m);
      m = next;
    }
  }
  bsd::nws0.nws_pendingbits = 0;
  mtx_unlock(&bsd::nws0.nws_mtx);
}

// What is out of each zone and malloc type. The mbuf free lists keep
// released mbufs and packets: those count as returned. (The routing
// table's bucket arrays stay once grown, so its malloc type is left out;
// its entries are counted by their zone.)
struct StackTest::Snapshot {
  struct Entry {
    std::string name;
    int64_t out;
  };
  std::vector<Entry> entries;

  static Snapshot take() {
    Snapshot s;
    for (bsd::uma_zone_t z = bsd::uma_zone_list(); z; z = z->uz_link) {
      // Items handed out and not yet returned. The corrections below turn that into what the tests
      // themselves still hold.
      int64_t out = static_cast<int64_t>(z->uz_allocs - z->uz_frees);
      if (z == bsd::zone_mbuf) out -= bsd::mcache_mbuf_count;
      // Every packet item holds a cluster for its whole life.
      if (z == bsd::zone_pack) out -= bsd::mcache_pack_count;
      // Clusters belonging to packet items are taken off whether the packet is in use or cached:
      // with 5 packet allocations and 2 frees, 3 clusters are not counted. A lost packet still
      // shows in its own zone.
      if (z == bsd::zone_clust) out -= static_cast<int64_t>(bsd::zone_pack->uz_allocs - bsd::zone_pack->uz_frees);
      s.entries.push_back({std::string("zone ") + z->uz_name, out});
    }
    bsd::malloc_type *types[] = {bsd::M_TEMP,    bsd::M_IFNET,   bsd::M_IFADDR,      bsd::M_IFMADDR,
                                 bsd::M_LLTABLE, bsd::M_CLONE,   bsd::M_PACKET_TAGS, bsd::M_PCB,     bsd::M_INADDR,
                                 bsd::M_IPMADDR, bsd::M_IPMOPTS, bsd::M_IPMSOURCE,   bsd::M_IGMP,    bsd::M_SONAME,
                                 bsd::M_IOV,     bsd::M_HHOOK,   bsd::M_OSD};
    // The malloc entries follow the zones in a fixed order and number, which TearDown relies on
    // when it lines up two snapshots.
    for (bsd::malloc_type *t : types) s.entries.push_back({std::string("malloc ") + t->ks_shortdesc, t->ks_inuse});
    return s;
  }
};

void StackTest::SetUp() {
  // Taken before the link exists, so the link's interface and addresses must be gone again by the
  // end of the test.
  start_ = new Snapshot(Snapshot::take());
  link = new Link();
  ASSERT_EQ(link->add_addr(kDut, kMask24), 0);
  link->clear();  // the announcement of the address
}

void StackTest::learn_peer(uint32_t peer, const Mac &mac) {
  // A broadcast request from the peer for kDut, its target MAC zero as not yet known. The stack
  // must answer with exactly one reply, addressed to mac.
  link->inject(eth({kBroadcast, mac, bsd::ETHERTYPE_ARP}, arp(1, mac, peer, Mac{}, kDut)));
  Bytes reply = link->take();
  EXPECT_FRAME(reply, eth_dst(mac), arp_op(2), arp_sender(kDutMac, kDut), arp_target(mac, peer));
  ASSERT_EQ(link->pending(), 0u);
}

void StackTest::TearDown() {
  // The link holds the traffic log, so the file is written before the link is deleted. The counts
  // are compared later, so a mismatch found there does not by itself produce a pcap.
  if (HasFailure()) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char *base = std::getenv("QEL_BINARY_DIR");
    std::string dir = std::string(base ? base : "/tmp") + "/test/stack/pcap";
    // mkdir creates one level at a time, so parents come first. Its result is ignored, as the
    // directories usually exist already.
    mkdir((std::string(base ? base : "/tmp") + "/test").c_str(), 0755);
    mkdir((std::string(base ? base : "/tmp") + "/test/stack").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterized tests contain slashes, which would be taken for directories.
    for (char &c : name)
      if (c == '/') c = '_';
    std::string path = dir + "/" + name + ".pcap";
    link->write_pcap(path);
    std::fprintf(stderr, "link traffic written to %s\n", path.c_str());
  }
  // The order matters: deleting the link releases the interface, flushing frees packets still
  // queued, and the count after that should match the start.
  delete link;
  link = nullptr;
  flush_netisr();
  Snapshot end = Snapshot::take();
  // Zones created during the test started with nothing out.
  size_t fresh = end.entries.size() - start_->entries.size();
  for (size_t i = 0; i < end.entries.size(); i++) {
    int64_t before = i < fresh ? 0 : start_->entries[i - fresh].out;
    EXPECT_EQ(end.entries[i].out, before) << end.entries[i].name << " not back to its count at the start";
  }
  delete start_;
  start_ = nullptr;
}

}  // namespace pkt
