// guard.cpp - rights, port ownership and the unprivileged send check (see
// guard.h).

#include "guard.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <unordered_set>

namespace softadapter {

namespace {

uint32_t port_key(uint8_t proto, uint16_t port) { return uint32_t{proto} << 16 | port; }

bool overlaps(uint32_t a, uint32_t b) { return a == 0 || b == 0 || a == b; }

}  // namespace

bool is_multicast(uint32_t ip) { return (ip >> 28) == 0xe; }

bool peer_rights(int fd, gid_t raw_gid, Rights *out) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  out->uid = cred.uid;
  out->gid = cred.gid;
  out->root = cred.uid == 0;
  bool member = raw_gid != static_cast<gid_t>(-1) && cred.gid == raw_gid;
  if (!member && raw_gid != static_cast<gid_t>(-1)) {
    // The supplementary groups as they were at connect time.
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; tries++) {
      socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
        groups.resize(glen / sizeof(gid_t));
        member = std::find(groups.begin(), groups.end(), raw_gid) != groups.end();
        break;
      }
      if (errno != ERANGE) break;
      groups.resize(glen / sizeof(gid_t) + 1);
    }
  }
  out->raw = out->root || member;
  return true;
}

// ---- ports held through filters ----

void PortOwners::add(const Filter &f, int ep, uid_t uid) {
  auto &v = by_port_[port_key(f.proto, f.port)];
  for (Hold &h : v)
    if (h.ep == ep && h.ip == f.ip) {
      h.count++;
      return;
    }
  v.push_back(Hold{f.ip, ep, uid, 1});
}

void PortOwners::remove(const Filter &f, int ep) {
  auto it = by_port_.find(port_key(f.proto, f.port));
  if (it == by_port_.end()) return;
  auto &v = it->second;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].ep != ep || v[i].ip != f.ip) continue;
    if (--v[i].count == 0) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  if (v.empty()) by_port_.erase(it);
}

bool PortOwners::held_by_other(const Filter &f, uid_t uid) const {
  auto it = by_port_.find(port_key(f.proto, f.port));
  if (it == by_port_.end()) return false;
  for (const Hold &h : it->second) {
    if (h.uid == uid) continue;
    if (is_multicast(f.ip) || is_multicast(h.ip)) continue;  // groups are shared
    if (overlaps(h.ip, f.ip)) return true;
  }
  return false;
}

bool PortOwners::may_send(int ep, uint8_t proto, uint32_t ip, uint16_t port) const {
  auto it = by_port_.find(port_key(proto, port));
  if (it == by_port_.end()) return false;
  for (const Hold &h : it->second)
    if (h.ep == ep && (h.ip == 0 || h.ip == ip) && !is_multicast(h.ip)) return true;
  return false;
}

// ---- kernel sockets ----

namespace {

// Ports per dump: every socket of the table runs the test of each port, so
// a batch's dumps stay short.
constexpr size_t kPortsPerDump = 256;

// The IPv4 address a socket of `family` takes traffic for (0: every one),
// or false when it takes none (a real IPv6 address, or IPv6-only).
bool ipv4_of(const struct nlmsghdr *h, const struct inet_diag_msg *m, uint32_t *out) {
  if (m->idiag_family == AF_INET) {
    *out = ntohl(m->id.idiag_src[0]);
    return true;
  }
  if (m->idiag_family != AF_INET6) return false;
  const uint32_t *a = m->id.idiag_src;
  bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool mapped = a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff);
  if (mapped) {
    *out = ntohl(a[3]);
    return true;
  }
  if (!any) return false;
  int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (const struct nlattr *at = reinterpret_cast<const struct nlattr *>(reinterpret_cast<const char *>(m) +
                                                                         NLMSG_ALIGN(sizeof *m));
       alen >= static_cast<int>(sizeof *at) && at->nla_len >= sizeof *at && at->nla_len <= alen;
       alen -= NLA_ALIGN(at->nla_len),
                         at = reinterpret_cast<const struct nlattr *>(reinterpret_cast<const char *>(at) +
                                                                      NLA_ALIGN(at->nla_len))) {
    if (at->nla_type == INET_DIAG_SKV6ONLY && at->nla_len > sizeof *at &&
        *(reinterpret_cast<const uint8_t *>(at) + NLA_HDRLEN) != 0)
      return false;
  }
  *out = 0;
  return true;
}

