// quor_bandwidth - send and receive throughput of an adapter from its
// kilobyte counters, sampled over an interval.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "quor_driver.h"
#include "tool_board.h"

namespace {

// Measures throughput by reading the adapter's kilobyte counters twice, one interval apart, and
// printing the difference as kB and MB/s. After opening the board, main takes a baseline with
// sample, then loops: sleep, sample, subtract, print. With -k the new sample becomes the next
// baseline, otherwise one round ends the run. A failed request also ends it, through the same
// kop_close and with exit status 0.
const char *prog;

void usage() {
  fprintf(stderr, "Usage: %s [args]\n", prog);
  fprintf(stderr, "-b - Board mac or number [0]\n");
  fprintf(stderr, "-t - Time interval (seconds) [1]\n");
  fprintf(stderr, "-k - Keep running\n");
  fprintf(stderr, "-p - Display counters for each port on multiple ports boards\n");
  fprintf(stderr, "-a - Also display aggregated counters for each iteration\n");
  fprintf(stderr, "-A - Only display aggregated counters for each iteration\n");
  fprintf(stderr, "-h - help\n");
  exit(1);
}

struct Sample {
  uint32_t ports;
  uint32_t kb[4];  // send 0, recv 0, send 1, recv 1
};

// False after reporting a failed request.
bool sample(const ToolBoard &b, Sample *s) {
  // One record carries the board number in and the counters back.
  quor_get_counters_kb_t r{};
  r.board = static_cast<uint32_t>(b.unit);
  if (tool_ioctl(b, QUOR_GET_COUNTERS_KB, &r, sizeof r) != 0) {
    perror("Cannot get counters kb");
    return false;
  }
  s->ports = r.num_ports;
  s->kb[0] = ntohl(r.send_kb_0);
  s->kb[1] = ntohl(r.recv_kb_0);
  // A one-port board stores 0 for port 1 in both samples, so its difference is 0 and the totals
  // can add both ports without a test.
  s->kb[2] = r.num_ports < 2 ? 0 : ntohl(r.send_kb_1);
  s->kb[3] = r.num_ports < 2 ? 0 : ntohl(r.recv_kb_1);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  prog = argv[0];
  const char *board = nullptr;
  long interval = 1;
  bool keep = false, per_port = false, aggregate = false, only_aggregate = false;
  int c;
  while ((c = getopt(argc, argv, "hb:t:kpaA")) != -1) {
    switch (c) {
      case 'b': board = optarg; break;
      case 't':
        if (!tool_parse_int(optarg, 1, 1000000, &interval)) usage();
        break;
      case 'k': keep = true; break;
      case 'p': per_port = true; break;
      case 'a': aggregate = true; break;
      // -A sets aggregate too, because the aggregate block below is the one line of output it
      // leaves.
      case 'A': only_aggregate = aggregate = true; break;
      default: usage();
    }
  }
  ToolBoard b = tool_open_board(board);
  Sample prev;
  if (!sample(b, &prev)) {
    kop_close(b.handle);
    return 0;
  }
  long long sum_sent = 0, sum_recv = 0, sum_secs = 0;
  for (;;) {
    sleep(static_cast<unsigned>(interval));
    Sample cur;
    if (!sample(b, &cur)) break;
    // Differences modulo 2^32: a counter that wrapped still subtracts right.
    uint32_t d[4];
    // With prev 0xfffffff0 and cur 0x10 the result is 0x20, so 32 kB. This holds for one wrap per
    // interval.
    for (int i = 0; i < 4; i++) d[i] = cur.kb[i] - prev.kb[i];
    int sent = static_cast<int>(d[0] + d[2]), recv = static_cast<int>(d[1] + d[3]);
    // A megabyte is 1000 kB here: 250000 kB over 2 seconds gives 125.00 MB/s.
    auto mbs = [&](long long kb, long long secs) { return static_cast<float>(kb) / 1000.0f / static_cast<float>(secs); };
    if (cur.ports >= 2 && per_port && !only_aggregate) {
      printf("Port 0: sent %d kB (%.2f MB/s) \treceived %d kB (%.2f MB/s)\n", static_cast<int>(d[0]),
             mbs(d[0], interval), static_cast<int>(d[1]), mbs(d[1], interval));
      printf("Port 1: sent %d kB (%.2f MB/s) \treceived %d kB (%.2f MB/s)\n", static_cast<int>(d[2]),
             mbs(d[2], interval), static_cast<int>(d[3]), mbs(d[3], interval));
    }
    if (!only_aggregate)
      printf("Total : sent %d kB (%.2f MB/s) \treceived %d kB (%.2f MB/s)\n", sent, mbs(sent, interval), recv,
             mbs(recv, interval));
    if (aggregate) {
      sum_sent += sent;
      sum_recv += recv;
      // Adds the requested interval, not a measured time, so the average matches the per-interval
      // rates.
      sum_secs += interval;
      printf("Aggregated total : sent %lld kB (%.2f MB/s) \treceived %lld kB (%.2f MB/s)\n", sum_sent,
             mbs(sum_sent, sum_secs), sum_recv, mbs(sum_recv, sum_secs));
    }
    fflush(stdout);
    if (!keep) break;
    prev = cur;
  }
  kop_close(b.handle);
  return 0;
}
