// tool_requests.cpp - the adapter tools' requests (see tool_requests.h).

#include "tool_requests.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>

#include "devmodel.h"
#include "quor_driver.h"

namespace softadapter {

namespace {

// Answers the adapter tools' requests from a model of each board kept in this process. tool_board
// builds that model the first time it is needed and keeps it in g_boards; later requests share its
// memory, coalescing delay and counter zero points. handle_tool_request serves the ordinary
// requests and replies once per call. Raw endpoint holders are entered by tool_set_raw, may then
// map the board's memory through map_board_memory, and are removed by tool_conn_closed. The copy
// benchmark has two steps: dmabench_prepare checks the request and finds the memory, dmabench_run
// does the timed copies.
constexpr uint32_t kCpuMhzX1024 = 320000;  // 312.5 MHz, the clock the ticks count
constexpr uint32_t kLinkWidth = 8;
constexpr uint32_t kDefaultCoalescing = 10;
constexpr uint64_t kRawOffset = 0x80000000u;
constexpr uint64_t kDmaBenchMaxBytes = 64u << 20;  // about 0.1 s of copies, on the worker
constexpr uint32_t kOpenCfgBytes = 64;  // configuration space any node user may read

// What a board keeps for the tools: its model (SRAM in shared memory, so
// that the raw endpoint's mapping and the register window see the same
// bytes), the coalescing delay and the counters' zero points.
struct ToolBoard {
  int bar0_fd = -1;
  uint8_t *bar0 = nullptr;
  std::unique_ptr<uint8_t[]> bar2;
  std::unique_ptr<devmodel::Adapter> model;
  uint32_t coalescing = kDefaultCoalescing;
  std::vector<uint64_t> base;
  ~ToolBoard() {
    // The model was built over bar0 and bar2, so it goes before the mapping; left to the member
    // destructors it would be destroyed after munmap.
    model.reset();
    if (bar0 != nullptr) munmap(bar0, devmodel::kBar0Size);
    if (bar0_fd >= 0) close(bar0_fd);
  }
};

std::map<const Board *, std::unique_ptr<ToolBoard>> g_boards;
// Plain pointers that own nothing: tool_conn_closed must run before a Conn is freed, since the
// opener lookup follows each of them.
std::set<const Conn *> g_raw;  // holders of a raw endpoint

// Returns nullptr when the memory cannot be set up. The map slot then stays empty, so the next
// call tries again, and n's destructor releases whatever was already opened or mapped.
ToolBoard *tool_board(Board &b) {
  auto &t = g_boards[&b];
  if (t) return t.get();
  auto n = std::make_unique<ToolBoard>();
  n->bar0_fd = memfd_create("quor_bar0", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // The size has to be set before the seals below, which forbid any later change of it.
  if (n->bar0_fd < 0 || ftruncate(n->bar0_fd, devmodel::kBar0Size) != 0) return nullptr;
  // Handed to raw holders, who could otherwise shrink it under our own
  // mapping (SIGBUS in the daemon).
  if (fcntl(n->bar0_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
  void *p = mmap(nullptr, devmodel::kBar0Size, PROT_READ | PROT_WRITE, MAP_SHARED, n->bar0_fd, 0);
  if (p == MAP_FAILED) return nullptr;
  n->bar0 = static_cast<uint8_t *>(p);
  n->bar2 = std::make_unique<uint8_t[]>(devmodel::kBar2Size);
  devmodel::AdapterConfig cfg;
  // Each unit gets its own 64 MiB step: unit 0 starts at 0xf0000000, unit 1 at 0xf4000000.
  cfg.bar0 = 0xf0000000u + (static_cast<uint32_t>(b.unit) << 26);
  cfg.bar2 = cfg.bar0 + devmodel::kBar0Size;
  n->model = std::make_unique<devmodel::Adapter>(cfg, n->bar0, n->bar2.get());
  t = std::move(n);
  return t.get();
}

// The firmware counters of a board, in the order of their names.
std::vector<uint64_t> counter_values(Board &b) {
  uint64_t dropped = 0, invalid = 0, taken = 0, completed = 0, impaired = 0;
  for (auto &ep : b.eps) {
    dropped += ep->stats.rx_dropped;
    invalid += ep->stats.invalid;
    taken += ep->stats.doorbells;
    completed += ep->stats.completions;
  }
  for (const Impairment &im : b.impair) impaired += im.stats.dropped;
  // Adds to the running total, so reading the counters also updates the board's statistics. It
  // must happen before the list below is built.
  b.st.wire_rx_missed += b.io.wire_drops();
  // The order must follow devmodel::firmware_counters(), and there must be a value for each name,
  // because the handler indexes this list by name number. The first two are in KiB and serve
  // QUOR_GET_COUNTERS_KB.
  return {b.st.wire_tx_bytes / 1024, b.st.wire_rx_bytes / 1024, b.st.wire_tx, b.st.wire_rx, b.st.wire_rx_bad,
          0, 0, 0, 0, b.st.kernel_tx, b.st.kernel_rx, dropped, invalid, taken, completed, b.st.wire_rx_missed,
          impaired};
}

std::vector<uint64_t> counters_now(Board &b, ToolBoard &t) {
  std::vector<uint64_t> v = counter_values(b);
  // Until the first clear the base is empty and the totals are returned as they are. After a clear
  // at 1000, a total of 1250 reads as 250.
  if (t.base.size() == v.size())
    for (size_t i = 0; i < v.size(); i++) v[i] -= t.base[i];
  return v;
}

void fill_opener(quor_endpt_opener_t *o, const Conn &c) {
  o->pid = c.pid;
  snprintf(o->user_info, sizeof o->user_info, "uid %u", static_cast<unsigned>(c.uid));
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(c.pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return;
  if (fgets(o->comm, sizeof o->comm, f) != nullptr) o->comm[strcspn(o->comm, "\n")] = '\0';
  fclose(f);
}

}  // namespace

void tool_conn_closed(const Conn &c) { g_raw.erase(&c); }

int dmabench_prepare(std::vector<std::unique_ptr<Board>> &boards, const vq_dmabench_t &r, uint8_t **scratch) {
  Board *b = r.board_number < boards.size() ? boards[r.board_number].get() : nullptr;
  // The mask keeps the shift defined before log_size has been checked. A log_size of 12 with count
  // 16384 gives exactly 64 MiB, the largest run allowed.
  uint64_t bytes = static_cast<uint64_t>(r.count) << (r.log_size & 31);
  if (b == nullptr || r.log_size > 12 || r.count == 0 || bytes > kDmaBenchMaxBytes) return EINVAL;
  ToolBoard *t = tool_board(*b);
  if (t == nullptr) return ENOMEM;
  // The upper half of the SRAM: the firmware's own structures live below.
  *scratch = t->model->sram() + devmodel::kSramSize / 2;
  return 0;
}

void dmabench_run(uint8_t *scratch, vq_dmabench_t *r) {
  // Timed on our own copies between host memory and the board's SRAM.
  uint32_t len = 1u << r->log_size;
  std::vector<uint8_t> host(len, 0x5a);
  uint64_t start = now_ns();
  for (uint32_t i = 0; i < r->count; i++) {
    // The modulus keeps the offset at most half the SRAM less len, so a copy never runs past the
    // end.
    uint8_t *dev = scratch + (i * len) % (devmodel::kSramSize / 2 - len + 1);
    if (r->dma_read)
      memcpy(dev, host.data(), len);
    else
      memcpy(host.data(), dev, len);
    // Tells the compiler that memory may have changed, so it cannot drop or merge the repeated
    // copies.
    __asm__ volatile("" ::: "memory");
  }
  uint64_t ns = now_ns() - start;
  // 1000 ns come out as 312 cycles. The result is then held between 1 and the largest 32-bit
  // value.
  uint64_t cycles = ns * kCpuMhzX1024 / 1024 / 1000;
  r->cycles = static_cast<uint32_t>(cycles == 0 ? 1 : cycles > 0xffffffffu ? 0xffffffffu : cycles);
}

void tool_set_raw(const Conn &c) { g_raw.insert(&c); }

// Returns false without replying when the offset is below the raw range or the connection holds no
// raw endpoint, leaving the answer to the caller. True means a reply, good or bad, has been sent.
bool map_board_memory(Conn &c, const Decoded &d, uint8_t *out, const Reply &reply) {
  kop_soft_mmap_req_t mr;
  memcpy(&mr, d.record, sizeof mr);
  if (!g_raw.count(&c) || mr.offset < kRawOffset) return false;
  ToolBoard *t = tool_board(*c.board);
  // length is tested first so that the subtraction on the right cannot wrap.
  if (t == nullptr || mr.length > devmodel::kBar0Size || mr.offset - kRawOffset > devmodel::kBar0Size - mr.length) {
    reply(EINVAL, nullptr, 0, nullptr, 0);
    return true;
  }
  kop_soft_mmap_rep_t rep{kRawOffset, devmodel::kBar0Size};
  memcpy(out, &rep, sizeof rep);
  reply(0, out, d.size, &t->bar0_fd, 1);
  return true;
}

void handle_tool_request(std::vector<std::unique_ptr<Board>> &boards, Conn &c, const Decoded &d, uint8_t *out,
                         const Reply &reply) {
  uint32_t size = d.size;
  uint32_t board_no;
  memcpy(&board_no, d.record, 4);
  // This request has no board number in its record, so the connection's own board is used.
  if (d.request == QUOR_GET_DRIVER_NAME) board_no = static_cast<uint32_t>(c.board->unit);
  Board *b = board_no < boards.size() ? boards[board_no].get() : nullptr;
  ToolBoard *t = b != nullptr ? tool_board(*b) : nullptr;
  if (t == nullptr) {
    reply(b == nullptr ? EINVAL : ENOMEM, nullptr, 0, nullptr, 0);
    return;
  }
  auto u32_out = [&](uint32_t v) { memcpy(out, &v, 4); };
  const auto &names = devmodel::firmware_counters();
  uint32_t count = static_cast<uint32_t>(names.size());
  int err = 0;
  switch (d.request) {
    case QUOR_GET_PORT_COUNT: u32_out(1); break;
    case QUOR_GET_INTR_COAL:
    case QUOR_SET_INTR_COAL: {
      quor_intr_coal_t r;
      memcpy(&r, d.record, sizeof r);
      if (d.request == QUOR_SET_INTR_COAL) t->coalescing = r.delay;
      r.delay = t->coalescing;
      memcpy(out, &r, sizeof r);
      break;
    }
    case QUOR_GET_COUNTERS_CNT: u32_out(count); break;
    case QUOR_GET_COUNTERS_STR:
      // The request table only guarantees 4 bytes; the full list depends on count and is checked
      // here.
      if (size < count * QUOR_COUNTER_NAME_LEN) {
        err = EFAULT;
        break;
      }
      memset(out, 0, count * QUOR_COUNTER_NAME_LEN);
      for (uint32_t i = 0; i < count; i++)
        snprintf(reinterpret_cast<char *>(out) + i * QUOR_COUNTER_NAME_LEN, QUOR_COUNTER_NAME_LEN, "%s", names[i].name);
      break;
    case QUOR_GET_COUNTERS_CLASS:
      if (size < count * 4) {
        err = EFAULT;
        break;
      }
      for (uint32_t i = 0; i < count; i++) memcpy(out + i * 4, &names[i].cls, 4);
      break;
    case QUOR_GET_COUNTERS_VAL:
    case QUOR_GET_COUNTERS_VAL64: {
      bool wide = d.request == QUOR_GET_COUNTERS_VAL64;
      if (size < count * (wide ? 8 : 4)) {
        err = EFAULT;
        break;
      }
      std::vector<uint64_t> v = counters_now(*b, *t);
      for (uint32_t i = 0; i < count; i++) {
        // The 64-bit form keeps host byte order; the 32-bit form sends the low half big-endian.
        if (wide) {
          memcpy(out + i * 8, &v[i], 8);
        } else {
          uint32_t be = htonl(static_cast<uint32_t>(v[i]));
          memcpy(out + i * 4, &be, 4);
        }
      }
      break;
    }
    case QUOR_GET_COUNTERS_IRQ: {
      // The software adapter raises no interrupts: readiness is an eventfd.
      quor_get_counters_irq_t r{board_no, 0, 0, 0};
      memcpy(out, &r, sizeof r);
      break;
    }
    case QUOR_GET_COUNTERS_KB: {
      std::vector<uint64_t> v = counters_now(*b, *t);
      quor_get_counters_kb_t r{board_no, 1, htonl(static_cast<uint32_t>(v[0])), htonl(static_cast<uint32_t>(v[1])), 0, 0};
      memcpy(out, &r, sizeof r);
      break;
    }
    case QUOR_CLEAR_COUNTERS:
      // Stores the raw totals rather than counters_now, so that a second clear does not build on
      // the first.
      t->base = counter_values(*b);
      break;
    case QUOR_PCI_CFG_READ:
    case QUOR_PCI_CFG_WRITE: {
      quor_pci_cfg_t r;
      memcpy(&r, d.record, sizeof r);
      if ((r.width != 1 && r.width != 2 && r.width != 4) || r.offset + r.width > 4096u) {
        err = EINVAL;
        break;
      }
      // Past the standard header, configuration space is root's, as the
      // host's own configuration files are.
      if (r.offset + r.width > kOpenCfgBytes && !c.rights.root) {
        err = EPERM;
        break;
      }
      t->model->link[0] = b->io.wire_up();
      if (d.request == QUOR_PCI_CFG_READ)
        r.val = t->model->cfg_read(r.offset, r.width);
      else
        t->model->cfg_write(r.offset, r.width, r.val);
      memcpy(out, &r, sizeof r);
      break;
    }
    case QUOR_GET_ENDPT_OPENER: {
      quor_get_endpt_opener_t r;
      memcpy(&r, d.record, sizeof r);
      memset(&r.opener, 0, sizeof r.opener);
      // A pid of -1 with closed 0 is the answer for an endpoint that is open without a process;
      // the branches below change it where needed.
      r.opener.pid = -1;
      r.closed = 0;
      if (r.endpt == QUOR_ENDPT_ETHER) {
        // The host's interface: always open, held by no process.
      } else if (r.endpt == QUOR_ENDPT_RAW) {
        const Conn *holder = nullptr;
        for (const Conn *x : g_raw)
          if (x->board == b) holder = x;
        if (holder != nullptr)
          fill_opener(&r.opener, *holder);
        else
          r.closed = 1;
      } else if (r.endpt >= 0 && static_cast<size_t>(r.endpt) < b->eps.size()) {
        const Conn *owner = b->eps[static_cast<size_t>(r.endpt)]->owner;
        if (owner != nullptr)
          fill_opener(&r.opener, *owner);
        else
          r.closed = 1;
      } else {
        err = EINVAL;
        break;
      }
      memcpy(out, &r, sizeof r);
      break;
    }
    case QUOR_GET_DRIVER_NAME:
      memset(out, 0, QUOR_DRIVER_NAME_LEN);
      snprintf(reinterpret_cast<char *>(out), QUOR_DRIVER_NAME_LEN, "quor_softadapter");
      break;
    case QUOR_GET_CPU_FREQ: u32_out(kCpuMhzX1024); break;
    case QUOR_GET_PCI_FREQ: u32_out(kLinkWidth); break;
    default: err = ENOTTY; break;
  }
  // A failed request sends no record; a good one returns as many bytes as the client sent.
  reply(err, out, err == 0 ? size : 0, nullptr, 0);
}

}  // namespace softadapter
