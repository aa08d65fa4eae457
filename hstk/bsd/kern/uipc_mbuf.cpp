// mbuf chains: copies (sharing clusters where the data is only read),
// trimming, splitting, concatenation, contiguous headers, conversions from
// buffers and uios, and packet tags.
//
// Callers: every protocol layer. Below: the allocator and release paths of
// kern_mbuf.cpp. Every function here reads only within m_len of each mbuf
// and within the chain; a request beyond the chain's end fails rather than
// reading past it.

#include <cstring>

#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/systm.h"
#include "bsd/sys/uio.h"

namespace bsd {

// Builds, copies and reshapes mbuf chains and manages the tags on packet headers. Data moves
// between chains either by memcpy or by dup_cluster, which takes a reference on the shared buffer;
// M_WRITABLE and the two space functions then keep later appends out of a buffer with more than
// one user. Functions that allocate report failure with nullptr or 0, and several of them, such as
// m_pullup and m_prepend, free the caller's chain when they fail. Keeping m_pkthdr.len in step is
// split between these functions and their callers, so check each one before relying on it.
MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "Packet-attached information");

// ---- space -----------------------------------------------------------------------------------

bool M_WRITABLE(const mbuf *m) {
  // A cluster may be written only by its sole user, hence the reference count of exactly 1; data
  // inside the mbuf itself has no other user.
  return !(m->m_flags & M_RDONLY) && (!(m->m_flags & M_EXT) || *m->m_ext.ref_cnt == 1);
}

int M_LEADINGSPACE(const mbuf *m) {
  // A shared cluster reports no room, so callers allocate a new mbuf instead of writing where
  // another chain may be reading.
  if (m->m_flags & M_EXT) return M_WRITABLE(m) ? static_cast<int>(m->m_data - m->m_ext.ext_buf) : 0;
  if (m->m_flags & M_PKTHDR) return static_cast<int>(m->m_data - m->m_pktdat);
  return static_cast<int>(m->m_data - m->m_dat);
}

// Bytes free behind the data. In a 2048-byte cluster with data starting at 100 and m_len 500, that
// is 2048 - 600 = 1448, or 0 if the cluster is shared.
int M_TRAILINGSPACE(const mbuf *m) {
  if (m->m_flags & M_EXT)
    return M_WRITABLE(m) ? static_cast<int>(m->m_ext.ext_buf + m->m_ext.ext_size - (m->m_data + m->m_len)) : 0;
  return static_cast<int>(&m->m_dat[MLEN] - (m->m_data + m->m_len));
}

// ---- packet headers ---------------------------------------------------------------------------

void m_move_pkthdr(mbuf *to, mbuf *from) {
  to->m_flags = (from->m_flags & M_COPYFLAGS) | (to->m_flags & M_EXT);
  // The packet header takes up the start of the internal buffer, so data has to begin behind it.
  // This resets m_data, so the target must not hold data yet.
  if (!(to->m_flags & M_EXT)) to->m_data = to->m_pktdat;
  to->m_pkthdr = from->m_pkthdr;
  // Both headers point at the same tag list after the struct copy; clearing this one keeps the
  // tags from being freed twice.
  SLIST_INIT(&from->m_pkthdr.tags);  // the tags moved with the header
  from->m_flags &= ~M_PKTHDR;
}

int m_dup_pkthdr(mbuf *to, mbuf *from, int how) {
  to->m_flags = (from->m_flags & M_COPYFLAGS) | (to->m_flags & M_EXT);
  if (!(to->m_flags & M_EXT)) to->m_data = to->m_pktdat;
  to->m_pkthdr = from->m_pkthdr;
  // The struct copy left `to` pointing at the tags of `from`. Without this reset, m_tag_copy_chain
  // would start by deleting the tags it is about to copy.
  SLIST_INIT(&to->m_pkthdr.tags);
  return m_tag_copy_chain(to, from, how);
}

// Makes n share m's cluster.
static void dup_cluster(mbuf *n, const mbuf *m) {
  // Copying m_ext also copies the pointer to the counter, so both mbufs count on the same one. At
  // 2 or more, M_WRITABLE is false for both. The caller sets m_data itself.
  __atomic_add_fetch(m->m_ext.ref_cnt, 1, __ATOMIC_ACQ_REL);
  n->m_ext = m->m_ext;
  n->m_flags |= M_EXT;
  n->m_flags |= m->m_flags & M_RDONLY;
}

