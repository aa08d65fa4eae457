// The board-access library over model buses: the scan and selection rules
// and the method choice through the model's configuration files (a FUSE
// tree over /proc/bus/pci and /sys/bus/pci in a private mount namespace),
// opening boards and their capability index, the two board-access tools
// as programs there; and the paths this kernel cannot offer (I/O ports,
// physical memory, the configuration-space driver's nodes, loads and
// stores on mapped BARs) through host accesses backed by the model.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmodel.h"
#include "model_host.h"
#include "pcifs.h"
#include "tool_run.h"
#include "vek.h"

extern "C" int quor_mdio_rw_main(int argc, char **argv);

using namespace toolstest;

namespace {

std::string names(pci_dev **devs, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(i ? " " : "") + devs[i]->name;
  free(devs);
  return s;
}

std::string select_by(vek_criteria_type_t t, const void *c) {
  pci_dev **devs;
  int n;
  vek_select(t, c, &devs, &n);
  return names(devs, n);
}

const void *mask(intptr_t m) { return reinterpret_cast<const void *>(m); }

// Runs a program (the board-access tools) from inside the model's
// namespace and passes its output through.
int run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  pid_t p = fork();
  if (p == 0) {
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(VekBus, ScanAndSelectionRules) {
  auto bus = devmodel::make_bus("two");
  ChildOut c = with_model_bus(*bus, [&] {
    setenv("VEK_VERBOSE", "1", 1);
    printf("kx=%d\n", vek_num_dev(VEK_KX));
    printf("gen8=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_KX)).c_str());
    printf("gen4=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_CX)).c_str());
    printf("unknown=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_UNKNOWN)).c_str());
    printf("slot=%s\n", select_by(PCI_SELECT_SLOT, "02:00.0").c_str());
    printf("domslot=%s\n", select_by(PCI_SELECT_SLOT, "0000:02:00.0").c_str());
    printf("bus2=%s\n", select_by(PCI_SELECT_SLOT, "2").c_str());
    printf("bus1=%s\n", select_by(PCI_SELECT_SLOT, "01").c_str());
    printf("id=%s\n", select_by(PCI_SELECT_ID, "7e57:a11").c_str());
    printf("fn2=%s\n", select_by(PCI_SELECT_ID, "7e50:41").c_str());
    pci_dev **devs;
    int n;
    vek_select(PCI_SELECT_SLOT, "3", &devs, &n);
    int parented = 0;
    for (int i = 0; i < n; i++) parented += devs[i]->parent != nullptr && strcmp(devs[i]->parent->name, "00:06.0") == 0;
    printf("bus3=%d parented=%d children=%u\n", n, parented, n ? devs[0]->parent->child_nb : 0);
    free(devs);
    vek_select(PCI_SELECT_SLOT, "01:00.0", &devs, &n);
    printf("parent=%s\n", n == 1 && devs[0]->parent ? devs[0]->parent->name : "-");
    free(devs);
    pci_dev *first = vek_pci.pci->devices;
    pci_scan_bus(nullptr);
    printf("rescanned=%d\n", first != vek_pci.pci->devices);
    vek_pci_rescan();
    printf("after_rescan=%d\n", vek_pci.pci->devices == nullptr);
    printf("kx_again=%d\n", vek_num_dev(VEK_KX));
    vek_nic *nic = vek_open(0, VEK_KX, VEK_BAR_SKIP);
    printf("caps=%x %x %x %x\n", nic->cfg_cap[1], nic->cfg_cap[5], nic->cfg_cap[0x10], nic->cfg_cap[9]);
    printf("find=%x ext=%x\n", vek_find_capability_n(nic->dev, 9, 0), vek_find_ext_capability(nic->dev, 3));
    return 0;
  });
  ASSERT_EQ(c.status, 0) << c.err;
  for (const char *line :
       {"kx=2\n", "gen8=01:00.0 02:00.0\n", "gen4=00:03.0\n", "unknown=00:04.0\n", "slot=02:00.0\n",
        "domslot=02:00.0\n", "bus2=02:00.0 02:01.0\n", "bus1=01:00.0 01:00.1\n", "id=02:00.0\n", "fn2=00:05.2\n",
        "bus3=5 parented=5 children=4\n", "parent=00:01.0\n", "rescanned=0\n", "after_rescan=1\n", "kx_again=2\n",
        "caps=40 50 60 80\n", "find=80 ext=140\n"})
    EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
  EXPECT_NE(c.err.find("vek: Choosing: proc\n"), std::string::npos) << c.err;
}

TEST(VekBus, ProcFilesWithoutSysfs) {
  auto bus = devmodel::make_bus("two");
  ChildOut c = with_model_bus(
      *bus, [&] {
        printf("gen8=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_KX)).c_str());
        printf("path=%s\n", vek_pci.pci->devices->devfs_name);
        return 0;
      },
      PciFsOptions{false});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("gen8=01:00.0 02:00.0\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("path=/proc/bus/pci/00/00.0\n"), std::string::npos) << c.out;
}

TEST(VekBus, MethodChoice) {
  struct Case {
    const char *bus, *vek_pci, *vek_driver;
    int status;
    const char *err, *out;
  } cases[] = {
      {"two", "", nullptr, 0, "vek: Choosing: proc", "found=01:00.0 02:00.0"},
      {"two", "nosuch", nullptr, 1, "VEK: No PCI access method available", ""},
      {"two", "mm", nullptr, 1, "VEK: No PCI access method available", ""},  // unlisted host bridge
      {"mm", "mm", nullptr, 0, "vek: Choosing: mm", "found=01:00.0"},
      {"two", "iocf8", nullptr, 0, "vek: Choosing: iocf8", "found=01:00.0 02:00.0 fn2="},
      {"two", nullptr, "1", 0, "vek: Choosing: vekdrv", "found=01:00.0 02:00.0"},
      {"two", "proc", "1", 0, "vek: Ignoring method: vekdrv", "found=01:00.0 02:00.0"},
  };
  for (const Case &k : cases) {
    auto bus = devmodel::make_bus(k.bus);
    ChildOut c = with_model_bus(*bus, [&] {
      install_model_host(*bus);
      setenv("VEK_VERBOSE", "1", 1);
      if (k.vek_pci) setenv("VEK_PCI", k.vek_pci, 1);
      if (k.vek_driver) setenv("VEK_DRIVER", k.vek_driver, 1);
      std::string found = select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_KX));
      // vekdrv names its devices by adapter index.
      if (vek_pci.pci->method == VEK_METHOD_VEKDRV && found == "00:00.0 01:00.0") found = "01:00.0 02:00.0";
      printf("found=%s fn2=%s\n", found.c_str(), select_by(PCI_SELECT_ID, "7e50:41").c_str());
      return 0;
    });
    EXPECT_EQ(c.status, k.status) << k.bus << " " << (k.vek_pci ? k.vek_pci : "-") << "\n" << c.err;
    EXPECT_NE(c.err.find(k.err), std::string::npos) << c.err;
    EXPECT_NE(c.out.find(k.out), std::string::npos) << c.out;
  }
}

// The I/O-port method: offsets past 255 read 0 without a port access and
// end the process when written; functions of a single-function slot past
// function 0 are not probed.
TEST(VekBus, IoPortMethodBounds) {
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
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("ext=0 ports=0\nvendor=7e57\n"), std::string::npos) << c.out;
  EXPECT_NE(c.err.find("pci reg 0x100 invalid for iocf8"), std::string::npos) << c.err;
}

TEST(VekBus, BrokenCapabilityLists) {
  struct Case {
    const char *bus;
    std::vector<std::string> argv;
    const char *err;
  } cases[] = {
      {"loop", {"quor_port_failover"}, "Capability cycle found in dev at 01:00.0\n"},
      {"nocap", {"quor_port_failover"}, "has no vendor-specific capability"},
      {"nocap", {"quor_mdio_rw", "1.2"}, "has no vendor-specific capability"},
  };
  for (const Case &k : cases) {
    auto bus = devmodel::make_bus(k.bus);
    ChildOut c = with_model_bus(*bus, [&] {
      std::vector<std::string> argv = k.argv;
      argv[0] = tool_path(argv[0]);
      return run_program(argv);
    });
    EXPECT_EQ(c.status, 1) << k.bus << " " << c.err;
    EXPECT_NE(c.err.find(k.err), std::string::npos) << c.err;
  }
}

// The tools as programs on the model bus: the second adapter (an XFP cage
// behind a PHY whose page buffer is the only way to the transceiver).
TEST(VekBus, ToolsOnTheSecondAdapter) {
  auto bus = devmodel::make_bus("two");
  ChildOut c = with_model_bus(*bus, [&] {
    int a = run_program({tool_path("quor_port_failover"), "-b", "1", "-r", "1", "-1"});
    printf("\nfailover=%d config=%u other=%u\n", a, bus->adapters[1]->failover_config, bus->adapters[0]->failover_config);
    fflush(stdout);
    int b = run_program({tool_path("quor_mdio_rw"), "-b", "1"});
    int x = run_program({tool_path("quor_mdio_rw"), "-b", "1", "-xx", "-S"});
    printf("\nstatus=%d %d nvr_reads=%d\n", b, x, bus->adapters[1]->phy.counts.write);
    return 0;
  });
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("failover=0 config=3 other=0\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("status=0 0"), std::string::npos) << c.out << c.err;
  for (const char *line :
       {"Found TVX-HOST-8B-R: XFI=QT2022, PLUG=XFP\n", "Using method: Quake-2022\n", "XFP info:\n",
        "\tstatus=0x0 Present Ready Signal-OK TX-ENABLED\n", "\tTemp = 35.5 Celsius\n", "\tTX bias = 6 mA\n",
        "\tLaser Wavelength (nm) = 850.0000\n", "\t+3.3 Supply (V) = 3.3\n", "\tType = XFP (6)\n",
        "\tCompliance = 10GBASE-SR (128)\n", "\tWavelength = 850 nm\n", "\n0x80: 06 00 07 80 ", "\n\nBank 0xA2:\n"})
    EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
}

// -N: the register block and SRAM through BAR mappings, which only the
// configuration-space driver's nodes (injected here) can give on this
// kernel; with VEK_MMCONF the register window goes through the
// configuration mirror in BAR 2 as well.
TEST(VekBus, MdioThroughMappedBars) {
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
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("Using method: Firmware\n0x1.2h = 0x43\n0x1.3h = 0xa400\nmmio=1 window=1\n"),
              std::string::npos)
        << c.out;
  }
}

// Adapter memory through the register window and the EEPROM: byte order of
// 16-bit reads, both ways of programming the EEPROM, and erased bytes left
// alone.
TEST(VekBus, WindowAndEeprom) {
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
    });
    ASSERT_EQ(c.status, 0) << c.err;
    // The stream write fills whole words, erased bytes included.
    std::string erased = version == 0 ? "erased_kept=1" : "erased_kept=0";
    EXPECT_NE(c.out.find("two=1234 back=model eeprom! model=model eeprom! " + erased), std::string::npos)
        << "version " << int(version) << ": " << c.out;
  }
}

TEST(VekBus, ErrorLineNamesOnlyTheFile) {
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
