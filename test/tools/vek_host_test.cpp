// The board-access library's paths this kernel cannot offer (I/O ports,
// the configuration-space driver's nodes, loads and stores on mapped BARs)
// with host accesses backed by the device model, in children of their own:
// no privilege, no mounts, nothing of the machine's touched.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "devmodel.h"
#include "model_host.h"
#include "pcifs.h"
#include "vek.h"

extern "C" int quor_mdio_rw_main(int argc, char **argv);

using namespace toolstest;

namespace {

const PciFsOptions kNoFiles{true, false};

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
