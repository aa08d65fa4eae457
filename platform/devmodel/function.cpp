// function.cpp - configuration space of a modelled PCI function, plain
// devices and bridges, and model buses (see devmodel.h).

#include <cstdio>
#include <cstring>

#include "devmodel.h"

namespace devmodel {

uint32_t Function::peek(uint32_t off, int width) const {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | cfg_[off + static_cast<uint32_t>(i)];
  return v;
}

void Function::poke(uint32_t off, int width, uint32_t value) {
  for (int i = 0; i < width; i++) cfg_[off + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

static bool in_range(uint32_t off, int width) {
  return (width == 1 || width == 2 || width == 4) && off + static_cast<uint32_t>(width) <= 4096;
}

uint32_t Function::cfg_read(uint32_t off, int width) {
  if (!in_range(off, width)) return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  return peek(off, width);
}

// BAR registers keep their size mask, so that a sizing write reads back
// the size as on a real function.
bool Function::bar_write(uint32_t off, int width, uint32_t value) {
  if (off < 0x10 || off >= 0x28 || width != 4 || (off & 3) != 0) return false;
  int i = static_cast<int>((off - 0x10) / 4);
  uint64_t size = bar_size[i];
  if (size == 0) return true;  // unimplemented: reads 0
  uint32_t mask = static_cast<uint32_t>(~(size - 1));
  poke(off, 4, (value & mask) | static_cast<uint32_t>(bar_flags[i] & 0xf));
  return true;
}

void Function::cfg_write(uint32_t off, int width, uint32_t value) {
  if (!in_range(off, width)) return;
  if (bar_write(off, width, value)) return;
  // Read-only identity: ids, revision, class, header type.
  if (off < 4 || (off >= 8 && off < 12) || off == 14) return;
  if (off == 6 && width == 2) {
    // Status bits are write-one-to-clear; the capability bit is fixed.
    poke(6, 2, peek(6, 2) & ~(value & ~0x10u));
    return;
  }
  poke(off, width, value);
}

namespace {

void identity(Function &f, uint16_t vendor, uint16_t device, uint16_t cls, uint8_t rev,
              uint8_t header) {
  f.poke(0, 2, vendor);
  f.poke(2, 2, device);
  f.poke(4, 2, 0x0006);  // memory and bus-master enabled
  f.poke(8, 1, rev);
  f.poke(10, 2, cls);
  f.poke(14, 1, header);
}

}  // namespace

std::unique_ptr<Function> make_device(uint16_t vendor, uint16_t device, uint16_t cls,
                                      uint8_t revision, bool multifunction) {
  auto f = std::make_unique<Function>();
  identity(*f, vendor, device, cls, revision, multifunction ? 0x80 : 0x00);
  f->poke(0x3c, 1, 5);
  return f;
}

std::unique_ptr<Function> make_bridge(uint16_t vendor, uint16_t device, uint8_t secondary) {
  auto f = std::make_unique<Function>();
  identity(*f, vendor, device, 0x0604, 0, 0x01);
  f->poke(0x18, 1, 0);          // primary
  f->poke(0x19, 1, secondary);  // secondary
  f->poke(0x1a, 1, secondary);  // subordinate
  return f;
}

std::string Slot::name() const {
  char b[32];
  snprintf(b, sizeof b, "%04x:%02x:%02x.%d", domain, bus, dev, func);
  return b;
}

void Bus::add(uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func, std::shared_ptr<Function> fn) {
  Slot s;
  s.domain = domain;
  s.bus = bus;
  s.dev = dev;
  s.func = func;
  s.fn = std::move(fn);
  slots_.push_back(std::move(s));
}

Function *Bus::find(uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func) const {
  for (const Slot &s : slots_)
    if (s.domain == domain && s.bus == bus && s.dev == dev && s.func == func) return s.fn.get();
  return nullptr;
}

namespace {

constexpr uint16_t kOtherVendor = 0x7e50;  // unrelated placeholder functions

std::shared_ptr<Adapter> add_adapter(ModelBus &m, uint8_t bus, uint8_t dev, AdapterConfig c) {
  auto a = std::make_shared<Adapter>(c);
  m.bus.add(0, bus, dev, 0, a);
  m.adapters.push_back(a);
  return a;
}

}  // namespace

std::unique_ptr<ModelBus> make_bus_one(const AdapterConfig &adapter) {
  auto m = std::make_unique<ModelBus>();
  // An unlisted host bridge: the mm method finds no window behind it.
  m->bus.add(0, 0, 0, 0, make_device(kOtherVendor, 0x0001, 0x0600));
  add_adapter(*m, 1, 0, adapter);
  m->bus.add(0, 0, 1, 0, make_bridge(kOtherVendor, 0x0010, 1));
  return m;
}

std::unique_ptr<ModelBus> make_bus(const std::string &name) {
  auto m = std::make_unique<ModelBus>();
  if (name == "mm") {
    // A host bridge whose register 0x60 places a 256 MB extended
    // configuration window at 0xe0000000 (bit 0: enabled).
    auto hb = make_device(0x8086, 0x29e0, 0x0600);
    hb->poke(0x60, 4, 0xe0000001u);
    m->bus.add(0, 0, 0, 0, std::move(hb));
    AdapterConfig c;
    add_adapter(*m, 1, 0, c);
    m->bus.add(0, 0, 1, 0, make_bridge(kOtherVendor, 0x0010, 1));
    return m;
  }
  if (name == "one" || name == "nocap" || name == "loop") {
    AdapterConfig c;
    c.vendor_cap = name != "nocap";
    m = make_bus_one(c);
    if (name == "loop") m->adapters[0]->poke(0x80 + 1, 1, 0x40);  // vendor capability points back to the first
    return m;
  }
  m->bus.add(0, 0, 0, 0, make_device(kOtherVendor, 0x0001, 0x0600));
  if (name != "two") return nullptr;
  m->bus.add(0, 0, 1, 0, make_bridge(kOtherVendor, 0x0010, 1));
  m->bus.add(0, 0, 2, 0, make_bridge(kOtherVendor, 0x0010, 2));
  m->bus.add(0, 0, 0x1f, 0, make_device(kOtherVendor, 0x0020, 0x0601, 0, true));
  m->bus.add(0, 0, 0x1f, 3, make_device(kOtherVendor, 0x0021, 0x0c05));
  m->bus.add(0, 0, 0x03, 0, make_device(QUOR_PCI_VENDOR_ID, QUOR_PCI_DEVICE_MULTIGEN, 0x0200, 5));
  m->bus.add(0, 0, 0x04, 0, make_device(QUOR_PCI_VENDOR_ID_2, QUOR_PCI_DEVICE_MULTIGEN, 0x0200, 2));
  // Function 2 of a single-function slot: only methods that probe every
  // function find it.
  m->bus.add(0, 0, 0x05, 0, make_device(kOtherVendor, 0x0040, 0x0780));
  m->bus.add(0, 0, 0x05, 2, make_device(kOtherVendor, 0x0041, 0x0780));
  // A bridge with five functions behind it.
  m->bus.add(0, 0, 0x06, 0, make_bridge(kOtherVendor, 0x0011, 3));
  for (uint8_t d = 0; d < 5; d++) m->bus.add(0, 3, d, 0, make_device(kOtherVendor, static_cast<uint16_t>(0x50 + d), 0x0880));
  // A switch on bus 2 hides whatever follows it there.
  m->bus.add(0, 2, 0x01, 0, make_device(0x10b5, 0x8532, 0x0604));
  m->bus.add(0, 2, 0x02, 0, make_device(kOtherVendor, 0x0060, 0x0880));
  AdapterConfig first;
  add_adapter(*m, 1, 0, first);
  m->bus.add(0, 1, 0, 1, make_device(kOtherVendor, 0x0030, 0x0200));
  AdapterConfig second;
  second.device = QUOR_PCI_DEVICE_10G_2;
  second.bar0 = 0xf2000000;
  second.bar2 = 0xf3000000;
  second.product_code = "TVX-HOST-8B-R";
  second.xfi = "QT2022";
  second.plug = Plug::xfp;
  second.phy_address = 0;
  second.fw_transceiver = false;  // the transceiver only through the PHY's page buffer
  add_adapter(*m, 2, 0, second);
  return m;
}

}  // namespace devmodel