// ---- allocation of chains -------------------------------------------------------------------------

mbuf *m_getm2(mbuf *m, int len, int how, short type, int flags) {
  if (len < 0) return nullptr;
  if (m) flags &= ~M_PKTHDR;  // only the head of a new chain gets a header
  mbuf *nm = nullptr, *mtail = nullptr;
  // Runs at least once, so a length of 0 still yields one mbuf. With 2048-byte clusters, a request
  // for 5000 leaves 2952 after the first and 904 after the second.
  do {
    mbuf *mb;
    if (len >= MINCLSIZE)
      mb = m_getcl(how, type, flags & M_PKTHDR);
    else if (flags & M_PKTHDR)
      mb = m_gethdr(how, type);
    else
      mb = m_get(how, type);
    if (!mb) {
      // Only the new mbufs are freed; a chain passed in as m is still untouched and stays with the
      // caller.
      m_freem(nm);
      return nullptr;
    }
    len -= (mb->m_flags & M_EXT) ? static_cast<int>(mb->m_ext.ext_size)
                                 : ((mb->m_flags & M_PKTHDR) ? MHLEN : MLEN);
    if (mtail)
      mtail->m_next = mb;
    else
      nm = mb;
    mtail = mb;
    flags &= ~M_PKTHDR;
  } while (len > 0);
  if (flags & M_EOR) mtail->m_flags |= M_EOR;
  if (m) {
    mbuf *t = m;
    while (t->m_next) t = t->m_next;
    t->m_next = nm;
    return m;
  }
  return nm;
}

// ---- copies ---------------------------------------------------------------------------------------

mbuf *m_copym(mbuf *m, int off0, int len, int how) {
  // Copies len bytes from off0, sharing clusters and copying internal data. With mbufs of 100 and
  // 200 bytes, off0 150 and len 100 skip the first, leave off at 50 and take 100 bytes from the
  // second. A len of 0 returns nullptr, just as a failed allocation does.
  KASSERT(off0 >= 0 && len >= 0, ("m_copym: negative offset %d or length %d", off0, len));
  int off = off0;
  // The packet header is copied only when the copy starts at the packet's first byte; a copy from
  // further in is a plain chain.
  bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);
  while (m && off > 0) {
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  mbuf *top = nullptr, **np = &top;
  while (len > 0) {
    if (!m) {
      KASSERT(len == M_COPYALL, ("m_copym: chain shorter than the copy"));
      break;
    }
    mbuf *n = copyhdr ? m_gethdr(how, m->m_type) : m_get(how, m->m_type);
    *np = n;
    // n is already linked into the chain here, so the nospace path frees it along with the rest if
    // the header copy fails.
    if (!n) goto nospace;
    if (copyhdr) {
      if (!m_dup_pkthdr(n, m, how)) goto nospace;
      n->m_pkthdr.len = len == M_COPYALL ? n->m_pkthdr.len - off0 : len;
      copyhdr = false;
    }
    n->m_len = imin(len, m->m_len - off);
    if (m->m_flags & M_EXT) {
      n->m_data = m->m_data + off;
      dup_cluster(n, m);
    } else {
      // This fits: a header copy is made only from an mbuf that has a header itself, and a plain
      // one offers the full MLEN.
      std::memcpy(mtod(n, caddr_t), mtod(m, caddr_t) + off, static_cast<size_t>(n->m_len));
    }
    // M_COPYALL is left undiminished, so the loop ends at the end of the chain rather than by
    // count.
    if (len != M_COPYALL) len -= n->m_len;
    off = 0;
    m = m->m_next;
    np = &n->m_next;
  }
  return top;
nospace:
  m_freem(top);
  return nullptr;
}

mbuf *m_copypacket(mbuf *m, int how) { return m_copym(m, 0, M_COPYALL, how); }

