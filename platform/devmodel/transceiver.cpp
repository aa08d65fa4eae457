// transceiver.cpp - memory of a pluggable transceiver: identification and
// diagnostics pages laid out as the XFP, SFP+ and QSFP management
// interfaces place them (see devmodel.h).

#include <cstring>

#include "devmodel.h"

namespace devmodel {

namespace {

void text(uint8_t *p, const char *s, size_t n) {
  memset(p, ' ', n);
  memcpy(p, s, strlen(s) < n ? strlen(s) : n);
}

void be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Identification fields at `o`: type, connector, compliance, vendor, part
// number, serial number and date code; the wavelength differs by family.
void identification(uint8_t *page, int o, uint8_t type, uint8_t connector, uint8_t compliance) {
  page[o] = type;
  page[o + 2] = connector;
  page[o + 3] = compliance;
  text(page + o + 20, "MODEL OPTICS", 16);
  text(page + o + 40, "MO-10G-SR", 16);
  text(page + o + 68, "SN0042X17", 16);
  memcpy(page + o + 84, "24011500", 8);
}

// Monitors in the common layout: temperature 35.5 C, supply 3.3 V, bias
// 6 mA, transmit 0.5 mW, receive 0.4 mW.
void monitors(uint8_t *page, int o) {
  be16(page + o, 35 * 256 + 128);
  be16(page + o + 2, 33000);
  be16(page + o + 4, 3000);
  be16(page + o + 6, 5000);
  be16(page + o + 8, 4000);
}

}  // namespace

Transceiver::Transceiver(Plug p) : plug_(p) {
  switch (p) {
    case Plug::xfp:
      identification(a0_, 128, 6, 7, 0x80);  // XFP, LC, 10GBASE-SR
      be16(a0_ + 128 + 58, 850 * 20);       // 0.05 nm units
      monitors(a0_, 96);
      a0_[84] = 0x00;
      a0_[222] = 0x57;  // auxiliary inputs: laser wavelength, +3.3 V supply
      be16(a0_ + 106, 850 * 20);
      be16(a0_ + 108, 33000);
      break;
    case Plug::sfpp:
      identification(a0_, 0, 3, 7, 0x10);  // SFP, LC, 10GBASE-SR
      be16(a0_ + 60, 850);
      monitors(a2_, 96);
      a2_[110] = 0x00;
      break;
    case Plug::qsfp:
      identification(a0_, 128, 12, 12, 0x10);  // QSFP, MPO
      be16(a0_ + 128 + 58, 850 * 20);
      a0_[2] = 0x00;
      a0_[3] = 0x00;
      a0_[4] = 0x00;
      be16(a0_ + 22, 30 * 256);
      be16(a0_ + 26, 33000);
      a0_[86] = 0x00;
      break;
    case Plug::cx4:
    case Plug::none:
      break;
  }
}

uint8_t Transceiver::read(uint8_t dev, uint8_t reg) const {
  if (!present) return 0xff;
  return (dev & 0xfe) == 0xa2 ? a2_[reg] : a0_[reg];
}

void Transceiver::write(uint8_t dev, uint8_t reg, uint8_t value) {
  if (!present) return;
  ((dev & 0xfe) == 0xa2 ? a2_ : a0_)[reg] = value;
}

}  // namespace devmodel
