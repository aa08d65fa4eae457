// Socket buffers: appending data, records, addresses and control; dropping
// and flushing; reservation; the serialisation lock; and the one wait that
// every socket buffer uses.
//
// Callers: the socket layer (uipc_socket) and the protocols (UDP input
// appends records with sbappendaddr; TCP appends and drops stream data).
// Below: mbufs, the sleep queues, the host's control-message layout.
//
// Invariants (buffer locked): sb_mb is the first record, records are linked
// by m_nextpkt, sb_lastrecord is the first mbuf of the last record and
// sb_mbtail the last mbuf of the last record; sb_cc, sb_ctl, sb_mbcnt,
// sb_mcnt and sb_ccnt count exactly the mbufs on the queue.

#include <climits>
#include <cstddef>
#include <cstring>

#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "os_host/os_linux.h"

namespace bsd {

// Queues mbufs on a socket's send or receive buffer as a list of records, and charges their bytes
// and storage against the limits that reservation sets. The append calls link or copy mbufs in and
// go through sballoc; the drop and flush calls take them off the front and go through sbfree. The
// _locked forms expect the buffer lock to be held, and the plain forms take it around them. A
// second lock, taken with sblock, lets one reader or writer keep its place while the buffer lock
// is dropped for a copy or a sleep.
static u_long sb_efficiency = 8;  // storage allowed per byte of data

// ---- accounting ------------------------------------------------------------------------------

static inline bool is_data_type(short type) { return type == MT_DATA || type == MT_OOBDATA; }

// Charges one mbuf to the buffer. Its bytes go to sb_cc, and its storage, MSIZE plus any external
// buffer, to sb_mbcnt, so many small mbufs can use up the storage limit long before the byte
// limit. It must match sbfree term for term, or the counters drift.
void sballoc(sockbuf *sb, mbuf *m) {
  sb->sb_cc += static_cast<u_int>(m->m_len);
  if (!is_data_type(m->m_type)) sb->sb_ctl += static_cast<u_int>(m->m_len);
  sb->sb_mbcnt += MSIZE;
  sb->sb_mcnt += 1;
  if (m->m_flags & M_EXT) {
    sb->sb_mbcnt += m->m_ext.ext_size;
    sb->sb_ccnt += 1;
  }
}

// Takes back what sballoc charged. It reads m_len, m_type and m_ext, so it has to run before
// m_free and before the length is changed.
void sbfree(sockbuf *sb, mbuf *m) {
  sb->sb_cc -= static_cast<u_int>(m->m_len);
  if (!is_data_type(m->m_type)) sb->sb_ctl -= static_cast<u_int>(m->m_len);
  sb->sb_mbcnt -= MSIZE;
  sb->sb_mcnt -= 1;
  if (m->m_flags & M_EXT) {
    sb->sb_mbcnt -= m->m_ext.ext_size;
    sb->sb_ccnt -= 1;
  }
  // The cached send position must not point at an mbuf that is about to be freed. Clearing the
  // offset as well makes the next test skip its subtraction.
  if (sb->sb_sndptr == m) {
    sb->sb_sndptr = nullptr;
    sb->sb_sndptroff = 0;
  }
  // Mbufs leave from the front, so removing one moves the cached send position closer to the start
  // by that mbuf's length.
  if (sb->sb_sndptroff != 0) sb->sb_sndptroff -= static_cast<u_int>(m->m_len);
}

// Free room is the smaller of what the byte limit and the storage limit leave. With sb_hiwat 1000,
// sb_cc 400, sb_mbmax 8000 and sb_mbcnt 7900 the answer is 100, not 600. The arithmetic is signed
// because a limit lowered below the current use gives a negative result.
long sbspace(const sockbuf *sb) {
  long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
  long store = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
  return bytes < store ? bytes : store;
}

// Links m0 as the new last record.
static inline void sblinkrecord(sockbuf *sb, mbuf *m0) {
  if (sb->sb_lastrecord)
    sb->sb_lastrecord->m_nextpkt = m0;
  else
    sb->sb_mb = m0;
  sb->sb_lastrecord = m0;
}

// After the head record was removed: the queue now starts at nextrecord.
void sockbuf_pushsync(sockbuf *sb, mbuf *nextrecord) {
  // What remains of the head record must take over the link to the next record, since the link was
  // held by the mbuf just removed. If nothing remains, the next record becomes the head.
  if (sb->sb_mb)
    sb->sb_mb->m_nextpkt = nextrecord;
  else
    sb->sb_mb = nextrecord;
  if (!sb->sb_mb) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  } else if (!sb->sb_mb->m_nextpkt) {
    // With a single record left, its first mbuf is also the last record. sb_mbtail needs no
    // change, because removal from the front leaves the tail in place.
    sb->sb_lastrecord = sb->sb_mb;
  }
}