// Copies every byte into new buffers, so the result shares no cluster with the source. Data is
// packed tightly: source mbufs of 300 and 300 bytes can land in one cluster, so mbuf boundaries
// are not preserved.
mbuf *m_dup(mbuf *m, int how) {
  if (!m) return nullptr;
  int remain = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : static_cast<int>(m_length(m, nullptr));
  int moff = 0;
  mbuf *top = nullptr, **p = &top;
  bool first = true;
  // The test on `first` gives an empty packet one mbuf, so its header and tags are still copied.
  while (remain > 0 || first) {
    mbuf *n = (remain >= MINCLSIZE) ? m_getcl(how, m->m_type, first && (m->m_flags & M_PKTHDR) ? M_PKTHDR : 0)
                                    : (first && (m->m_flags & M_PKTHDR) ? m_gethdr(how, m->m_type)
                                                                        : m_get(how, m->m_type));
    if (!n) goto nospace;
    if (first && (m->m_flags & M_PKTHDR)) {
      if (!m_dup_pkthdr(n, m, how)) {
        // n is not linked to top yet, so it has to be freed on its own.
        m_free(n);
        goto nospace;
      }
    }
    first = false;
    n->m_len = 0;
    int room = (n->m_flags & M_EXT) ? static_cast<int>(n->m_ext.ext_size) : ((n->m_flags & M_PKTHDR) ? MHLEN : MLEN);
    while (n->m_len < room && m) {
      int chunk = imin(room - n->m_len, m->m_len - moff);
      std::memcpy(n->m_data + n->m_len, mtod(m, char *) + moff, static_cast<size_t>(chunk));
      moff += chunk;
      n->m_len += chunk;
      remain -= chunk;
      // An empty source mbuf gives a chunk of 0 and is stepped over here as well, so it cannot
      // stall the loop.
      if (moff == m->m_len) {
        m = m->m_next;
        moff = 0;
      }
    }
    *p = n;
    p = &n->m_next;
    if (!m) break;
  }
  return top;
nospace:
  m_freem(top);
  return nullptr;
}

