// Socket buffers: the queue of data (or of records, for datagram
// protocols) of one direction of a socket, with its accounting.
//
// Locking: sb_mtx guards every field. The receive buffer's mutex is also
// the socket's lock (SOCK_LOCK). sb_sx is the send/receive serialisation
// lock (sblock), a plain mutex here.
//
// Waits: a thread that needs data or space sets SB_WAIT and sb_wait and
// waits through sbwait_socket (the interface driver's progress loop when
// one is installed, else a condition wait); sowakeup clears both.
#pragma once

#include "bsd/sys/kern_nop.h"
#include "bsd/sys/mutex.h"

namespace bsd {

struct mbuf;
struct socket;
struct sockaddr;
struct thread;

constexpr int SB_MAX_DEFAULT = 2 * 1024 * 1024;

// sb_flags
constexpr short SB_WAIT = 0x04;       // someone is waiting for data or space
constexpr short SB_SEL = 0x08;
constexpr short SB_ASYNC = 0x10;
constexpr short SB_UPCALL = 0x20;
constexpr short SB_NOINTR = 0x40;
constexpr short SB_AIO = 0x80;
constexpr short SB_KNOTE = 0x100;
constexpr short SB_NOCOALESCE = 0x200;
constexpr short SB_IN_TOE = 0x400;
constexpr short SB_AUTOSIZE = 0x800;

// sb_state
constexpr short SBS_CANTSENDMORE = 0x0010;
constexpr short SBS_CANTRCVMORE = 0x0020;
constexpr short SBS_RCVATMARK = 0x0040;

struct sockbuf {
  selinfo sb_sel;
  mtx sb_mtx;
  mtx sb_sx;             // sblock
  short sb_state;
  mbuf *sb_mb;           // first record (or the stream's first mbuf)
  mbuf *sb_mbtail;       // last mbuf of the chain
  mbuf *sb_lastrecord;   // first mbuf of the last record
  mbuf *sb_sndptr;       // next mbuf to send (stream)
  u_int sb_sndptroff;    // byte offset of sb_sndptr
  u_int sb_cc;           // bytes in the buffer
  u_int sb_hiwat;        // high water mark
  u_int sb_mbcnt;        // storage bytes in the buffer
  u_int sb_mcnt;         // mbufs in the buffer
  u_int sb_ccnt;         // clusters in the buffer
  u_int sb_mbmax;        // maximum storage bytes
  u_int sb_ctl;          // non-data bytes
  int sb_lowat;
  int sb_timeo;          // ticks; 0 waits without limit
  short sb_flags;
  int (*sb_upcall)(socket *, void *, int);
  void *sb_upcallarg;
  int sb_wait;           // 1 while a thread waits on this buffer
};

#define SOCKBUF_MTX(_sb) (&(_sb)->sb_mtx)
#define SOCKBUF_LOCK_INIT(_sb, _name) ::bsd::mtx_init(SOCKBUF_MTX(_sb), _name, nullptr, ::bsd::MTX_DEF)
#define SOCKBUF_LOCK_DESTROY(_sb) ::bsd::mtx_destroy(SOCKBUF_MTX(_sb))
#define SOCKBUF_LOCK(_sb) mtx_lock(SOCKBUF_MTX(_sb))
#define SOCKBUF_OWNED(_sb) mtx_owned(SOCKBUF_MTX(_sb))
#define SOCKBUF_UNLOCK(_sb) mtx_unlock(SOCKBUF_MTX(_sb))
#define SOCKBUF_LOCK_ASSERT(_sb) mtx_assert(SOCKBUF_MTX(_sb), MA_OWNED)
#define SOCKBUF_UNLOCK_ASSERT(_sb) mtx_assert(SOCKBUF_MTX(_sb), MA_NOTOWNED)

// sblock flags
constexpr int SBL_WAIT = 0x00000001;
constexpr int SBL_NOINTR = 0x00000002;
constexpr int SBL_VALID = SBL_WAIT | SBL_NOINTR;

void sbappend(sockbuf *sb, mbuf *m);
void sbappend_locked(sockbuf *sb, mbuf *m);
void sbappendstream(sockbuf *sb, mbuf *m);
void sbappendstream_locked(sockbuf *sb, mbuf *m);
int sbappendaddr(sockbuf *sb, const sockaddr *asa, mbuf *m0, mbuf *control);
int sbappendaddr_locked(sockbuf *sb, const sockaddr *asa, mbuf *m0, mbuf *control);
int sbappendcontrol(sockbuf *sb, mbuf *m0, mbuf *control);
int sbappendcontrol_locked(sockbuf *sb, mbuf *m0, mbuf *control);
void sbappendrecord(sockbuf *sb, mbuf *m0);
void sbappendrecord_locked(sockbuf *sb, mbuf *m0);
void sbcheck(sockbuf *sb);
void sbcompress(sockbuf *sb, mbuf *m, mbuf *n);
void sbcompress_stream(sockbuf *sb, mbuf *m, mbuf *n);
mbuf *sbcreatecontrol(caddr_t p, int size, int type, int level);
void sbdestroy(sockbuf *sb, socket *so);
void sbdrop(sockbuf *sb, int len);
void sbdrop_locked(sockbuf *sb, int len);
void sbdrop_stream(sockbuf *sb, int len);
void sbdrop_stream_locked(sockbuf *sb, int len);
void sbdroprecord(sockbuf *sb);
void sbdroprecord_locked(sockbuf *sb);
void sbflush(sockbuf *sb);
void sbflush_locked(sockbuf *sb);
void sbrelease(sockbuf *sb, socket *so);
void sbrelease_internal(sockbuf *sb, socket *so);
void sbrelease_locked(sockbuf *sb, socket *so);
int sbreserve(sockbuf *sb, u_long cc, socket *so, thread *td);
int sbreserve_locked(sockbuf *sb, u_long cc, socket *so, thread *td);
mbuf *sbsndptr(sockbuf *sb, u_int off, u_int len, u_int *moff);
void sbtoxsockbuf(sockbuf *sb, struct xsockbuf *xsb);
// After the head record went: the queue continues at nextrecord.
void sockbuf_pushsync(sockbuf *sb, mbuf *nextrecord);
// Waits for data or space: entered with the buffer's mutex held, returns
// with it released. 0 when woken, EAGAIN when sb_timeo passed, EINTR, or
// an error of the interface driver's receive progress.
int sbwait_socket(sockbuf *sb, socket *so);
int sblock(sockbuf *sb, int flags);
void sbunlock(sockbuf *sb);

// Accounting of one mbuf entering or leaving a buffer (buffer locked).
void sballoc(sockbuf *sb, mbuf *m);
void sbfree(sockbuf *sb, mbuf *m);

// Space left, counting both bytes and storage.
long sbspace(const sockbuf *sb);

}  // namespace bsd