// Recounts bytes and storage over the whole queue and panics on a mismatch. It does not recheck
// sb_ctl, sb_mcnt or sb_ccnt, and its cost grows with the queue.
void sbcheck(sockbuf *sb) {
  u_int len = 0, mbcnt = 0;
  for (mbuf *m = sb->sb_mb; m; m = m->m_nextpkt) {
    for (mbuf *n = m; n; n = n->m_next) {
      len += static_cast<u_int>(n->m_len);
      mbcnt += MSIZE;
      if (n->m_flags & M_EXT) mbcnt += n->m_ext.ext_size;
    }
  }
  if (len != sb->sb_cc || mbcnt != sb->sb_mbcnt)
    panic("sbcheck: cc %u != %u || mbcnt %u != %u", len, sb->sb_cc, mbcnt, sb->sb_mbcnt);
}

// ---- reservation -------------------------------------------------------------------------------

int sbreserve_locked(sockbuf *sb, u_long cc, socket *so, thread *td) {
  (void)td;
  // The result is 1 for success and 0 for refusal, not an error number. Callers such as soreserve
  // turn 0 into ENOBUFS.
  if (cc > sb_max_adj) return 0;
  rlim_t lim = lim_cur(nullptr, RLIMIT_SBSIZE);
  if (!chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, static_cast<u_int>(cc), lim)) return 0;
  // The storage limit follows the byte limit: a reservation of 10000 bytes allows 80000 bytes of
  // mbuf storage, unless sb_max is lower.
  sb->sb_mbmax = static_cast<u_int>(ulmin(cc * sb_efficiency, sb_max));
  // A low-water mark above the high-water mark could not be reached, and a waiter for it would not
  // be satisfied, so it is pulled down with the limit.
  if (sb->sb_lowat > static_cast<int>(sb->sb_hiwat)) sb->sb_lowat = static_cast<int>(sb->sb_hiwat);
  return 1;
}

// Despite its name, the local error holds the 1 or 0 of sbreserve_locked and is passed on
// unchanged.
int sbreserve(sockbuf *sb, u_long cc, socket *so, thread *td) {
  SOCKBUF_LOCK(sb);
  int error = sbreserve_locked(sb, cc, so, td);
  SOCKBUF_UNLOCK(sb);
  return error;
}

static void sbdrop_internal(sockbuf *sb, int len);

static void sbflush_internal(sockbuf *sb) {
  while (sb->sb_mbcnt && sb->sb_cc) sbdrop_internal(sb, static_cast<int>(sb->sb_cc));
  // What is left holds no bytes (empty records): it goes whole.
  while (sb->sb_mb) {
    // The next record is read before the mbufs are freed, and each mbuf is uncharged before m_free
    // hands back its successor.
    mbuf *rec = sb->sb_mb;
    sb->sb_mb = rec->m_nextpkt;
    for (mbuf *m = rec; m; m = m_free(m)) sbfree(sb, m);
  }
  sb->sb_mbtail = nullptr;
  sb->sb_lastrecord = nullptr;
  // With the queue empty both counters must be zero. Anything else means that some path changed an
  // mbuf without adjusting the accounts.
  if (sb->sb_cc || sb->sb_mbcnt) panic("sbflush_internal: cc %u mbcnt %u", sb->sb_cc, sb->sb_mbcnt);
}

