// phy.cpp - the 10-gigabit PHY as seen through the bit-banged clause-45
// MDIO line, with the transceiver-data paths of its two families: the page
// buffer behind 1.0x8000 (NVR) and the byte interface at 1.0xc30a..c
// (see devmodel.h).

#include "devmodel.h"

namespace devmodel {

namespace {

constexpr uint16_t kNvrCtl = 0x8000;
constexpr uint16_t kNvrBuf = 0x8007;
constexpr uint16_t kTcvrAddr = 0xc30a, kTcvrData = 0xc30b, kTcvrStatus = 0xc30c;
constexpr uint16_t kXfpStatus = 0xc200;

}  // namespace

Phy::Phy(Transceiver *t) : tcvr_(t) {
  // Identity and status registers of the three MMDs the tools dump.
  set_reg(1, 0x0, 0x2040);
  set_reg(1, 0x1, 0x0006);
  set_reg(1, 0x2, 0x0043);
  set_reg(1, 0x3, 0xa400);
  set_reg(1, 0x4, 0x0001);
  set_reg(1, 0x5, 0x001a);
  set_reg(1, 0x7, 0x0007);
  set_reg(1, 0xa, 0x0001);
  set_reg(3, 0x0, 0x2040);
  set_reg(3, 0x1, 0x0006);
  set_reg(3, 0x2, 0x0043);
  set_reg(3, 0x3, 0xa400);
  set_reg(3, 0x20, 0x1001);
  set_reg(4, 0x0, 0x2040);
  set_reg(4, 0x1, 0x0006);
  set_reg(4, 0x18, 0x1c0f);
}

uint16_t Phy::reg(int mmd, uint16_t r) const {
  if (mmd == 1 && r == kXfpStatus) return tcvr_ != nullptr && tcvr_->present ? 0x0000 : 0x0001;
  auto it = regs_.find(key(mmd, r));
  return it == regs_.end() ? 0 : it->second;
}

uint16_t Phy::mdio_read(int mmd, uint16_t r) {
  if (mmd == 1 && r == kNvrCtl && nvr_busy_left_ > 0) {
    nvr_busy_left_--;
    return static_cast<uint16_t>(reg(1, kNvrCtl) - 4 + 8);  // command + 8: busy
  }
  return reg(mmd, r);
}

void Phy::mdio_write(int mmd, uint16_t r, uint16_t v) {
  bool ok = tcvr_ != nullptr && tcvr_->present;
  if (mmd == 1 && r == kNvrCtl) {
    // 3: the whole page into the buffer; (start << 8) | 2: one byte.
    if (ok && v == 3) {
      for (int i = 0; i < 256; i++)
        set_reg(1, static_cast<uint16_t>(kNvrBuf + i), tcvr_->read(0xa0, static_cast<uint8_t>(i)));
    } else if (ok && (v & 0xff) == 2) {
      uint8_t start = static_cast<uint8_t>(v >> 8);
      set_reg(1, static_cast<uint16_t>(kNvrBuf + start), tcvr_->read(0xa0, start));
    } else {
      set_reg(1, kNvrCtl, static_cast<uint16_t>(v + 0x10));  // failed
      return;
    }
    set_reg(1, kNvrCtl, static_cast<uint16_t>(v + 4));  // done
    nvr_busy_left_ = nvr_busy_reads;
    return;
  }
  if (mmd == 1 && r == kTcvrAddr) {
    set_reg(1, r, v);
    if (!ok) {
      set_reg(1, kTcvrStatus, 2);
      return;
    }
    set_reg(1, kTcvrData, static_cast<uint16_t>(tcvr_->read(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)) << 8));
    set_reg(1, kTcvrStatus, 1);
    return;
  }
  set_reg(mmd, r, v);
}

// Bit-banged frames: 32 ones of preamble, then ST(2) OP(2) PRTAD(5)
// DEVAD(5) TA(2) DATA(16), sampled on the rising clock edge. A read frame
// hands the line to the PHY after DEVAD: the first turnaround bit floats
// high, the second is driven low, then the 16 data bits, each changing on
// a rising edge.
void Phy::control_write(uint8_t v) {
  last_ = v;
  bool data = v & 1, drives, clk;
  if (k7es_layout) {
    clk = v & 2;
    drives = true;  // open drain: a released line is a written 1
  } else {
    drives = v & 2;
    clk = v & 4;
  }
  bool rising = !clk_ && clk;
  clk_ = clk;
  host_bit_ = data;
  host_drives_ = drives;
  if (!rising) return;
  if (st_ == St::read_out) {
    if (++out_idx_ >= 18) {
      st_ = St::idle;
      ones_ = 0;
    }
    return;
  }
  if (!drives) return;
  if (st_ == St::idle) {
    if (data) {
      ones_++;
    } else if (ones_ >= 32) {
      st_ = St::frame;
      shift_ = 0;
      nbits_ = 1;  // the first start bit
      ones_ = 0;
    } else {
      ones_ = 0;
    }
    return;
  }
  shift_ = shift_ << 1 | (data ? 1u : 0u);
  if (++nbits_ == 14) {
    uint32_t st = shift_ >> 12 & 3, op = shift_ >> 10 & 3;
    uint32_t prtad = shift_ >> 5 & 31, devad = shift_ & 31;
    if (st != 0) {
      st_ = St::idle;
      return;
    }
    if (op >= 2) {
      st_ = St::idle;
      ones_ = 0;
      if (prtad != port_address) {
        counts.foreign++;  // nobody answers: the line floats high
        return;
      }
      uint16_t val = mdio_read(static_cast<int>(devad), addr_[devad]);
      if (op == 2) addr_[devad]++;  // read with address increment
      counts.read++;
      out_ = 1u << 17 | val;
      out_idx_ = 0;
      st_ = St::read_out;
    }
    return;
  }
  if (nbits_ == 32) frame_done();
}

void Phy::frame_done() {
  st_ = St::idle;
  ones_ = 0;
  uint32_t op = shift_ >> 28 & 3, prtad = shift_ >> 23 & 31, devad = shift_ >> 18 & 31;
  uint32_t ta = shift_ >> 16 & 3;
  uint16_t data = static_cast<uint16_t>(shift_);
  if (ta != 2) return;
  if (prtad != port_address) {
    counts.foreign++;
    return;
  }
  if (op == 0) {
    addr_[devad] = data;
    counts.address++;
  } else if (op == 1) {
    mdio_write(static_cast<int>(devad), addr_[devad], data);
    counts.write++;
  }
}

uint8_t Phy::control_read() const {
  bool line;
  if (st_ == St::read_out)
    line = out_ >> (17 - out_idx_) & 1;
  else
    line = host_drives_ ? host_bit_ : true;
  return static_cast<uint8_t>((last_ & ~1u) | (line ? 1u : 0u));
}

}  // namespace devmodel