// Copies into a flat buffer that must have room for len bytes. The chain must hold off + len
// bytes; the mbufs are left unchanged.
void m_copydata(const mbuf *m, int off, int len, caddr_t cp) {
  KASSERT(off >= 0 && len >= 0, ("m_copydata: negative offset %d or length %d", off, len));
  while (off > 0) {
    KASSERT(m != nullptr, ("m_copydata: offset beyond the chain"));
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  // Most copies (a small segment's data) lie within one mbuf.
  if (m && off + len <= m->m_len) {
    std::memcpy(cp, mtod(m, const char *) + off, static_cast<size_t>(len));
    return;
  }
  while (len > 0) {
    KASSERT(m != nullptr, ("m_copydata: length beyond the chain"));
    int count = imin(m->m_len - off, len);
    std::memcpy(cp, mtod(m, const char *) + off, static_cast<size_t>(count));
    len -= count;
    cp += count;
    off = 0;
    m = m->m_next;
  }
}

// Writes len bytes at off, lengthening the chain when needed. With one 10-byte mbuf, off 30 and
// len 5, off becomes 20, a zeroed mbuf of 25 bytes is added and the data fills its last 5. When an
// allocation fails, the write stops early and no error is returned.
void m_copyback(mbuf *m0, int off, int len, c_caddr_t cp) {
  mbuf *m = m0, *n;
  int totlen = 0;
  if (!m0) return;
  // An offset equal to m_len stays on this mbuf, so its trailing space can be used before a new
  // one is allocated.
  while (off > m->m_len) {
    off -= m->m_len;
    totlen += m->m_len;
    if (!m->m_next) {
      n = m_get(M_DONTWAIT, m->m_type);
      if (!n) goto out;
      // The gap between the old end and off becomes part of the data, so it must read as zeros.
      std::memset(mtod(n, caddr_t), 0, MLEN);
      n->m_len = imin(MLEN, len + off);
      m->m_next = n;
    }
    m = m->m_next;
  }
  while (len > 0) {
    // Only the last mbuf may grow; in an earlier one the added bytes would push the following data
    // to later offsets.
    if (!m->m_next && len > m->m_len - off) m->m_len += imin(len - (m->m_len - off), M_TRAILINGSPACE(m));
    int mlen = imin(m->m_len - off, len);
    std::memcpy(off + mtod(m, caddr_t), cp, static_cast<size_t>(mlen));
    cp += mlen;
    len -= mlen;
    // Counting off as well makes totlen the end position of the write, 10 + 25 = 35 in the
    // example, which is what m_pkthdr.len is compared with.
    mlen += off;
    off = 0;
    totlen += mlen;
    if (len == 0) break;
    if (!m->m_next) {
      n = m_get(M_DONTWAIT, m->m_type);
      if (!n) break;
      n->m_len = imin(MLEN, len);
      m->m_next = n;
    }
    m = m->m_next;
  }
out:
  if ((m = m0) && (m->m_flags & M_PKTHDR) && m->m_pkthdr.len < totlen) m->m_pkthdr.len = totlen;
}

// ---- trimming, contiguity, splitting ---------------------------------------------------------------

void m_adj(mbuf *mp, int req_len) {
  int len = req_len;
  mbuf *m = mp;
  if (!m) return;
  if (len >= 0) {
    while (m && len > 0) {
      if (m->m_len <= len) {
        len -= m->m_len;
        // Emptied mbufs stay linked with length 0, so the caller's pointer to the head, and its
        // packet header, remain valid.
        m->m_len = 0;
        m = m->m_next;
      } else {
        m->m_len -= len;
        m->m_data += len;
        len = 0;
      }
    }
    // Subtracts what was really removed; len is still above 0 here when the chain was shorter than
    // the request.
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= (req_len - len);
    return;
  }
  // Trim from the tail: find the mbuf where the kept bytes end.
  len = -len;
  int count = 0;
  for (;;) {
    count += m->m_len;
    if (!m->m_next) break;
    m = m->m_next;
  }
  if (m->m_len >= len) {
    m->m_len -= len;
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= len;
    return;
  }
  // count is now the number of bytes to keep. Cutting 60 from mbufs of 100, 50 and 20 gives 110:
  // the first stays whole, the second shrinks to 10 and the third is freed. Cutting more than the
  // chain holds keeps 0.
  count -= len;
  if (count < 0) count = 0;
  m = mp;
  if (m->m_flags & M_PKTHDR) m->m_pkthdr.len = count;
  for (; m; m = m->m_next) {
    if (m->m_len >= count) {
      m->m_len = count;
      if (m->m_next) {
        m_freem(m->m_next);
        m->m_next = nullptr;
      }
      break;
    }
    count -= m->m_len;
  }
}

// Makes the first len bytes contiguous and returns the new head, which replaces n for the caller.
// On failure the whole chain is freed. A head without a next mbuf, or in a cluster, is copied even
// when it already holds len bytes, so testing m_len first saves work.
mbuf *m_pullup(mbuf *n, int len) {
  mbuf *m;
  // The first mbuf keeps its data when it can hold the whole header.
  if (!(n->m_flags & M_EXT) && n->m_data + len < &n->m_dat[MLEN] && n->m_next) {
    if (n->m_len >= len) return n;
    m = n;
    n = n->m_next;
    len -= m->m_len;
  } else {
    // A new mbuf carrying the packet header has only MHLEN bytes for data, so a longer request
    // cannot be met.
    if (len > MHLEN) goto bad;
    m = m_get(M_DONTWAIT, n->m_type);
    if (!m) goto bad;
    m->m_len = 0;
    if (n->m_flags & M_PKTHDR) m_move_pkthdr(m, n);
  }
  {
    // Has to follow m_move_pkthdr, which moves m_data behind the header and so reduces the room.
    int space = static_cast<int>(&m->m_dat[MLEN] - (m->m_data + m->m_len));
    do {
      // Takes up to max_protohdr bytes even when fewer are asked for, so the headers that follow
      // tend to be contiguous too. With len 20, max_protohdr 60 and enough data and space, 60
      // bytes move and len ends at -40.
      int count = imin(imin(imax(len, max_protohdr), space), n->m_len);
      std::memcpy(mtod(m, caddr_t) + m->m_len, mtod(n, caddr_t), static_cast<size_t>(count));
      len -= count;
      m->m_len += count;
      n->m_len -= count;
      space -= count;
      if (n->m_len)
        n->m_data += count;
      else
        n = m_free(n);
    } while (len > 0 && n);
    // The chain ran out or the space did. m is no longer linked to n, so each is freed separately.
    if (len > 0) {
      m_free(m);
      goto bad;
    }
    m->m_next = n;
    return m;
  }
bad:
  m_freem(n);
  return nullptr;
}

// Puts a new mbuf with len bytes of unset data in front and moves the packet header to it.
// m_pkthdr.len is not increased; that is left to the caller. On failure m is freed.
mbuf *m_prepend(mbuf *m, int len, int how) {
  mbuf *mn = (m->m_flags & M_PKTHDR) ? m_gethdr(how, m->m_type) : m_get(how, m->m_type);
  if (!mn) {
    m_freem(m);
    return nullptr;
  }
  if (m->m_flags & M_PKTHDR) m_move_pkthdr(mn, m);
  mn->m_next = m;
  m = mn;
  if (m->m_flags & M_PKTHDR) {
    // Places the bytes at the end of the buffer, so further headers can later go in front without
    // another mbuf.
    if (len < MHLEN) MH_ALIGN(m, len);
  } else {
    if (len < MLEN) M_ALIGN(m, len);
  }
  m->m_len = len;
  return m;
}

// Cuts the chain after len0 bytes and returns the tail. With mbufs of 1000 and 500 bytes and len0
// 1200, len is 200 and remain 300 in the second. nullptr means a failed allocation or len0 beyond
// the chain, but also an empty tail when there is no packet header.
mbuf *m_split(mbuf *m0, int len0, int how) {
  mbuf *m, *n;
  int len = len0, remain;
  // A cut on a boundary stops at the earlier mbuf with remain 0, so the link to cut is that mbuf's
  // m_next.
  for (m = m0; m && len > m->m_len; m = m->m_next) len -= m->m_len;
  if (!m) return nullptr;
  remain = m->m_len - len;
  if (m0->m_flags & M_PKTHDR) {
    n = m_gethdr(how, m0->m_type);
    if (!n) return nullptr;
    n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
    n->m_pkthdr.len = m0->m_pkthdr.len - len0;
    m0->m_pkthdr.len = len0;
    if (m->m_flags & M_EXT) goto extpacket;
    if (remain > MHLEN) {
      // The tail stays in its own mbuf behind an empty header.
      MH_ALIGN(n, 0);
      // More than MHLEN bytes of internal data can only sit in an mbuf without a header, so the
      // inner call takes the plain path and allocates an MLEN-sized mbuf that holds them.
      n->m_next = m_split(m, len, how);
      if (!n->m_next) {
        m0->m_pkthdr.len = len0 + n->m_pkthdr.len;  // unchanged on failure
        m_free(n);
        return nullptr;
      }
      n->m_len = 0;
      return n;
    }
    MH_ALIGN(n, remain);
  } else if (remain == 0) {
    n = m->m_next;
    m->m_next = nullptr;
    return n;
  } else {
    n = m_get(how, m->m_type);
    if (!n) return nullptr;
    M_ALIGN(n, remain);
  }
extpacket:
  if (m->m_flags & M_EXT) {
    // The tail shares the cluster instead of being copied, after which neither half can be
    // extended in place.
    n->m_data = m->m_data + len;
    dup_cluster(n, m);
  } else {
    std::memcpy(mtod(n, caddr_t), mtod(m, caddr_t) + len, static_cast<size_t>(remain));
  }
  n->m_len = remain;
  m->m_len = len;
  n->m_next = m->m_next;
  m->m_next = nullptr;
  return n;
}

// Consumes n: its mbufs are copied into m's last one while they fit, and the first that does not
// is linked with all that follow. m's m_pkthdr.len is not updated.
void m_cat(mbuf *m, mbuf *n) {
  while (m->m_next) m = m->m_next;
  while (n) {
    if (!M_WRITABLE(m) || M_TRAILINGSPACE(m) < n->m_len) {
      m->m_next = n;
      return;
    }
    std::memcpy(mtod(m, caddr_t) + m->m_len, mtod(n, caddr_t), static_cast<size_t>(n->m_len));
    m->m_len += n->m_len;
    n = m_free(n);
  }
}

// Returns 1 when everything was stored. When an allocation fails it returns 0, but the bytes
// already appended stay and m_pkthdr.len counts them.
int m_append(mbuf *m0, int len, c_caddr_t cp) {
  mbuf *m = m0;
  int remainder = len;
  for (; m->m_next; m = m->m_next) {}
  int space = M_TRAILINGSPACE(m);
  if (space > 0) {
    if (space > remainder) space = remainder;
    std::memcpy(mtod(m, caddr_t) + m->m_len, cp, static_cast<size_t>(space));
    m->m_len += space;
    cp += space;
    remainder -= space;
  }
  while (remainder > 0) {
    mbuf *n = m_get(M_DONTWAIT, m->m_type);
    if (!n) break;
    n->m_len = imin(MLEN, remainder);
    std::memcpy(mtod(n, caddr_t), cp, static_cast<size_t>(n->m_len));
    cp += n->m_len;
    remainder -= n->m_len;
    m->m_next = n;
    m = n;
  }
  if (m0->m_flags & M_PKTHDR) m0->m_pkthdr.len += len - remainder;
  return remainder == 0;
}

u_int m_length(mbuf *m0, mbuf **last) {
  u_int len = 0;
  mbuf *m;
  for (m = m0; m; m = m->m_next) {
    len += static_cast<u_int>(m->m_len);
    if (!m->m_next) break;
  }
  if (last) *last = m;
  return len;
}

// Requires an mbuf with a packet header, since it overwrites m_pkthdr.len with the chain's real
// length.
u_int m_fixhdr(mbuf *m0) {
  u_int len = m_length(m0, nullptr);
  m0->m_pkthdr.len = static_cast<int>(len);
  return len;
}

// Calls f once for each contiguous piece, in order, without copying. A non-zero result from f
// stops the walk and is returned; pieces already handled are not undone.
int m_apply(mbuf *m, int off, int len, int (*f)(void *, void *, u_int), void *arg) {
  KASSERT(off >= 0 && len >= 0, ("m_apply: negative offset %d or length %d", off, len));
  while (off > 0) {
    KASSERT(m != nullptr, ("m_apply: offset beyond the chain"));
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  while (len > 0) {
    KASSERT(m != nullptr, ("m_apply: length beyond the chain"));
    int count = imin(m->m_len - off, len);
    int rval = f(arg, mtod(m, caddr_t) + off, static_cast<u_int>(count));
    if (rval) return rval;
    len -= count;
    off = 0;
    m = m->m_next;
  }
  return 0;
}

// Finds the mbuf and offset of position loc. With mbufs of 100 and 50 bytes, 100 gives the second
// at 0, 150 gives the second at 50, just past the data, and 151 gives nullptr, as a negative loc
// does.
mbuf *m_getptr(mbuf *m, int loc, int *off) {
  while (loc >= 0) {
    if (m->m_len > loc) {
      *off = loc;
      return m;
    }
    loc -= m->m_len;
    if (!m->m_next) {
      if (loc == 0) {
        *off = m->m_len;
        return m;
      }
      return nullptr;
    }
    m = m->m_next;
  }
  return nullptr;
}

// Turns packet heads into plain chain members, as needed before they are joined to another packet.
// With `all` zero, the first mbuf keeps its header.
void m_demote(mbuf *m0, int all) {
  for (mbuf *m = all ? m0 : m0->m_next; m; m = m->m_next) {
    if (m->m_flags & M_PKTHDR) {
      // Tags go first; once m_pkthdr is cleared, nothing would point to them any more.
      m_tag_delete_chain(m, nullptr);
      m->m_flags &= ~M_PKTHDR;
      m->m_pkthdr = pkthdr{};
    }
    if (m != m0 && m->m_nextpkt) m->m_nextpkt = nullptr;
    m->m_flags = m->m_flags & (M_EXT | M_RDONLY | M_FREELIST | M_NOFREE);
  }
}

// ---- conversions ------------------------------------------------------------------------------------

mbuf *m_devget(char *buf, int totlen, int off, ifnet *ifp, void (*copy)(char *, caddr_t, u_int)) {
  // off: leading space left in the first mbuf (ETHER_ALIGN for a frame, so
  // that the IPv4 header behind the Ethernet one lands on 4 bytes).
  if (off < 0 || off > MHLEN) return nullptr;
  mbuf *top = nullptr, **mp = &top;
  while (totlen > 0) {
    mbuf *m;
    int len;
    // Decided anew for each mbuf from the bytes still to place, so a long packet can end in a
    // small mbuf.
    bool big = totlen + off >= MINCLSIZE;
    if (!top) {
      m = big ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_DONTWAIT, MT_DATA);
      if (!m) return nullptr;
      len = big ? MCLBYTES : MHLEN;
      // A small packet sits at the end, leaving room for headers in front.
      if (!big && totlen + off + max_linkhdr <= MLEN) {
        m->m_data += max_linkhdr;
        len -= max_linkhdr;
      }
      m->m_pkthdr.rcvif = ifp;
      m->m_pkthdr.len = totlen;
    } else {
      m = big ? m_getcl(M_DONTWAIT, MT_DATA, 0) : m_get(M_DONTWAIT, MT_DATA);
      if (!m) {
        m_freem(top);
        return nullptr;
      }
      len = big ? MCLBYTES : MLEN;
    }
    if (off) {
      m->m_data += off;
      len -= off;
      off = 0;
    }
    len = imin(totlen, len);
    m->m_len = len;
    // The callback stands in for memcpy when the source needs its own way of reading; buf advances
    // by len either way.
    if (copy)
      copy(buf, mtod(m, caddr_t), static_cast<u_int>(len));
    else
      std::memcpy(mtod(m, caddr_t), buf, static_cast<size_t>(len));
    buf += len;
    *mp = m;
    mp = &m->m_next;
    totlen -= len;
  }
  return top;
}

mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align, int flags) {
  int total;
  if (len > 0)
    total = static_cast<int>(uio->uio_resid < len ? uio->uio_resid : len);
  else
    total = static_cast<int>(uio->uio_resid);
  // The first mbuf may be a plain header mbuf with MHLEN bytes, so align has to leave room in it.
  if (align >= MHLEN) return nullptr;
  // align is added to the request because the shift of m_data uses up that much of the first mbuf;
  // the minimum of 1 yields an mbuf even for an empty uio.
  mbuf *m = m_getm2(nullptr, imax(total + align, 1), how, MT_DATA, flags);
  if (!m) return nullptr;
  m->m_data += align;
  int progress = 0;
  for (mbuf *mb = m; mb; mb = mb->m_next) {
    int length = imin(M_TRAILINGSPACE(mb), total - progress);
    int error = uiomove(mtod(mb, void *), length, uio);
    if (error) {
      // The chain is dropped, but uio has already advanced past the pieces copied before the
      // error.
      m_freem(m);
      return nullptr;
    }
    mb->m_len = length;
    progress += length;
    if (flags & M_PKTHDR) m->m_pkthdr.len += length;
  }
  return m;
}

