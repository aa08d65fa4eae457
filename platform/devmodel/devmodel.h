// devmodel.h - a behavioural model of the adapter board, for the places
// where no board exists: the software adapter's tool requests, the test
// servers (configuration-space files, the remote scan server) and the
// board-access library's tests.
//
// What it models, as the adapter's host-visible interfaces:
//   - PCI configuration space: ids, class, BARs, a capability list ending
//     in the vendor-specific capability whose register window reaches
//     adapter memory, the EEPROM, the firmware's transceiver interface and
//     the port-failover registers; an extended capability list;
//   - adapter memory: the on-board processor's SRAM (BAR 0) holding the
//     firmware header and string specs, and its register block at the top
//     of the address space (also at BAR 2 + 0xffe00), whose byte 481 is the
//     bit-banged clause-45 MDIO control;
//   - the PHY (clause-45 registers, its transceiver-data paths) and a
//     pluggable transceiver's memory (XFP, SFP+ or QSFP);
//   - the firmware counters' names and classes.
// Everything is synchronous: an access is a call and its side effects are
// done when it returns. Single-threaded; callers serialise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor_pci_ids.h"

namespace devmodel {

// ---- configuration space shared by every modelled function ----

class Function {
 public:
  virtual ~Function() = default;
  // width 1, 2 or 4; little-endian as PCI is. Offsets outside 0..4095 read
  // as all ones and ignore writes.
  virtual uint32_t cfg_read(uint32_t off, int width);
  virtual void cfg_write(uint32_t off, int width, uint32_t value);
  // Raw view of the 4096 bytes (no side effects), for file images.
  const uint8_t *cfg_bytes() const { return cfg_; }
  void poke(uint32_t off, int width, uint32_t value);  // set without side effects
  uint32_t peek(uint32_t off, int width) const;
  // BAR sizes (0: unimplemented); the resource lines of sysfs come from them.
  uint64_t bar_size[6] = {};
  uint64_t bar_flags[6] = {};

 protected:
  uint8_t cfg_[4096] = {};
  bool bar_write(uint32_t off, int width, uint32_t value);
};

// A plain endpoint function with the given ids and class.
std::unique_ptr<Function> make_device(uint16_t vendor, uint16_t device, uint16_t cls,
                                      uint8_t revision = 0, bool multifunction = false);
// A PCI-to-PCI bridge whose secondary bus is `secondary`.
std::unique_ptr<Function> make_bridge(uint16_t vendor, uint16_t device, uint8_t secondary);

// ---- the transceiver ----

enum class Plug { none, xfp, sfpp, qsfp, cx4 };

class Transceiver {
 public:
  explicit Transceiver(Plug p = Plug::sfpp);
  Plug plug() const { return plug_; }
  // I2C device address 0xA0 or 0xA2 (the 8-bit write form), register 0..255.
  uint8_t read(uint8_t dev, uint8_t reg) const;
  void write(uint8_t dev, uint8_t reg, uint8_t value);
  bool present = true;

 private:
  Plug plug_;
  uint8_t a0_[256] = {};
  uint8_t a2_[256] = {};
};

// ---- the PHY behind the bit-banged MDIO ----

class Phy {
 public:
  explicit Phy(Transceiver *t);
  uint8_t port_address = 0;  // PRTAD it answers
  bool k7es_layout = false;  // control byte: data bit 0, clock bit 1
  int nvr_busy_reads = 0;    // page reads report busy this many times first

  uint16_t reg(int mmd, uint16_t r) const;
  void set_reg(int mmd, uint16_t r, uint16_t v) { regs_[key(mmd, r)] = v; }
  // Register access as a frame performs it (side effects included).
  uint16_t mdio_read(int mmd, uint16_t r);
  void mdio_write(int mmd, uint16_t r, uint16_t v);

  // The MDIO control byte of the register block.
  void control_write(uint8_t v);
  uint8_t control_read() const;
  // Frames decoded so far: address, write and read frames addressed to us.
  struct Counts {
    int address = 0, write = 0, read = 0, foreign = 0;
  } counts;

