// mbuf basics: the record with its sizes, allocation and release through
// the mbuf zones and the two free lists, and reference-counted external
// storage. The rest of the mbuf functions build on these.
#pragma once

#include "bsd/sys/queue.h"
#include "bsd/sys/kdefs.h"
#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"

namespace bsd {

constexpr int MSIZE = 256;
constexpr int MCLBYTES = 2048;
constexpr int MJUMPAGESIZE = 4096;
constexpr int MJUM9BYTES = 9 * 1024;
constexpr int MJUM16BYTES = 16 * 1024;

struct ifnet;
struct mbuf;

struct m_hdr {
  mbuf *mh_next;
  mbuf *mh_nextpkt;
  caddr_t mh_data;
  int mh_len;
  int mh_flags;
  short mh_type;
  uint8_t pad[6];
};

struct m_tag {
  SLIST_ENTRY(m_tag) m_tag_link;
  u_int16_t m_tag_id;
  u_int16_t m_tag_len;
  u_int32_t m_tag_cookie;
  void (*m_tag_free)(m_tag *);
};

struct pkthdr {
  ifnet *rcvif;
  void *header;
  int len;
  uint32_t flowid;
  int csum_flags;
  int csum_data;
  u_int16_t tso_segsz;
  u_int16_t ether_vtag;
  SLIST_HEAD(packet_tags, m_tag) tags;
  uint64_t timestamp;  // receive time in ns, valid with M_TSTMP
};

struct m_ext {
  caddr_t ext_buf;
  void (*ext_free)(void *, void *);
  void *ext_arg1;
  void *ext_arg2;
  u_int ext_size;
  volatile u_int *ref_cnt;
  int ext_type;
};

struct mbuf {
  struct m_hdr m_hdr;
  union {
    struct {
      struct pkthdr MH_pkthdr;
      union {
        struct m_ext MH_ext;
        char MH_databuf[MSIZE - sizeof(struct m_hdr) - sizeof(struct pkthdr)];
      } MH_dat;
    } MH;
    char M_databuf[MSIZE - sizeof(struct m_hdr)];
  } M_dat;
};

#define m_next m_hdr.mh_next
#define m_len m_hdr.mh_len
#define m_data m_hdr.mh_data
#define m_type m_hdr.mh_type
#define m_flags m_hdr.mh_flags
#define m_nextpkt m_hdr.mh_nextpkt
#define m_act m_nextpkt
#define m_pkthdr M_dat.MH.MH_pkthdr
#define m_ext M_dat.MH.MH_dat.MH_ext
#define m_pktdat M_dat.MH.MH_dat.MH_databuf
#define m_dat M_dat.M_databuf

constexpr int MLEN = MSIZE - sizeof(struct m_hdr);
constexpr int MHLEN = MLEN - sizeof(struct pkthdr);
constexpr int MINCLSIZE = MHLEN + 1;
static_assert(sizeof(struct m_hdr) == 40, "m_hdr layout");
static_assert(MLEN == 216 && MHLEN == 160, "mbuf data sizes");
static_assert(sizeof(struct mbuf) == MSIZE, "mbuf size");

#define mtod(m, t) (reinterpret_cast<t>((m)->m_data))

// m_flags.
constexpr int M_EXT = 0x00000001;
constexpr int M_PKTHDR = 0x00000002;
constexpr int M_EOR = 0x00000004;
constexpr int M_RDONLY = 0x00000008;
constexpr int M_PROTO1 = 0x00000010;
constexpr int M_PROTO2 = 0x00000020;
constexpr int M_PROTO3 = 0x00000040;
constexpr int M_PROTO4 = 0x00000080;
constexpr int M_PROTO5 = 0x00000100;
constexpr int M_BCAST = 0x00000200;
constexpr int M_MCAST = 0x00000400;
constexpr int M_FRAG = 0x00000800;
constexpr int M_FIRSTFRAG = 0x00001000;
constexpr int M_LASTFRAG = 0x00002000;
constexpr int M_SKIP_FIREWALL = 0x00004000;
constexpr int M_FREELIST = 0x00008000;
constexpr int M_VLANTAG = 0x00010000;
constexpr int M_PROMISC = 0x00020000;
constexpr int M_NOFREE = 0x00040000;  // embedded: never released on its own
constexpr int M_PROTO6 = 0x00080000;
constexpr int M_PROTO7 = 0x00100000;
constexpr int M_PROTO8 = 0x00200000;
constexpr int M_FLOWID = 0x00400000;
constexpr int M_TSTMP = 0x00800000;   // m_pkthdr.timestamp is set
constexpr int M_PROTOFLAGS = M_PROTO1 | M_PROTO2 | M_PROTO3 | M_PROTO4 | M_PROTO5 | M_PROTO6 | M_PROTO7 | M_PROTO8;
constexpr int M_COPYFLAGS = M_PKTHDR | M_EOR | M_RDONLY | M_PROTOFLAGS | M_SKIP_FIREWALL | M_BCAST |
                            M_MCAST | M_FRAG | M_FIRSTFRAG | M_LASTFRAG | M_VLANTAG | M_PROMISC |
                            M_FLOWID | M_TSTMP;

// External storage types.
constexpr int EXT_CLUSTER = 1;
constexpr int EXT_SFBUF = 2;
constexpr int EXT_JUMBOP = 3;
constexpr int EXT_JUMBO9 = 4;
constexpr int EXT_JUMBO16 = 5;
constexpr int EXT_PACKET = 6;
constexpr int EXT_MBUF = 7;
constexpr int EXT_NET_DRV = 100;
constexpr int EXT_MOD_TYPE = 200;
constexpr int EXT_DISPOSABLE = 300;
constexpr int EXT_EXTREF = 400;

// mbuf types.
constexpr short MT_NOTMBUF = 0;
constexpr short MT_DATA = 1;
constexpr short MT_HEADER = MT_DATA;
constexpr short MT_SONAME = 8;
constexpr short MT_CONTROL = 14;
constexpr short MT_OOBDATA = 15;
constexpr short MT_NTYPES = 16;

// Allocation: M_DONTWAIT / M_WAIT (a waiting allocation never fails).
constexpr int M_DONTWAIT = 0x0001;
constexpr int M_TRYWAIT = 0x0002;
constexpr int M_WAIT = 0x0002;

struct mbstat {
  u_long m_mbufs, m_mclusts, m_drain, m_mcfail, m_mpfail;
  u_long m_msize, m_mclbytes, m_minclsize, m_mlen, m_mhlen;
  short m_numtypes;
  u_long sf_iocnt, sf_allocfail, sf_allocwait;
};
extern struct mbstat mbstat;
extern int nmbclusters;
extern int nmbjumbop;
extern int nmbjumbo9;
extern int nmbjumbo16;
extern int max_linkhdr;
extern int max_protohdr;
extern int max_hdr;
extern int max_datalen;

extern uma_zone_t zone_mbuf;
extern uma_zone_t zone_clust;
extern uma_zone_t zone_pack;
extern uma_zone_t zone_jumbop;
extern uma_zone_t zone_jumbo9;
extern uma_zone_t zone_jumbo16;
extern uma_zone_t zone_ext_refcnt;

// The two free lists (at most MCACHE_MAX entries each, linked by m_nextpkt).
constexpr int MCACHE_MAX = 100;
extern mbuf *mcache_mbuf_head;
extern int mcache_mbuf_count;
extern os_spinlock_t mcache_mbuf_lock;
extern mbuf *mcache_pack_head;
extern int mcache_pack_count;
extern os_spinlock_t mcache_pack_lock;

// Zone callbacks (argument of the mbuf constructors: mb_args).
struct mb_args {
  int flags;
  short type;
};
int mb_ctor_mbuf(void *mem, int size, void *arg, int how);
void mb_dtor_mbuf(void *mem, int size, void *arg);
int mb_ctor_clust(void *mem, int size, void *arg, int how);
void mb_dtor_clust(void *mem, int size, void *arg);
int mb_ctor_pack(void *mem, int size, void *arg, int how);
void mb_dtor_pack(void *mem, int size, void *arg);
int mb_zinit_pack(void *mem, int size, int how);
void mb_zfini_pack(void *mem, int size);

void mbuf_init(const void *unused);
void tunable_mbinit(const void *unused);

mbuf *m_get(int how, short type);
mbuf *m_gethdr(int how, short type);
mbuf *m_getclr(int how, short type);
// mbuf with a 2048-byte cluster (the packet zone).
mbuf *m_getcl(int how, short type, int flags);
mbuf *m_getjcl(int how, short type, int flags, int size);
void m_clget(mbuf *m, int how);
void *m_cljget(mbuf *m, int how, int size);
uma_zone_t m_getzone(int size);
void m_extadd(mbuf *mb, caddr_t buf, u_int size, void (*freef)(void *, void *), void *arg1,
              void *arg2, int flags, int type);
// Releases one mbuf; returns its successor.
mbuf *m_free(mbuf *m);
void m_freem(mbuf *m);
void mb_free_ext(mbuf *m);
int m_pkthdr_init(mbuf *m, int how);
void m_tag_delete_chain(mbuf *m, m_tag *t);

#define MGET(m, how, type) ((m) = ::bsd::m_get((how), (type)))
#define MGETHDR(m, how, type) ((m) = ::bsd::m_gethdr((how), (type)))
#define MCLGET(m, how) ::bsd::m_clget((m), (how))
#define MEXTADD(m, buf, size, free, arg1, arg2, flags, type) \
  ::bsd::m_extadd((m), (caddr_t)(buf), (size), (free), (arg1), (arg2), (flags), (type))
#define M_ALIGN(m, len) do { (m)->m_data += (MLEN - (len)) & ~(sizeof(long) - 1); } while (0)
#define MH_ALIGN(m, len) do { (m)->m_data += (MHLEN - (len)) & ~(sizeof(long) - 1); } while (0)
#define MEXT_IS_REF(m) (*((m)->m_ext.ref_cnt) > 1)

// Checksum requests and results (m_pkthdr.csum_flags). csum_data holds
// the offset of the transport checksum field from the transport header
// while CSUM_TCP or CSUM_UDP is set.
constexpr int CSUM_IP = 0x0001;
constexpr int CSUM_TCP = 0x0002;
constexpr int CSUM_UDP = 0x0004;
constexpr int CSUM_IP_FRAGS = 0x0008;
constexpr int CSUM_FRAGMENT = 0x0010;
constexpr int CSUM_TSO = 0x0020;
constexpr int CSUM_IP_CHECKED = 0x0100;
constexpr int CSUM_IP_VALID = 0x0200;
constexpr int CSUM_DATA_VALID = 0x0400;
constexpr int CSUM_PSEUDO_HDR = 0x0800;
constexpr int CSUM_DELAY_DATA = CSUM_TCP | CSUM_UDP;
constexpr int CSUM_DELAY_IP = CSUM_IP;

// ---- chains (kern/uipc_mbuf.cpp) ------------------------------------------------------------

constexpr int M_COPYALL = 1000000000;

// Bytes free in front of and behind the data; a shared or read-only
// cluster has none (it must not be written).
bool M_WRITABLE(const mbuf *m);
int M_LEADINGSPACE(const mbuf *m);
int M_TRAILINGSPACE(const mbuf *m);

// A chain with room for len bytes (appended to m when given); clusters for
// the large parts. M_PKTHDR in flags puts a packet header on the first.
mbuf *m_getm2(mbuf *m, int len, int how, short type, int flags);
inline mbuf *m_getm(mbuf *m, int len, int how, short type) { return m_getm2(m, len, how, type, M_PKTHDR); }
// Copy of len bytes from off: plain mbufs are copied, clusters shared.
mbuf *m_copym(mbuf *m, int off, int len, int how);
mbuf *m_copypacket(mbuf *m, int how);
// Deep copy: nothing shared, the result writable.
mbuf *m_dup(mbuf *m, int how);
void m_copydata(const mbuf *m, int off, int len, caddr_t cp);
void m_copyback(mbuf *m0, int off, int len, c_caddr_t cp);
// Trims req_len bytes from the head (positive) or the tail (negative).
void m_adj(mbuf *mp, int req_len);
// The first len bytes contiguous in the first mbuf; frees the chain and
// returns null when that cannot be (len above MHLEN, chain too short).
mbuf *m_pullup(mbuf *n, int len);
mbuf *m_prepend(mbuf *m, int len, int how);
// Splits after len0 bytes; the tail (with its own packet header when the
// head has one), or null with the chain unchanged.
mbuf *m_split(mbuf *m0, int len0, int how);
void m_cat(mbuf *m, mbuf *n);
int m_append(mbuf *m0, int len, c_caddr_t cp);
void m_move_pkthdr(mbuf *to, mbuf *from);
// The header and its tags copied; 1, or 0 when the tags could not be.
int m_dup_pkthdr(mbuf *to, mbuf *from, int how);
u_int m_length(mbuf *m0, mbuf **last);
u_int m_fixhdr(mbuf *m0);
int m_apply(mbuf *m, int off, int len, int (*f)(void *arg, void *data, u_int len), void *arg);
mbuf *m_getptr(mbuf *m, int loc, int *off);
// A packet-header chain holding totlen bytes of buf, received on ifp, with
// off bytes left free in front of the first (null for off beyond MHLEN).
mbuf *m_devget(char *buf, int totlen, int off, ifnet *ifp, void (*copy)(char *from, caddr_t to, u_int len));
struct uio;
mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align, int flags);
// Small-copy builders of the send paths: up to 215 bytes in one plain
// mbuf, more in a chain from m_getm2. No packet header.
mbuf *m_buftombuf(const char *buf, int len, int how);
mbuf *m_uiotombuf_fast(struct uio *uio, int how, int len);
constexpr int M_SMALLCOPY = MLEN - 1;
void m_demote(mbuf *m0, int all);

