// vek_core.cpp - the method registry and the rule that chooses one, the
// bus scan with bridge links, selection of the adapters, configuration
// access through the chosen method and capability walks.
//
// Call chain: a tool -> vek_open (vek_open.cpp) -> vek_select -> scan ->
// the chosen method's init_dev (vek_<method>.cpp) for every function.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quor_pci_ids.h"
#include "vek.h"

extern "C" {

pci_access *pci_methods[VEK_MAX_METHODS];
struct vek_pci_state vek_pci;
const char *user_method;
int vek_verbose;

}  // extern "C"

namespace {

bool g_inited;

// Settings of the generation test; the two variables are read once.
struct Ids {
  bool read = false;
  // Only vid and did can be overridden, by VEK_K7_VID and VEK_K7_DID; the second pair stays at its
  // built-in values.
  unsigned vid = QUOR_PCI_VENDOR_ID, vid2 = QUOR_PCI_VENDOR_ID_2;
  unsigned did = QUOR_PCI_DEVICE_10G, did2 = QUOR_PCI_DEVICE_10G_2;
  unsigned multigen = QUOR_PCI_DEVICE_MULTIGEN;
} g_ids;

// The values are read as hexadecimal, with or without 0x. An unset or empty variable keeps the
// default.
void read_ids() {
  if (g_ids.read) return;
  g_ids.read = true;
  const char *v = getenv("VEK_K7_VID");
  if (v != nullptr && *v != '\0') g_ids.vid = static_cast<unsigned>(strtoul(v, nullptr, 16));
  const char *d = getenv("VEK_K7_DID");
  if (d != nullptr && *d != '\0') g_ids.did = static_cast<unsigned>(strtoul(d, nullptr, 16));
}

// Tries the registered methods from the highest number down and keeps the first that matches
// user_method, if set, and passes its probe. A named method that is missing or fails its probe
// ends the process instead of falling back to another.
void choose_method() {
  if (!g_inited) vek_pci_init();
  for (int i = VEK_MAX_METHODS - 1; i >= 0; i--) {
    pci_access *a = pci_methods[i];
    if (a == nullptr) continue;
    if (user_method != nullptr && strcmp(user_method, a->ops->name) != 0) {
      if (vek_verbose) fprintf(stderr, "vek: Ignoring method: %s\n", a->ops->name);
      continue;
    }
    if (a->ops->probe != nullptr && a->ops->probe(a) < 0) {
      if (vek_verbose) fprintf(stderr, "vek: Ignoring %s, probe failed\n", a->ops->name);
      continue;
    }
    if (vek_verbose) fprintf(stderr, "vek: Choosing: %s\n", a->ops->name);
    vek_pci.pci = a;
    return;
  }
  vek_fatal("VEK: No PCI access method available");
}

// Chooses on first use, so methods must be registered before the first scan or pci_alloc.
pci_access *chosen() {
  if (vek_pci.pci == nullptr) choose_method();
  return vek_pci.pci;
}

// Links a record into the device list and under its bridge. The parent is looked up at this
// moment, so a device gets one only if the bridge leading to its bus was added before; the scan's
// rising bus order serves this.
void add_device(pci_access *a, pci_dev *d) {
  u8 header = static_cast<u8>(pci_read_byte(d, 14));
  pci_dev **table = vek_pci.bridges[d->domain];
  if (table == nullptr) {
    table = static_cast<pci_dev **>(calloc(256, sizeof(pci_dev *)));
    vek_assert(table != nullptr, "calloc:out-of-mem");
    vek_pci.bridges[d->domain] = table;
  }
  // The top bit flags a multifunction device and is masked off: 0x81 is still layout 1, a
  // PCI-to-PCI bridge. Register 25 of such a header holds its secondary bus.
  if ((header & 0x7f) == 1) {
    d->is_bridge = 1;
    d->secondary_bus = static_cast<u8>(pci_read_byte(d, 25));
    if (table[d->secondary_bus] != nullptr) vek_fatal("Two bridges claim bus number %d\n", d->secondary_bus);
    table[d->secondary_bus] = d;
    d->child_nb = 0;
  }
  pci_dev *parent = table[d->bus];
  // A bridge whose secondary bus equals its own bus has just entered itself in this slot and must
  // not become its own parent.
  if (parent != nullptr && parent != d) {
    d->parent = parent;
    if (parent->child_nb < 4) parent->child[parent->child_nb++] = d;
  }
  d->next = nullptr;
  *a->dev_tail = d;
  a->dev_tail = &d->next;
}

// Probes one function; the device when it exists.
pci_dev *probe_one(pci_access *a, int domain, int bus, int slot, int func) {
  // Owned here until a device is found; from then on it belongs to the method's list, and
  // vek_pci_rescan frees it.
  pci_dev *rec = static_cast<pci_dev *>(vek_xmalloc(sizeof(pci_dev)));
  pci_dev *d = vek_pci_dev_init(a, rec, domain, bus, slot, func);
  if (d == nullptr) {
    free(rec);
    return nullptr;
  }
  add_device(a, d);
  return d;
}

void scan(pci_access *a) {
  a->max_domains = 1;
  if (a->ops->init != nullptr) a->ops->init(a);
  // Sized after init, which may have raised max_domains.
  vek_pci.bridges = static_cast<pci_dev ***>(calloc(static_cast<size_t>(a->max_domains), sizeof(pci_dev **)));
  vek_assert(vek_pci.bridges != nullptr, "calloc:out-of-mem");
  a->devices = nullptr;
  a->dev_tail = &a->devices;
  for (int dom = 0; dom < a->max_domains; dom++) {
    for (int bus = 0; bus < 256; bus++) {
      if (a->ops->has_bus != nullptr && !a->ops->has_bus(a, static_cast<u8>(dom), static_cast<u8>(bus)))
        continue;
      bool skip_rest = false;
      for (int slot = 0; slot < 32 && !skip_rest; slot++) {
        for (int func = 0; func < 8; func++) {
          pci_dev *d = probe_one(a, dom, bus, slot, func);
          // A switch whose ports would otherwise repeat on the rest of bus 2.
          if (d != nullptr && bus == 2 && d->vendor_id == 0x10b5 && d->device_id == 0x8532) {
            // Ends bus 2 after this one function; the buses after it are still scanned.
            skip_rest = true;
            break;
          }
          if (a->ops->has_bus != nullptr) continue;  // these methods probe every function
          // Without has_bus, an absent function 0, or one whose header lacks the multifunction bit
          // 0x80, ends the slot.
          if (func == 0 && (d == nullptr || !(pci_read_byte(d, 14) & 0x80))) break;
        }
      }
    }
  }
}

}  // namespace