mbuf *m_buftombuf(const char *buf, int len, int how) {
  // A small copy skips the chain allocation. There is no check against the mbuf's size, so
  // M_SMALLCOPY must not exceed MLEN.
  if (len <= M_SMALLCOPY) {
    mbuf *m = m_get(how, MT_DATA);
    if (!m) return nullptr;
    std::memcpy(mtod(m, caddr_t), buf, static_cast<size_t>(len));
    m->m_len = len;
    return m;
  }
  mbuf *m = m_getm2(nullptr, len, how, MT_DATA, 0);
  if (!m) return nullptr;
  for (mbuf *mb = m; mb && len > 0; mb = mb->m_next) {
    int chunk = imin(len, M_TRAILINGSPACE(mb));
    std::memcpy(mtod(mb, caddr_t), buf, static_cast<size_t>(chunk));
    mb->m_len = chunk;
    buf += chunk;
    len -= chunk;
  }
  return m;
}

mbuf *m_uiotombuf_fast(struct uio *uio, int how, int len) {
  // Limits the request to what the uio still holds, so the result may be shorter than asked.
  if (uio->uio_resid < len) len = static_cast<int>(uio->uio_resid);
  if (len <= M_SMALLCOPY) {
    mbuf *m = m_get(how, MT_DATA);
    if (!m) return nullptr;
    uiomove(mtod(m, void *), len, uio);
    m->m_len = len;
    return m;
  }
  mbuf *m = m_getm2(nullptr, len, how, MT_DATA, 0);
  if (!m) return nullptr;
  for (mbuf *mb = m; mb && len > 0; mb = mb->m_next) {
    int chunk = imin(len, M_TRAILINGSPACE(mb));
    if (uiomove(mtod(mb, void *), chunk, uio) != 0) {
      m_freem(m);
      return nullptr;
    }
    mb->m_len = chunk;
    len -= chunk;
  }
  return m;
}

