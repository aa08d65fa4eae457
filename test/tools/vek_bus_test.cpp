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

// Checks the board-access library against model buses. A test builds a bus, with_model_bus runs a
// lambda over it in a child, the lambda prints what the library answers, and the test then
// searches the captured standard output and error and compares the exit status. Library state and
// environment changes therefore stay inside one child, and a library call that ends the process
// shows up as a status and a message. Selections pass through select_by and names, which turn
// device arrays into text, and run_program starts the real tools from inside such a child.
extern "C" int quor_mdio_rw_main(int argc, char **argv);

using namespace toolstest;

namespace {

// Joins the names with single spaces and no trailing one, so two devices give "01:00.0 02:00.0".
// Takes over the array and frees it, but not the devices it points to; the caller must not touch
// devs afterwards.
std::string names(pci_dev **devs, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(i ? " " : "") + devs[i]->name;
  free(devs);
  return s;
}

// What c means depends on t: a string for slots and IDs, but for generations the number itself
// carried in the pointer, as mask() makes it.
std::string select_by(vek_criteria_type_t t, const void *c) {
  pci_dev **devs;
  int n;
  vek_select(t, c, &devs, &n);
  return names(devs, n);
}

// No object lies behind this pointer, so it must only go with criteria that take a number.
const void *mask(intptr_t m) { return reinterpret_cast<const void *>(m); }

// Runs a program (the board-access tools) from inside the model's
// namespace and passes its output through.
int run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  // Environment changes are made after the fork, so they reach the program and not the caller.
  pid_t p = fork();
  if (p == 0) {
    // putenv keeps the pointer rather than a copy; the strings stay alive in env until execv
    // replaces the process.
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached only when execv fails. _exit leaves out the exit handlers and the flush of stdio
    // buffers copied from the parent, which would print pending text twice.
    _exit(127);
  }
  int st;
  waitpid(p, &st, 0);
  // A program killed by a signal gives -1, which no exit status can equal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(VekBus, ScanAndSelectionRules) {
  auto bus = devmodel::make_bus("two");
  ChildOut c = with_model_bus(*bus, [&] {
    // Makes the library name its chosen method on standard error, which the last expectation looks
    // for.
    setenv("VEK_VERBOSE", "1", 1);
    printf("kx=%d\n", vek_num_dev(VEK_KX));
    printf("gen8=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_KX)).c_str());
    printf("gen4=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_CX)).c_str());
    printf("unknown=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_UNKNOWN)).c_str());
    // A slot may be given with or without its domain, and a bus number alone, "2" or "01", selects
    // everything found on that bus.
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
    // The null test must come first, since a device may have no parent to take a name from.
    for (int i = 0; i < n; i++) parented += devs[i]->parent != nullptr && strcmp(devs[i]->parent->name, "00:06.0") == 0;
    // The two numbers differ on purpose in the expectations: five devices name 00:06.0 as parent,
    // while its child_nb is 4.
    printf("bus3=%d parented=%d children=%u\n", n, parented, n ? devs[0]->parent->child_nb : 0);
    free(devs);
    vek_select(PCI_SELECT_SLOT, "01:00.0", &devs, &n);
    printf("parent=%s\n", n == 1 && devs[0]->parent ? devs[0]->parent->name : "-");
    free(devs);
    // Kept only to compare addresses: a second scan must leave the list head as it was, whereas
    // vek_pci_rescan empties the list and the next query fills it again.
    pci_dev *first = vek_pci.pci->devices;
    pci_scan_bus(nullptr);
    printf("rescanned=%d\n", first != vek_pci.pci->devices);
    vek_pci_rescan();
    printf("after_rescan=%d\n", vek_pci.pci->devices == nullptr);
    printf("kx_again=%d\n", vek_num_dev(VEK_KX));
    vek_nic *nic = vek_open(0, VEK_KX, VEK_BAR_SKIP);
    // The index is the PCI capability ID and the value its offset in configuration space, so
    // cfg_cap[9] = 0x80 must agree with the search for ID 9 below.
    printf("caps=%x %x %x %x\n", nic->cfg_cap[1], nic->cfg_cap[5], nic->cfg_cap[0x10], nic->cfg_cap[9]);
    // The extended capability is expected at 0x140, past the first 256 bytes, so this also needs a
    // method that reaches extended configuration space.
    printf("find=%x ext=%x\n", vek_find_capability_n(nic->dev, 9, 0), vek_find_ext_capability(nic->dev, 3));
    return 0;
  });
  ASSERT_EQ(c.status, 0) << c.err;
  // The newline ending each expected line matters: without it "gen4=00:03.0" would also match a
  // longer list.
  for (const char *line :
       {"kx=2\n", "gen8=01:00.0 02:00.0\n", "gen4=00:03.0\n", "unknown=00:04.0\n", "slot=02:00.0\n",
        "domslot=02:00.0\n", "bus2=02:00.0 02:01.0\n", "bus1=01:00.0 01:00.1\n", "id=02:00.0\n", "fn2=00:05.2\n",
        "bus3=5 parented=5 children=4\n", "parent=00:01.0\n", "rescanned=0\n", "after_rescan=1\n", "kx_again=2\n",
        "caps=40 50 60 80\n", "find=80 ext=140\n"})
    EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
  EXPECT_NE(c.err.find("vek: Choosing: proc\n"), std::string::npos) << c.err;
}

// The kernel's sysfs files when it has them, /proc/bus/pci only without.
TEST(VekBus, ConfigurationFilesSysfsFirst) {
  struct Case {
    bool sysfs;
    const char *path;
  } cases[] = {
      {true, "/sys/bus/pci/devices/0000:00:00.0/config"},
      {false, "/proc/bus/pci/00/00.0"},
  };
  for (const Case &k : cases) {
    auto bus = devmodel::make_bus("two");
    ChildOut c = with_model_bus(
        *bus, [&] {
          // Selecting comes first because it makes the library choose a method and fill the device
          // list that the next line dereferences.
          printf("gen8=%s\n", select_by(PCI_SELECT_QUOR_GENERATION, mask(VEK_KX)).c_str());
          printf("path=%s\n", vek_pci.pci->devices->devfs_name);
          return 0;
        },
        PciFsOptions{k.sysfs});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("gen8=01:00.0 02:00.0\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(std::string("path=") + k.path + "\n"), std::string::npos) << c.out;
  }
}

TEST(VekBus, MethodChoice) {
  // vek_pci and vek_driver are values for VEK_PCI and VEK_DRIVER, null leaving the variable alone;
  // err and out are substrings to find. With "proc" and "1" both set, VEK_PCI wins and vekdrv is
  // reported as ignored.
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
      // Has to precede the first library call, because methods such as iocf8 and mm probe the host
      // while one is being chosen.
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
    // Expectations rather than assertions, as some cases are meant to end with status 1 and the
    // remaining ones should still run.
    EXPECT_EQ(c.status, k.status) << k.bus << " " << (k.vek_pci ? k.vek_pci : "-") << "\n" << c.err;
    EXPECT_NE(c.err.find(k.err), std::string::npos) << c.err;
    EXPECT_NE(c.out.find(k.out), std::string::npos) << c.out;
  }
}


TEST(VekBus, BrokenCapabilityLists) {
  struct Case {
    const char *bus;
    uint32_t poke_at, poke;  // a pointer set in the adapter's configuration space (0: none)
    std::vector<std::string> argv;
    const char *err;
  } cases[] = {
      {"loop", 0, 0, {"quor_port_failover"}, "Capability cycle found in dev at 01:00.0\n"},
      {"nocap", 0, 0, {"quor_port_failover"}, "has no vendor-specific capability"},
      {"nocap", 0, 0, {"quor_mdio_rw", "1.2"}, "has no vendor-specific capability"},
      // Into the standard header, from the list's head and from its last entry.
      {"one", 0x34, 0x10, {"quor_port_failover"}, "Capability pointer 0x10 out of range in dev at 01:00.0\n"},
      {"one", devmodel::kVendorCapPos + 1, 0x3f, {"quor_mdio_rw", "1.2"},
       "Capability pointer 0x3f out of range in dev at 01:00.0\n"},
      {"one", devmodel::kVendorCapPos + 1, 0xff, {"quor_port_failover"},
       "ERROR:vek_cfg_space_capability: cap_ptr =0xff\n"},
  };
  for (const Case &k : cases) {
    auto bus = devmodel::make_bus(k.bus);
    // Changes one byte before the child starts, so the tool meets the damaged list from its first
    // read. 0x34 holds the list head and kVendorCapPos + 1 an entry's next pointer; 0x10 and 0x3f
    // both fall in the 64-byte standard header, 0x3f being its last byte.
    if (k.poke_at != 0) bus->adapters[0]->poke(k.poke_at, 1, k.poke);
    ChildOut c = with_model_bus(*bus, [&] {
      std::vector<std::string> argv = k.argv;
      argv[0] = tool_path(argv[0]);
      // The tool's exit status becomes the child's, so the expected 1 comes from the tool itself;
      // a failed exec would give 127.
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
    // Model state is read inside the lambda once the tool has exited. Adapter 0 must stay at 0,
    // which proves that -b 1 reached only the second adapter.
    printf("\nfailover=%d config=%u other=%u\n", a, bus->adapters[1]->failover_config, bus->adapters[0]->failover_config);
    // The next program writes straight to the same descriptor, so text still buffered here would
    // come out after its output.
    fflush(stdout);
    int b = run_program({tool_path("quor_mdio_rw"), "-b", "1"});
    int x = run_program({tool_path("quor_mdio_rw"), "-b", "1", "-xx", "-S"});
    printf("\nstatus=%d %d nvr_reads=%d\n", b, x, bus->adapters[1]->phy.counts.write);
    return 0;
  });
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("failover=0 config=3 other=0\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("status=0 0"), std::string::npos) << c.out << c.err;
  // These are searched in the joint output of all the runs, so a match does not tell which run
  // printed it.
  for (const char *line :
       {"Found TVX-HOST-8B-R: XFI=QT2022, PLUG=XFP\n", "Using method: Quake-2022\n", "XFP info:\n",
        "\tstatus=0x0 Present Ready Signal-OK TX-ENABLED\n", "\tTemp = 35.5 Celsius\n", "\tTX bias = 6 mA\n",
        "\tLaser Wavelength (nm) = 850.0000\n", "\t+3.3 Supply (V) = 3.3\n", "\tType = XFP (6)\n",
        "\tCompliance = 10GBASE-SR (128)\n", "\tWavelength = 850 nm\n", "\n0x80: 06 00 07 80 ", "\n\nBank 0xA2:\n"})
    EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
}




}  // namespace
