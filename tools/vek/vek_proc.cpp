// vek_proc.cpp - configuration access through the kernel's per-device
// configuration files: the sysfs tree, or "/proc/bus/pci" where sysfs has
// none.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "vek_host.h"
#include "vek_internal.h"

// Finds PCI buses and opens devices through kernel configuration files, then reads, writes and
// maps them through those files. init picks sysfs or /proc/bus/pci and fills the shared bus table,
// so it has to run before has_bus or init_dev, which look buses up there. init_dev builds the
// device's path and opens the handle that rd, wr and can_access_ext_conf use. The use_sys_fs
// choice made by init also decides how mmap_bar reaches a BAR.
vek_proc_pci vek_proc;

namespace {

constexpr const char *kSysDevices = "/sys/bus/pci/devices";
constexpr const char *kProcBus = "/proc/bus/pci";

// The sysfs tree carries the configuration files from 2.6.13 on, later
// major releases included.
bool kernel_has_sysfs_pci() {
  // Two parsed numbers are enough, since a release may lack a numeric third part; patch then stays
  // 0. For example, 2.6.12 gives false, 2.6.13 gives true, and 3.0 passes on its major number
  // alone.
  struct utsname u;
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0, patch = 0;
  if (sscanf(u.release, "%d.%d.%d", &major, &minor, &patch) < 2) return false;
  if (major != 2) return major > 2;
  return minor > 6 || (minor == 6 && patch > 12);
}

// Callers drop domains above 255 and mask the bus to 8 bits before indexing here. max_domains is
// one past the highest domain seen, so domain 2 raises it to 3.
void mark(pci_access *a, unsigned domain, unsigned bus) {
  vek_proc.bus_present[domain][bus] = 1;
  if (static_cast<int>(domain) + 1 > a->max_domains) a->max_domains = static_cast<int>(domain) + 1;
}

void init(pci_access *a) {
  memset(vek_proc.bus_present, 0, sizeof vek_proc.bus_present);
  vek_proc.use_sys_fs = 0;
  // An old kernel and a sysfs directory that cannot be opened both end up in the /proc/bus/pci
  // scan below.
  DIR *dir = kernel_has_sysfs_pci() ? opendir(kSysDevices) : nullptr;
  if (dir != nullptr) {
    while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      unsigned dom, bus, dev;
      int fn;
      if (sscanf(e->d_name, "%x:%x:%x.%d", &dom, &bus, &dev, &fn) != 4) vek_fatal("Cannot parse %s", e->d_name);
      if (dom > 255) continue;
      mark(a, dom, bus & 0xff);
    }
    closedir(dir);
    vek_proc.use_sys_fs = 1;
    return;
  }
  dir = opendir(kProcBus);
  if (dir == nullptr) vek_fatal("opening /proc/bus/pci:%s\n", strerror(errno));
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.' || strcmp(e->d_name, "devices") == 0) continue;
    unsigned dom = 0, bus;
    // A name such as "0000:1a" has seven characters and carries its domain; a bare "1a" is a bus
    // in domain 0. Seeing a short name is remembered because init_dev must build paths in the same
    // form.
    if (strlen(e->d_name) == 7 && sscanf(e->d_name, "%x:%x", &dom, &bus) == 2) {
      // domain:bus
    } else {
      vek_proc.bus0_short_form = 1;
      dom = 0;
      if (strlen(e->d_name) != 2 || sscanf(e->d_name, "%x", &bus) != 1)
        vek_fatal("Cannot parse %s as a pci bus id", e->d_name);
    }
    if (dom > 255) continue;
    mark(a, dom, bus & 0xff);
  }
  closedir(dir);
}

int has_bus(pci_access *, u8 domain, u8 bus) { return vek_proc.bus_present[domain][bus]; }

void sys_path(char *buf, size_t n, pci_dev *d, const char *leaf) {
  snprintf(buf, n, "%s/%04x:%02x:%02x.%d/%s", kSysDevices, d->domain, d->bus, d->dev, d->func, leaf);
}

// Takes addresses, sizes and the interrupt from sysfs text files. If "resource" cannot be opened,
// vek_fill_dev runs again with its flag true, where init_dev passed false, and the irq file is not
// consulted.
void read_resources(pci_dev *d) {
  char path[256];
  sys_path(path, sizeof path, d, "resource");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    vek_fill_dev(d, true);
    return;
  }
  char buf[701];
  // One byte of the buffer stays free for the terminator; a failed read becomes an empty string,
  // so the loop does not run.
  ssize_t n = read(fd, buf, 700);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  const char *p = buf;
  for (int i = 0; i < 6 && *p != '\0'; i++) {
    unsigned long start, end, flags;
    if (sscanf(p, "%lx %lx %lx", &start, &end, &flags) != 3) break;
    d->base_addr[i] = start;
    d->size[i] = end - start;
    const char *nl = strchr(p, '\n');
    if (nl == nullptr) break;
    p = nl + 1;
  }
  sys_path(path, sizeof path, d, "irq");
  FILE *f = fopen(path, "re");
  if (f != nullptr) {
    int irq;
    if (fscanf(f, "%d", &irq) == 1) d->irq = static_cast<u8>(irq);
    fclose(f);
  }
}