#define M_PREPEND(m, plen, how) do {                                        \
    ::bsd::mbuf **_mmp = &(m);                                               \
    ::bsd::mbuf *_mm = *_mmp;                                                \
    int _mplen = (plen);                                                     \
    if (::bsd::M_LEADINGSPACE(_mm) >= _mplen) {                              \
      _mm->m_data -= _mplen;                                                 \
      _mm->m_len += _mplen;                                                  \
    } else                                                                   \
      _mm = ::bsd::m_prepend(_mm, _mplen, (how));                            \
    if (_mm != nullptr && (_mm->m_flags & ::bsd::M_PKTHDR))                  \
      _mm->m_pkthdr.len += _mplen;                                           \
    *_mmp = _mm;                                                             \
  } while (0)

// ---- packet tags -----------------------------------------------------------------------------

constexpr u_int32_t MTAG_ABI_COMPAT = 0;
m_tag *m_tag_alloc(u_int32_t cookie, int type, int len, int wait);
void m_tag_free(m_tag *t);
void m_tag_free_default(m_tag *t);
void m_tag_prepend(mbuf *m, m_tag *t);
void m_tag_unlink(mbuf *m, m_tag *t);
void m_tag_delete(mbuf *m, m_tag *t);
void m_tag_delete_nonpersistent(mbuf *m);
m_tag *m_tag_locate(mbuf *m, u_int32_t cookie, int type, m_tag *t);
inline m_tag *m_tag_get(int type, int length, int wait) { return m_tag_alloc(MTAG_ABI_COMPAT, type, length, wait); }
inline m_tag *m_tag_find(mbuf *m, int type, m_tag *start) { return m_tag_locate(m, MTAG_ABI_COMPAT, type, start); }
inline m_tag *m_tag_first(mbuf *m) { return SLIST_FIRST(&m->m_pkthdr.tags); }
inline m_tag *m_tag_next(mbuf *, m_tag *t) { return SLIST_NEXT(t, m_tag_link); }
m_tag *m_tag_copy(m_tag *t, int how);
// to's tags replaced by copies of from's; 1, or 0 (none left) on failure.
int m_tag_copy_chain(mbuf *to, mbuf *from, int how);
constexpr int MTAG_PERSISTENT = 0x800;

// kern.ipc.maxsockbuf and its derived value.
extern u_long sb_max;
extern u_long sb_max_adj;
constexpr u_long SB_MAX = 2 * 1024 * 1024;

}  // namespace bsd
