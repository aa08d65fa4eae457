// Frames between the stack's adapter interfaces and the endpoints, receive
// progress, and next-hop resolution through the host.
//
// Place in the call chain:
//   send:    ip_output -> ether_output -> if_transmit = hstk_transmit ->
//            the library's raw send under the device's send_spinlock
//   receive: the progress thread (hstk_if_progress), a socket wait
//            (hstk_recv_try, if_hstk_progress_inf) or a non-blocking
//            receive (hstk_progress_inf hook) -> the library's raw receive
//            under the device's recv_spinlock -> hstk_mbuf_process ->
//            ip_input or ether_demux, with no driver lock held, by one
//            thread at a time per device, in ring order (a delivery that
//            stood still is taken over, and frames for its socket wait
//            behind it); the progress thread leaves a port to the
//            application threads that take frames from it
//   ARP:     arpresolve -> if_hstk_arp_resolve -> the library's resolver
//
// There are no interrupts: frames come in only when some thread asks.
// Only IPv4 leaves through the adapters; the stack's ARP frames are
// dropped here, since the host answers for the neighbours.
#include <cstring>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/net/ethernet.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/systm.h"

namespace bsd {

namespace {

constexpr int kReqHeaderMax = 56;  // bytes of a send request carried inline
constexpr int kProgressCount = 10;  // frames counted per device and pass
constexpr int kProgressTake = 11;   // frames taken per device and pass
constexpr int kDeliverMax = 64;     // frames one thread delivers in one go
constexpr int kPassMax = 256;       // held-back frames a delivery looks past

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Sends one flat frame. The transport checksum of an unfragmented TCP or
// UDP frame that asked for it (CSUM_DELAY_DATA, with the pseudo-header sum
// already in the field) is completed by the library while it copies the
// payload; every other frame goes as it stands.
int send_frame(dev *d, const mbuf *m, uint8_t *frame, int len) {
  if (len < ETHER_HDR_LEN) return EINVAL;
  int eh = ETHER_HDR_LEN;
  uint16_t type = be16(frame + 12);
  if (type == ETHERTYPE_VLAN) {
    if (len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN) return EINVAL;
    eh += ETHER_VLAN_ENCAP_LEN;
    type = be16(frame + 16);
  }
  if (type != ETHERTYPE_IP) return EAFNOSUPPORT;
  if (len < eh + static_cast<int>(sizeof(ip))) return EINVAL;
  int l4 = eh + (frame[eh] & 0xf) * 4;
  uint8_t proto = frame[eh + 9];
  bool fragment = (be16(frame + eh + 6) & (IP_MF | IP_OFFMASK)) != 0;

  int hdrlen = eh, csum_off = 0;
  uint32_t partial = 0;
  if ((m->m_pkthdr.csum_flags & CSUM_DELAY_DATA) && !fragment &&
      (proto == HSTK_PROTO_TCP || proto == HSTK_PROTO_UDP)) {
    int slot = l4 + m->m_pkthdr.csum_data;
    if (slot + 2 > len) return EINVAL;
    if (slot + 2 <= kReqHeaderMax) {
      hdrlen = slot + 2;
      csum_off = slot;
      partial = in_cksumdata(frame + l4, m->m_pkthdr.csum_data + 2);
    } else {
      // IP options push the field past the request's inline headers: the
      // sum is finished here and the frame goes as it stands.
      uint16_t c = static_cast<uint16_t>(~in_cksumdata(frame + l4, len - l4));
      if (proto == HSTK_PROTO_UDP && c == 0) c = 0xffff;
      std::memcpy(frame + slot, &c, sizeof(c));
    }
  }

  os_spin_lock(&d->send_spinlock.lock);
  hstk_ep_t ep = dev_ep(d);
  int rc = ep ? hstk_qel_raw_send(ep, frame, hdrlen, partial, csum_off, frame + hdrlen, len - hdrlen,
                                  proto == HSTK_PROTO_TCP ? 1 : 0)
              : ENETDOWN;
  os_spin_unlock(&d->send_spinlock.lock);
  return rc;
}

}  // namespace

int hstk_transmit(ifnet *ifp, mbuf *m) {
  dev *d = ifp_dev(ifp);
  int len = m->m_pkthdr.len;
  uint8_t *tmp = nullptr;
  uint8_t *frame;
  if (m->m_next) {
    tmp = static_cast<uint8_t *>(kern_malloc(static_cast<size_t>(len), M_TEMP, M_NOWAIT));
    if (!tmp) {
      m_freem(m);
      ifp->if_oerrors++;
      return ENOBUFS;
    }
    m_copydata(m, 0, len, reinterpret_cast<caddr_t>(tmp));
    frame = tmp;
  } else {
    frame = mtod(m, uint8_t *);
  }
  int rc = send_frame(d, m, frame, len);
  if (rc == 0) {
    ifp->if_opackets++;
    ifp->if_obytes += static_cast<u_long>(len);
  } else if (rc != EAFNOSUPPORT) {
    printf("hstk_raw_send error %d\n", rc);
    ifp->if_oerrors++;
  }
  if (tmp) kern_free(tmp, M_TEMP);
  m_freem(m);
  return rc;
}

// ---- receive ----------------------------------------------------------------------------------------

mbuf *hstk_mbuf_alloc(dev *dif, size_t *len_o) {
  int size = __atomic_load_n(&dif->mb_alloc_size, __ATOMIC_ACQUIRE);
  mbuf *m = m_getjcl(M_WAITOK, MT_DATA, M_PKTHDR, size);
  if (len_o) *len_o = static_cast<size_t>(size);
  return m;
}

void hstk_mbuf_process(dev *dif, mbuf *m, size_t len) {
  const uint8_t *p = mtod(m, const uint8_t *);
  if (len < ETHER_HDR_LEN) {
    m_freem(m);
    return;
  }
  int vid = 0;
  int eh = ETHER_HDR_LEN;
  uint16_t type = be16(p + 12);
  if (type == ETHERTYPE_VLAN && len >= static_cast<size_t>(ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)) {
    vid = be16(p + 14) & 0xfff;
    type = be16(p + 16);
    eh += ETHER_VLAN_ENCAP_LEN;
  }
  ifnet *ifp = __atomic_load_n(&dif->ifps[vid], __ATOMIC_ACQUIRE);
  if (!ifp) {
    __atomic_add_fetch(&dif->rx_novlan, 1, __ATOMIC_RELAXED);
    m_freem(m);
    return;
  }
  m->m_pkthdr.rcvif = ifp;
  ifp->if_ipackets++;
  ifp->if_ibytes += static_cast<u_long>(len);
  if (type == ETHERTYPE_IP) {
    // Straight to IP, past the Ethernet layer; the link-level broadcast
    // and multicast marks are all IP needs of it.
    if (ETHER_IS_MULTICAST(p)) {
      static const uint8_t bcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      m->m_flags |= std::memcmp(p, bcast, ETHER_ADDR_LEN) == 0 ? M_BCAST : M_MCAST;
    }
    m->m_data += eh;
    m->m_len = m->m_pkthdr.len = static_cast<int>(len) - eh;
    ip_input(m);
    return;
  }
  m->m_len = m->m_pkthdr.len = static_cast<int>(len);
  ether_demux(ifp, m);
}

unsigned hstk_rx_stall_us = 1000;
unsigned hstk_rx_app_us = 2000;

namespace {

uint64_t us_cycles(unsigned us) {
  static uint64_t per_us;  // the same value whichever thread sets it
  uint64_t p = __atomic_load_n(&per_us, __ATOMIC_RELAXED);
  if (!p) {
    p = hstk_qel_cycles_per_second() / 1000000;
    if (!p) p = 1;
    __atomic_store_n(&per_us, p, __ATOMIC_RELAXED);
  }
  return p * us;
}

// The order key of a queued frame (bits 0-7 the IP protocol, 8 set for
// IPv4, 9-24 the port, 30 a wildcard, 31 always set): frames whose keys
// meet go to the stack in ring order. A TCP or UDP frame is keyed by its
// protocol and destination port (its socket's, or its socket group's); a
// fragment after the first, and any other IPv4 frame, by its protocol
// alone, which meets every key of that protocol; anything else by one key
// of its own. Never 0.
uint32_t order_key(const mbuf *m) {
  constexpr uint32_t kValid = 1u << 31, kWild = 1u << 30;
  const uint8_t *p = mtod(m, const uint8_t *);
  int len = m->m_pkthdr.len;
  int eh = ETHER_HDR_LEN;
  if (len < eh) return kValid | kWild;
  uint16_t type = be16(p + 12);
  if (type == ETHERTYPE_VLAN && len >= ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN) {
    type = be16(p + 16);
    eh += ETHER_VLAN_ENCAP_LEN;
  }
  if (type != ETHERTYPE_IP || len < eh + static_cast<int>(sizeof(ip))) return kValid | kWild;
  const uint8_t *iph = p + eh;
  uint32_t proto = iph[9];
  int l4 = eh + (iph[0] & 0xf) * 4;
  bool later_fragment = (be16(iph + 6) & IP_OFFMASK) != 0;
  if ((proto != HSTK_PROTO_TCP && proto != HSTK_PROTO_UDP) || later_fragment || len < l4 + 4)
    return kValid | kWild | 1u << 8 | proto;
  return kValid | 1u << 8 | proto | static_cast<uint32_t>(be16(p + l4 + 2)) << 9;
}

bool keys_meet(uint32_t a, uint32_t b) {
  constexpr uint32_t kWild = 1u << 30;
  if ((a ^ b) & 0x1ff) return false;  // another protocol, or IPv4 against the rest
  return ((a | b) & kWild) || a == b;
}

// The first queued frame that no frame being delivered holds back, nor
// one it passes by (which keeps its own place before later frames of its
// key), unlinked from the queue; null when there is none within kPassMax
// frames (every caller looks while a stall lasts: the look stays short).
mbuf *take_deliverable(dev *dif) {
  mbuf *m = dif->rx_pend_head;
  mbuf *prev = nullptr;
  if (dif->rx_busy > 0) {
    uint32_t passed[HSTK_RX_BUSY_MAX];
    int npassed = 0;
    for (int looked = 0; m; prev = m, m = m->m_nextpkt) {
      if (++looked > kPassMax) {
        m = nullptr;
        break;
      }
      uint32_t k = order_key(m);
      bool held = false;
      for (int i = 0; i < HSTK_RX_BUSY_MAX && !held; i++)
        held = dif->rx_busy_keys[i] && keys_meet(k, dif->rx_busy_keys[i]);
      for (int i = 0; i < npassed && !held; i++) held = keys_meet(k, passed[i]);
      if (!held) break;
      bool known = false;
      for (int i = 0; i < npassed && !known; i++) known = passed[i] == k;
      if (!known) {
        if (npassed == HSTK_RX_BUSY_MAX) {  // too much held back to look further
          m = nullptr;
          break;
        }
        passed[npassed++] = k;
      }
    }
  }
  if (!m) {
    __atomic_store_n(&dif->rx_idle_gen, dif->rx_gen, __ATOMIC_RELEASE);
    return nullptr;
  }
  mbuf *next = m->m_nextpkt;
  if (prev)
    prev->m_nextpkt = next;
  else
    __atomic_store_n(&dif->rx_pend_head, next, __ATOMIC_RELEASE);
  if (!next) dif->rx_pend_tail = prev;
  m->m_nextpkt = nullptr;
  return m;
}

// Frames leave in the order the ring gave them. Several threads take
// frames from one device; had each delivered its own, a thread delayed
// between taking and delivering would let later segments overtake, and TCP
// would see loss where there was none. So a frame joins the device's queue
// in the same locked step that takes it from the ring, and one thread at a
// time delivers from that queue: a frame taken while another thread
// delivers is left to that thread, and its taker does not wait. A thread
// delivers at most kDeliverMax frames in one go, so that none delivers for
// the others for ever (the progress thread keeps the clock); what it leaves
// goes with the next call on the device, ring empty or not.
//
// A delivering thread can be preempted, and stay off its processor for
// as long as the scheduler likes (the progress thread, pinned to one
// processor, for tens of milliseconds on a busy machine): what the others
// take would wait for it. So a delivery that has stood still on one frame
// for hstk_rx_stall_us is taken over by the next thread that finds frames
// queued: it delivers them itself, and the stalled thread, back on its
// processor, finishes its frame and goes on only if no thread delivers by
// then. No frame overtakes one of its key meanwhile: those stay queued
// behind the stalled frame (order_key), so that each socket still gets
// its datagrams in ring order whichever thread delivers them.
//
// Called and returning with recv_spinlock held; true when it delivered a
// frame.
bool deliver_locked(dev *dif) {
  if (!dif->rx_pend_head) return false;
  if (dif->rx_deliverer) {
    if (hstk_qel_cycles() - dif->rx_deliver_stamp < us_cycles(hstk_rx_stall_us)) return false;
    if (dif->rx_busy == HSTK_RX_BUSY_MAX) return false;
    dif->rx_takeovers++;
  }
  uint64_t me = ++dif->rx_deliveries;
  dif->rx_deliverer = me;
  int n = 0;
  for (; n < kDeliverMax; n++) {
    if (dif->rx_deliverer != me) {
      // Taken over while this thread stood still: it goes on only once
      // that delivery has ended.
      if (dif->rx_deliverer != 0 || !dif->rx_pend_head) break;
      me = ++dif->rx_deliveries;
      dif->rx_deliverer = me;
    }
    mbuf *m = take_deliverable(dif);
    if (!m) break;
    int slot = 0;
    while (slot < HSTK_RX_BUSY_MAX && dif->rx_busy_keys[slot]) slot++;
    KASSERT(slot < HSTK_RX_BUSY_MAX, ("deliver_locked: no room for a delivery"));
    dif->rx_busy_keys[slot] = order_key(m);
    dif->rx_busy++;
    dif->rx_deliver_stamp = hstk_qel_cycles();
    os_spin_unlock(&dif->recv_spinlock.lock);
    hstk_mbuf_process(dif, m, static_cast<size_t>(m->m_pkthdr.len));
    os_spin_lock(&dif->recv_spinlock.lock);
    dif->rx_busy_keys[slot] = 0;
    dif->rx_busy--;
    __atomic_store_n(&dif->rx_gen, dif->rx_gen + 1, __ATOMIC_RELEASE);
  }
  if (dif->rx_deliverer == me) dif->rx_deliverer = 0;
  return n > 0;
}

// An application thread takes frames from the port now. The mark is
// written only when it is a tenth of the window old, so that threads
// polling the port do not write its line on every call.
inline void note_application(dev *dif) {
  uint64_t now = hstk_qel_cycles();
  if (now - __atomic_load_n(&dif->rx_app_seen, __ATOMIC_RELAXED) > us_cycles(hstk_rx_app_us / 10))
    __atomic_store_n(&dif->rx_app_seen, now, __ATOMIC_RELAXED);
}

// The progress thread, pinned to its processors, is the thread most
// likely to wait long for a processor; it leaves a port to the application
// threads that take frames from it, and serves those nobody else does
// (one that stopped asking is served at the next tick).
inline bool application_serves(const dev *dif) {
  return hstk_qel_cycles() - __atomic_load_n(&dif->rx_app_seen, __ATOMIC_RELAXED) < us_cycles(hstk_rx_app_us);
}

// Without the lock: whether a look under it could deliver a queued frame.
// A delivery under way and not stalled delivers them itself, and after a
// look that found none deliverable nothing changes until a frame comes or a
// delivery ends. A hundred threads polling one device would otherwise
// queue on its lock, which the delivering thread needs for every frame.
inline bool may_deliver(const dev *dif) {
  if (__atomic_load_n(&dif->rx_gen, __ATOMIC_ACQUIRE) == __atomic_load_n(&dif->rx_idle_gen, __ATOMIC_ACQUIRE))
    return false;
  if (!__atomic_load_n(&dif->rx_deliverer, __ATOMIC_RELAXED)) return true;
  return hstk_qel_cycles() - __atomic_load_n(&dif->rx_deliver_stamp, __ATOMIC_RELAXED) >= us_cycles(hstk_rx_stall_us);
}

int recv_try(dev *dif, mbuf **m_ref) {
  hstk_ep_t ep = dev_ep(dif);
  if (!ep) return EAGAIN;
  // Nothing waiting costs no buffer; frames left queued are still
  // delivered.
  if (hstk_qel_raw_recv_peek(ep) != 0) {
    if (!__atomic_load_n(&dif->rx_pend_head, __ATOMIC_ACQUIRE) || !may_deliver(dif)) return EAGAIN;
    os_spin_lock(&dif->recv_spinlock.lock);
    bool delivered = deliver_locked(dif);
    os_spin_unlock(&dif->recv_spinlock.lock);
    return delivered ? 0 : EAGAIN;
  }
  mbuf *m = m_ref ? *m_ref : nullptr;
  if (!m) m = hstk_mbuf_alloc(dif, nullptr);
  size_t room = m->m_ext.ext_size;
  size_t len = 0;
  uint64_t ts = 0;
  int tag;
  bool dropped = false;

  os_spin_lock(&dif->recv_spinlock.lock);
  ep = dev_ep(dif);
  // The library copies a frame whole: its length is learnt first, and a
  // frame longer than the cluster is taken into the device's spare room
  // and dropped, never copied past the cluster's end.
  int rc = hstk_qel_raw_recv_len(ep, m->m_data, &len);
  if (rc == 0) {
    if (len > room) {
      rc = hstk_qel_raw_recv_nb(ep, dif->drop_buf, &len, nullptr, nullptr);
      dropped = rc == 0;
    } else {
      rc = hstk_qel_raw_recv_nb(ep, m->m_data, &len, &ts, &tag);
    }
  }
  if (rc || dropped) {
    os_spin_unlock(&dif->recv_spinlock.lock);
    // Taken by another thread since the peek (EAGAIN), or dropped: the
    // buffer stays for the next call.
    if (m_ref)
      *m_ref = m;
    else
      m_freem(m);
    if (dropped) {
      __atomic_add_fetch(&dif->rx_oversize, 1, __ATOMIC_RELAXED);
      const uint8_t *p = dif->drop_buf;
      int vid = len >= 18 && be16(p + 12) == ETHERTYPE_VLAN ? (be16(p + 14) & 0xfff) : 0;
      ifnet *ifp = __atomic_load_n(&dif->ifps[vid], __ATOMIC_ACQUIRE);
      if (ifp) ifp->if_ierrors++;
    }
    return rc;
  }
  // The adapter's time when the endpoint has timestamps; otherwise the
  // stack stamps the frame itself.
  if (ts) {
    m->m_flags |= M_TSTMP;
    m->m_pkthdr.timestamp = ts;
  }
  m->m_pkthdr.len = static_cast<int>(len);
  m->m_nextpkt = nullptr;
  if (dif->rx_pend_tail)
    dif->rx_pend_tail->m_nextpkt = m;
  else
    __atomic_store_n(&dif->rx_pend_head, m, __ATOMIC_RELEASE);
  dif->rx_pend_tail = m;
  __atomic_store_n(&dif->rx_gen, dif->rx_gen + 1, __ATOMIC_RELEASE);
  (void)deliver_locked(dif);
  os_spin_unlock(&dif->recv_spinlock.lock);
  if (m_ref) *m_ref = nullptr;
  return 0;
}

// One bounded pass over the open ports; `app` for an application thread's.
int progress_pass(bool app, bool *more) {
  int total = 0;
  *more = false;
  for (int s = 0; s < HSTK_DEVPOLLS; s++) {
    dev *d = devpoll_slot(s);
    if (!d) break;
    if (app)
      note_application(d);
    else if (application_serves(d))
      continue;
    int taken = 0;
    while (taken < kProgressTake && recv_try(d, nullptr) == 0) taken++;
    if (taken == kProgressTake) *more = true;
    total += taken < kProgressCount ? taken : kProgressCount;
  }
  return total;
}

}  // namespace

int hstk_recv_try(dev *dif, mbuf **m_ref) {
  note_application(dif);
  return recv_try(dif, m_ref);
}

int hstk_progress_recv_try(dev *dif) { return recv_try(dif, nullptr); }

int if_hstk_progress_inf(inpcb_if *inf) {
  // The interfaces are noted under the block lock (a release may clear
  // them); the frames are delivered after it is given back, so that a
  // frame for this very block (a reset, a final ACK) can wake it.
  dev *devs[INPCBIF_MAX];
  int n = 0;
  os_spin_lock(&inf->inpif_block_lock);
  for (u_int i = 0; i < inf->inpif_cnt && inf->inpif_list[i]; i++) devs[n++] = ifp_dev(inf->inpif_list[i]);
  os_spin_unlock(&inf->inpif_block_lock);
  // What is waiting, up to the progress thread's bound per device: with
  // many sockets a poll sweep makes one pass for all of them, and one frame
  // a sweep let the ring overflow under their traffic.
  bool got = false;
  for (int i = 0; i < n; i++) {
    note_application(devs[i]);  // once a device, not once a frame
    for (int taken = 0; taken < kProgressTake; taken++) {
      int rc = recv_try(devs[i], nullptr);
      if (rc == EAGAIN) break;
      if (rc != 0) return rc;
      got = true;
    }
  }
  return got ? 0 : EAGAIN;
}

int hstk_if_progress_pass(bool *more) { return progress_pass(false, more); }

int hstk_if_progress() {
  bool more;
  return progress_pass(true, &more);
}

int if_hstk_progress_all() { return hstk_if_progress() > 0 ? 0 : EAGAIN; }

// ---- next-hop resolution ------------------------------------------------------------------------------

// EWOULDBLOCK: the host was asked and has no answer yet, or failed to
// resolve it a moment ago; the stack holds its packet and looks again.
int hstk_if_resolve_mac(hstk_ep_t qep, uint32_t src_ip_addr_be32, uint32_t dst_ip_addr_be32, uint8_t *mac) {
  int rc = hstk_qel_resolve_mac(qep, src_ip_addr_be32, dst_ip_addr_be32, mac);
  return rc == EADDRNOTAVAIL || rc == EHOSTUNREACH ? EWOULDBLOCK : rc;
}

int if_hstk_arp_resolve(ifnet *ifp, mbuf *, sockaddr *dst, char *mac) {
  dev *d = ifp_dev(ifp);
  hstk_ep_t ep = dev_ep(d);
  if (!ep) return ENETUNREACH;
  // The source is the port's primary address, whatever VLAN asks.
  os_mutex_lock(&d->arp_lock);
  int rc = hstk_if_resolve_mac(ep, d->myip, satosin(dst)->sin_addr.s_addr, reinterpret_cast<uint8_t *>(mac));
  os_mutex_unlock(&d->arp_lock);
  return rc;
}

}  // namespace bsd