// ---- packet tags ----------------------------------------------------------------------------------

void m_tag_free_default(m_tag *t) { kern_free(t, M_PACKET_TAGS); }

// Goes through the tag's own function pointer, so a tag whose memory came from elsewhere can be
// released its own way.
void m_tag_free(m_tag *t) { t->m_tag_free(t); }

m_tag *m_tag_alloc(u_int32_t cookie, int type, int len, int wait) {
  if (len < 0) return nullptr;
  // One block holds the tag and its len bytes of payload, which start right behind the struct.
  auto *t = static_cast<m_tag *>(kern_malloc(sizeof(m_tag) + static_cast<size_t>(len), M_PACKET_TAGS, wait));
  if (!t) return nullptr;
  t->m_tag_link.sle_next = nullptr;
  t->m_tag_id = static_cast<u_int16_t>(type);
  t->m_tag_len = static_cast<u_int16_t>(len);
  t->m_tag_cookie = cookie;
  t->m_tag_free = m_tag_free_default;
  return t;
}

void m_tag_prepend(mbuf *m, m_tag *t) { SLIST_INSERT_HEAD(&m->m_pkthdr.tags, t, m_tag_link); }

void m_tag_unlink(mbuf *m, m_tag *t) { SLIST_REMOVE(&m->m_pkthdr.tags, t, m_tag, m_tag_link); }

