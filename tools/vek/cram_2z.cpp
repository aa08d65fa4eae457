// cram_2z.cpp - adapter memory and scan chains over a remote scan server
// (the 2Z protocol on TCP): requests are queued and sent in batches of up
// to 32, each answered by a status and a reply.
//
// Every reply is checked before it is used: its status, its length against
// what the command asked for, and its first byte where that is a status.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vek_internal.h"

namespace {

void put16(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
void put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

// Works on a copy of the stored address, so the port recorded there stays as it was. The caller
// owns the returned descriptor.
int connect_to(cram_t *c, int port) {
  struct sockaddr_in a = c->c2z.addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  int s = vek_xsocket(AF_INET, SOCK_STREAM, 0);
  vek_xconnect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  return s;
}

// The link is unusable after a failed batch: drop everything.
void abandon(cram_t *c, int batch_fd) {
  // In old mode the descriptor belongs to this batch alone. Otherwise it is the lasting socket,
  // closed through its own field so that it is closed once and marked -1.
  if (c->c2z.old && batch_fd >= 0) close(batch_fd);
  if (!c->c2z.old && c->c2z.socket >= 0) {
    close(c->c2z.socket);
    c->c2z.socket = -1;
  }
  c->c2z.nb_commands = 0;
  c->c2z.txlen = 0;
}

// Receives exactly n bytes; false on a short receive (errno kept).
bool recv_all(int fd, void *buf, size_t n, ssize_t *last) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    *last = r;
    if (r <= 0) {
      // An orderly close sets no errno, so it gets the value that c2z_flush tests for during a
      // grab.
      if (r == 0) errno = ECONNRESET;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  *last = static_cast<ssize_t>(got);
  return true;
}

}  // namespace

// Appends one request; nothing goes out until a flush, which this call makes itself when the
// buffer or the command table is full. The reply lands in rxdata at the request's index and can be
// read only after that flush. The payload is copied, so the caller's buffer may go at once.
extern "C" void c2z_cmd(cram_t *c, u32 command, const u8 *buf, unsigned txlen, unsigned rxlen, int rx0_is_status) {
  auto &z = c->c2z;
  // A payload that would not fit what is already queued goes in a batch of
  // its own; one that cannot fit at all is a caller's mistake.
  if (txlen > C2Z_TXBUF || rxlen > C2Z_RXMAX) abort();
  // Fifteen queued writes of 265 bytes take 3975; a sixteenth would need 4240 of the 4096, so the
  // fifteen are sent first.
  if (z.txlen + txlen > C2Z_TXBUF) c2z_flush(c, 0);
  // Read after the flush above, which resets the count to 0.
  u32 i = z.nb_commands;
  z.reqs[i].slot = static_cast<u32>(z.slot);
  z.reqs[i].command = command;
  z.reqs[i].rxlen = rxlen;
  z.reqs[i].txlen = txlen;
  z.rx0_is_status[i] = static_cast<u8>(rx0_is_status != 0);
  if (txlen > 0) memcpy(z.data + z.txlen, buf, txlen);
  z.txlen += txlen;
  z.nb_commands++;
  if (z.nb_commands == C2Z_MAX_CMDS) c2z_flush(c, 0);
}

// Sends the queue as one batch and reads the replies in queue order. can_fail picks the one
// failure handed back instead of ending the process: 1 returns -1 when the connection drops before
// a grab's status, 2 returns -2 on status -2. Either needs a batch of a single command.
extern "C" int c2z_flush(cram_t *c, int can_fail) {
  auto &z = c->c2z;
  u32 n = z.nb_commands;
  if (n == 0) return 0;
  if (can_fail && n != 1) abort();
  int fd = z.old ? connect_to(c, C2Z_OLD_PORT) : z.socket;
  u8 head[8 + C2Z_MAX_CMDS * 16];
  size_t hl = 0;
  if (z.old) {
    put32(head, C2Z_MAGIC);
    hl = 4;
  }
  put32(head + hl, n);
  hl += 4;
  for (u32 i = 0; i < n; i++) {
    put32(head + hl, z.reqs[i].slot);
    put32(head + hl + 4, z.reqs[i].command);
    put32(head + hl + 8, z.reqs[i].rxlen);
    put32(head + hl + 12, z.reqs[i].txlen);
    hl += 16;
  }
  vek_xsend(fd, head, hl, 0);
  // Payloads follow all the headers, back to back; the txlen words alone tell where one ends.
  if (z.txlen > 0) vek_xsend(fd, z.data, z.txlen, 0);
  int result = 0;
  for (u32 i = 0; i < n; i++) {
    int32_t status_be;
    ssize_t last = 0;
    if (!recv_all(fd, &status_be, 4, &last)) {
      int e = errno;
      if (can_fail == 1 && e == ECONNRESET && z.reqs[i].command == C2Z_CMD_GRAB) {
        result = -1;
        break;
      }
      abandon(c, fd);
      vek_fatal("Trying to get status for command %d/%d (cmd=0x%x), res= %d, errno=%s\n", static_cast<int>(i),
                static_cast<int>(n), z.reqs[i].command, static_cast<int>(last), strerror(e));
    }
    int32_t status = static_cast<int32_t>(ntohl(static_cast<u32>(status_be)));
    if (status < 0) {
      if (status == -2 && can_fail == 2) {
        result = -2;
        continue;
      }
      abandon(c, fd);
      vek_fatal("c2z_flush: command 0x%x(%d/%d): result=%d\n", z.reqs[i].command, static_cast<int>(i),
                static_cast<int>(n), status);
    }
    if (static_cast<u32>(status) != z.reqs[i].rxlen) {
      // Longer would overrun the reply area or shift every later reply;
      // shorter leaves bytes the caller would take for data.
      abandon(c, fd);
      vek_fatal("c2z_flush: command 0x%x(%d/%d): reply of %d bytes, expected %u\n", z.reqs[i].command,
                static_cast<int>(i), static_cast<int>(n), status, z.reqs[i].rxlen);
    }
    z.rxlen[i] = static_cast<u32>(status);
    if (status > 0 && !recv_all(fd, z.rxdata[i], static_cast<size_t>(status), &last)) {
      abandon(c, fd);
      vek_fatal("recv(len=%ld),got=%d:premature end of data", static_cast<long>(status), static_cast<int>(last));
    }
    if (z.rx0_is_status[i] && z.rxdata[i][0] != 0) {
      int rx0 = z.rxdata[i][0];
      abandon(c, fd);
      vek_fatal("c2z_flush: command %d: rx0 = %d (jtag busy?)\n", static_cast<int>(i), rx0);
    }
  }
  if (z.old) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  // Only the queue is emptied. rxdata and rxlen keep the replies for the caller until the next
  // batch overwrites them.
  z.nb_commands = 0;
  z.txlen = 0;
  return result;
}

// Tries C2Z_PORT first and falls back to old mode when the connection is refused or VEK_M4_OLD is
// non-empty. In old mode it returns only once a grab has succeeded; cram_close sends the matching
// release.
extern "C" void cram_open_2z(cram_t *c, const char *hostname, int slot, int port) {
  memset(c, 0, sizeof *c);
  c->type = CRAM_2Z;
  auto &z = c->c2z;
  struct hostent *h = vek_xgethostbyname(hostname);
  z.addr.sin_family = AF_INET;
  memcpy(&z.addr.sin_addr, h->h_addr_list[0], sizeof z.addr.sin_addr);
  z.addr.sin_port = htons(C2Z_PORT);
  z.id = C2Z_MAGIC;
  z.slot = slot + 1;
  z.port = port;
  z.socket = vek_xsocket(AF_INET, SOCK_STREAM, 0);
  const char *old = getenv("VEK_M4_OLD");
  bool use_old = old != nullptr && *old != '\0';
  if (!use_old) {
    if (connect(z.socket, reinterpret_cast<struct sockaddr *>(&z.addr), sizeof z.addr) == 0) {
      int one = 1;
      // Header and payload are two sends followed by a wait for the reply; without this option the
      // second could be held until the first is acknowledged.
      setsockopt(z.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return;
    }
    if (errno != ECONNREFUSED) vek_fatal("Connect to %s:%s", hostname, strerror(errno));
    use_old = true;
  }
  close(z.socket);
  z.socket = -1;
  z.addr.sin_port = htons(C2Z_OLD_PORT);
  z.old = 1;
  for (int i = 0; i < 20; i++) {
    c2z_cmd(c, C2Z_CMD_GRAB, nullptr, 0, 1, 0);
    // A failed try has already emptied the queue and closed its connection, so each pass starts
    // afresh.
    if (c2z_flush(c, 1) == 0) return;
  }
  vek_fatal("Cannot grab scan process after %d tries\n", 20);
}

extern "C" void cram_close(cram_t *c) {
  if (c->type != CRAM_2Z) return;
  auto &z = c->c2z;
  c2z_flush(c, 0);
  if (z.old) {
    c2z_cmd(c, C2Z_CMD_RELEASE, nullptr, 0, 1, 0);
    c2z_flush(c, 0);
  } else if (z.socket >= 0) {
    shutdown(z.socket, SHUT_RDWR);
    close(z.socket);
    z.socket = -1;
  }
}

void c2z_read(cram_t *c, void *buf, u32 a, size_t size) {
  // Sends earlier queued writes ahead of the read, and makes the commands below start at index 0,
  // so that rxdata[i] pairs with lens[i].
  c2z_flush(c, 0);
  u8 *out = static_cast<u8 *>(buf);
  size_t done = 0;
  while (done < size) {
    size_t lens[4];
    int queued = 0;
    while (queued < 4 && done < size) {
      size_t n = size - done < 256 ? size - done : 256;
      u8 p[9] = {':', ':', static_cast<u8>(c->c2z.port)};
      put32(p + 3, a + static_cast<u32>(done));
      put16(p + 7, static_cast<u32>(n));
      c2z_cmd(c, C2Z_CMD_OP, p, sizeof p, static_cast<unsigned>(n + 1), 1);
      lens[queued++] = n;
      done += n;
    }
    c2z_flush(c, 0);
    // Steps back to where this batch starts in the output: for 1100 bytes the second batch has one
    // chunk of 76, so 1100 becomes 1024.
    size_t at = done;
    for (int i = queued - 1; i >= 0; i--) at -= lens[i];
    for (int i = 0; i < queued; i++) {
      memcpy(out + at, c->c2z.rxdata[i] + 1, lens[i]);
      at += lens[i];
    }
  }
}

// Only queues the write: the memory changes, and a failure shows, when the batch is flushed.
// c2z_read and cram_close both flush first.
void c2z_write(cram_t *c, u32 a, const void *buf, size_t size) {
  if (size > 256) vek_fatal("2Z write of %lu bytes: at most 256 per command\n", static_cast<unsigned long>(size));
  u8 p[9 + 256] = {'Z', 'Z', static_cast<u8>(c->c2z.port)};
  put32(p + 3, a);
  put16(p + 7, static_cast<u32>(size));
  memcpy(p + 9, buf, size);
  c2z_cmd(c, C2Z_CMD_OP, p, static_cast<unsigned>(9 + size), 1, 1);
}

void c2z_scan_read(cram_t *c, void *buf, unsigned bits, int chain) {
  if (chain != 0 || bits != 610) abort();
  unsigned len = (bits + 7) / 8;
  u8 port = static_cast<u8>(c->c2z.port);
  // The length goes low byte first here, unlike put16: 610 bits round up to 77 bytes, sent as 4d
  // 00.
  u8 p[7] = {0xc5, 0xc5, port, port, 0x0d, static_cast<u8>(len), static_cast<u8>(len >> 8)};
  c2z_cmd(c, C2Z_CMD_OP, p, sizeof p, len + 1, 0);
  c2z_flush(c, 0);
  memcpy(buf, c->c2z.rxdata[0], len);
  u8 confirm[3] = {0xa5, 0xa5, 0x01};
  c2z_cmd(c, C2Z_CMD_OP, confirm, sizeof confirm, 1, 0);
  c2z_flush(c, 0);
  // Success is 1 here, so rx0_is_status, which wants 0, cannot do this check.
  if (c->c2z.rxlen[0] != 1 || c->c2z.rxdata[0][0] != 1) abort();
}