// One dump of `proto`'s sockets on any of `ports`, filtered in the kernel,
// each socket handed to `seen`. `family` AF_UNSPEC (TCP only) walks the
// table once for both families, through the older request that allows it;
// the table walk is the cost (the established table is the host's, shared
// by every namespace), so it is done once however many ports are asked.
// 0 or -errno.
template <typename Seen>
int dump_ports(int diag_fd, uint32_t *seq, int family, uint8_t proto, const std::vector<uint16_t> &ports, Seen seen) {
  // Every state that takes traffic: not TIME_WAIT, and not a TCP socket
  // only bound (13, whose dump walks the host's whole bind table).
  const uint32_t states = ~0u & ~(1u << 6) & ~(1u << 13);
  size_t fixed = family == AF_UNSPEC ? sizeof(struct inet_diag_req) : sizeof(struct inet_diag_req_v2);
  size_t code = ports.size() * 3 * sizeof(struct inet_diag_bc_op);
  std::vector<uint8_t> req(NLMSG_LENGTH(fixed) + NLA_HDRLEN + code, 0);
  auto *n = reinterpret_cast<struct nlmsghdr *>(req.data());
  n->nlmsg_len = static_cast<uint32_t>(req.size());
  n->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  n->nlmsg_seq = ++*seq;
  if (family == AF_UNSPEC) {
    n->nlmsg_type = TCPDIAG_GETSOCK;
    auto *r = static_cast<struct inet_diag_req *>(NLMSG_DATA(n));
    r->idiag_states = states;
  } else {
    n->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    auto *r = static_cast<struct inet_diag_req_v2 *>(NLMSG_DATA(n));
    r->sdiag_family = static_cast<uint8_t>(family);
    r->sdiag_protocol = proto;
    r->idiag_states = states;
  }
  auto *a = reinterpret_cast<struct nlattr *>(req.data() + NLMSG_LENGTH(fixed));
  a->nla_type = INET_DIAG_REQ_BYTECODE;
  a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + code);
  // Source port equal to one of `ports`. Per port: a test whose hit lands
  // on a jump to the program's end (a match; a hit's jump is too short to
  // reach it) and whose miss goes on to the next port, the last one's past
  // the end (no match).
  auto *ops = reinterpret_cast<struct inet_diag_bc_op *>(reinterpret_cast<uint8_t *>(a) + NLA_HDRLEN);
  constexpr uint16_t kStep = 3 * sizeof(struct inet_diag_bc_op);
  for (size_t i = 0; i < ports.size(); i++) {
    auto left = static_cast<uint16_t>(code - i * kStep);  // from this test to the end
    bool last = i + 1 == ports.size();
    ops[3 * i] = {INET_DIAG_BC_S_EQ, 2 * sizeof *ops, static_cast<uint16_t>(last ? kStep + 4 : kStep)};
    ops[3 * i + 1] = {0, 0, ports[i]};
    ops[3 * i + 2] = {INET_DIAG_BC_JMP, sizeof *ops, static_cast<uint16_t>(left - 2 * sizeof *ops)};
  }
  struct sockaddr_nl to;
  memset(&to, 0, sizeof to);
  to.nl_family = AF_NETLINK;
  if (sendto(diag_fd, req.data(), req.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
    return -errno;
  alignas(struct nlmsghdr) char buf[32768];
  for (;;) {
    struct pollfd p = {diag_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return -ETIMEDOUT;
    ssize_t r = recv(diag_fd, buf, sizeof buf, 0);
    if (r < 0) return -errno;
    int len = static_cast<int>(r);
    for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != *seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
        return e->error < 0 ? e->error : -EIO;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) continue;
      seen(h, static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h)));
    }
  }
}