void m_tag_delete(mbuf *m, m_tag *t) {
  // Unlinking comes first because it reads the tag's list link, which is gone after the free.
  m_tag_unlink(m, t);
  m_tag_free(t);
}

void m_tag_delete_nonpersistent(mbuf *m) {
  m_tag *t = SLIST_FIRST(&m->m_pkthdr.tags);
  while (t) {
    // Read before the deletion, which may free t.
    m_tag *next = SLIST_NEXT(t, m_tag_link);
    if (!(t->m_tag_id & MTAG_PERSISTENT)) m_tag_delete(m, t);
    t = next;
  }
}

// The search starts behind t, so passing the previous hit finds the next match; a null t starts at
// the first tag.
m_tag *m_tag_locate(mbuf *m, u_int32_t cookie, int type, m_tag *t) {
  m_tag *p = t ? SLIST_NEXT(t, m_tag_link) : SLIST_FIRST(&m->m_pkthdr.tags);
  for (; p; p = SLIST_NEXT(p, m_tag_link))
    if (p->m_tag_id == type && p->m_tag_cookie == cookie) return p;
  return nullptr;
}

m_tag *m_tag_copy(m_tag *t, int how) {
  m_tag *p = m_tag_alloc(t->m_tag_cookie, t->m_tag_id, t->m_tag_len, how);
  if (!p) return nullptr;
  // Copies the payload byte for byte, so pointers in it are shared with the original. The copy
  // keeps the default free function from m_tag_alloc, whatever t uses.
  std::memcpy(p + 1, t + 1, t->m_tag_len);
  return p;
}

// Replaces the tags of `to` with copies in the same order. It is all or nothing: when one copy
// fails, those already made are deleted and 0 is returned.
int m_tag_copy_chain(mbuf *to, mbuf *from, int how) {
  m_tag *tprev = nullptr;
  m_tag_delete_chain(to, nullptr);
  for (m_tag *p = SLIST_FIRST(&from->m_pkthdr.tags); p; p = SLIST_NEXT(p, m_tag_link)) {
    m_tag *t = m_tag_copy(p, how);
    if (!t) {
      m_tag_delete_chain(to, nullptr);
      return 0;
    }
    if (!tprev)
      SLIST_INSERT_HEAD(&to->m_pkthdr.tags, t, m_tag_link);
    else
      SLIST_INSERT_AFTER(tprev, t, m_tag_link);
    tprev = t;
  }
  return 1;
}

}  // namespace bsd
