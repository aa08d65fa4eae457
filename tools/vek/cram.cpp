// cram.cpp - the adapter's memory through a mapping, the register window
// of the vendor capability, the EEPROM, a memory-image file or raw I/O
// (the remote scan link is cram_2z.cpp).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vek_host.h"
#include "vek_internal.h"

// Gives one read and write interface to adapter memory over several kinds of access. An open
// function clears the cram_t and sets its type with the base, descriptor or nic that type needs;
// cram_memcpy_read and cram_memcpy_write then add the offset and branch on the type. The fill and
// scan functions are built on these two, apart from direct stores for mapped memory and a separate
// scan read for CRAM_2Z. Paths through the register window depend on order: mode first, then
// address, then data.
void c2z_read(cram_t *c, void *buf, u32 a, size_t size);
void c2z_write(cram_t *c, u32 a, const void *buf, size_t size);
void c2z_scan_read(cram_t *c, void *buf, unsigned bits, int chain);

namespace {

// Register window offsets from the vendor capability.
enum { kEeAddr = 4, kEeData = 8, kEeProg = 12, kMode = 16, kVersion = 17, kData = 20, kAddr = 24 };

volatile char *pio(cram_t *c, u32 a) { return c->base + a; }
u32 ld(cram_t *c, u32 a, int w) { return vek_host.mmio_read(pio(c, a), w); }
void st(cram_t *c, u32 a, int w, u32 v) { vek_host.mmio_write(pio(c, a), w, v); }

int window(cram_t *c) { return vek_vendor_cap(c->nic); }
void wreg(cram_t *c, int r, int w, u32 v) { vek_cfg_write(c->nic, window(c) + r, w, v); }
u32 rreg(cram_t *c, int r, int w) { return vek_cfg_read(c->nic, window(c) + r, w); }

// Without a mirror a configuration write may still be on its way when the
// next one is issued; reading the register back through the method makes
// sure it reached the adapter.
void settle(cram_t *c, int r) {
  if (c->nic->cfg == nullptr) pci_read_long(c->nic->dev, window(c) + r);
}

// Splits the range into naturally aligned loads. For 7 bytes at 0x1001 it loads 1 byte there, 2 at
// 0x1002 and 4 at 0x1004. The copies use memcpy because the buffer may have any alignment.
void pio_read(cram_t *c, u8 *b, u32 a, size_t n) {
  vek_mb();
  while (n > 0) {
    if ((a & 1) || n == 1) {
      *b = static_cast<u8>(ld(c, a, 1));
      a += 1, b += 1, n -= 1;
    } else if ((a & 2) || n < 4) {
      u16 v = static_cast<u16>(ld(c, a, 2));
      memcpy(b, &v, 2);
      a += 2, b += 2, n -= 2;
    } else {
      u32 v = ld(c, a, 4);
      memcpy(b, &v, 4);
      a += 4, b += 4, n -= 4;
    }
  }
  vek_mb();
}

void pio_write(cram_t *c, u32 a, const u8 *s, size_t n) {
  // A length of 1, 2 or 4 goes out as one store whatever the address, so a register-sized write is
  // not split.
  if (n == 1 || n == 2 || n == 4) {
    u32 v = 0;
    memcpy(&v, s, n);
    st(c, a, static_cast<int>(n), v);
  } else if ((n & 3) == 0 && (a & 3) == 0 && (reinterpret_cast<uintptr_t>(s) & 3) == 0) {
    for (size_t i = 0; i < n; i += 4) {
      u32 v;
      memcpy(&v, s + i, 4);
      st(c, a + static_cast<u32>(i), 4, v);
      // True after the last word of each 32-byte block: from 0x1000, first at i = 28.
      if (((a + i + 4) & 31) == 0) vek_mb();
    }
  } else {
    // Stores lead up to a 4-byte boundary, then go by words, then finish the tail. Writing 8 bytes
    // at 0x1003 gives 1 byte there, 4 at 0x1004, 2 at 0x1008 and 1 at 0x100a. Values are put
    // together from single bytes because the source may be unaligned.
    if (n > 0 && (a & 1)) {
      st(c, a, 1, *s);
      vek_mb();
      a++, s++, n--;
    }
    if (n >= 2 && (a & 2)) {
      st(c, a, 2, static_cast<u32>(s[0] | s[1] << 8));
      vek_mb();
      a += 2, s += 2, n -= 2;
    }
    while (n >= 4) {
      st(c, a, 4, static_cast<u32>(s[0]) | static_cast<u32>(s[1]) << 8 | static_cast<u32>(s[2]) << 16 |
                      static_cast<u32>(s[3]) << 24);
      vek_mb();
      a += 4, s += 4, n -= 4;
    }
    if (n >= 2) {
      st(c, a, 2, static_cast<u32>(s[0] | s[1] << 8));
      vek_mb();
      a += 2, s += 2, n -= 2;
    }
    if (n == 1) {
      st(c, a, 1, *s);
      vek_mb();
    }
  }
  vek_mb();
}

void cfg_pio_read(cram_t *c, u8 *b, u32 a, size_t n) {
  // The mode must match the access width: 1, 2 and 3 read 1, 2 and 4 bytes. Other lengths go byte
  // by byte, with the address written again for each one.
  if (n == 2) {
    wreg(c, kMode, 1, 2);
    wreg(c, kAddr, 4, a);
    u16 v = __builtin_bswap16(static_cast<u16>(rreg(c, kData, 2)));
    memcpy(b, &v, 2);
  } else if (n == 4) {
    wreg(c, kMode, 1, 3);
    wreg(c, kAddr, 4, a);
    // The data register holds the first memory byte in its top bits. A value of 0x11223344 is
    // swapped to 0x44332211, which a little-endian host stores as 11 22 33 44.
    u32 v = __builtin_bswap32(rreg(c, kData, 4));
    memcpy(b, &v, 4);
  } else {
    wreg(c, kMode, 1, 1);
    for (size_t i = 0; i < n; i++) {
      wreg(c, kAddr, 4, a + static_cast<u32>(i));
      b[i] = static_cast<u8>(rreg(c, kData, 1));
    }
  }
}

// The write modes are the read modes plus 4, with the same byte swap. The data write comes last,
// once mode and address are in place.
void cfg_pio_write(cram_t *c, u32 a, const u8 *s, size_t n) {
  if (n == 2) {
    u16 v;
    memcpy(&v, s, 2);
    wreg(c, kMode, 1, 6);
    wreg(c, kAddr, 4, a);
    wreg(c, kData, 2, __builtin_bswap16(v));
  } else if (n == 4) {
    u32 v;
    memcpy(&v, s, 4);
    wreg(c, kMode, 1, 7);
    wreg(c, kAddr, 4, a);
    wreg(c, kData, 4, __builtin_bswap32(v));
  } else {
    wreg(c, kMode, 1, 5);
    for (size_t i = 0; i < n; i++) {
      wreg(c, kAddr, 4, a + static_cast<u32>(i));
      wreg(c, kData, 1, s[i]);
    }
  }
}

void eeprom_read(cram_t *c, u8 *b, u32 a, size_t n) {
  vek_assert(c->nic->cfg_cap[9] != 0, "quor_pci_eeprom_read");
  // The address sits in the upper 24 bits, and this first write primes the loop, which runs one
  // address ahead. Reading 2 bytes at 0x10 sets 0x10, then 0x11 before taking the first byte and
  // 0x12 before the second.
  wreg(c, kEeAddr, 4, (a & 0xffffff) << 8);
  for (size_t i = 0; i < n; i++) {
    // The data register shows the byte of the address set before.
    wreg(c, kEeAddr, 4, ((a + static_cast<u32>(i) + 1) & 0xffffff) << 8);
    b[i] = static_cast<u8>(rreg(c, kEeData, 1));
  }
}

void eeprom_write(cram_t *c, u32 a, const u8 *s, size_t n) {
  if (rreg(c, kVersion, 1) == 0) {
    for (size_t i = 0; i < n; i++) {
      // Skipped bytes are not written, so the range has to be erased beforehand or old contents
      // would remain there.
      if (s[i] == 0xff) continue;  // the erased state
      u32 at = a + static_cast<u32>(i);
      // Address and value share one register: byte 0x45 at 0x123 is written as 0x12345.
      wreg(c, kEeProg, 4, (at << 8) + s[i]);
      u32 got = rreg(c, kEeData, 1);
      int retries = 0;
      while (got != s[i] && retries < 9) {
        wreg(c, kEeAddr, 4, (at & 0xffffff) << 8);
        got = rreg(c, kEeData, 1);
        retries++;
      }
      if (got != s[i]) vek_fatal("Cannot program at offset 0x%x=0x%x, reread=0x%x, retries=%d\n", at, s[i], got, 10);
    }
    return;
  }
  wreg(c, kMode, 1, 11);
  // The start address is written once and the data writes follow without another, so the loops
  // count on the adapter to advance it. Ten bytes take two 4-byte writes and two single ones, each
  // settled before the next.
  wreg(c, kAddr, 4, a);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    wreg(c, kData, 4, static_cast<u32>(s[i]) | static_cast<u32>(s[i + 1]) << 8 | static_cast<u32>(s[i + 2]) << 16 |
                          static_cast<u32>(s[i + 3]) << 24);
    settle(c, kData);
  }
  for (; i < n; i++) {
    wreg(c, kData, 1, s[i]);
    settle(c, kData);
  }
  wreg(c, kAddr, 4, 0xffffffffu);
  settle(c, kAddr);
}

