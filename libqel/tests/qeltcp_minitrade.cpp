// qeltcp_minitrade: a small market. The provider (-s) multicasts quotes of
// three exchanges on three flows and collects orders over one TCP
// connection; the cruncher joins the flows, reads quotes in batches and
// sends an order after every tenth quote.

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qeltcp_common.h"

namespace {

// Plays both sides of a quote feed with an order link, one role per process. The provider accepts
// the TCP connection first, then sends random runs of table rows to its multicast groups and polls
// for orders between runs; afterwards it drains late orders and sends a ZZZZ record as closing
// signal. The cruncher polls in batches, remembers the latest quote and sends orders at twice its
// price until ZZZZ has come and a fixed number of further polls has passed. Both use the shared
// batch arrays, which main allocates first and which must be reset before each receive.
const char kLetters[] = "sphlEVt";

// Quote and order record on the wire: 12 bytes, host order.
struct quote_t {
  // Unused bytes are zero in the records built here. Prints of received names use %.6s, so a name
  // that fills the field needs no terminator.
  char name[6];
  char pad[2];
  float quote;
};
static_assert(sizeof(quote_t) == 12);
static_assert(offsetof(quote_t, quote) == 8);

const char* const mcastAddr[] = {"224.0.0.1", "224.0.0.2", "224.0.0.3", "224.0.0.4",
                                 "224.0.0.5", "224.0.0.6", "224.0.0.7", "224.0.0.8",
                                 "224.0.0.9", "224.0.0.10", "224.0.0.11", "224.0.0.12"};
constexpr int kFlows = 3;
constexpr int kFlowPort = 5000;

// ---- exchange tables: fixed test data in ticker order ----

struct Exchange {
  const char* printed;
  int rows;
  quote_t first[3];
  quote_t table[260];
};

// Past the three given rows: two-letter tickers from "BA" on, with prices
// from a fixed rule, so every run trades the same book.
void fill(Exchange& x) {
  for (int i = 0; i < 3; i++) x.table[i] = x.first[i];
  for (int i = 3; i < x.rows; i++) {
    quote_t& q = x.table[i];
    // Clearing the whole record terminates the two-letter name and keeps the padding that goes out
    // on the wire at zero.
    memset(&q, 0, sizeof q);
    // Row 3 becomes "BA", row 28 "BZ" and row 29 "CA". The longest table has 251 rows, so the last
    // name is "KN" and the first letter stays within the alphabet.
    q.name[0] = static_cast<char>('B' + (i - 3) / 26);
    q.name[1] = static_cast<char>('A' + (i - 3) % 26);
    // Row 3 gives 23757 % 4000 = 3757, then 3757 / 20 + 5 = 192.85. Prices run from 5.00 to at
    // most 204.95.
    q.quote = 5.0f + static_cast<float>((i * 7919) % 4000) / 20.0f;
  }
}

Exchange nyse = {"NYSE || ", 229, {{"A", {}, 44.35f}, {"AA", {}, 8.84f}, {"AAN", {}, 29.52f}}, {}};
Exchange londonse = {"LondonSE || ", 251, {{"AA07", {}, 482.7f}, {"AA18", {}, 101.8f}, {"AADV", {}, 68.0f}}, {}};
Exchange parisse = {"EuronextSE || ", 155, {{"AB", {}, 18.03f}, {"ABCA", {}, 5.71f}, {"AC", {}, 28.34f}}, {}};
Exchange* const exchanges[kFlows] = {&nyse, &londonse, &parisse};

testargs_t args;
int batch;
qel_recv_info* slots;
qel_recv_info** slotp;
quote_t* bufs;
unsigned char ops;

void alloc_batch(int n) {
  // A zero or negative count becomes one, so a receive has at least one slot to fill.
  batch = n > 0 ? n : 1;
  slots = static_cast<qel_recv_info*>(calloc(static_cast<size_t>(batch), sizeof *slots));
  slotp = static_cast<qel_recv_info**>(calloc(static_cast<size_t>(batch), sizeof *slotp));
  bufs = static_cast<quote_t*>(calloc(static_cast<size_t>(batch), sizeof *bufs));
  if (!slots || !slotp || !bufs) qeltcp_die(ENOMEM, "calloc");
  for (int i = 0; i < batch; i++) slotp[i] = &slots[i];
}

// msg_len is the buffer size on the way in and the received length on the way out, so a slot used
// once must be set up again. Clearing also removes the old channel, which the callers compare
// against.
void reset_batch() {
  for (int i = 0; i < batch; i++) {
    memset(&slots[i], 0, sizeof slots[i]);
    slots[i].in_buffer = &bufs[i];
    slots[i].msg_len = sizeof(quote_t);
  }
}

// Breaks the verbose output into lines: ops 1, 4, 5, 8, 9 and so on end one. The counter wraps at
// 256, a multiple of four, so the pattern carries on unbroken.
void tick_ops() {
  ops++;
  if ((ops & 3) <= 1) {
    QELTCP_VERBOSE("\n");
    fflush(stdout);
  }
}

void provider(qel_device_t dev) {
  // The budget serves twice: as the number of quotes to send and, in the drain loop, as the number
  // of failed receives to put up with.
  int budget = args.end_size == 0 ? 100000 : args.end_size;
  qel_channel_t flow[kFlows], l, conn;
  QELTCP_VERBOSE("setting up channel udp/qel\n");
  qeltcp_must(qel_bind(dev, 0, kFlowPort, nullptr, &flow[0]), "qel_bind");
  qeltcp_must(qel_bind(dev, 0, kFlowPort + 1, nullptr, &flow[1]), "qel_bind");
  QELTCP_VERBOSE("setting up channel udp/ext\n");
  qeltcp_must(qel_bind(dev, QEL_BIND_STACK, kFlowPort + 2, nullptr, &flow[2]), "qel_bind");
  QELTCP_VERBOSE("setting up channel tcp/ext\n");
  qeltcp_must(qel_bind_addr(dev, &args.local_sin.sin_addr,
                            QEL_BIND_STACK | QEL_BIND_TCP | QEL_BIND_REUSE | QEL_BIND_BROADCAST, args.port,
                            nullptr, &l),
              "qel_bind_addr");
  qeltcp_must(qel_ext_listen(l), "qel_listen");
  printf("...waiting for partners\n");
  sockaddr_in peer;
  int plen = sizeof peer;
  // No quote goes out before this accept returns. The cruncher joins its flows before it connects,
  // so its joins have been made by then.
  qeltcp_must(qel_ext_accept(l, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &conn), "qel_ext_accept");
  printf("...got connection from %s\n", inadport_decimal(&peer));
  qel_send_t to[kFlows];
  for (int k = 0; k < kFlows; k++) {
    sockaddr_in g;
    memset(&g, 0, sizeof g);
    g.sin_family = AF_INET;
    g.sin_port = htons(static_cast<uint16_t>(kFlowPort + k));
    inet_aton(mcastAddr[k], &g.sin_addr);
    printf("...trying to setup mcast flow %s\n", inadport_decimal(&g));
    qeltcp_must(qel_send_connect(flow[k], &g, 0, 0, &to[k]), "qel_send_connect");
  }
  printf("...multicast channels are set up\n");
  int quotes = 0, orders = 0, drained = 0;
  auto count_order = [&](const quote_t& o) {
    orders++;
    QELTCP_VERBOSE("Recv Order #%d %.6s %f || ", orders, o.name, static_cast<double>(o.quote));
  };
  while (quotes < budget) {
    // The highest row touched is 99 + 29 = 128, inside the shortest table of 155 rows. Larger
    // ranges here would need longer tables.
    int x = rand() % 3, start = rand() % 100, n = rand() % 30 + 1;
    Exchange& e = *exchanges[x];
    QELTCP_VERBOSE("sending %d quotes from %s", n, e.printed);
    for (int i = 0; i < n; i++) qel_send(to[x], &e.table[start + i], sizeof(quote_t), 0);
    // The budget is tested between runs, so the total can pass it by up to 29 quotes.
    quotes += n;
    reset_batch();
    // Non-blocking, so quoting goes on when no order is waiting. A negative result skips the loop
    // below just as zero does.
    int got = qel_ext_recvmsg(dev, QEL_RECV_NONBLOCK, slotp, batch);
    tick_ops();
    for (int i = 0; i < got; i++)
      if (slots[i].chan == conn && slots[i].msg_len) {
        count_order(bufs[i]);
        tick_ops();
      }
  }
  printf("Draining last orders\n");
  // Received orders don't count towards the limit; failed receives do. A success with length zero
  // means that the peer has closed, and the provider then releases its channels and ends without
  // sending the closing record.
  for (int failed = 0; failed < budget;) {
    quote_t o;
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    int rc = qel_ext_recv(conn, QEL_RECV_NONBLOCK, &o, sizeof o, &info);
    if (rc == 0 && info.msg_len) {
      count_order(o);
      drained++;
    } else if (rc == 0) {
      printf("Reception error, our peer is gone\n");
      qel_unbind(conn);
      for (int k = 0; k < kFlows; k++) qel_unbind(flow[k]);
      qel_unbind(l);
      qel_close(dev);
      exit(0);
    } else {
      failed++;
    }
  }
  printf("\nProduced %d quotes and received %d orders (drained %d messages at the last moment)\n", quotes,
         orders, drained);
  printf("\nEnd of the trading day\n");
  quote_t end;
  memset(&end, 0, sizeof end);
  // The four letters and their terminator fit the six-byte name. The cruncher recognises the end
  // by this name, not by the price.
  strcpy(end.name, "ZZZZ");
  end.quote = 77.7f;
  qel_sendto(conn, &peer, &end, sizeof end, 0);
  qel_unbind(l);
  for (int k = 0; k < kFlows; k++) qel_unbind(flow[k]);
  qel_unbind(conn);
  qel_close(dev);
}

void cruncher(qel_device_t dev) {
  qel_channel_t flow[kFlows], ch;
  for (int k = 0; k < kFlows; k++) {
    qeltcp_must(qel_bind(dev, 0, kFlowPort + k, nullptr, &flow[k]), "qel_bind");
    in_addr g;
    inet_aton(mcastAddr[k], &g);
    qeltcp_must(qel_mcast_join(flow[k], &g, nullptr), "qel_mcast_join");
    printf("...joined the mcast flow %s\n", mcastAddr[k]);
  }
  qeltcp_must(qel_bind(dev, QEL_BIND_STACK | QEL_BIND_TCP, args.port, nullptr, &ch), "qel_bind");
  qel_send_t h;
  // Connecting comes after the joins because the provider starts quoting once it has accepted this
  // connection.
  qeltcp_must(qel_send_connect(ch, &args.remote_sin, 0, 0, &h), "qel_send_connect");
  printf("connected to the provider's TCP channel\n");
  int quotes = 0, orders = 0, after_end = 0;
  bool end_seen = false;
  quote_t current;
  memset(&current, 0, sizeof current);
  // Counting starts with the pass that sees ZZZZ, so 10001 passes run from there, and quotes still
  // under way are received and counted.
  while (after_end <= 10000) {
    reset_batch();
    int n = qel_ext_recvmsg(dev, QEL_RECV_NONBLOCK, slotp, batch);
    for (int i = 0; i < n; i++) {
      qel_recv_info& r = slots[i];
      if (!r.msg_len) continue;
      if (r.chan == ch) {
        if (strncmp(bufs[i].name, "ZZZZ", sizeof bufs[i].name) == 0) {
          printf("ZZZZ, last call !\n");
          end_seen = true;
        }
        // Records on the TCP channel are not quotes: they must neither raise the count nor replace
        // the latest quote.
        continue;
      }
      quotes++;
      // The copy is capped at the record size, so a longer message can't write past current. A
      // shorter one replaces just the leading bytes.
      memcpy(&current, &bufs[i], r.msg_len < sizeof current ? r.msg_len : sizeof current);
      QELTCP_VERBOSE("%.6s:%f || ", current.name, static_cast<double>(current.quote));
      if (quotes % 8 == 0) {
        QELTCP_VERBOSE("\n");
        fflush(stdout);
      }
    }
    // An order copies the latest quote: none is sent before one arrived.
    if (n > 0 && quotes > 0 && quotes % 10 == 0 && !end_seen) {
      // The count is tested once per batch: a batch that takes it from 8 to 12 sends nothing, one
      // that takes it from 8 to 10 sends one order. Requiring n > 0 keeps empty polls from
      // repeating the order while the count rests at 10.
      quote_t order = current;
      // The order is a copy, so doubling 44.35 to 88.70 leaves the remembered quote as it was.
      order.quote *= 2;
      QELTCP_VERBOSE("sending order\n");
      qeltcp_must(qel_send(h, &order, sizeof order, 0), "qel_send");
      orders++;
    } else if (end_seen) {
      after_end++;
    }
  }
  printf("\nGot %d quotes and sent %d orders\n", quotes, orders);
  printf("\nEnd of the trading day\n");
  qel_close(dev);
}

}  // namespace

int main(int argc, char** argv) {
  memset(&args, 0, sizeof args);
  test_parseargs(kLetters, argc, argv, &args);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qeltcp_verbose = args.verbose || getenv("QEL_IP_VERBOSE") != nullptr;
  // The tables hold just their first three rows until this runs, and the provider reads rows up to
  // 128.
  for (Exchange* x : exchanges) fill(*x);
  alloc_batch(qeltcp_env_int("QEL_RECV_MAX_ITER", args.isserver ? 1 : 4));
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  qel_device_t dev;
  qeltcp_must(qel_open(&args.local_sin.sin_addr, 0, &dev), "qel_open");
  if (args.isserver)
    provider(dev);
  else
    cruncher(dev);
  return 0;
}