// Empties the buffer, then gives its reservation back to the user's total and closes the storage
// limit. It takes no lock itself, so that it also serves the private copy made by sorflush.
void sbrelease_internal(sockbuf *sb, socket *so) {
  sbflush_internal(sb);
  (void)chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, 0, RLIM_SB_UNLIMITED);
  sb->sb_mbmax = 0;
}

void sbrelease_locked(sockbuf *sb, socket *so) { sbrelease_internal(sb, so); }

// Reserves both directions or neither. The send buffer is locked before the receive buffer, the
// same order as in sopoll_generic; taking them the other way round elsewhere could deadlock.
// Returns 0 or ENOBUFS.
int soreserve(socket *so, u_long sndcc, u_long rcvcc) {
  SOCKBUF_LOCK(&so->so_snd);
  SOCKBUF_LOCK(&so->so_rcv);
  if (!sbreserve_locked(&so->so_snd, sndcc, so, nullptr)) goto bad;
  if (!sbreserve_locked(&so->so_rcv, rcvcc, so, nullptr)) goto bad2;
  if (so->so_rcv.sb_lowat == 0) so->so_rcv.sb_lowat = 1;
  if (so->so_snd.sb_lowat == 0) so->so_snd.sb_lowat = MCLBYTES;
  // The default of one cluster may exceed a small send buffer, so it is cut to the buffer's size.
  if (so->so_snd.sb_lowat > static_cast<int>(so->so_snd.sb_hiwat)) so->so_snd.sb_lowat = static_cast<int>(so->so_snd.sb_hiwat);
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
  return 0;
bad2:
  // The send side was already reserved when the receive side failed, so its charge is undone
  // before the locks are released.
  sbrelease_locked(&so->so_snd, so);
bad:
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
  return ENOBUFS;
}

void sbrelease(sockbuf *sb, socket *so) {
  SOCKBUF_LOCK(sb);
  sbrelease_locked(sb, so);
  SOCKBUF_UNLOCK(sb);
}

// Used by sofree once nothing else can reach the socket, which is why no lock is taken.
void sbdestroy(sockbuf *sb, socket *so) { sbrelease_internal(sb, so); }

// ---- appending ------------------------------------------------------------------------------------

void sbcompress(sockbuf *sb, mbuf *m, mbuf *n) {
  int eor = 0;
  while (m) {
    eor |= m->m_flags & M_EOR;
    // An empty mbuf adds nothing unless it carries the record's end where
    // nothing else can.
    mbuf *o;
    // An empty mbuf is dropped while no end of record has been seen, or when a neighbour of the
    // same type, the next mbuf or else the tail, can carry the mark instead.
    if (m->m_len == 0 && (eor == 0 || (((o = m->m_next) || (o = n)) && o->m_type == m->m_type))) {
      // sbappend_locked may already have named this mbuf as the last record, so that pointer moves
      // on before the mbuf is freed.
      if (sb->sb_lastrecord == m) sb->sb_lastrecord = m->m_next;
      m = m_free(m);
      continue;
    }
    // A short mbuf is copied into the tail when the tail is writable, does not end a record, has
    // the same type and has the room. This avoids charging a whole mbuf of storage for a few
    // bytes.
    if (n && !(n->m_flags & M_EOR) && M_WRITABLE(n) && !(sb->sb_flags & SB_NOCOALESCE) &&
        m->m_len <= MCLBYTES / 4 && m->m_len <= M_TRAILINGSPACE(n) && n->m_type == m->m_type) {
      std::memcpy(mtod(n, caddr_t) + n->m_len, mtod(m, caddr_t), static_cast<size_t>(m->m_len));
      n->m_len += m->m_len;
      // The tail's storage is charged already, so a copy adds only to the byte counts and sballoc
      // is not called.
      sb->sb_cc += static_cast<u_int>(m->m_len);
      if (!is_data_type(m->m_type)) sb->sb_ctl += static_cast<u_int>(m->m_len);
      m = m_free(m);
      continue;
    }
    if (n)
      n->m_next = m;
    else
      sb->sb_mb = m;
    sb->sb_mbtail = m;
    sballoc(sb, m);
    n = m;
    // The mark is taken off here and put back after the loop, so that only the final mbuf of the
    // appended data ends the record.
    m->m_flags &= ~M_EOR;
    m = m->m_next;
    n->m_next = nullptr;
  }
  if (eor && n) n->m_flags |= eor;
}

