// adapter.cpp - the adapter function: its configuration space with the
// vendor-specific register window, adapter memory, the EEPROM and the
// firmware's transceiver and failover interfaces (see devmodel.h).

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "devmodel.h"
#include "nrq_types.h"

namespace devmodel {

namespace {

// Register window offsets from the vendor capability.
constexpr uint32_t kEeAddr = 4, kEeData = 8, kEeProg = 12, kMode = 16, kVersion = 17;
constexpr uint32_t kData = 20, kAddr = 24, kCapLen = 28;

// The mode written to the window decides what later writes to its address and data registers do.
// Reads happen when the address is written, writes when the data is written.
enum Mode : uint8_t {
  kRead8 = 1, kRead16 = 2, kRead32 = 3, kWrite8 = 5, kWrite16 = 6, kWrite32 = 7,
  kFwTcvr = 10, kEeStream = 11, kFailover = 12
};

// Stores the highest byte first whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Anonymous mappings start as zeros. A failed mapping aborts, so callers need no null check.
uint8_t *map_zero(size_t len) {
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  return static_cast<uint8_t *>(p);
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<CounterDef> &firmware_counters() {
  // The firmware image describes two ports; a one-port board's driver
  // reports one port and the port-1 counters stay out of sight.
  static const std::vector<CounterDef> defs = {
      {"Net send KBytes (Port 0)", 0},
      {"Net recv KBytes (Port 0)", 0},
      {"Net send frames (Port 0)", 0},
      {"Net recv frames (Port 0)", 0},
      {"Net bad frames (Port 0)", 0},
      {"Net send KBytes (Port 1)", 0},
      {"Net recv KBytes (Port 1)", 0},
      {"Net send frames (Port 1)", 0},
      {"Net recv frames (Port 1)", 0},
      {"Frames to host kernel", 0},
      {"Frames from host kernel", 0},
      {"Receive ring overflow", 0},
      {"Invalid send requests", 0},
      {"Send requests taken", 1},
      {"Send completions", 1},
      {"Wire receive missed", 1},
      {"Impairment drops", 2},
  };
  return defs;
}

Adapter::Adapter(const AdapterConfig &cfg, uint8_t *bar0, uint8_t *bar2)
    : tcvr(cfg.plug), phy(&tcvr), cfg_(cfg), bar0_(bar0), bar2_(bar2) {
  // Memory is either all the caller's or all the adapter's own. If just one pointer is null, both
  // regions are mapped here and the other pointer is not used.
  if (bar0_ == nullptr || bar2_ == nullptr) {
    own_ = true;
    bar0_ = map_zero(kBar0Size);
    bar2_ = map_zero(kBar2Size);
  }
  poke(0, 2, cfg.vendor);
  poke(2, 2, cfg.device);
  // Command register with memory access and bus mastering enabled, as if the system had already
  // set the device up.
  poke(4, 2, 0x0006);
  poke(6, 2, 0x0010);  // capability list
  poke(8, 1, cfg.revision);
  poke(10, 2, 0x0200);  // Ethernet controller
  poke(14, 1, 0x00);
  bar_size[0] = kBar0Size;
  bar_size[2] = kBar2Size;
  poke(0x10, 4, cfg.bar0);
  poke(0x18, 4, cfg.bar2);
  poke(0x2c, 2, cfg.vendor);
  poke(0x2e, 2, 0x0001);
  poke(0x3c, 1, cfg.irq);
  poke(0x3d, 1, 1);
  // Capabilities: power management, MSI, PCI Express, then the vendor's.
  poke(0x34, 1, 0x40);
  // Each capability word holds the ID in its low byte and the next position in its high byte:
  // 0x5001 is power management followed by 0x50, and 0x6005 is MSI followed by 0x60.
  poke(0x40, 2, 0x5001);
  poke(0x42, 2, 0x0003);
  poke(0x50, 2, 0x6005);
  // The PCI Express capability links on to 0x80 only when the vendor capability exists, so
  // kVendorCapPos has to match that position. Otherwise the chain ends here with a next pointer of
  // 0.
  poke(0x60, 2, cfg.vendor_cap ? 0x8010 : 0x0010);
  poke(0x62, 2, 0x0002);
  poke(0x72, 2, 0x0081);  // link status: x8
  if (cfg.vendor_cap) {
    poke(kVendorCapPos, 1, 0x09);
    poke(kVendorCapPos + 1, 1, 0x00);
    poke(kVendorCapPos + 2, 1, kCapLen);
    poke(kVendorCapPos + kVersion, 1, cfg.cap_version);
  }
  // Extended capabilities: advanced error reporting, then serial number.
  poke(0x100, 4, 0x14010001);
  // The top 12 bits of an extended header are the next offset: the one at 0x100 points to 0x140,
  // and this one ends the list with 0.
  poke(0x140, 4, 0x00010003);
  // 0xff is the usual content of erased memory cells.
  eeprom.assign(kEepromSize, 0xff);
  phy.port_address = cfg.phy_address;
  phy.k7es_layout = cfg.k7es != 0;
  // Writes through bar0_, so it must follow the choice of memory above.
  write_firmware_image();
}

Adapter::~Adapter() {
  // Only regions mapped by the constructor are released; memory passed in remains the caller's.
  if (own_) {
    munmap(bar0_, kBar0Size);
    munmap(bar2_, kBar2Size);
  }
}

void Adapter::write_firmware_image() {
  // Without a header the start of adapter memory is left as it was, which models a board with no
  // firmware image to find.
  if (!cfg_.header) return;
  uint8_t *s = bar0_;
  // A reader finds the header through this pointer, so header and pointer must be written
  // together.
  put_be32(s + NRQ_GEN_HEADER_PTR, kHeaderOffset);
  // Only the size and layout of this struct are used. The fields go straight into adapter memory
  // with put_be32(), since the image is big-endian.
  nrq_gen_header_t h;
  memset(&h, 0, sizeof h);
  uint8_t *hp = s + kHeaderOffset;
  memset(hp, 0, sizeof h);
  put_be32(hp + offsetof(nrq_gen_header_t, header_length), sizeof h);
  put_be32(hp + offsetof(nrq_gen_header_t, nrq_type), 8);
  strcpy(reinterpret_cast<char *>(hp + offsetof(nrq_gen_header_t, version)), "model 1.0");
  put_be32(hp + offsetof(nrq_gen_header_t, sram_size), kSramSize);
  put_be32(hp + offsetof(nrq_gen_header_t, string_specs), kStringSpecs);
  put_be32(hp + offsetof(nrq_gen_header_t, string_specs_len), 256);
  // A 16-bit value stored high byte first, like the other header fields.
  hp[offsetof(nrq_gen_header_t, handoff_id_major)] = static_cast<uint8_t>(cfg_.k7es >> 8);
  hp[offsetof(nrq_gen_header_t, handoff_id_major) + 1] = static_cast<uint8_t>(cfg_.k7es);
  // The specs are a row of "KEY=value" strings, each closed by a zero byte; an empty XFI setting
  // leaves its entry out.
  std::string specs = "PC=" + cfg_.product_code;
  specs.push_back('\0');
  if (!cfg_.xfi.empty()) {
    specs += "XFI=" + cfg_.xfi;
    specs.push_back('\0');
  }
  // The 256-byte area is cleared and at most 254 bytes are copied, so at least two zero bytes
  // remain: one closes the last string, the other marks the end of the list.
  memset(s + kStringSpecs, 0, 256);
  memcpy(s + kStringSpecs, specs.data(), specs.size() < 254 ? specs.size() : 254);
}

uint32_t Adapter::failover_status() const {
  // Bits 1 and 2 of the configuration name the preferred port. A value of 1 prefers port 1, and
  // every other value prefers port 0.
  uint32_t prio = failover_config >> 1 & 3;
  uint32_t active;
  if (prio == 1)
    active = link[1] ? 1 : link[0] ? 0 : 3;
  else
    active = link[0] ? 0 : link[1] ? 1 : 3;
  // Bits 0 and 1 give the active port, or 3 when no link is up; bits 2 and 3 give the link of each
  // port. With port 1 preferred and both links up, this is 1 | 4 | 8 = 13; if port 1 loses its
  // link, it is 0 | 4 = 4.
  return active | (link[0] ? 4u : 0u) | (link[1] ? 8u : 0u);
}

// ---- adapter memory ----

uint8_t Adapter::mem_read8(uint32_t a) {
  if (a < kSramSize) return bar0_[a];
  // Addresses fall into SRAM, the register block and a gap between them. The gap reads as 0xff,
  // and writes to it are dropped.
  if (a >= kRegBlock) {
    uint32_t r = a - kRegBlock;
    // This register is asked from the PHY on each read, because its state can differ from the byte
    // last written.
    if (r == kMdioReg) return phy.control_read();
    return regs_[r];
  }
  return 0xff;
}

void Adapter::mem_write8(uint32_t a, uint8_t v) {
  if (a < kSramSize) {
    bar0_[a] = v;
  } else if (a >= kRegBlock) {
    uint32_t r = a - kRegBlock;
    regs_[r] = v;
    // Each write also drives the PHY's management interface, so every single byte write counts as
    // a step there.
    if (r == kMdioReg) phy.control_write(v);
  }
}

void Adapter::mem_read(uint32_t a, void *buf, uint32_t n) {
  auto *b = static_cast<uint8_t *>(buf);
  // Going byte by byte lets a range cross regions and keeps the side effects of the registers.
  for (uint32_t i = 0; i < n; i++) b[i] = mem_read8(a + i);
}

void Adapter::mem_write(uint32_t a, const void *buf, uint32_t n) {
  auto *b = static_cast<const uint8_t *>(buf);
  for (uint32_t i = 0; i < n; i++) mem_write8(a + i, b[i]);
}

uint32_t Adapter::bar_load(int bar, uint32_t off, int width) {
  uint32_t v = 0;
  // Starts at the highest address, so the lowest byte ends up least significant. Bytes 11 22 33 44
  // in memory load as 0x44332211.
  for (int i = width - 1; i >= 0; i--) {
    uint32_t o = off + static_cast<uint32_t>(i);
    uint8_t b = 0xff;
    if (bar == 0 && o < kBar0Size) {
      b = o < kSramSize ? bar0_[o] : 0xff;
    } else if (bar == 2 && o >= kRegBlockBar2 && o < kBar2Size) {
      b = mem_read8(kRegBlock + (o - kRegBlockBar2));
    } else if (bar == 2 && o >= kCfgMirrorBar2 && o < kCfgMirrorBar2 + 4096) {
      // The mirror answers the whole access at once. Handling it by bytes would count one access
      // to the register window several times.
      return cfg_read(off - kCfgMirrorBar2, width);  // the configuration mirror
    } else if (bar == 2 && o < kBar2Size) {
      b = bar2_[o];
    }
    v = v << 8 | b;
  }
  return v;
}

void Adapter::bar_store(int bar, uint32_t off, int width, uint32_t v) {
  // Passed on whole for a reason: window registers act on the value and width of one write, and
  // single bytes would start several partial actions.
  if (bar == 2 && off >= kCfgMirrorBar2 && off < kCfgMirrorBar2 + 4096) {
    cfg_write(off - kCfgMirrorBar2, width, v);
    return;
  }
  for (int i = 0; i < width; i++) {
    uint32_t o = off + static_cast<uint32_t>(i);
    // Takes the lowest byte first, the reverse of bar_load(), so a stored value loads back
    // unchanged.
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    if (bar == 0 && o < kSramSize)
      bar0_[o] = b;
    else if (bar == 2 && o >= kRegBlockBar2 && o < kBar2Size)
      mem_write8(kRegBlock + (o - kRegBlockBar2), b);
    else if (bar == 2 && o < kBar2Size)
      bar2_[o] = b;
  }
}

// ---- configuration space and the register window ----

uint32_t Adapter::cfg_read(uint32_t off, int width) {
  if (cfg_.vendor_cap && off >= kVendorCapPos && off < kVendorCapPos + kCapLen) {
    window_accesses++;
    uint32_t r = off - kVendorCapPos;
    // The EEPROM byte comes from its own latch and not from stored configuration space, because it
    // lags behind the address.
    if (r == kEeData) return ee_data_;
    if (r == kData && mode_ == kFailover) return peek(off, width);
  }
  return Function::cfg_read(off, width);
}

void Adapter::cfg_write(uint32_t off, int width, uint32_t value) {
  // Writes from offset 4 of the vendor capability onwards are commands to the window and are not
  // plain storage.
  if (cfg_.vendor_cap && off >= kVendorCapPos + 4 && off < kVendorCapPos + kCapLen) {
    window_accesses++;
    window_write(off - kVendorCapPos, width, value);
    return;
  }
  if (cfg_.vendor_cap && off >= kVendorCapPos && off < kVendorCapPos + 4) return;  // header
  Function::cfg_write(off, width, value);
}

// Leaves a result in the data register, where the next configuration read picks it up.
void Adapter::latch(uint32_t v) { poke(kVendorCapPos + kData, 4, v); }

// The usual order is mode, then address, then data, since the later registers are interpreted by
// the current mode.
void Adapter::window_write(uint32_t r, int width, uint32_t v) {
  uint32_t base = kVendorCapPos;
  switch (r) {
    case kMode:
      mode_ = static_cast<uint8_t>(v);  // a wider write carries the mode in its low byte
      poke(base + kMode, 1, mode_);
      return;
    case kEeAddr: {
      // Reading is one access behind: a new address presents the byte of
      // the previous one.
      uint32_t a = (v >> 8) & 0xffffff;
      // The old address is used before it is replaced. Writing address 0x10 and then 0x11 makes
      // the byte at 0x10 readable after the second write, so a reader needs one extra address
      // write at the end.
      ee_data_ = eeprom[ee_addr_ % kEepromSize];
      ee_addr_ = a;
      poke(base + kEeAddr, 4, v);
      return;
    }
    case kEeProg: {
      uint32_t a = (v >> 8) & 0xffffff;
      // The low byte is the data and the upper 24 bits are the address: 0x00012345 stores 0x45 at
      // 0x123. The new byte can be read at once, without the delay of the address register.
      eeprom[a % kEepromSize] = static_cast<uint8_t>(v);
      ee_addr_ = a;
      ee_data_ = eeprom[a % kEepromSize];
      return;
    }
    case kAddr:
      // Kept for the write modes, which use it when the data arrives.
      addr_ = v;
      poke(base + kAddr, 4, v);
      switch (mode_) {
        case kRead8: latch(mem_read8(v)); break;
        // Adapter memory is big-endian: bytes 12 34 give 0x1234.
        case kRead16: latch(static_cast<uint32_t>(mem_read8(v)) << 8 | mem_read8(v + 1)); break;
        case kRead32: {
          uint32_t x = 0;
          for (uint32_t i = 0; i < 4; i++) x = x << 8 | mem_read8(v + i);
          latch(x);
          break;
        }
        // Only sets the starting point; each data write then moves it on by its own width.
        case kEeStream: stream_addr_ = v; break;
        // Address 1 selects the computed status and address 0 the stored configuration; any other
        // address reads 0.
        case kFailover: latch(v == 1 ? failover_status() : v == 0 ? failover_config : 0); break;
        default: break;
      }
      return;
    case kData:
      poke(base + kData, width, v);
      switch (mode_) {
        case kWrite8: mem_write8(addr_, static_cast<uint8_t>(v)); break;
        case kWrite16:
          // The high byte goes to the lower address, mirroring the 16-bit read.
          mem_write8(addr_, static_cast<uint8_t>(v >> 8));
          mem_write8(addr_ + 1, static_cast<uint8_t>(v));
          break;
        case kWrite32:
          for (uint32_t i = 0; i < 4; i++) mem_write8(addr_ + i, static_cast<uint8_t>(v >> (24 - 8 * i)));
          break;
        case kFwTcvr: firmware_request(v); break;
        // The byte order is the opposite of the memory modes: 0x44332211 goes into the EEPROM as
        // 11 22 33 44. The address 0xffffffff means that no stream is open, and the data is
        // dropped.
        case kEeStream:
          // Bytes in order of increasing significance, as many as the access is wide.
          if (stream_addr_ != 0xffffffff)
            for (int i = 0; i < width; i++) eeprom[(stream_addr_++) % kEepromSize] = static_cast<uint8_t>(v >> (8 * i));
          break;
        case kFailover:
          // Only address 0 can be written, because the status at address 1 is derived from the
          // links.
          if (addr_ == 0) failover_config = v & 7;
          break;
        default: break;
      }
      return;
    default:
      poke(base + r, width, v);
  }
}

// Mode 10: an address field of 0 asks where the transceiver buffer is;
// otherwise ((port) << 24) | (i2c address << 16) | (start << 8) | count
// moves bytes between the transceiver and the buffer (odd address: read;
// count 0: the whole page from 0). The status byte after the 256 data
// bytes ends 0 on success.
void Adapter::firmware_request(uint32_t v) {
  if (!cfg_.fw_transceiver) {
    // An answer of 0 in the address register tells the caller that this firmware has no
    // transceiver interface.
    poke(kVendorCapPos + kAddr, 4, 0);
    return;
  }
  uint32_t i2c = v >> 16 & 0xff;
  if (i2c == 0) {
    poke(kVendorCapPos + kAddr, 4, cfg_.xfp_buffer);
    return;
  }
  uint8_t port = static_cast<uint8_t>(v >> 24);
  uint32_t start = v >> 8 & 0xff, n = v & 0xff;
  if (n == 0) {
    start = 0;
    n = 256;
  }
  // Through adapter memory: a buffer named outside the SRAM holds nothing.
  uint32_t buf = cfg_.xfp_buffer;
  uint8_t status = 0;
  // A request for an empty cage or for another port moves no data and reports status 1. The
  // expected port is the PHY address less the k7es value, cut to one byte.
  if (!tcvr.present || port != static_cast<uint8_t>(cfg_.phy_address - cfg_.k7es)) {
    status = 1;
  } else {
    // The transfer stops at the end of the page: start 250 with a count of 20 moves 6 bytes. Each
    // byte keeps its register number as its offset in the buffer.
    for (uint32_t i = 0; i < n && start + i < 256; i++) {
      uint8_t reg = static_cast<uint8_t>(start + i);
      // Bit 0 of the I2C address gives the direction and is cleared before the device is
      // addressed, so 0xa1 reads from device 0xa0.
      if (i2c & 1)
        mem_write8(buf + reg, tcvr.read(static_cast<uint8_t>(i2c & 0xfe), reg));
      else
        tcvr.write(static_cast<uint8_t>(i2c), reg, mem_read8(buf + reg));
    }
  }
  // Written after the data, so a caller that waits for the status finds the bytes already in
  // place.
  mem_write8(buf + 256, status);
}

}  // namespace devmodel