u32 port_rw(cram_t *c, u32 a, int w, bool write, u32 v) {
  if (c->type == CRAM_PCICONF) {
    // PCI configuration mechanism 1: the dword address goes to port 0xcf8 and the byte lane is
    // chosen within 0xcfc. Address 0x80000006 selects 0x80000004 and uses port 0xcfe. The enable
    // bit 31 is not added here, so the caller's address must carry it.
    vek_host.port_out(0xcf8, 4, a & ~3u);
    a = 0xcfc + (a & 3);
  }
  if (write) {
    vek_host.port_out(static_cast<uint16_t>(a), w, v);
    return 0;
  }
  return vek_host.port_in(static_cast<uint16_t>(a), w);
}

void need_io(cram_t *c, cram_type t) {
  memset(c, 0, sizeof *c);
  c->type = t;
  // Port instructions need a raised I/O privilege level on Linux, so a refusal ends the tool here
  // instead of faulting at the first access.
  if (vek_host.iopl(3) != 0) vek_fatal("iopl failed: cannot get access to io ports:%s\n", strerror(errno));
}

// Window of a scan chain in adapter memory: it ends at `end`.
void scan_window(cram_t *c, u8 *buf, u32 end, size_t len, bool write) {
  // For 73 bytes ending at 0x1dfffc the window starts at 0x1dffb3.
  if (write)
    cram_memcpy_write(c, end - len, buf, len);
  else
    cram_memcpy_read(c, buf, end - len, len);
}

}  // namespace