// Returns nullptr for an absent bus or a missing file, before any handle is opened. If
// vek_fill_dev fails, the handle is closed and set to -1, which close_dev treats as nothing to
// close.
pci_dev *init_dev(pci_dev *d) {
  if (!vek_proc.bus_present[d->domain][d->bus]) return nullptr;
  if (vek_proc.use_sys_fs)
    sys_path(d->devfs_name, sizeof d->devfs_name, d, "config");
  else if (d->domain != 0 || !vek_proc.bus0_short_form)
    snprintf(d->devfs_name, sizeof d->devfs_name, "%s/%04x:%02x/%02x.%d", kProcBus, d->domain, d->bus, d->dev, d->func);
  else
    snprintf(d->devfs_name, sizeof d->devfs_name, "%s/%02x/%02x.%d", kProcBus, d->bus, d->dev, d->func);
  struct stat st;
  if (stat(d->devfs_name, &st) != 0) return nullptr;
  d->handle = vek_xopen(d->devfs_name, O_RDONLY);
  if (vek_fill_dev(d, false) == nullptr) {
    close(d->handle);
    d->handle = -1;
    return nullptr;
  }
  read_resources(d);
  return d;
}

// Registers 0 to 63 can be read by any user, while 64 and up require effective root. v starts at
// zero because a 1- or 2-byte read fills only part of it.
unsigned rd(pci_dev *d, int reg, int w) {
  if (reg >= 64 && geteuid() != 0) vek_fatal("You need to be root to access PCI configuration space\n");
  u32 v = 0;
  vek_xxfullpread(__FILE__, __LINE__, d->handle, &v, static_cast<size_t>(w), reg);
  return v;
}

void wr(pci_dev *d, int reg, int w, unsigned v) {
  // The handle starts read-only and is reopened for writing on the first write, so its descriptor
  // number can change here.
  if (!d->rw) {
    close(d->handle);
    d->handle = vek_xopen(d->devfs_name, O_RDWR);
    d->rw = 1;
  }
  vek_xxpwrite(__FILE__, __LINE__, d->handle, &v, static_cast<size_t>(w), reg);
}

using Widths = vek_widths<rd, wr>;

int can_access_ext_conf(pci_dev *d) {
  if (geteuid() != 0) return 0;
  u32 v;
  // Offset 256 is the first byte past conventional configuration space, so a full 4-byte read
  // there shows that the extended area is reachable.
  return pread(d->handle, &v, 4, 256) == 4;
}

void *mmap_bar(pci_dev *d, int bar, u64 offset, size_t size) {
  // Without sysfs the BAR's address is mapped directly, after clearing its low five bits:
  // 0xfb00000c becomes 0xfb000000 before offset is added.
  if (!vek_proc.use_sys_fs) return ioremap_dev((d->base_addr[bar] & ~static_cast<u64>(0x1f)) + offset, size, 0);
  char path[sizeof d->devfs_name + 16];
  snprintf(path, sizeof path, "%s", d->devfs_name);
  // Swaps the last path component, turning ".../config" into ".../resource0" for BAR 0.
  char *slash = strrchr(path, '/');
  snprintf(slash, sizeof path - static_cast<size_t>(slash - path), "/resource%d", bar);
  int fd = vek_xopen(path, O_RDWR);
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED)
    vek_fatal("cannot mmap %s (sz=0x%x, off=0x%lx):errno=%d\n", path, static_cast<unsigned>(size),
              static_cast<unsigned long>(offset), errno);
  return p;
}

void close_dev(pci_dev *d) {
  if (d->handle >= 0) close(d->handle);
  d->handle = -1;
}

const vek_pci_ops ops = {"proc", Widths::b, Widths::w, Widths::l, Widths::wb, Widths::ww, Widths::wl, init, nullptr,
                         mmap_bar, has_bus, can_access_ext_conf, nullptr, init_dev, close_dev};

}  // namespace

// Runs as a constructor, so the method is registered before main starts.
extern "C" __attribute__((constructor)) void vek_pci_proc_init(void) {
  vek_proc.pci.ops = &ops;
  vek_proc.pci.u = &vek_proc;
  vek_pci_register(VEK_METHOD_PROC, &vek_proc.pci);
}
