// The board-access library's paths this kernel cannot offer (I/O ports,
// the configuration-space driver's nodes, loads and stores on mapped BARs)
// with host accesses backed by the device model, in children of their own:
// no privilege, no mounts, nothing of the machine's touched.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "devmodel.h"
#include "model_host.h"
#include "pcifs.h"
#include "vek.h"
#include "vek_host.h"

extern "C" int quor_mdio_rw_main(int argc, char **argv);

using namespace toolstest;

namespace {

const PciFsOptions kNoFiles{true, false};

// A scratch directory for memory images, removed with what it holds.
struct ImageDir {
  std::string path;
  ImageDir() {
    char tmpl[] = "/tmp/qel_cram_image.XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~ImageDir() {
    for (const char *f : {"image", "short", "empty"}) unlink((path + "/" + f).c_str());
    rmdir(path.c_str());
  }
  std::string file(const char *name, const std::vector<uint8_t> &bytes) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::vector<uint8_t> read(const char *name) const {
    std::ifstream f(path + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
};

std::string hex(const uint8_t *b, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

// The I/O-port method: offsets past 255 read 0 without a port access and
// end the process when written; functions of a single-function slot past
// function 0 are not probed.
TEST(VekHost, IoPortMethodBounds) {
  auto bus = devmodel::make_bus("two");
  ChildOut c = with_model_bus(*bus, [&] {
    install_model_host(*bus);
    setenv("VEK_PCI", "iocf8", 1);
    pci_dev **devs;
    int n;
    vek_select(PCI_SELECT_SLOT, "01:00.0", &devs, &n);
    int before = model_host_counts().port_accesses;
    unsigned v = pci_read_long(devs[0], 256);
    printf("ext=%u ports=%d\n", v, model_host_counts().port_accesses - before);
    printf("vendor=%x\n", pci_read_word(devs[0], 0));
    fflush(stdout);
    pci_write_long(devs[0], 256, 1);
    return 0;
  }, kNoFiles);
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("ext=0 ports=0\nvendor=7e57\n"), std::string::npos) << c.out;
  EXPECT_NE(c.err.find("pci reg 0x100 invalid for iocf8"), std::string::npos) << c.err;
}

// -N: the register block and SRAM through BAR mappings, which only the
// configuration-space driver's nodes (injected here) can give on this
// kernel; with VEK_MMCONF the register window goes through the
// configuration mirror in BAR 2 as well.
TEST(VekHost, MdioThroughMappedBars) {
  for (const char *mmconf : {static_cast<const char *>(nullptr), "1"}) {
    auto bus = devmodel::make_bus("one");
    ChildOut c = with_model_bus(*bus, [&] {
      install_model_host(*bus);
      setenv("VEK_DRIVER", "1", 1);
      if (mmconf) setenv("VEK_MMCONF", mmconf, 1);
      char a0[] = "quor_mdio_rw", a1[] = "-N", a2[] = "-n", a3[] = "2", a4[] = "1.2";
      char *argv[] = {a0, a1, a2, a3, a4, nullptr};
      int window_before = bus->adapters[0]->window_accesses;
      int rc = quor_mdio_rw_main(5, argv);
      printf("mmio=%d window=%d\n", model_host_counts().mmio_accesses > 500,
             bus->adapters[0]->window_accesses - window_before > 0);
      return rc;
    }, kNoFiles);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("Using method: Firmware\n0x1.2h = 0x43\n0x1.3h = 0xa400\nmmio=1 window=1\n"),
              std::string::npos)
        << c.out;
  }
}

// Adapter memory through the register window and the EEPROM: byte order of
// 16-bit reads, both ways of programming the EEPROM, and erased bytes left
// alone.
TEST(VekHost, WindowAndEeprom) {
  for (uint8_t version : {0, 2}) {
    devmodel::AdapterConfig cfg;
    cfg.cap_version = version;
    auto bus = devmodel::make_bus("one");
    bus->adapters[0]->poke(0x80 + 17, 1, version);
    auto &m = *bus->adapters[0];
    m.sram()[0x3000] = 0x12;
    m.sram()[0x3001] = 0x34;
    for (int i = 0; i < 16; i++) m.eeprom[0x200 + i] = 0x00;
    ChildOut c = with_model_bus(*bus, [&] {
      install_model_host(*bus);
      setenv("VEK_DRIVER", "1", 1);
      vek_nic *nic = vek_open(0, VEK_KX, VEK_BAR_SKIP);
      cram_t ram, ee;
      cram_open_cfg_pio(&ram, nic);
      uint8_t two[2];
      cram_memcpy_read(&ram, two, 0x3000, 2);
      cram_open_eeprom(&ee, nic);
      const char msg[] = "model eeprom!";
      cram_memcpy_write(&ee, 0x100, msg, sizeof msg);
      uint8_t ff[16];
      memset(ff, 0xff, sizeof ff);
      cram_memcpy_write(&ee, 0x200, ff, sizeof ff);
      char back[sizeof msg] = {};
      cram_memcpy_read(&ee, back, 0x100, sizeof back);
      printf("two=%02x%02x back=%s model=%s erased_kept=%d\n", two[0], two[1], back,
             reinterpret_cast<const char *>(&m.eeprom[0x100]), m.eeprom[0x20f] == 0);
      return 0;
    }, kNoFiles);
    ASSERT_EQ(c.status, 0) << c.err;
    // The stream write fills whole words, erased bytes included.
    std::string erased = version == 0 ? "erased_kept=1" : "erased_kept=0";
    EXPECT_NE(c.out.find("two=1234 back=model eeprom! model=model eeprom! " + erased), std::string::npos)
        << "version " << int(version) << ": " << c.out;
  }
}

// A memory image the test writes, through a file handle and through a
// shared mapping of it: unaligned reads, writes and fills land in the file
// at the handle's offset, and a scan chain comes back in its own order.
TEST(VekHost, MemoryImageFile) {
  ImageDir dir;
  std::vector<uint8_t> init(0x1e0000);  // up to the scan windows
  for (size_t i = 0; i < 0x800; i++) init[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint8_t five[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  uint8_t chain[53];
  for (size_t i = 0; i < sizeof chain; i++) chain[i] = static_cast<uint8_t>(0x80 + i);
  for (bool mapped : {false, true}) {
    std::string img = dir.file("image", init);
    devmodel::ModelBus none;
    ChildOut c = with_model_bus(none, [&] {
      cram_t m;
      if (mapped)
        cram_open_mmap(&m, img.c_str(), 1);
      else
        cram_open_file(&m, img.c_str(), 1);
      uint8_t seven[7];
      cram_memcpy_read(&m, seven, 0x101, sizeof seven);
      cram_memcpy_write(&m, 0x203, five, sizeof five);
      cram_memset(&m, 0x300, 0x5a, 300);  // more than one piece of a non-mapped fill
      m.offset = 0x10;
      uint8_t two[2];
      cram_memcpy_read(&m, two, 0x20, 2);
      m.offset = 0;
      cram_scan_write(&m, chain, 420);
      uint8_t back[sizeof chain];
      cram_scan_read(&m, back, 420, 2);
      printf("seven=%s two=%s scan=%s\n", hex(seven, 7).c_str(), hex(two, 2).c_str(), hex(back, sizeof back).c_str());
      return 0;
    }, kNoFiles);
    const char *what = mapped ? "mapped" : "file";
    ASSERT_EQ(c.status, 0) << what << ": " << c.err;
    EXPECT_EQ(c.out, "seven=" + hex(&init[0x101], 7) + " two=" + hex(&init[0x30], 2) + " scan=" +
                         hex(chain, sizeof chain) + "\n")
        << what;
    std::vector<uint8_t> got = dir.read("image");
    ASSERT_EQ(got.size(), init.size()) << what;
    EXPECT_EQ(hex(&got[0x202], 7), hex(&init[0x202], 1) + hex(five, 5) + hex(&init[0x208], 1)) << what;
    std::string fill;
    for (int i = 0; i < 300; i++) fill += "5a";
    EXPECT_EQ(hex(&got[0x2ff], 302), hex(&init[0x2ff], 1) + fill + hex(&init[0x42c], 1)) << what;
    // The chain's last byte first, ending at the window's end.
    std::vector<uint8_t> reversed(chain, chain + sizeof chain);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(hex(&got[0x1dfffc - sizeof chain], sizeof chain), hex(reversed.data(), reversed.size())) << what;
  }
}

// A missing image, one too short for the read, an empty one that cannot be
// mapped and a write through a read-only handle end the process with why.
TEST(VekHost, MemoryImageErrors) {
  ImageDir dir;
  std::string missing = dir.path + "/none";
  std::string short_img = dir.file("short", std::vector<uint8_t>(16, 0x11));
  std::string empty = dir.file("empty", {});
  struct Case {
    const char *what;
    std::function<void()> run;
    std::string err;
  } cases[] = {
      {"file missing", [&] { cram_t m; cram_open_file(&m, missing.c_str(), 0); },
       "ERROR:open(" + missing + ",0x0):No such file or directory\n"},
      {"mapping missing", [&] { cram_t m; cram_open_mmap(&m, missing.c_str(), 1); },
       "ERROR:open(" + missing + ",0x2):No such file or directory\n"},
      {"read past the end",
       [&] {
         cram_t m;
         cram_open_file(&m, short_img.c_str(), 0);
         uint8_t b[4];
         cram_memcpy_read(&m, b, 14, 4);
       },
       ":fullpread(4, 14)=2:"},
      {"empty mapping", [&] { cram_t m; cram_open_mmap(&m, empty.c_str(), 0); },
       ":mmap(" + empty + "):Invalid argument\n"},
      {"write read-only",
       [&] {
         cram_t m;
         cram_open_file(&m, short_img.c_str(), 0);
         cram_memset(&m, 0, 0, 4);
       },
       ":Bad file descriptor\n"},
  };
  for (const Case &k : cases) {
    devmodel::ModelBus none;
    ChildOut c = with_model_bus(none, [&] {
      k.run();
      return 0;
    }, kNoFiles);
    EXPECT_EQ(c.status, 1) << k.what << ": " << c.err;
    EXPECT_NE(c.err.find(k.err), std::string::npos) << k.what << ": " << c.err;
  }
  EXPECT_EQ(dir.read("short"), std::vector<uint8_t>(16, 0x11));
}

// Raw I/O: a port access reaches the port as given; a configuration cycle
// selects the function and register at 0xCF8 first. Both need the I/O
// privilege.
TEST(VekHost, PortAndConfigurationCycleMemory) {
  auto bus = devmodel::make_bus("one");
  ChildOut c = with_model_bus(*bus, [&] {
    install_model_host(*bus);
    cram_t cf, io;
    cram_open_pciconf(&cf);
    const uint32_t fn = 0x80010000u;  // 01:00.0
    uint32_t ids = 0;
    uint16_t device = 0;
    uint8_t rev = 0, line = 9;
    int before = model_host_counts().port_accesses;
    cram_memcpy_read(&cf, &ids, fn, 4);
    int per_cycle = model_host_counts().port_accesses - before;
    cram_memcpy_read(&cf, &device, fn + 2, 2);
    cram_memcpy_read(&cf, &rev, fn + 8, 1);
    cram_memcpy_write(&cf, fn + 0x3c, &line, 1);
    printf("cfg ids=%08x device=%04x rev=%u line=%u ports=%d\n", ids, device, rev,
           bus->adapters[0]->peek(0x3c, 1), per_cycle);
    cram_open_ioport(&io);
    cram_memcpy_write(&io, 0xcf8, &fn, 4);
    uint16_t vendor = 0;
    before = model_host_counts().port_accesses;
    cram_memcpy_read(&io, &vendor, 0xcfc, 2);
    int per_access = model_host_counts().port_accesses - before;
    cram_memcpy_read(&io, &device, 0xcfe, 2);
    printf("io vendor=%04x device=%04x ports=%d\n", vendor, device, per_access);
    return 0;
  }, kNoFiles);
  ASSERT_EQ(c.status, 0) << c.err;
  char want[160];
  snprintf(want, sizeof want, "cfg ids=%04x%04x device=%04x rev=2 line=9 ports=2\nio vendor=%04x device=%04x ports=1\n",
           QUOR_PCI_DEVICE_10G, QUOR_PCI_VENDOR_ID, QUOR_PCI_DEVICE_10G, QUOR_PCI_VENDOR_ID, QUOR_PCI_DEVICE_10G);
  EXPECT_EQ(c.out, want);

  for (auto open : {cram_open_ioport, cram_open_pciconf}) {
    ChildOut d = with_model_bus(*bus, [&] {
      install_model_host(*bus);
      vek_host.iopl = [](int) {
        errno = EPERM;
        return -1;
      };
      cram_t m;
      open(&m);
      return 0;
    }, kNoFiles);
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_NE(d.err.find("iopl failed: cannot get access to io ports:Operation not permitted\n"), std::string::npos)
        << d.err;
  }
}

// Boards whose BARs the system left unassigned: what opening them and
// using -N on them says, and how each ends.
TEST(VekHost, UnassignedBars) {
  char bar_unset[96], bar0_unset[96], bar2_warning[128];
  snprintf(bar_unset, sizeof bar_unset, "NIC %04x:%04x(rev 2) BAR not initialized\n", QUOR_PCI_VENDOR_ID,
           QUOR_PCI_DEVICE_10G);
  snprintf(bar0_unset, sizeof bar0_unset, "NIC %04x:%04x (rev 2) at 00:00.0: BAR0 not initialized\n",
           QUOR_PCI_VENDOR_ID, QUOR_PCI_DEVICE_10G);
  snprintf(bar2_warning, sizeof bar2_warning, "Warning NIC %04x:%04x (rev 2) at slot: 00:00: BAR2 not initialized\n",
           QUOR_PCI_VENDOR_ID, QUOR_PCI_DEVICE_10G);
  auto mdio_bars = [] {
    char a0[] = "quor_mdio_rw", a1[] = "-N", a2[] = "1.2";
    char *argv[] = {a0, a1, a2, nullptr};
    return quor_mdio_rw_main(3, argv);
  };
  auto open_with = [](int flags) {
    return [flags] {
      vek_nic *nic = vek_open(0, VEK_KX, flags);
      printf("base=%d base2=%d\n", nic->base != nullptr, nic->base2 != nullptr);
      return 0;
    };
  };
  struct Case {
    const char *what;
    bool bar0, bar2;
    const char *method;
    std::function<int()> run;
    int status;
    std::string err, out;
    bool bar2_warned;
  } cases[] = {
      {"-N, BAR 2 unassigned", true, false, nullptr, mdio_bars, 1,
       "NIC at 00:00.0: BAR2 is not mapped, cannot use -N\n", "", true},
      {"-N, BAR 0 unassigned", false, true, nullptr, mdio_bars, 1, bar_unset, "", false},
      {"BAR 0 unassigned, BAR 2 skipped", false, true, nullptr, open_with(VEK_BAR2_SKIP), 1, bar0_unset, "", false},
      {"BAR 2 unassigned", true, false, nullptr, open_with(VEK_BAR0_SKIP), 0, "", "base=0 base2=0\n", true},
      {"BAR 2 unassigned and skipped", true, false, nullptr, open_with(VEK_BAR2_SKIP), 0, "", "base=1 base2=0\n",
       false},
      {"no BAR mapper", true, false, "iocf8",
       [] {
         vek_nic *nic = vek_open(0, VEK_KX, VEK_BAR_SKIP);
         vek_ioremap(nic, 2, 0x100000);
         return 0;
       },
       1, ":01:00.0:Invalid bar 2\n", "", false},
  };
  for (const Case &k : cases) {
    devmodel::AdapterConfig cfg;
    if (!k.bar0) cfg.bar0 = 0;
    if (!k.bar2) cfg.bar2 = 0;
    auto bus = devmodel::make_bus_one(cfg);
    ChildOut c = with_model_bus(*bus, [&] {
      install_model_host(*bus);
      if (k.method)
        setenv("VEK_PCI", k.method, 1);
      else
        setenv("VEK_DRIVER", "1", 1);
      return k.run();
    }, kNoFiles);
    EXPECT_EQ(c.status, k.status) << k.what << ": " << c.err;
    EXPECT_NE(c.err.find(k.err), std::string::npos) << k.what << ": " << c.err;
    EXPECT_EQ(c.out, k.out) << k.what;
    EXPECT_EQ(c.err.find("BAR2 not initialized") != std::string::npos, k.bar2_warned) << k.what << ": " << c.err;
    if (k.bar2_warned) {
      EXPECT_NE(c.err.find(bar2_warning), std::string::npos) << k.what << ": " << c.err;
    }
  }
}

// The firmware names where its transceiver buffer lies; the buffer and
// the status byte after it must both lie in the SRAM.
TEST(VekHost, FirmwareTransceiverBufferInSram) {
  struct Case {
    uint32_t at;
    int status;
    const char *text;
  } cases[] = {
      {devmodel::kSramSize - 257, 0, "Using method: Firmware\n0x0.0h = 0x3\n"},  // status byte last in SRAM
      {devmodel::kSramSize - 256, 1, "Firmware transceiver buffer at 0x1fff00 is outside SRAM\n"},
      {devmodel::kRegBlock, 1, "Firmware transceiver buffer at 0xfffffe00 is outside SRAM\n"},
  };
  for (const Case &k : cases) {
    devmodel::AdapterConfig cfg;
    cfg.xfp_buffer = k.at;
    auto bus = devmodel::make_bus_one(cfg);
    ChildOut c = with_model_bus(*bus, [&] {
      install_model_host(*bus);
      setenv("VEK_DRIVER", "1", 1);
      char a0[] = "quor_mdio_rw", a1[] = "-i", a2[] = "0.0";
      char *argv[] = {a0, a1, a2, nullptr};
      return quor_mdio_rw_main(3, argv);
    }, kNoFiles);
    EXPECT_EQ(c.status, k.status) << std::hex << k.at << ": " << c.err;
    EXPECT_NE((k.status ? c.err : c.out).find(k.text), std::string::npos) << std::hex << k.at << ": " << c.out << c.err;
    if (k.status) {
      EXPECT_EQ(c.out.find("Using method"), std::string::npos) << c.out;
    }
  }
}

TEST(VekHost, ErrorLineNamesOnlyTheFile) {
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  pid_t p = fork();
  if (p == 0) {
    dup2(fd[1], 2);
    handle_error_func(0, "/a/b/c.cpp", 7, "not printed");
    handle_error_func(1, "/a/b/c.cpp", 7, "bad %d", 5);
    _exit(99);
  }
  close(fd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int st;
  waitpid(p, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  EXPECT_EQ(got, "ERROR:c.cpp:7:bad 5\n");
}

}  // namespace
