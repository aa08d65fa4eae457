// Hand-run benchmark: instructions the library executes per 64-byte
// datagram, from entry to return of qel_send and of qel_recvfrom with a
// datagram waiting, counted by callgrind on an in-memory endpoint (the
// adapter's side is played between the calls, outside the count). Printed
// beside the target (under 300 each) and the count this harness gave
// before the send and receive paths were trimmed.
//
//   qel_insn_bench            runs itself under valgrind and reports
//   qel_insn_bench send|recv  one side, as valgrind runs it
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../mem_endpoint.h"
#include "qel__iputils.h"

using qeltest::MemEndpoint;

namespace {

constexpr int kCalls = 5000;  // receive batches fit the 1 MiB ring without wrapping
constexpr uint32_t kPayload = 64;

// Sends: a send handle on a channel of the in-memory endpoint; the adapter
// completes every request at once (outside the count).
int run_send() {
  MemEndpoint ep(65536, 65536, 256);
  if (qel__send_setup(ep.qep, 32) != 0)
    return 1;
  qel__channel ch{};
  ch.ch_qep = ep.qep;
  ch.ch_mif = &ep.mif;
  qel__send s{};
  s.qhs_qep = ep.qep;
  s.qhs_chan = &ch;
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 2};
  qel__hdr_build(&s.qhs_peer_hdrinfo, 64, QEL_IPPROTO_UDP, ep.mif.kop_ifa_macaddr, dst,
                 inet_addr("198.18.0.2"), inet_addr("198.18.0.1"), htons(9000), htons(7000), 0);
  alignas(8) uint8_t payload[kPayload] = {1, 2, 3};
  auto *compcnt = reinterpret_cast<volatile uint16_t *>(ep.qep->qep_map.map_send_compcnt);
  uint16_t done = 0;
  for (int i = 0; i < kCalls; i++) {
    int rc = qel_send(&s, payload, kPayload, 0);
    if (rc != 0)
      return 2;
    // The adapter takes the request and completes it.
    ep.qep->qep_map.map_zreq[NRQ_UREQ_QEL_PIO * 256 + 63] = 0;
    *compcnt = htons(++done);
  }
  return 0;
}

// Receives: one datagram waiting in the ring before each call.
int run_recv() {
  MemEndpoint ep(1 << 20);
  qel__api_version = 4;
  qel__channel ch{};
  ch.ch_qep = ep.qep;
  ch.ch_mif = &ep.mif;
  qel__tag_entry *e = nullptr;
  uint32_t local = inet_addr("198.18.0.1");
  if (qel__get_tag_entry(ep.qep, local, htons(7000), 0, &e) != 0)
    return 1;
  e->tage_channel = &ch;
  // The frame: Ethernet, IPv4, UDP, 64 bytes.
  uint8_t frame[14 + 20 + 8 + kPayload] = {};
  memcpy(frame, "\x02\x51\x53\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00", 14);
  uint8_t *ip = frame + 14;
  ip[0] = 0x45;
  ip[2] = 0;
  ip[3] = 20 + 8 + kPayload;
  ip[8] = 64;
  ip[9] = 17;
  uint32_t src = inet_addr("198.18.0.2");
  memcpy(ip + 12, &src, 4);
  memcpy(ip + 16, &local, 4);
  uint8_t *udp = ip + 20;
  udp[0] = 0x23, udp[1] = 0x28, udp[2] = 0x1b, udp[3] = 0x58, udp[5] = 8 + kPayload;
  uint8_t *ring = ep.qep->qep_map.map_recvq;
  uint32_t size = ep.ring_size, pos = 0;
  const uint32_t slot = (sizeof frame + 27) & ~15u, blen = (32 + slot + 63) & ~63u;
  char buf[2048];
  for (int i = 0; i < kCalls; i++) {
    // The adapter writes one batch of one frame.
    for (uint32_t k = 0; k < blen; k++)
      ring[(pos + k) % size] = 0;
    uint8_t *b = ring + pos;
    b[8] = 0, b[9] = sizeof frame;
    b[10] = uint8_t(e->tage_nrq_tag >> 8), b[11] = uint8_t(e->tage_nrq_tag);
    b[28] = uint8_t(blen >> 8), b[29] = uint8_t(blen);
    b[31] = 32;
    memcpy(b + 32 + 8, frame, sizeof frame);
    b[30] = 1;
    pos = (pos + blen) % size;
    qel_recv_info info;
    int rc = qel_recvfrom(ep.qep, QEL_RECV_NONBLOCK, buf, sizeof buf, &info);
    if (rc != 0 || info.msg_len != kPayload) {
      const qel__epstats &st = ep.qep->qep_stats;
      fprintf(stderr, "receive %d: rc %d, len %u, drops proto %llu len %llu sock %llu filter %llu\n",
              i, rc, info.msg_len, (unsigned long long)st.dropped_badproto,
              (unsigned long long)st.dropped_badlength, (unsigned long long)st.dropped_nosock,
              (unsigned long long)st.dropped_badfilter);
      return 2;
    }
  }
  return 0;
}

// Instructions per call of one side, counted by callgrind; 0 on failure.
double count(const char *self, const char *side) {
  std::string out = "/tmp/qel_insn_bench." + std::to_string(getpid()) + "." + side;
  pid_t pid = fork();
  if (pid == 0) {
    std::string file = "--callgrind-out-file=" + out;
    // Counted from entry to return of the call, callees included.
    std::string toggle = std::string("--toggle-collect=") +
                         (strcmp(side, "send") == 0 ? "qel_send" : "qel_recvfrom");
    execlp("valgrind", "valgrind", "--tool=callgrind", "--collect-atstart=no", "-q",
           toggle.c_str(), file.c_str(), self, side, (char *)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::ifstream in(out);
  std::string line;
  double total = 0;
  while (std::getline(in, line))
    if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
      total = std::stod(line.substr(line.find(':') + 1));
  unlink(out.c_str());
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fprintf(stderr, "%s side failed (status %d)\n", side, st);
    return 0;
  }
  return total / kCalls;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "send") == 0)
    return run_send();
  if (argc > 1 && strcmp(argv[1], "recv") == 0)
    return run_recv();
  kop_cycles_counter_init();
  double s = count(argv[0], "send"), r = count(argv[0], "recv");
  printf("%-36s %10s %8s %8s\n", "instructions per 64-byte datagram", "now", "target", "before");
  printf("%-36s %10.0f %8s %8s\n", "qel_send (entry to return)", s, "< 300", "~610");
  printf("%-36s %10.0f %8s %8s\n", "qel_recvfrom, datagram waiting", r, "< 300", "~520");
  return s > 0 && r > 0 ? 0 : 1;
}