extern "C" {

void cram_open_pio(cram_t *c, char *addr) {
  memset(c, 0, sizeof *c);
  c->type = CRAM_PIO;
  c->base = addr;
}

void cram_open_mmap(cram_t *c, const char *file, int writable) {
  memset(c, 0, sizeof *c);
  c->type = CRAM_PIO;
  int fd = vek_xopen(file, writable ? O_RDWR : O_RDONLY);
  struct stat st;
  if (fstat(fd, &st) != 0) vek_fatal("fstat(%s):%s", file, strerror(errno));
  // MAP_SHARED makes stores reach the file, and the type CRAM_PIO lets it use the same load and
  // store path as the adapter. An empty file ends in the error below, as a zero-length mapping is
  // refused.
  void *p = mmap(nullptr, static_cast<size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) vek_fatal("mmap(%s):%s", file, strerror(errno));
  c->base = static_cast<char *>(p);
}

void cram_open_file(cram_t *c, const char *file, int writable) {
  memset(c, 0, sizeof *c);
  c->type = CRAM_FILE;
  c->fd = vek_xopen(file, writable ? O_RDWR : O_RDONLY);
}

void cram_open_eeprom(cram_t *c, vek_nic *nic) {
  memset(c, 0, sizeof *c);
  c->type = CRAM_EEPROM;
  c->nic = nic;
}

void cram_open_cfg_pio(cram_t *c, vek_nic *nic) {
  memset(c, 0, sizeof *c);
  c->type = CRAM_CFG_PIO;
  c->nic = nic;
  int vs = nic->cfg_cap[9];
  // The last window register starts at offset 24 and is 4 bytes wide, so at 224 the window ends at
  // 252, inside the 256-byte configuration space.
  if (vs < 1 || vs > 224) vek_fatal("Cannot handle card with vendor cap=0x%x\n", vs);
}

void cram_open_ioport(cram_t *c) { need_io(c, CRAM_IOPORT); }
void cram_open_pciconf(cram_t *c) { need_io(c, CRAM_PCICONF); }

void cram_open_rabbit(cram_t *, const char *) {
  fprintf(stderr, "VEK tools configured without rabbit support\n");
  exit(1);
}

void cram_memcpy_read(cram_t *c, void *buf, size_t addr, size_t size) {
  u32 a = static_cast<u32>(addr) + c->offset;
  u8 *b = static_cast<u8 *>(buf);
  switch (c->type) {
    case CRAM_PIO: pio_read(c, b, a, size); break;
    case CRAM_CFG_PIO: cfg_pio_read(c, b, a, size); break;
    case CRAM_EEPROM: eeprom_read(c, b, a, size); break;
    case CRAM_FILE: vek_xxfullpread(__FILE__, __LINE__, c->fd, b, size, a); break;
    case CRAM_IOPORT:
    case CRAM_PCICONF: {
      // A port access is a single transfer, so other sizes are a caller's error and are not split.
      if (size != 1 && size != 2 && size != 4) abort();
      u32 v = port_rw(c, a, static_cast<int>(size), false, 0);
      memcpy(b, &v, size);
      break;
    }
    case CRAM_2Z: c2z_read(c, b, a, size); break;
    default: abort();
  }
}

void cram_memcpy_write(cram_t *c, size_t addr, const void *buf, size_t size) {
  u32 a = static_cast<u32>(addr) + c->offset;
  const u8 *s = static_cast<const u8 *>(buf);
  switch (c->type) {
    case CRAM_PIO: pio_write(c, a, s, size); break;
    case CRAM_CFG_PIO: cfg_pio_write(c, a, s, size); break;
    case CRAM_EEPROM: eeprom_write(c, a, s, size); break;
    case CRAM_FILE: vek_xxpwrite(__FILE__, __LINE__, c->fd, s, size, a); break;
    case CRAM_IOPORT:
    case CRAM_PCICONF: {
      if (size != 1 && size != 2 && size != 4) abort();
      u32 v = 0;
      memcpy(&v, s, size);
      port_rw(c, a, static_cast<int>(size), true, v);
      break;
    }
    case CRAM_2Z: c2z_write(c, a, s, size); break;
    default: abort();
  }
}

void cram_memset(cram_t *c, size_t addr, int byte, size_t size) {
  if (c->type == CRAM_PIO) {
    u32 a = static_cast<u32>(addr) + c->offset;
    // The cast drops sign extension: -1 becomes 0xff, and the word 0xffffffff.
    u32 b = static_cast<u8>(byte);
    u32 word = b | b << 8 | b << 16 | b << 24;
    if (size == 1 || size == 2 || size == 4) {
      st(c, a, static_cast<int>(size), word);
    } else if ((size & 3) == 0 && (a & 3) == 0) {
      for (size_t i = 0; i < size; i += 4) {
        st(c, a + static_cast<u32>(i), 4, word);
        if (((a + i + 4) & 31) == 0) vek_mb();
      }
    } else {
      for (size_t i = 0; i < size; i++) st(c, a + static_cast<u32>(i), 1, b);
    }
    vek_mb();
    return;
  }
  u8 fill[256];
  memset(fill, byte, sizeof fill);
  for (size_t done = 0; done < size;) {
    // 600 bytes go out as 256, 256 and 88. The port types accept only 1, 2 or 4 bytes, so a fill
    // of another nonzero size aborts there.
    size_t n = size - done < sizeof fill ? size - done : sizeof fill;
    cram_memcpy_write(c, addr + done, fill, n);
    done += n;
  }
}

void cram_scan_read(cram_t *c, void *buf, unsigned bits, int chain) {
  size_t len = (bits + 7) / 8;
  u8 *b = static_cast<u8 *>(buf);
  if (c->type == CRAM_2Z) {
    c2z_scan_read(c, buf, bits, chain);
    return;
  }
  if (c->type != CRAM_PIO && c->type != CRAM_CFG_PIO && c->type != CRAM_FILE)
    vek_fatal("scan_read(type=%d) not implemented\n", c->type);
  // The bit count selects the window's end as well as its length: 636 bits are 80 bytes and 896
  // bits are 112.
  if (chain == 0) {
    if (bits == 636)
      scan_window(c, b, 0x1dffbc, len, false);
    else if (bits == 896)
      scan_window(c, b, 0x1dff9c, len, false);
    else
      vek_fatal("scan-read bits=%d\n", bits);
  } else if (chain == 2) {
    if (bits != 582 && bits != 420) abort();
    scan_window(c, b, 0x1dfffc, len, false);
  } else {
    vek_fatal("Scan-chain %d not implemented\n", chain);
  }
  // The window holds the chain in the opposite byte order, so it is reversed in place. With 73
  // bytes, byte 0 trades with byte 72 and the middle one, 36, stays. CRAM_2Z data returned earlier
  // without this step.
  for (size_t i = 0; i < len / 2; i++) {
    u8 t = b[i];
    b[i] = b[len - 1 - i];
    b[len - 1 - i] = t;
  }
}

void cram_scan_write(cram_t *c, const void *src, unsigned bits) {
  if (c->type != CRAM_PIO && c->type != CRAM_CFG_PIO && c->type != CRAM_FILE)
    vek_fatal("scan_write(type=%d) not implemented\n", c->type);
  size_t len = (bits + 7) / 8;
  // These are the byte lengths of 420 and 582 bits, and the check also keeps the copy inside rev.
  if (len != 53 && len != 73) abort();
  u8 rev[73];
  const u8 *s = static_cast<const u8 *>(src);
  // Undoes the reversal made by cram_scan_read, in a copy because the source is const.
  for (size_t i = 0; i < len; i++) rev[i] = s[len - 1 - i];
  scan_window(c, rev, 0x1dfffc, len, true);
  // Writes the PCI command register back with its own value. The 16-bit width matters: the status
  // register at offset 6 has bits that clear when written as 1.
  if (c->type == CRAM_CFG_PIO) pci_write_word(c->nic->dev, 4, pci_read_word(c->nic->dev, 4));
}

}  // extern "C"