extern "C" {

void vek_pci_register(int method, pci_access *a) {
  if (method < 0 || method >= VEK_MAX_METHODS) return;
  a->method = method;
  pci_methods[method] = a;
}

void vek_pci_init(void) {
  if (g_inited) return;
  g_inited = true;
  const char *v = getenv("VEK_VERBOSE");
  vek_verbose = v != nullptr && *v != '\0';
  const char *m = getenv("VEK_PCI");
  user_method = m != nullptr && *m != '\0' ? m : nullptr;
}

pci_access *pci_alloc(void) { return chosen(); }

// Forces a method by number, past both its probe and VEK_PCI. Nothing is scanned until the next
// selection.
void vek_pci_method(unsigned m) {
  vek_pci_init();
  if (m >= VEK_MAX_METHODS || pci_methods[m] == nullptr)
    vek_fatal("Application request invalid vek pci method %d\n", static_cast<int>(m));
  // Must come before the switch, as it frees the list of the method still recorded in vek_pci.pci.
  vek_pci_rescan();
  vek_pci.pci = pci_methods[m];
}

// The argument is ignored; the chosen method is scanned, and only while its list is empty.
void pci_scan_bus(pci_access *) {
  pci_access *a = chosen();
  if (a->devices != nullptr) return;
  scan(a);
}

pci_dev *vek_pci_dev_init(pci_access *a, pci_dev *d, int domain, int bus, int slot, int func) {
  memset(d, 0, sizeof *d);
  d->domain = static_cast<u8>(domain);
  d->bus = static_cast<u8>(bus);
  d->dev = static_cast<u8>(slot);
  d->func = static_cast<u8>(func);
  d->pci = a;
  d->handle = -1;
  // Bus 3, slot 0, function 1 is named 03:00.1 in domain 0 and 0001:03:00.1 in domain 1.
  if (domain != 0)
    snprintf(d->name, sizeof d->name, "%04x:%02x:%02x.%d", domain, bus, slot, func);
  else
    snprintf(d->name, sizeof d->name, "%02x:%02x.%d", bus, slot, func);
  return a->ops->init_dev(d);
}

const char *vek_pci_name(pci_dev *d) { return d->name; }

// A fixed device ID decides at once, while the shared multigen ID needs the revision in register
// 8: revision 5 gives VEK_CX. A result of 0 means that the IDs do not match.
vek_nic_type_t vek_nic_type(pci_dev *d) {
  read_ids();
  if (d->vendor_id != g_ids.vid && d->vendor_id != g_ids.vid2) return static_cast<vek_nic_type_t>(0);
  if (d->device_id == g_ids.did || d->device_id == g_ids.did2) return VEK_KX;
  if (d->device_id != g_ids.multigen) return static_cast<vek_nic_type_t>(0);
  switch (pci_read_byte(d, 8)) {
    case 1: return VEK_C4;
    case 3: return VEK_PCI64;
    case 4: case 5: case 6: return VEK_CX;
    case 7: return VEK_KX;
    default: return VEK_UNKNOWN;
  }
}

void vek_select(vek_criteria_type_t type, const void *criteria, pci_dev ***devs, int *count) {
  pci_scan_bus(nullptr);
  pci_filter f = {-1, -1, -1, -1, -1, -1};
  if (type == PCI_SELECT_ID)
    pci_filter_parse_id(&f, static_cast<const char *>(criteria));
  else if (type == PCI_SELECT_SLOT)
    pci_filter_parse_slot(&f, static_cast<const char *>(criteria));
  // For a generation the pointer itself carries the mask and is never dereferenced; for the other
  // types this value goes unused.
  int mask = static_cast<int>(reinterpret_cast<intptr_t>(criteria));
  pci_dev **out = nullptr;
  int n = 0;
  for (pci_dev *d = vek_pci.pci->devices; d != nullptr; d = d->next) {
    bool match = type == PCI_SELECT_QUOR_GENERATION ? (vek_nic_type(d) & mask) != 0 : pci_filter_match(&f, d);
    if (!match) continue;
    out = static_cast<pci_dev **>(vek_xrealloc(out, sizeof(pci_dev *) * static_cast<size_t>(n + 1)));
    out[n++] = d;
  }
  *devs = out;
  *count = n;
}

int vek_num_dev(int mask) {
  pci_dev **devs;
  int n;
  vek_select(PCI_SELECT_QUOR_GENERATION, reinterpret_cast<const void *>(static_cast<intptr_t>(mask)), &devs, &n);
  free(devs);
  return n;
}

// Closes and frees every record of the current method, along with the bridge tables, so the next
// pci_scan_bus starts over. Pointers to those records are dangling afterwards.
void vek_pci_rescan(void) {
  pci_access *a = vek_pci.pci;
  if (a == nullptr || a->devices == nullptr) return;
  for (pci_dev *d = a->devices; d != nullptr;) {
    pci_dev *next = d->next;
    if (a->ops->close_dev != nullptr) a->ops->close_dev(d);
    free(d);
    d = next;
  }
  a->devices = nullptr;
  a->dev_tail = &a->devices;
  for (int i = 0; i < a->max_domains; i++) free(vek_pci.bridges[i]);
  free(vek_pci.bridges);
  vek_pci.bridges = nullptr;
  // Comes last because close_dev above may still need what init set up.
  if (a->ops->fini != nullptr) a->ops->fini(a);
}

// ---- filters ----

void vek_filter_one(const char **s, int *val) {
  // Parses one hex field and steps over a single following character, whatever it is. A field
  // without digits leaves val alone, which keeps -1 as any: ":1f" as a slot gives any bus and slot
  // 0x1f.
  char *end;
  long v = strtol(*s, &end, 16);
  if (end != *s) *val = static_cast<int>(v);
  *s = end;
  if (**s != '\0') (*s)++;
}

char *pci_filter_parse_slot(pci_filter *f, const char *s) {
  // A domain is taken only when exactly four hex digits precede the first colon: 0001:03:00.1 has
  // one, while 03:00.1 starts at the bus and matches in any domain.
  if (strlen(s) > 4 && s[4] == ':' && strspn(s, "0123456789abcdefABCDEF") >= 4) vek_filter_one(&s, &f->domain);
  vek_filter_one(&s, &f->bus);
  vek_filter_one(&s, &f->slot);
  vek_filter_one(&s, &f->func);
  return nullptr;
}

// "10b5:8532" sets both IDs; "10b5" alone sets the vendor and leaves the device as any.
void pci_filter_parse_id(pci_filter *f, const char *s) {
  vek_filter_one(&s, &f->vid);
  vek_filter_one(&s, &f->did);
}

int pci_filter_match(pci_filter *f, pci_dev *d) {
  return (f->vid == -1 || f->vid == d->vendor_id) && (f->did == -1 || f->did == d->device_id) &&
         (f->domain == -1 || f->domain == d->domain) && (f->bus == -1 || f->bus == d->bus) &&
         (f->slot == -1 || f->slot == d->dev) && (f->func == -1 || f->func == d->func);
}

// ---- configuration access ----

unsigned pci_read_byte(pci_dev *d, int reg) { return d->pci->ops->readb(d, reg); }
unsigned pci_read_word(pci_dev *d, int reg) { return d->pci->ops->readw(d, reg); }
unsigned pci_read_long(pci_dev *d, int reg) { return d->pci->ops->readl(d, reg); }
void pci_write_byte(pci_dev *d, int reg, unsigned v) { d->pci->ops->writeb(d, reg, v); }
void pci_write_word(pci_dev *d, int reg, unsigned v) { d->pci->ops->writew(d, reg, v); }
void pci_write_long(pci_dev *d, int reg, unsigned v) { d->pci->ops->writel(d, reg, v); }

int pci_read_block(pci_dev *d, int reg, u8 *buf, int len) {
  for (int i = 0; i < len; i++) buf[i] = static_cast<u8>(pci_read_byte(d, reg + i));
  return 1;
}

void _pci_read_bitfield(pci_dev *d, int off, void *field, size_t size) {
  switch (size) {
    case 1: *static_cast<u8 *>(field) = static_cast<u8>(pci_read_byte(d, off)); break;
    case 2: *static_cast<u16 *>(field) = static_cast<u16>(pci_read_word(d, off)); break;
    case 4: *static_cast<u32 *>(field) = pci_read_long(d, off); break;
    default: abort();
  }
}

void _pci_write_bitfield(pci_dev *d, int off, const void *field, size_t size) {
  switch (size) {
    case 1: pci_write_byte(d, off, *static_cast<const u8 *>(field)); break;
    case 2: pci_write_word(d, off, *static_cast<const u16 *>(field)); break;
    case 4: pci_write_long(d, off, *static_cast<const u32 *>(field)); break;
    default: abort();
  }
}

// ---- capabilities ----

// Walks the capability list; `want` decides. The walk also ends on a
// position seen before or outside the standard header, which a broken or
// hostile function could otherwise turn into an endless loop.
static int walk_caps(pci_dev *d, int cap_id, int idx, int (*type_of)(pci_dev *, int pos), int type) {
  if (!(pci_read_word(d, 6) & 0x10)) return 0;
  unsigned ptr = pci_read_byte(d, 0x34);
  bool seen[256] = {};
  int n = 0;
  while (ptr != 0) {
    // An absent or unresponsive function reads as all ones, so 0xff is fatal instead of being
    // taken for a position.
    if (ptr == 0xff) {
      fflush(stdout);
      fprintf(stderr, "ERROR:vek_cfg_space_capability: cap_ptr =0xff\n");
      exit(1);
    }
    // The low two bits are reserved, so entries sit on 4-byte boundaries. Within 0x40 to 0xfc that
    // allows at most 48 steps.
    unsigned pos = ptr & ~3u;
    if (pos < 0x40 || seen[pos]) return 0;
    seen[pos] = true;
    if (static_cast<int>(pci_read_byte(d, static_cast<int>(pos))) == cap_id &&
        (type_of == nullptr || type_of(d, static_cast<int>(pos)) == type)) {
      // n counts matches alone, so idx 1 returns the second capability of that kind.
      if (n++ == idx) return static_cast<int>(pos);
    }
    ptr = pci_read_byte(d, static_cast<int>(pos) + 1);
  }
  return 0;
}

int vek_find_capability_n(pci_dev *d, int cap_id, int idx) { return walk_caps(d, cap_id, idx, nullptr, 0); }

// Both forms take the type from the top of the entry's fourth byte. The small one keeps three
// bits, the full one five: 0x28 gives 4 here and 5 there.
static int hyper_type_small(pci_dev *d, int pos) { return static_cast<int>((pci_read_byte(d, pos + 3) >> 3) & 0x1c); }
static int hyper_type_full(pci_dev *d, int pos) { return static_cast<int>(pci_read_byte(d, pos + 3) >> 3); }

// Capability 8 is HyperTransport. Because the small form clears the low two bits, only 0 and 4 can
// match among IDs up to 7.
int vek_find_hyper_capability(pci_dev *d, int hyper_id, int idx) {
  return walk_caps(d, 8, idx, hyper_id <= 7 ? hyper_type_small : hyper_type_full, hyper_id);
}

int vek_can_access_ext_conf(pci_dev *d) {
  return d->pci->ops->can_access_ext_conf != nullptr ? d->pci->ops->can_access_ext_conf(d) : 0;
}

// Returns 0 both when the capability is absent and when extended space cannot be read; the second
// case also prints a warning.
int vek_find_ext_capability(pci_dev *d, int ext_cap_id) {
  if (!vek_can_access_ext_conf(d)) {
    fprintf(stderr, "Warning:vek_find_ext_capability:%s:ext-conf unreadable with \"%s\"\n", d->name,
            d->pci->ops->name);
    return 0;
  }
  unsigned off = 0x100;
  // The fixed count ends a list that loops back on itself.
  for (int i = 0; i < 512; i++) {
    unsigned h = pci_read_long(d, static_cast<int>(off));
    unsigned id = h == 0xffffffffu ? 0 : (h & 0xffff);
    if (static_cast<int>(id) == ext_cap_id) return static_cast<int>(off);
    if (h == 0xffffffffu) return 0;
    // A header of 0x14010001 is ID 1 with the next entry at 0x140; a next position below 0x100
    // ends the list.
    unsigned next = h >> 20;
    if (next <= 0xff) return 0;
    off = next;
  }
  return 0;
}

}  // extern "C"