// Takes over the chain and extends the last record, or starts a new one if that record is already
// closed by M_EOR. The search walks the records and then the mbufs of the last one; the stream
// variant avoids this by using sb_mbtail.
void sbappend_locked(sockbuf *sb, mbuf *m) {
  if (!m) return;
  mbuf *n = sb->sb_mb;
  if (n) {
    while (n->m_nextpkt) n = n->m_nextpkt;
    do {
      if (n->m_flags & M_EOR) {
        sbappendrecord_locked(sb, m);
        return;
      }
    } while (n->m_next && (n = n->m_next));
  } else {
    if ((n = sb->sb_lastrecord)) {
      do {
        if (n->m_flags & M_EOR) {
          sbappendrecord_locked(sb, m);
          return;
        }
      } while (n->m_next && (n = n->m_next));
    } else {
      // sbcompress sets sb_mb and sb_mbtail but not sb_lastrecord for an empty queue, so it is set
      // beforehand.
      sb->sb_lastrecord = m;
    }
  }
  sbcompress(sb, m, n);
}

void sbappend(sockbuf *sb, mbuf *m) {
  SOCKBUF_LOCK(sb);
  sbappend_locked(sb, m);
  SOCKBUF_UNLOCK(sb);
}

// Stream data: one record, small appends copied into the tail's free
// space, no per-type or end-of-record handling.
void sbcompress_stream(sockbuf *sb, mbuf *m, mbuf *n) {
  if (!sb->sb_mb && !m->m_next) {
    sb->sb_mb = m;
    sb->sb_mbtail = m;
    sballoc(sb, m);
    return;
  }
  while (m) {
    // On a match the bytes move into the tail and the source mbuf is freed. An empty mbuf also
    // takes this way once there is a tail, so it adds no storage.
    if (n && m->m_len <= MCLBYTES / 4 && M_TRAILINGSPACE(n) >= m->m_len) {
      std::memcpy(mtod(n, caddr_t) + n->m_len, mtod(m, caddr_t), static_cast<size_t>(m->m_len));
      n->m_len += m->m_len;
      sb->sb_cc += static_cast<u_int>(m->m_len);
      if (!is_data_type(m->m_type)) sb->sb_ctl += static_cast<u_int>(m->m_len);
      m = m_free(m);
      continue;
    }
    if (n)
      n->m_next = m;
    else
      sb->sb_mb = m;
    sb->sb_mbtail = m;
    sballoc(sb, m);
    n = m;
    m = m->m_next;
    n->m_next = nullptr;
  }
}

void sbappendstream_locked(sockbuf *sb, mbuf *m) {
  if (!m) return;
  sbcompress_stream(sb, m, sb->sb_mbtail);
  // There is one record, so its first mbuf is also the last record, whether or not the queue was
  // empty before.
  sb->sb_lastrecord = sb->sb_mb;
}

void sbappendstream(sockbuf *sb, mbuf *m) {
  SOCKBUF_LOCK(sb);
  sbappendstream_locked(sb, m);
  SOCKBUF_UNLOCK(sb);
}

// Links the first mbuf as a new record even when it is empty, then lets sbcompress pack the rest
// behind it.
void sbappendrecord_locked(sockbuf *sb, mbuf *m0) {
  if (!m0) return;
  sballoc(sb, m0);
  sblinkrecord(sb, m0);
  sb->sb_mbtail = m0;
  mbuf *m = m0->m_next;
  m0->m_next = nullptr;
  // sbcompress will not copy into an mbuf marked M_EOR. Passing the mark to the second mbuf lets
  // the rest be packed, and sbcompress then leaves it on the final mbuf.
  if (m && (m0->m_flags & M_EOR)) {
    m0->m_flags &= ~M_EOR;
    m->m_flags |= M_EOR;
  }
  sbcompress(sb, m, m0);
}