 private:
  static uint32_t key(int mmd, uint16_t r) { return static_cast<uint32_t>(mmd) << 16 | r; }
  void frame_done();
  Transceiver *tcvr_;
  std::map<uint32_t, uint16_t> regs_;
  uint16_t addr_[32] = {};
  // Line state.
  bool clk_ = false, host_bit_ = true, host_drives_ = false;
  uint8_t last_ = 0;
  int ones_ = 0;
  enum class St { idle, frame, read_out } st_ = St::idle;
  uint32_t shift_ = 0;
  int nbits_ = 0;
  uint32_t out_ = 0;  // 18 bits: turnaround then data, most significant first
  int out_idx_ = 0;
  int nvr_busy_left_ = 0;
};

// ---- the adapter ----

constexpr uint32_t kBar0Size = 0x1000000;   // 16 MB
constexpr uint32_t kBar2Size = 0x100000;    // 1 MB
constexpr uint32_t kSramSize = 0x200000;    // 2 MB at BAR 0
constexpr uint32_t kRegBlock = 0xfffffe00;  // adapter address of the register block
constexpr uint32_t kRegBlockBar2 = 0xffe00; // and its place in BAR 2
constexpr uint32_t kCfgMirrorBar2 = 0x80000;
constexpr uint32_t kMdioReg = 481;          // byte of the register block
constexpr uint8_t kVendorCapPos = 0x80;     // position of the vendor capability
constexpr uint32_t kHeaderOffset = 0x1000;  // firmware header in SRAM
constexpr uint32_t kStringSpecs = 0x1100;
constexpr uint32_t kXfpBuffer = 0x2000;     // firmware transceiver buffer (256 + status)
constexpr uint32_t kEepromSize = 0x10000;

struct AdapterConfig {
  uint16_t vendor = QUOR_PCI_VENDOR_ID;
  uint16_t device = QUOR_PCI_DEVICE_10G;
  uint8_t revision = 2;
  uint32_t bar0 = 0xf0000000;  // 0: unassigned
  uint32_t bar2 = 0xf1000000;  // 0: unassigned
  uint8_t irq = 11;
  bool vendor_cap = true;      // the register window's capability
  uint8_t cap_version = 2;     // +17 of the window
  std::string product_code = "TVX-HOST-8B-2S";
  std::string xfi;             // "XFI=" spec; empty: none
  uint16_t k7es = 0;           // the header's handoff_id_major
  uint8_t phy_address = 1;     // PRTAD of the PHY
  bool fw_transceiver = true;  // firmware answers transceiver requests
  Plug plug = Plug::sfpp;
  bool header = true;          // firmware header present in SRAM
  uint32_t xfp_buffer = kXfpBuffer;  // adapter address the firmware names for it
};

// Names and classes of the firmware counters; class 0 is shown by default.
struct CounterDef {
  const char *name;
  uint32_t cls;
};
const std::vector<CounterDef> &firmware_counters();

class Adapter : public Function {
 public:
  // `bar0` (kBar0Size bytes) and `bar2` (kBar2Size) back the BARs when
  // given (shared memory of the software adapter); else the model owns them.
  explicit Adapter(const AdapterConfig &cfg = {}, uint8_t *bar0 = nullptr,
                   uint8_t *bar2 = nullptr);
  ~Adapter() override;
  Adapter(const Adapter &) = delete;
  Adapter &operator=(const Adapter &) = delete;

  uint32_t cfg_read(uint32_t off, int width) override;
  void cfg_write(uint32_t off, int width, uint32_t value) override;

  // Adapter memory as the on-board processor addresses it: SRAM from 0,
  // the register block from kRegBlock; anything else reads 0xff.
  uint8_t mem_read8(uint32_t addr);
  void mem_write8(uint32_t addr, uint8_t v);
  void mem_read(uint32_t addr, void *buf, uint32_t n);
  void mem_write(uint32_t addr, const void *buf, uint32_t n);

  // A load or store on a mapped BAR (little-endian, width 1, 2 or 4): what
  // a plain access to the real board does, side effects included.
  uint32_t bar_load(int bar, uint32_t off, int width);
  void bar_store(int bar, uint32_t off, int width, uint32_t v);

  // Port failover: bits 0-2 of register 0; link of each port.
  uint32_t failover_config = 0;  // port 0 primary, no RARP
  bool link[2] = {true, false};
  uint32_t failover_status() const;

  uint8_t *sram() { return bar0_; }
  uint8_t *bar2() { return bar2_; }
  std::vector<uint8_t> eeprom;
  Transceiver tcvr;
  Phy phy;
  const AdapterConfig &config() const { return cfg_; }
  // Accesses that reached the register window (mode writes included), for
  // tests that count what a path costs.
  int window_accesses = 0;

 private:
  void window_write(uint32_t reg, int width, uint32_t value);
  void latch(uint32_t v);
  void firmware_request(uint32_t v);
  void write_firmware_image();
  AdapterConfig cfg_;
  uint8_t *bar0_, *bar2_;
  bool own_ = false;
  uint8_t mode_ = 0;
  uint32_t addr_ = 0;
  uint32_t ee_addr_ = 0;
  uint8_t ee_data_ = 0xff;
  uint32_t stream_addr_ = 0xffffffff;
  uint8_t regs_[512] = {};
};

// ---- a bus of functions ----

struct Slot {
  uint16_t domain = 0;
  uint8_t bus = 0, dev = 0, func = 0;
  std::shared_ptr<Function> fn;
  std::string name() const;  // "%04x:%02x:%02x.%d"
};

class Bus {
 public:
  void add(uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func, std::shared_ptr<Function> fn);
  Function *find(uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func) const;
  const std::vector<Slot> &slots() const { return slots_; }

 private:
  std::vector<Slot> slots_;
};

// Bus descriptions by name, shared by the test servers and the tests:
//   "two": a host bridge, three bridges (one with five functions behind
//          it), a multi-function device, a single-function slot with a
//          stray function 2, two older boards (revisions 5 and 2), a switch
//          on bus 2 hiding what follows it, and two generation-8 adapters
//          behind the bridges (the second an XFP cage reached through the
//          PHY only);
//   "mm": a host bridge placing the extended configuration window at
//          0xe0000000, and one adapter;
//   "one": a host bridge and one adapter at 01:00.0;
//   "nocap": as "one", the adapter without the vendor capability;
//   "loop": as "one", the adapter's capability list looping.
// nullptr for an unknown name. The adapters are reachable through
// adapters() in bus order.
struct ModelBus {
  Bus bus;
  std::vector<std::shared_ptr<Adapter>> adapters;
};
std::unique_ptr<ModelBus> make_bus(const std::string &name);
// As "one", its adapter built from `adapter`.
std::unique_ptr<ModelBus> make_bus_one(const AdapterConfig &adapter);

}  // namespace devmodel