// The queries `idx` of `q`, all of one protocol and on at most
// kPortsPerDump ports, answered into `out`.
void answer_chunk(int diag_fd, uint32_t *seq, uint8_t proto, const PortQuery *q, const std::vector<size_t> &idx,
                  int *out) {
  std::unordered_map<uint16_t, std::vector<size_t>> by_port;
  std::vector<uint16_t> ports;
  for (size_t i : idx) {
    auto &v = by_port[q[i].port];
    if (v.empty()) ports.push_back(q[i].port);
    v.push_back(i);
    out[i] = 0;
  }
  auto seen = [&](const struct nlmsghdr *h, const struct inet_diag_msg *m) {
    auto it = by_port.find(ntohs(m->id.idiag_sport));
    uint32_t src;
    if (it == by_port.end() || !ipv4_of(h, m, &src)) return;
    for (size_t i : it->second)
      if (out[i] >= 0 && overlaps(src, q[i].ip)) out[i] |= m->idiag_uid == q[i].uid ? kHeldByUser : kHeldByOther;
  };
  auto fail = [&](int err) {
    for (size_t i : idx) out[i] = err;
  };
  if (proto == IPPROTO_TCP) {
    if (int e = dump_ports(diag_fd, seq, AF_UNSPEC, proto, ports, seen); e < 0) fail(e);
    return;
  }
  if (int e = dump_ports(diag_fd, seq, AF_INET, proto, ports, seen); e < 0) return fail(e);
  int e6 = dump_ports(diag_fd, seq, AF_INET6, proto, ports, seen);
  if (e6 < 0 && e6 != -EAFNOSUPPORT && e6 != -ENOENT) fail(e6);  // those two: no IPv6 in the namespace
}

}  // namespace

void kernel_port_users_many(int diag_fd, uint32_t *seq, const PortQuery *q, size_t n, int *out) {
  for (size_t i = 0; i < n; i++)
    if (q[i].proto != IPPROTO_TCP && q[i].proto != IPPROTO_UDP) out[i] = -EPROTONOSUPPORT;
  for (uint8_t proto : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}}) {
    std::vector<size_t> idx;
    std::unordered_set<uint16_t> ports;
    for (size_t i = 0; i < n; i++) {
      if (q[i].proto != proto) continue;
      if (ports.size() == kPortsPerDump && !ports.count(q[i].port)) {
        answer_chunk(diag_fd, seq, proto, q, idx, out);
        idx.clear();
        ports.clear();
      }
      idx.push_back(i);
      ports.insert(q[i].port);
    }
    if (!idx.empty()) answer_chunk(diag_fd, seq, proto, q, idx, out);
  }
}

int kernel_port_users(int diag_fd, uint32_t *seq, uint8_t proto, uint32_t ip, uint16_t port, uid_t uid) {
  PortQuery q{proto, ip, port, uid};
  int out = 0;
  kernel_port_users_many(diag_fd, seq, &q, 1, &out);
  return out;
}

// ---- the unprivileged send check ----

void FragMemo::note(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto) {
  keys_[n_++ % kSize] = Key{src, dst, id, proto};
}

bool FragMemo::seen(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto) const {
  uint32_t n = std::min<uint32_t>(n_, kSize);
  for (uint32_t i = 0; i < n; i++) {
    const Key &k = keys_[i];
    if (k.src == src && k.dst == dst && k.id == id && k.proto == proto) return true;
  }
  return false;
}