void sbappendrecord(sockbuf *sb, mbuf *m0) {
  SOCKBUF_LOCK(sb);
  sbappendrecord_locked(sb, m0);
  SOCKBUF_UNLOCK(sb);
}

// Builds one record in the order address, control, data. It returns 0 before anything is linked if
// the room, the address size or the allocation fails, so the caller still owns m0 and control
// then. A 16-byte address with 1472 bytes of data and no control needs 1488 free bytes.
int sbappendaddr_locked(sockbuf *sb, const sockaddr *asa, mbuf *m0, mbuf *control) {
  int space = asa->sa_len;
  if (m0 && !(m0->m_flags & M_PKTHDR)) panic("sbappendaddr_locked");
  if (m0) space += m0->m_pkthdr.len;
  mbuf *n = nullptr, *nlast;
  for (n = control; n; n = n->m_next) {
    space += n->m_len;
    if (!n->m_next) break;
  }
  nlast = n;
  if (space > sbspace(sb)) return 0;
  if (asa->sa_len > MLEN) return 0;
  mbuf *m = m_get(M_DONTWAIT, MT_SONAME);
  if (!m) return 0;
  m->m_len = asa->sa_len;
  std::memcpy(mtod(m, caddr_t), asa, asa->sa_len);
  if (nlast)
    nlast->m_next = m0;
  else
    control = m0;
  m->m_next = control;
  // The loop stops at the last mbuf, which is charged separately and kept as the new tail.
  for (n = m; n->m_next; n = n->m_next) sballoc(sb, n);
  sballoc(sb, n);
  nlast = n;
  sblinkrecord(sb, m);
  sb->sb_mbtail = nlast;
  return 1;
}

int sbappendaddr(sockbuf *sb, const sockaddr *asa, mbuf *m0, mbuf *control) {
  SOCKBUF_LOCK(sb);
  int retval = sbappendaddr_locked(sb, asa, m0, control);
  SOCKBUF_UNLOCK(sb);
  return retval;
}

// Queues control followed by data as one record, without an address. On 0 the two chains are
// untouched and remain the caller's.
int sbappendcontrol_locked(sockbuf *sb, mbuf *m0, mbuf *control) {
  if (!control) panic("sbappendcontrol_locked");
  int space = static_cast<int>(m_length(control, nullptr) + m_length(m0, nullptr));
  if (space > sbspace(sb)) return 0;
  mbuf *n = control;
  while (n->m_next) n = n->m_next;
  n->m_next = m0;
  mbuf *m;
  for (m = control; m->m_next; m = m->m_next) sballoc(sb, m);
  sballoc(sb, m);
  mbuf *mlast = m;
  sblinkrecord(sb, control);
  sb->sb_mbtail = mlast;
  return 1;
}

int sbappendcontrol(sockbuf *sb, mbuf *m0, mbuf *control) {
  SOCKBUF_LOCK(sb);
  int retval = sbappendcontrol_locked(sb, m0, control);
  SOCKBUF_UNLOCK(sb);
  return retval;
}

// ---- dropping ----------------------------------------------------------------------------------------

static void sbdrop_internal(sockbuf *sb, int len) {
  // The link to the next record is held by the first mbuf, which may be freed below, so it is
  // saved first.
  mbuf *next = sb->sb_mb ? sb->sb_mb->m_nextpkt : nullptr;
  mbuf *m = sb->sb_mb;
  while (len > 0) {
    if (!m) {
      // Dropping more than is queued means that the caller's count and the buffer's disagree,
      // hence the panic.
      if (!next) panic("sbdrop: %d bytes beyond the buffer", len);
      m = next;
      next = m->m_nextpkt;
      continue;
    }
    // The last mbuf is trimmed in place. Dropping 120 bytes from mbufs of 100 and 50 frees the
    // first and leaves 30 bytes in the second, with its data pointer moved by 20.
    if (m->m_len > len) {
      m->m_len -= len;
      m->m_data += len;
      sb->sb_cc -= static_cast<u_int>(len);
      if (sb->sb_sndptroff != 0) sb->sb_sndptroff -= static_cast<u_int>(len);
      if (!is_data_type(m->m_type)) sb->sb_ctl -= static_cast<u_int>(len);
      break;
    }
    len -= m->m_len;
    sbfree(sb, m);
    m = m_free(m);
  }
  // Empty mbufs left at the front of this record hold nothing to read or send, so they go too.
  while (m && m->m_len == 0) {
    sbfree(sb, m);
    m = m_free(m);
  }
  if (m) {
    sb->sb_mb = m;
    m->m_nextpkt = next;
  } else {
    sb->sb_mb = next;
  }
  m = sb->sb_mb;
  if (!m) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  } else if (!m->m_nextpkt) {
    sb->sb_lastrecord = m;
  }
}

void sbdrop_locked(sockbuf *sb, int len) { sbdrop_internal(sb, len); }

void sbdrop(sockbuf *sb, int len) {
  SOCKBUF_LOCK(sb);
  sbdrop_locked(sb, len);
  SOCKBUF_UNLOCK(sb);
}

// Stream buffers hold one record: no walk along m_nextpkt.
static void sbdrop_stream_internal(sockbuf *sb, int len) {
  mbuf *m = sb->sb_mb;
  // A length beyond the data simply empties the buffer here, where sbdrop_internal would panic.
  while (len > 0 && m) {
    if (m->m_len > len) {
      m->m_len -= len;
      m->m_data += len;
      sb->sb_cc -= static_cast<u_int>(len);
      if (sb->sb_sndptroff != 0) sb->sb_sndptroff -= static_cast<u_int>(len);
      break;
    }
    len -= m->m_len;
    sbfree(sb, m);
    m = m_free(m);
  }
  while (m && m->m_len == 0) {
    sbfree(sb, m);
    m = m_free(m);
  }
  sb->sb_mb = m;
  if (!m) sb->sb_mbtail = nullptr;
  sb->sb_lastrecord = sb->sb_mb;
}

void sbdrop_stream_locked(sockbuf *sb, int len) { sbdrop_stream_internal(sb, len); }

void sbdrop_stream(sockbuf *sb, int len) {
  SOCKBUF_LOCK(sb);
  sbdrop_stream_internal(sb, len);
  SOCKBUF_UNLOCK(sb);
}

// Removes the whole first record whatever its length, and does nothing on an empty buffer.
void sbdroprecord_locked(sockbuf *sb) {
  mbuf *m = sb->sb_mb;
  if (m) {
    sb->sb_mb = m->m_nextpkt;
    do {
      sbfree(sb, m);
      m = m_free(m);
    } while (m);
  }
  if (!sb->sb_mb) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  } else if (!sb->sb_mb->m_nextpkt) {
    sb->sb_lastrecord = sb->sb_mb;
  }
}

void sbdroprecord(sockbuf *sb) {
  SOCKBUF_LOCK(sb);
  sbdroprecord_locked(sb);
  SOCKBUF_UNLOCK(sb);
}

void sbflush_locked(sockbuf *sb) { sbflush_internal(sb); }

void sbflush(sockbuf *sb) {
  SOCKBUF_LOCK(sb);
  sbflush_locked(sb);
  SOCKBUF_UNLOCK(sb);
}

// ---- stream send pointer (TCP) ---------------------------------------------------------------------