namespace {

// An ICMP error quotes the header and first 8 bytes of the datagram it is
// about. Without raw rights an endpoint may speak only of datagrams sent
// to an address and port it may send from itself (the flows it holds);
// "fragmentation needed" lowers the peer's path MTU to the whole address,
// every user's flows at once, so no one flow vouches for it (a host that
// forwards nothing never sends it).
TxVerdict icmp_allowed(const uint8_t *icmp, uint32_t n, const TxIdentity &id, const PortOwners &owners, int ep) {
  if (n < 8) return TxVerdict::bad_kind;
  uint8_t type = icmp[0], code = icmp[1];
  if (type == 0 || type == 8) return TxVerdict::ok;  // echo reply, echo request
  bool error = (type == 3 && code != 4) || type == 11 || type == 12;
  if (!error) return TxVerdict::bad_kind;
  const uint8_t *q = icmp + 8;
  n -= 8;
  if (n < 20 || (q[0] >> 4) != 4) return TxVerdict::bad_kind;
  uint32_t qihl = (q[0] & 0x0f) * 4u;
  uint8_t qproto = q[9];
  if (qihl < 20 || n < qihl + 4 || (qproto != 6 && qproto != 17) || (be16(q + 6) & 0x1fff) != 0)
    return TxVerdict::bad_kind;  // no ports to judge it by
  uint32_t qdst = be32(q + 16);
  bool own = std::find(id.ips->begin(), id.ips->end(), qdst) != id.ips->end();
  return own && owners.may_send(ep, qproto, qdst, be16(q + qihl + 2)) ? TxVerdict::ok : TxVerdict::bad_port;
}

}  // namespace

TxVerdict tx_allowed(const uint8_t *f, uint32_t len, const TxIdentity &id, const PortOwners &owners, int ep,
                     FragMemo &frags) {
  if (len < 14) return TxVerdict::bad_kind;
  if (memcmp(f + 6, id.mac, 6) != 0 && memcmp(f + 6, id.cur_mac, 6) != 0) return TxVerdict::bad_mac;
  auto own = [&](uint32_t ip) { return std::find(id.ips->begin(), id.ips->end(), ip) != id.ips->end(); };
  uint32_t l3 = 14;
  uint16_t type = be16(f + 12);
  if (type == 0x8100) {
    if (len < 18) return TxVerdict::bad_kind;
    type = be16(f + 16);
    l3 = 18;
  }
  if (type == 0x0806) {
    // Ethernet/IPv4 ARP whose sender is this board, for one of its addresses.
    const uint8_t *a = f + l3;
    if (len < l3 + 28 || be16(a) != 1 || be16(a + 2) != 0x0800 || a[4] != 6 || a[5] != 4)
      return TxVerdict::bad_kind;
    if (memcmp(a + 8, f + 6, 6) != 0) return TxVerdict::bad_mac;
    return own(be32(a + 14)) ? TxVerdict::ok : TxVerdict::bad_ip;
  }
  if (type != 0x0800 || len < l3 + 20) return TxVerdict::bad_kind;
  const uint8_t *ip = f + l3;
  uint32_t ihl = (ip[0] & 0x0f) * 4u;
  if ((ip[0] >> 4) != 4 || ihl < 20 || len < l3 + ihl) return TxVerdict::bad_kind;
  uint32_t src = be32(ip + 12), dst = be32(ip + 16);
  if (!own(src)) return TxVerdict::bad_ip;
  uint8_t proto = ip[9];
  uint16_t frag = be16(ip + 6), ipid = be16(ip + 4);
  bool later = (frag & 0x1fff) != 0;
  bool more = (frag & 0x2000) != 0;
  if (proto == 2) return TxVerdict::ok;  // IGMP
  if (proto != 1 && proto != 6 && proto != 17) return TxVerdict::bad_kind;
  // A later fragment carries no header to judge: it follows its first.
  if (later) return frags.seen(src, dst, ipid, proto) ? TxVerdict::ok : TxVerdict::bad_port;
  const uint8_t *l4 = ip + ihl;
  uint32_t l4len = len - l3 - ihl;
  TxVerdict v;
  if (proto == 1) {
    v = icmp_allowed(l4, l4len, id, owners, ep);
  } else {
    if (l4len < 2) return TxVerdict::bad_kind;
    v = owners.may_send(ep, proto, src, be16(l4)) ? TxVerdict::ok : TxVerdict::bad_port;
  }
  if (v == TxVerdict::ok && more) frags.note(src, dst, ipid, proto);
  return v;
}

}  // namespace softadapter