mbuf *sbsndptr(sockbuf *sb, u_int off, u_int len, u_int *moff) {
  (void)len;
  if (!sb->sb_mb) panic("sbsndptr: empty buffer");
  // Without a cached position, or when the request lies before it, as for a retransmission, the
  // caller gets the head and the full offset and walks from there. An existing cached position
  // stays where it is.
  if (!sb->sb_sndptr || sb->sb_sndptroff > off) {
    *moff = off;
    if (!sb->sb_sndptr) {
      sb->sb_sndptr = sb->sb_mb;
      sb->sb_sndptroff = 0;
    }
    return sb->sb_mb;
  }
  off -= sb->sb_sndptroff;
  mbuf *m = sb->sb_sndptr;
  // The cached position moves forward with the search. With mbufs of 100 bytes and the position at
  // the head, offset 150 moves it to the second mbuf, sets sb_sndptroff to 100 and returns an
  // offset of 50.
  while (m && off >= static_cast<u_int>(m->m_len)) {
    off -= static_cast<u_int>(m->m_len);
    if (m->m_next) {
      sb->sb_sndptroff += static_cast<u_int>(m->m_len);
      sb->sb_sndptr = m->m_next;
    }
    m = m->m_next;
  }
  *moff = off;
  return sb->sb_sndptr;
}

// ---- control messages ---------------------------------------------------------------------------------

// Built in the host's layout, so the socket-call layer copies them out as
// they are. Up to MLEN bytes in a plain mbuf, up to a cluster beyond.
mbuf *sbcreatecontrol(caddr_t p, int size, int type, int level) {
  if (size < 0) return nullptr;
  size_t space = os_cmsg_space(static_cast<size_t>(size));
  if (space > static_cast<size_t>(MCLBYTES)) return nullptr;
  mbuf *m = space <= static_cast<size_t>(MLEN) ? m_get(M_DONTWAIT, MT_CONTROL) : m_getcl(M_DONTWAIT, MT_CONTROL, 0);
  if (!m) return nullptr;
  // The buffer is zeroed so that the padding copied out with the message carries no old memory.
  std::memset(mtod(m, void *), 0, space);
  m->m_len = static_cast<int>(os_fill_cmsghdr(mtod(m, void *), p, static_cast<size_t>(size), type, level));
  return m;
}

// ---- the serialisation lock and the wait ------------------------------------------------------------------

int sblock(sockbuf *sb, int flags) {
  if (flags & SBL_WAIT) {
    mtx_lock(&sb->sb_sx);
    return 0;
  }
  return mtx_trylock(&sb->sb_sx) ? 0 : EWOULDBLOCK;
}

void sbunlock(sockbuf *sb) { mtx_unlock(&sb->sb_sx); }

// The wait runs on the buffer's own sleep channel with its socket, so the
// interface driver's progress loop serves it when the driver is present;
// every waiter has its flag in the sleep queue, which sowakeup clears.
int sbwait_socket(sockbuf *sb, socket *so) {
  // Set under the buffer lock, before the sleep lets go of it, so that sowakeup sees that someone
  // waits.
  sb->sb_flags |= SB_WAIT;
  sb->sb_wait = 1;
  // PDROP makes the sleep return with the buffer unlocked, on success as on error. Callers must
  // lock again and look at the buffer afresh.
  int error = _sleep(&sb->sb_wait, &SOCKBUF_MTX(sb)->lock_object, PSOCK | PCATCH | PDROP, "sbwait",
                     sb->sb_timeo, so);
  // A time-out set with SO_RCVTIMEO or SO_SNDTIMEO is reported to the program as EAGAIN.
  if (error == ETIMEDOUT) error = EAGAIN;
  return error;
}

// ---- exported form ------------------------------------------------------------------------------------------

void sbtoxsockbuf(sockbuf *sb, xsockbuf *xsb) {
  xsb->sb_cc = sb->sb_cc;
  xsb->sb_hiwat = sb->sb_hiwat;
  xsb->sb_mbcnt = sb->sb_mbcnt;
  xsb->sb_mcnt = sb->sb_mcnt;
  xsb->sb_ccnt = sb->sb_ccnt;
  xsb->sb_mbmax = sb->sb_mbmax;
  xsb->sb_lowat = sb->sb_lowat;
  xsb->sb_flags = sb->sb_flags;
  xsb->sb_timeo = sb->sb_timeo;
}

}  // namespace bsd
