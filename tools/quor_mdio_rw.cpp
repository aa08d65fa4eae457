// quor_mdio_rw - reads and writes the registers of an adapter's 10-gigabit
// PHY (clause-45 MDIO, bit-banged through a register of the on-board
// processor) and the memory of its pluggable transceiver, through the PHY
// or the firmware, and shows the transceiver's status and identification.
//
// Adapter memory is reached through two handles: the processor's SRAM and
// its register block, by the register window of the vendor capability
// (default), by BAR mappings (-N) or by a remote scan server (-g).

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "nrq_types.h"
#include "vek.h"
#include "vek_host.h"

namespace {

// Works out which card and PHY it faces, picks one way to reach the transceiver, then carries out
// one action: a register access, a dump, a rate test or a status display. mdio_read and mdio_write
// build frames from send_bits and ctl; i2c_read and i2c_write sit above them and use PHY registers
// or a firmware request. The choice is kept in globals that main must fill before a transceiver
// call. With multi-byte reads, refresh must run before i2c_read, which otherwise returns what an
// earlier load left.
enum XfiType { XFI_NONE, XFI_UNKNOWN, XFI_QT2022, XFI_AEL1002, XFI_AEL1010, XFI_FIRMWARE, XFI_VEK_DRIVER };
// Indexed by XfiType, so the order has to follow the enum.
const char *const xfi_names[] = {"none", "unknown", "Quake-2022", "Aeluros-1002", "Aeluros-1010", "Firmware",
                                 "Vek-driver-quor10ge-cmd"};
enum PlugType { PLUG_NONE, PLUG_UNKNOWN, PLUG_CX4, PLUG_XFP, PLUG_SFPP, PLUG_QSFP, PLUG_CJ };
// Indexed by PlugType in the same way.
const char *const plug_names[] = {"none", "unknown", "CX4", "XFP", "SFP+", "QSFP", "CJ"};

// The port address put into MDIO frames. Options -1 to -4 set it; if it is still 0, two-port cards
// and the remote path make it 1.
u32 PHY;
// Taken from the firmware header. Nonzero changes the bit layout in ctl, and the value is
// subtracted from PHY in firmware requests.
int K7ES;
XfiType xfi_type = XFI_NONE;
PlugType plug_type = PLUG_NONE;
// When set, i2c_read takes the bytes of address 0xa1 from the last refresh instead of loading them
// one at a time.
int opt_multi_read;
// What the firmware method needs: the open board, its vendor capability, and the SRAM offset of
// the 256-byte transceiver buffer. The status byte follows that buffer directly.
struct {
  vek_nic *nic;
  int cap_vs;
  u32 nic_xfp_offset;
} fw_var;
// Indexed by I2C read address, then byte. xfp_prepare fills it for the AEL1010 and firmware
// methods; the other two leave the data in the PHY.
u8 xfp_cache[256][256];
// The register address last sent to MMDs 0 to 4, which lets repeated accesses skip the address
// frame. It must follow the PHY's own address, or reads would come from the wrong register.
u32 current_pos[5];
cram_t Corvo_ram, Corvo_regs;

constexpr u32 kMdioReg = 481;
constexpr u32 kRegsOffset = 0xfffffe00u;
enum { kWinMode = 16, kWinData = 20, kWinAddr = 24 };

struct quake_regs {
  const char *name;
  int dev;
  int reg;
};
// The entry with a null name ends the -v loop, so it must stay last.
const quake_regs quake_list[] = {
    {"pma/pmd ctl", 1, 0x0}, {"pma/pmd status", 1, 0x1}, {"pma/pmd id0", 1, 0x2}, {"pma/pmd id1", 1, 0x3},
    {"pma/pmd speed ability", 1, 0x4}, {"pma/pmd devs0", 1, 0x5}, {"pma/pmd devs1", 1, 0x6},
    {"pma/pmd ctl_2", 1, 0x7}, {"pma/pmd rx dis", 1, 0x9}, {"pma/pmd rx sig", 1, 0xa}, {"pma/pmd oui_0", 1, 0xe},
    {"pma/pmd oui_1", 1, 0xf}, {"pma/pmd vs nvr ctl", 1, 0x8000}, {"pma/pmd vs msa customer field adr", 1, 0x800d},
    {"pma/pmd vs msa vendor field adr", 1, 0x800e}, {"pma/pmd vs msa 10gbase-type field", 1, 0x8018},
    {"pma/pmd rx alrm ctl", 1, 0x9000}, {"pma/pmd tx alrm ctl", 1, 0x9001}, {"pma/pmd lasi ctl", 1, 0x9002},
    {"pma/pmd rx alrm status", 1, 0x9003}, {"pma/pmd tx alrm status", 1, 0x9004},
    {"pma/pmd lasi status", 1, 0x9005}, {"pma/pmd tx flag ctl", 1, 0x9006}, {"pma/pmd rx flag ctl", 1, 0x9007},
    {"pma/pmd vs ctl", 1, 0xc001}, {"pma/pmd vs fiber power", 1, 0xc025}, {"pma/pmd xfp sta", 1, 0xc200},
    {"pma/pmd xfp ctl", 1, 0xc201}, {"pma/pmd quake PC0", 1, 0xd000}, {"pma/pmd quake PC1", 1, 0xd001},
    {"pma/pmd output pads", 1, 0xd004}, {"pma/pmd LED1", 1, 0xd006}, {"pma/pmd LED2", 1, 0xd007},
    {"pma/pmd LED3", 1, 0xd008}, {"pcs ctl_1", 3, 0x0}, {"pcs sta_1", 3, 0x1}, {"pcs id_0", 3, 0x2},
    {"pcs id_1", 3, 0x3}, {"pcs 10base-R sta_1", 3, 0x20}, {"pcs 10base-R sta_2", 3, 0x21}, {"xs ctl_1", 4, 0x0},
    {"xs sta_1", 4, 0x1}, {"xs id_0", 4, 0x2}, {"xs id_1", 4, 0x3}, {"xs lane sta", 4, 0x18},
    {"xs vs sta", 4, 0xc002}, {nullptr, 0, 0},
};

// A reading is the raw 16-bit word times mult, taken as two's complement first if sign is set.
struct aux_def {
  const char *name;
  double mult;
  bool sign;
};
// Indexed by a 4-bit code from the module. A null name means no line is printed. Laser temperature
// is in 1/256 degree: raw 0x1980 is 6528, so 25.5.
const aux_def aux_defs[16] = {
    {nullptr, 0, false}, {"APD Bias (V)", 0.01, false}, {nullptr, 0, false},
    {"TEC Current (mA)", 0.0001, false}, {"Laser Temp (Celsius)", 0.00390625, true},
    {"Laser Wavelength (nm)", 0.05, false}, {"+5.0 Supply (V)", 0.0001, false}, {"+3.3 Supply (V)", 0.0001, false},
    {"+1.8 Supply (V)", 0.0001, false}, {"-5.2 Supply (V)", 0.0001, false}, {"+5.0 Current (mA)", 0.0001, false},
    {nullptr, 0, false}, {nullptr, 0, false}, {"+3.3 Current (mA)", 0.0001, false},
    {"+1.8 Current (mA)", 0.0001, false}, {"-5.2 Current (mA)", 0.0001, false},
};

const char *const usage_text =
    "usage: mdio_rw is used to access PHY/Transceiver(TCVR) registers\n  mdio_rw [ -b<board_num ]                    -- "
    "display TCVR status\n  mdio_rw [ -b<board_num ]  <dev>.<reg>       -- display a PHY reg\n  mdio_rw [ "
    "-b<board_num ]  <dev>.<reg> <val> -- write <val> into PHY reg\n  mdio_rw [ -b<board_num ]  -v                -- "
    "dump a bunch of PHY regs\n\t  -- <reg> is parsed as base 10 unless prefixed with 0x\n\t Options:\n\t\t "
    "-b<board_num> : use NIC <board_num> (default 0)\n\t\t -s            : use single byte i2c op to access TCVR\n\t\t "
    "-S            : use multi-byte i2c op to access TCVR\n\t\t -xx            :dump the whole 256 byte TCVR table\n\t\t "
    "-N            : use bar2 MMIO to access MDIO bus\n\n\t examples:\n\t\t   mdio_rw           -- display TCVR "
    "status\n\t\t   mdio_rw 1.9       -- display laser-enable reg\n\t\t   mdio_rw 1.0xc200  -- display TCVR status pins "
    "(QT2022-only)\n\t\t   mdio_rw 1.9 0     -- turn laser on\n\t\t   mdio_rw 1.9 1     -- turn laser off\n";

[[noreturn]] void usage() {
  fputs(usage_text, stderr);
  exit(1);
}

[[noreturn]] void bad_arg(const char *why, const char *arg) {
  fprintf(stderr, "%s: %s\n", why, arg);
  usage();
}

// ---- MDIO ----

void ctl(u32 c) {
  u8 v = static_cast<u8>(c);
  // Callers use bit 0 for data, bit 1 to drive the line and bit 2 for the clock. This layout has
  // no drive bit, so an undriven line is written as data 1: 7 becomes 3, 0 becomes 1 and 4 becomes
  // 3.
  if (K7ES) v = static_cast<u8>(((c & 2) ? (c & 1) : 1) | ((c & 4) ? 2 : 0));
  cram_memcpy_write(&Corvo_regs, kMdioReg, &v, 1);
  vek_mb();
}

void send_bits(u32 word, int n) {
  // Sends the top n bits, highest first, so a count of 14 sends bits 31 to 18.
  for (int i = 31; i > 31 - n; i--) {
    u32 b = word >> i & 1;
    // The data bit is set up with the clock low, then held while the clock goes high.
    ctl(b | 2);
    ctl(b | 6);
  }
}

void addr_frame(int m, u32 a) {
  // The 32 ones are the preamble that comes before a frame.
  send_bits(0xffffffffu, 32);
  // A clause-45 address frame: start and opcode are zero, the port is at bit 23, the MMD at bit
  // 18, and 0x20000 is the turnaround pattern 10. The register address fills the low 16 bits.
  send_bits(a | 0x20000u | static_cast<u32>(m) << 18 | PHY << 23, 32);
  if (m <= 4) current_pos[m] = a;
}

// Pseudo-MMD 0 is the PHY's transceiver-data buffer in MMD 1.
void map_mmd(int *m, u32 *a) {
  // Register 5 of pseudo-MMD 0 becomes 1.0x800c. Both arguments change in place, so callers map
  // before they compare with current_pos.
  if (*m == 0) {
    *m = 1;
    *a += 0x8007;
  }
}

void mdio_write(int m, u32 a, u32 v) {
  map_mmd(&m, &a);
  if (m <= 4 && current_pos[m] != a) addr_frame(m, a);
  send_bits(0xffffffffu, 32);
  // Opcode 01 marks a write; the value takes the place the address had in the address frame.
  send_bits((v & 0xffff) | 0x10020000u | static_cast<u32>(m) << 18 | PHY << 23, 32);
}

// Keeps m0 beside the mapped MMD because the caller's number decides the opcode and whether the
// address moves on.
u32 mdio_read(int m0, u32 a) {
  int m = m0;
  map_mmd(&m, &a);
  if (m <= 4 && current_pos[m] != a) addr_frame(m, a);
  send_bits(0xffffffffu, 32);
  // Opcode 10 reads and then advances the PHY's address, which lets the transceiver buffer be read
  // in sequence without new address frames. Opcode 11 leaves the address where it is.
  u32 op = m0 == 0 ? 0x20000000u : 0x30000000u;
  // Stops after the 14 header bits, since the PHY drives the line from the turnaround on.
  send_bits(op | static_cast<u32>(m) << 18 | PHY << 23, 14);
  u32 bits = 0;
  // Two turnaround bits and sixteen data bits, sampled while the clock is low and the line is
  // released.
  for (int i = 0; i < 18; i++) {
    ctl(0);
    vek_mb();
    u8 in;
    cram_memcpy_read(&Corvo_regs, &in, kMdioReg, 1);
    ctl(4);
    bits = bits << 1 | (in & 1);
  }
  // A PHY that answers pulls the second turnaround bit low, giving the pattern 10: 0x2abcd is a
  // valid 0xabcd. A line left at ones gives 0x3ffff, which is reported and returned as 0.
  if ((bits >> 16 & 3) != 2) {
    printf("Invalid MDI access to PRTADR/PHY %d, MMD %d, bits=0x%x\n", static_cast<int>(PHY), m, bits);
    return 0;
  }
  // Follows the step the PHY made by itself. Without it the next sequential read would send a
  // needless address frame.
  if (m0 == 0) current_pos[1]++;
  return bits & 0xffff;
}

// ---- transceiver ----

void fw_request(u32 word) {
  vek_cfg_write(fw_var.nic, fw_var.cap_vs + kWinMode, 4, 10);
  vek_cfg_write(fw_var.nic, fw_var.cap_vs + kWinData, 4, word);
}

u8 fw_wait() {
  for (;;) {
    u8 st;
    cram_memcpy_read(&Corvo_ram, &st, fw_var.nic_xfp_offset + 256, 1);
    // The value 8 keeps the loop waiting. Callers take 0 as success and other values as failure.
    if (st != 8) return st;
    sched_yield();
  }
}

// Loads bytes start to start + count - 1 of the module to where i2c_read will look: the PHY's
// buffer or xfp_cache, depending on the method.
void xfp_prepare(u32 address, u32 start, u32 count) {
  // The low bit of an I2C address byte marks a read, so read addresses such as 0xa1 are odd.
  if (!(address & 1) || address < 3) abort();
  switch (xfi_type) {
    case XFI_QT2022:
    case XFI_AEL1002: {
      // Command 3 loads the module's data in one go, while 2 loads the single byte named in the
      // high half: byte 5 gives 0x502.
      u32 c = count >= 2 ? 3 : (start << 8) | 2;
      mdio_write(1, 0x8000, c);
      u32 st = mdio_read(1, 0x8000);
      // While the PHY works, the register reads as the command plus 8. For 0x502 that is 0x50a;
      // 0x506 or 0x502 means finished, and another value is fatal.
      while (st == c + 8) {
        usleep(100000);
        st = mdio_read(1, 0x8000);
      }
      if (st != c + 4 && st != c)
        vek_fatal("Fail to read TCVR data (%dbytes op) (page-read-status=0x%x)\n", static_cast<int>(count), st);
      break;
    }
    case XFI_AEL1010:
      for (u32 r = start; r < start + count; r++) {
        // Address and byte number share one register: byte 0x60 of 0xa1 is asked for with 0xa160.
        mdio_write(1, 0xc30a, (address << 8) + r);
        // The low two bits tell the state: 3 is still running and 2 is a failed read.
        u32 st;
        while (((st = mdio_read(1, 0xc30c)) & 3) == 3) sched_yield();
        if ((st & 3) == 2) vek_fatal("Reading XFP %d, status=%d\n", static_cast<int>(r), 2);
        // The byte arrives in the upper half of the register, so 0x4100 yields 0x41.
        xfp_cache[address][r & 0xff] = static_cast<u8>(mdio_read(1, 0xc30b) >> 8);
      }
      break;
    case XFI_FIRMWARE: {
      // Overwrites what an earlier request left, so old bytes are not taken for new ones.
      cram_memset(&Corvo_ram, fw_var.nic_xfp_offset + start, 0xff, count);
      // Must come before the request is posted, as a 0 left from the last one would count as
      // success.
      cram_memset(&Corvo_ram, fw_var.nic_xfp_offset + 256, 0xff, 1);
      // The count has eight bits in the request. A full page of 256 would spill into the start
      // field, so it is coded as 0.
      u32 n = (start == 0 && count == 256) ? 0 : count;
      // One byte each for port, address, start and count. A full page of 0xa1 on port 1, with K7ES
      // 0, is 0x01a10000.
      fw_request((PHY - static_cast<u32>(K7ES)) << 24 | address << 16 | start << 8 | n);
      u8 st = fw_wait();
      if (st != 0) vek_fatal("Performing xfp-access: %d\n", st);
      cram_memcpy_read(&Corvo_ram, &xfp_cache[address][start], fw_var.nic_xfp_offset + start, count);
      break;
    }
    default: vek_fatal("No method\n");
  }
}

// Loads the whole page in one request. Call it again whenever fresh values are wanted in
// multi-byte mode.
void refresh() { xfp_prepare(0xa1, 0, 256); }

u32 i2c_read(int slave, u32 reg) {
  // Slave 0 becomes 0xa1 and slave 1 becomes 0xa3.
  u32 address = 2 * static_cast<u32>(slave) + 0xa1;
  if (!(address & 1) || reg > 255) abort();
  // refresh covers address 0xa1 alone, so the second bank is loaded byte by byte even in
  // multi-byte mode.
  if (!(address == 0xa1 && opt_multi_read)) xfp_prepare(address, reg, 1);
  switch (xfi_type) {
    case XFI_QT2022:
    case XFI_AEL1002: return mdio_read(0, reg);
    case XFI_AEL1010:
    case XFI_FIRMWARE: return xfp_cache[address][reg];
    default: vek_fatal("No method");
  }
  return 0;
}

// The higher byte comes first: 0x19 followed by 0x80 gives 0x1980.
u32 i2c_read_16(int bank, u32 reg) { return i2c_read(bank, reg) * 256 + i2c_read(bank, reg + 1); }

void i2c_write(u32 address, u32 reg, u32 value) {
  // Takes the raw I2C write address, which is even, unlike the slave number i2c_read expects.
  if ((address & 1) || address < 2) abort();
  // Writing is done by the firmware method; with the others this returns without touching the
  // module.
  if (xfi_type != XFI_FIRMWARE) return;
  u8 v = static_cast<u8>(value);
  // The value must be in the buffer, at the offset of its own register, before the request tells
  // the firmware to use it.
  cram_memcpy_write(&Corvo_ram, fw_var.nic_xfp_offset + reg, &v, 1);
  cram_memset(&Corvo_ram, fw_var.nic_xfp_offset + 256, 0xff, 1);
  fw_request((PHY - static_cast<u32>(K7ES)) << 24 | address << 16 | reg << 8 | 1);
  if (fw_wait() != 0) vek_fatal("Performing tcvr write\n");
}

// ---- displays ----

void print_bits(const char *head, u32 v, const char *const *names, int n) {
  printf("%s", head);
  // The first name belongs to the highest bit: with eight names, names[0] is bit 7.
  for (int i = 0; i < n; i++) printf("%s%s", i ? " " : "", (v >> (n - 1 - i) & 1) ? names[i] : "");
  printf("\n");
}

std::string field(u32 o, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s.push_back(static_cast<char>(i2c_read(0, o + static_cast<u32>(i))));
  return s;
}

// The offset is where the identification block starts: 128 for XFP and QSFP, 0 for SFP+.
void identification(u32 o) {
  u32 type = i2c_read(0, o);
  printf("\tType = %s (%d)\n", type == 3 ? "SFP" : type == 6 ? "XFP" : type == 12 ? "QSFP" : "??", type);
  u32 conn = i2c_read(0, o + 2);
  printf("\tConnector = %s (%d)\n", conn == 1 ? "SC" : conn == 7 ? "LC" : conn == 12 ? "MPO" : "??", conn);
  u32 comp = i2c_read(0, o + 3);
  const char *cname = "??";
  // The same compliance bit means different things by module: 0x40 is 10GBASE-LR on an XFP and
  // 10GBASE-LRM otherwise.
  if (plug_type == PLUG_XFP)
    cname = (comp & 0x80) ? "10GBASE-SR" : (comp & 0x40) ? "10GBASE-LR" : (comp & 0x20) ? "10GBASE-ER" : "??";
  else
    cname = (comp & 0x40) ? "10GBASE-LRM" : (comp & 0x20) ? "10GBASE-LR" : (comp & 0x10) ? "10GBASE-SR" : "??";
  printf("\tCompliance = %s (%d)\n", cname, comp);
  // XFP and QSFP give the wavelength in steps of 0.05 nm, so 17000 is 850 nm. SFP+ gives whole
  // nanometres, two bytes further on.
  if (plug_type == PLUG_QSFP || plug_type == PLUG_XFP)
    printf("\tWavelength = %g nm\n", i2c_read_16(0, o + 58) * 0.05);
  else
    printf("\tWavelength = %d nm\n", static_cast<int>(i2c_read_16(0, o + 60)));
  printf("\tVendor = %s\n", field(o + 20, 16).c_str());
  printf("\tPN = %s\n", field(o + 40, 16).c_str());
  printf("\tSN = %s\n", field(o + 68, 16).c_str());
  // Two digits each for year, month and day, then two more characters shown in brackets: "090315"
  // prints as 2009/03/15.
  std::string d = field(o + 84, 8);
  printf("\tDate = 20%c%c/%c%c/%c%c (%c%c)\n", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void monitors(int bank, bool vcc) {
  // Signed, in 1/256 degree: 0x1980 is 25.5 and 0xff00 is -1.
  printf("\tTemp = %g Celsius\n", static_cast<int16_t>(i2c_read_16(bank, 96)) / 256.0);
  if (vcc) printf("\tVcc = %g V\n", i2c_read_16(bank, 98) * 0.0001);
  printf("\tTX bias = %g mA\n", i2c_read_16(bank, 100) * 0.002);
  printf("\tTX power = %g mW\n", i2c_read_16(bank, 102) * 0.0001);
  printf("\tRX power = %g mW\n", i2c_read_16(bank, 104) * 0.0001);
}

void xfp_status() {
  printf("XFP info:\n");
  // This PHY shows the module's pins in a register, so a missing module is found here and ends the
  // program before a transceiver read is tried.
  if (xfi_type == XFI_QT2022) {
    u32 s = mdio_read(1, 0xc200);
    printf("\tstatus=0x%x %s %s %s %s\n", s, (s & 1) ? "Absent" : "Present", (s & 2) ? "NOT-ready" : "Ready",
           (s & 8) ? "No-Signal" : "Signal-OK", (s & 0x8000) ? "TX-DISABLED" : "TX-ENABLED");
    if (s & 1) exit(0);
  }
  static const char *const latch[] = {"+tx-not-ready", "+tx-fault", "+tx-tx-cdr-not-locked", "+rx-not-ready",
                                      "+rx-loss-of-signal", "+rx-cdr-not-locked", "+not-ready", "+reset-complete"};
  if (opt_multi_read) refresh();
  print_bits("\tLatched status:\n\t", i2c_read(0, 84), latch, 8);
  usleep(200000);
  // Without a second load, multi-byte mode would print the first reading again as the current one.
  if (opt_multi_read) refresh();
  print_bits("\tCurrent status:\n\t", i2c_read(0, 84), latch, 8);
  monitors(0, false);
  // The high half selects what the word at 106 measures, the low half the word at 108. With 0x47
  // they are laser temperature and +3.3 supply.
  u32 aux = i2c_read(0, 222);
  const aux_def &hi = aux_defs[aux >> 4 & 15], &lo = aux_defs[aux & 15];
  if (hi.name != nullptr) {
    u32 w = i2c_read_16(0, 106);
    printf("\t%s = %.4f\n", hi.name, (hi.sign ? static_cast<int16_t>(w) : static_cast<int>(w)) * hi.mult);
  }
  if (lo.name != nullptr) {
    u32 w = i2c_read_16(0, 108);
    printf("\t%s = %g\n", lo.name, (lo.sign ? static_cast<int16_t>(w) : static_cast<int>(w)) * lo.mult);
  }
  identification(128);
}

void sfpp_status() {
  printf("SFP+ info:\n");
  if (opt_multi_read) refresh();
  static const char *const bits[] = {"+tx-disable", "+soft-tx-disable", "+tx-fault", "+rx-los",
                                     "+not-data-ready-bar"};
  u32 s = i2c_read(1, 110);
  // Packs bits 7, 6, 2, 1 and 0 side by side in the order of the names. 0x82 becomes 0x12, printed
  // as +tx-disable and +rx-los.
  u32 picked = (s >> 7 & 1) << 4 | (s >> 6 & 1) << 3 | (s >> 2 & 1) << 2 | (s >> 1 & 1) << 1 | (s & 1);
  print_bits("\tCurrent status:\n\t", picked, bits, 5);
  monitors(1, true);
  identification(0);
}

void qsfp_status(long lanes) {
  // A lane setting replaces the display: 0 writes 0x0f, turning off all four transmitters, and a
  // larger number writes 0 to turn them on. The default of -1 goes on to the status.
  if (lanes >= 0) {
    i2c_write(0xa0, 86, lanes == 0 ? 0x0f : 0);
    return;
  }
  printf("QSFP info:\n");
  if (opt_multi_read) refresh();
  printf("SN-digit=%c\n", static_cast<char>(i2c_read(0, 205)));
  u32 st = i2c_read(0, 2);
  printf("status(0x%x): %s %s\n", st, (st & 1) ? "Not-Ready" : "", (st & 2) ? "IntL" : "");
  for (int pass = 0; pass < 2; pass++) {
    u32 v = i2c_read(0, 3);
    printf(pass ? "LOS: current = %s %s %s %s\n" : "LOS: latched = %s %s %s %s\n", (v & 1) ? "rx1" : "",
           (v & 2) ? "rx2" : "", (v & 4) ? "rx3" : "", (v & 8) ? "rx4" : "");
  }
  for (int pass = 0; pass < 2; pass++) {
    u32 v = i2c_read(0, 4);
    printf(pass ? "TX-Fault current = %s %s %s %s\n" : "TX-Fault: latched = %s %s %s %s\n", (v & 1) ? "tx1" : "",
           (v & 2) ? "tx2" : "", (v & 4) ? "tx3" : "", (v & 8) ? "tx4" : "");
  }
  printf("\tTemp = %g Celsius\n", static_cast<int16_t>(i2c_read_16(0, 22)) / 256.0);
  printf("\tVcc = %g V\n", i2c_read_16(0, 26) * 0.0001);
  printf("\tTX disable = 0x%x\n", i2c_read(0, 86));
  printf("\n");
  identification(128);
}

void dump_bank(int slave) {
  for (u32 r = 0; r < 256; r++) {
    if (r % 16 == 0) printf("\n0x%02x: ", r);
    printf("%02x ", i2c_read(slave, r));
  }
}

// ---- set-up ----

u32 be32(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool parse_u32(const char *s, u32 max, u32 *out) {
  if (*s == '\0') return false;
  char *end;
  // Base 0 accepts 0x for hexadecimal and a leading 0 for octal, so "010" is 8.
  unsigned long v = strtoul(s, &end, 0);
  if (*end != '\0' || v > max) return false;
  *out = static_cast<u32>(v);
  return true;
}

std::string spec_value(const u8 *specs, const char *key) {
  size_t kl = strlen(key);
  // The block is a run of NUL-terminated strings closed by an empty one. With "PC=A" then "XFI=B",
  // the key "XFI=" returns "B"; a key that is absent gives an empty string.
  for (size_t i = 0; i < 256 && specs[i] != '\0';) {
    const char *s = reinterpret_cast<const char *>(specs + i);
    size_t len = strnlen(s, 256 - i);
    if (strncmp(s, key, kl) == 0) return std::string(s + kl, len - kl);
    i += len + 1;
  }
  return "";
}

}  // namespace

extern "C" int quor_mdio_rw_main(int argc, char **argv) {
  // Line buffering keeps output in step with stderr even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long unit = 0, lanes = -1;
  u32 count = 1;
  int opt_x = 0;
  bool dump = false, rate = false, bars = false, on_tcvr = false;
  XfiType forced = XFI_NONE;
  const char *remote = nullptr, *rabbit = nullptr;
  // No register address has this value, so the first access to an MMD sends its address frame.
  for (int i = 0; i < 5; i++) current_pos[i] = 0xffffffffu;
  int c;
  while ((c = getopt(argc, argv, "b:r:n:g:vNRxsSaf4321il:")) != -1) {
    char *end;
    switch (c) {
      case 'b':
        unit = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || unit < 0 || unit > 0xffff) bad_arg("Invalid board number", optarg);
        break;
      case 'r': rabbit = optarg; break;
      case 'n':
        if (!parse_u32(optarg, 0x10000, &count) || count == 0) bad_arg("Invalid register count", optarg);
        break;
      case 'g': remote = optarg; break;
      case 'v': dump = true; break;
      case 'N': bars = true; break;
      case 'R': rate = true; break;
      case 'x': opt_x++; break;
      case 's': opt_multi_read = 0; break;
      case 'S': opt_multi_read = 1; break;
      case 'a': forced = XFI_AEL1010; break;
      case 'f': forced = XFI_FIRMWARE; break;
      case '1': case '2': case '3': case '4': PHY = static_cast<u32>(c - '0'); break;
      case 'i': on_tcvr = true; break;
      case 'l':
        lanes = strtol(optarg, &end, 0);
        if (*optarg == '\0' || *end != '\0') bad_arg("Invalid lane setting", optarg);
        break;
      default: usage();
    }
  }
  int npos = argc - optind;
  if (npos > 2) usage();
  // Positional arguments are checked before the board is touched.
  u32 dev = 0, reg = 0, value = 0;
  if (npos >= 1) {
    const char *arg = argv[optind];
    char *end;
    unsigned long d = strtoul(arg, &end, 0);
    if (end == arg || *end != '.') vek_fatal("Invalid register syntax: %s\n", arg);
    unsigned long r = strtoul(end + 1, &end, 0);
    if (*end != '\0') bad_arg("Invalid register", arg);
    // With -i, a read names slave 0 or 1 while a write names the raw I2C address. Without it, dev
    // is an MMD from 0 to 31.
    u32 dev_max = on_tcvr ? (npos == 2 ? 0xfe : 1) : 31;
    u32 reg_max = on_tcvr ? 255 : 0xffff;
    if (d > dev_max) bad_arg(on_tcvr ? "Transceiver address out of range" : "MMD out of range", arg);
    if (on_tcvr && npos == 2 && (d & 1 || d < 2)) bad_arg("Transceiver write address must be even", arg);
    // Checks the last register as well as the first: two registers from 0xffff would end at
    // 0x10000 and are refused. r is tested first, so the sum cannot overflow.
    if (r > reg_max || r + count - 1 > reg_max) bad_arg("Register out of range", arg);
    dev = static_cast<u32>(d);
    reg = static_cast<u32>(r);
    if (npos == 2 && !parse_u32(argv[optind + 1], on_tcvr ? 0xff : 0xffff, &value))
      bad_arg("Value out of range", argv[optind + 1]);
  }

  if (rabbit != nullptr) cram_open_rabbit(&Corvo_ram, rabbit);
  if (remote != nullptr) {
    std::string spec = remote;
    // The form is host:slot:port, and a part left out stays 0.
    std::string host = spec.substr(0, spec.find(':'));
    int slot = 0, port = 0;
    size_t p1 = spec.find(':');
    if (p1 != std::string::npos) {
      slot = static_cast<int>(strtoul(spec.c_str() + p1 + 1, nullptr, 0));
      size_t p2 = spec.find(':', p1 + 1);
      if (p2 != std::string::npos) port = static_cast<int>(strtoul(spec.c_str() + p2 + 1, nullptr, 0));
    }
    fprintf(stderr, "Opening %s:%d:%d\n", host.c_str(), slot, port);
    cram_open_2z(&Corvo_ram, host.c_str(), slot, port);
    // Both handles are one connection seen at different offsets, which is why a single cram_close
    // ends it.
    Corvo_regs = Corvo_ram;
    Corvo_regs.offset = kRegsOffset;
    // The firmware header is not read on this path, so port, method and plug are fixed here.
    PHY = 1;
    xfi_type = XFI_AEL1010;
    plug_type = PLUG_SFPP;
    printf("Using method: %s\n", xfi_names[xfi_type]);
  } else {
    vek_nic *nic;
    if (bars) {
      nic = vek_open(static_cast<int>(unit), VEK_KX, 0);
      if (nic->base == nullptr || nic->base2 == nullptr)
        vek_fatal("NIC at %s: BAR%d is not mapped, cannot use -N\n", nic->dev->name, nic->base == nullptr ? 0 : 2);
      cram_open_pio(&Corvo_regs, nic->base2 + 0xffe00);
      cram_open_pio(&Corvo_ram, nic->base);
    } else {
      nic = vek_open(static_cast<int>(unit), VEK_KX, VEK_BAR_SKIP);
      vek_vendor_cap(nic);
      cram_open_cfg_pio(&Corvo_regs, nic);
      Corvo_regs.offset = kRegsOffset;
      cram_open_cfg_pio(&Corvo_ram, nic);
    }
    fw_var.nic = nic;
    u8 word[4];
    cram_memcpy_read(&Corvo_ram, word, NRQ_GEN_HEADER_PTR, 4);
    u32 hdr_off = be32(word);
    // The header address must be nonzero, a multiple of 4 and below 1 MB: 0x1002 fails because the
    // mask drops its bit 1.
    if (hdr_off == 0 || hdr_off != (hdr_off & 0xffffc)) vek_fatal("Cannot find nrq-hdr, hdr_off=0x%x\n", hdr_off);
    u8 hdr[sizeof(nrq_gen_header_t)];
    cram_memcpy_read(&Corvo_ram, hdr, hdr_off, sizeof hdr);
    u8 specs[256];
    cram_memcpy_read(&Corvo_ram, specs, be32(hdr + offsetof(nrq_gen_header_t, string_specs)), sizeof specs);
    // Gives spec_value both a final terminator and the empty string that ends its loop.
    specs[254] = specs[255] = 0;
    const u8 *k = hdr + offsetof(nrq_gen_header_t, handoff_id_major);
    K7ES = k[0] << 8 | k[1];
    std::string pc = spec_value(specs, "PC="), xfi = spec_value(specs, "XFI=");
    if (pc == "K7ES-Proto-NIC") pc = "TVX-HOST-8B-QP";
    if (pc.compare(0, 8, "TVX-HOST") != 0) vek_fatal("Unknown Quor 10G NIC, PC=%s\n", pc.c_str());
    std::string plug;
    // Skips the "TVX-HOST" prefix and one field, so "TVX-HOST-8B-QP" leaves "-QP".
    size_t dash = pc.find('-', 8);
    if (dash != std::string::npos) {
      size_t next = pc.find('-', dash + 1);
      if (next != std::string::npos) {
        plug = pc.substr(next);
        // Keeps the dash and the character after it, then capitals, 2 and 4, which trims a
        // trailing revision: "-CJ3" becomes "-CJ".
        size_t cut = 2;
        while (cut < plug.size() && ((plug[cut] >= 'A' && plug[cut] <= 'Z') || plug[cut] == '2' || plug[cut] == '4'))
          cut++;
        plug.resize(cut < plug.size() ? cut : plug.size());
      }
    }
    if (plug == "-R") {
      plug_type = PLUG_XFP;
    } else if (plug == "-C") {
      plug_type = PLUG_CX4;
    } else if (plug == "-CJ") {
      plug_type = PLUG_CJ;
    } else if (plug == "-QP" || plug == "-2QP") {
      plug_type = PLUG_QSFP;
      // Two-port cards start at port 1 unless an option already chose one.
      if (plug == "-2QP" && PHY == 0) PHY = 1;
    } else if (plug == "-S" || plug == "-2S") {
      plug_type = PLUG_SFPP;
      if (plug == "-2S" && PHY == 0) PHY = 1;
    } else if (forced == XFI_FIRMWARE) {
      // With -f an unknown card is accepted. plug_type stays PLUG_NONE, so register accesses work
      // but the status display has no method.
      fprintf(stderr, "Unknown card PC=%s\n", pc.c_str());
    } else {
      vek_fatal("Unknown card PC=%s\n", pc.c_str());
    }
    // The card's own string comes first, then the forced method, then a default by plug. Testing
    // the forced method here keeps a card without a known plug out of the fatal branch.
    if (xfi == "AEL1010")
      xfi_type = XFI_AEL1010;
    else if (xfi == "QT2022")
      xfi_type = XFI_QT2022;
    else if (forced != XFI_NONE)
      xfi_type = forced;
    else if (plug_type == PLUG_XFP)
      xfi_type = XFI_QT2022;
    else if (plug_type == PLUG_QSFP)
      xfi_type = XFI_FIRMWARE;
    else if (plug_type == PLUG_SFPP)
      xfi_type = K7ES ? XFI_FIRMWARE : XFI_AEL1010;
    else
      vek_fatal("only applies to NIC with PHY mgmt (XFP/SFP+/QSFP), not this card:\n\t\t PC=%s  phy=%s plug=%s\n",
                pc.c_str(), xfi_names[xfi_type], plug_names[plug_type]);
    printf("Found %s: XFI=%s, PLUG=%s\n", pc.c_str(), xfi.c_str(), plug_names[plug_type]);
    // A forced method also wins over the card's string.
    if (forced != XFI_NONE) xfi_type = forced;
    if (forced != XFI_AEL1010) {
      fw_var.cap_vs = vek_vendor_cap(nic);
      vek_cfg_write(nic, fw_var.cap_vs + kWinMode, 4, 10);
      // Cleared first, so that a 0 read back below means the firmware offered no buffer.
      vek_cfg_write(nic, fw_var.cap_vs + kWinAddr, 4, 0);
      vek_cfg_write(nic, fw_var.cap_vs + kWinData, 4, 256);
      u32 off = vek_cfg_read(nic, fw_var.cap_vs + kWinAddr, 4);
      if (off != 0) {
        // The buffer and its status byte must lie inside the SRAM.
        if (off > nic->sram_size - 257) vek_fatal("Firmware transceiver buffer at 0x%x is outside SRAM\n", off);
        fw_var.nic_xfp_offset = off;
        if (xfi_type != XFI_FIRMWARE) fprintf(stderr, "Using Firmware method rather than %s\n", xfi_names[xfi_type]);
        // A buffer offered by the firmware takes precedence over the card's direct method; -a
        // avoids this by skipping the query.
        xfi_type = XFI_FIRMWARE;
      } else if (xfi_type == XFI_FIRMWARE) {
        vek_fatal("Firmware does not support XFP query prog-intf\n");
      }
    }
    printf("Using method: %s\n", xfi_names[xfi_type]);
  }

  // One action runs per call, in this order of precedence: -v, a register argument, -R, then
  // status or the -xx dump.
  if (dump) {
    for (const quake_regs *q = quake_list; q->name != nullptr; q++)
      printf("%d.%xh (%s): 0x%x\n", q->dev, q->reg, q->name, mdio_read(q->dev, static_cast<u32>(q->reg)));
  } else if (npos == 1) {
    for (u32 i = 0; i < count; i++) {
      u32 v = on_tcvr ? i2c_read(static_cast<int>(dev), reg + i) : mdio_read(static_cast<int>(dev), reg + i);
      printf("0x%x.%xh = 0x%x\n", dev, reg + i, v);
    }
  } else if (npos == 2) {
    printf("Setting %d.%xh = 0x%x\n", dev, reg, value);
    if (on_tcvr)
      i2c_write(dev, reg, value);
    else
      mdio_write(static_cast<int>(dev), reg, value);
  } else if (rate) {
    // Sends the address frame before the clock starts, so the timed reads of the same register
    // need none.
    mdio_read(3, 0xc037);
    u64 start = vek_xget_usecs(), sum = 0;
    for (int i = 0; i < 100; i++) {
      u32 v = mdio_read(3, 0xc037);
      printf("0x%x\n", v);
      sum += v;
    }
    u64 us = vek_xget_usecs() - start;
    // The readings are counted as 32-bit words, and bits per microsecond equal Mbit/s: a sum of
    // 10000 over 100 us is 3200. An elapsed time of 0 is taken as 1 to avoid dividing by zero.
    printf("%g Mbit/s of DOWN\n", static_cast<double>(sum * 32) / static_cast<double>(us ? us : 1));
  } else if (opt_x < 2) {
    switch (plug_type) {
      case PLUG_XFP: xfp_status(); break;
      case PLUG_SFPP: sfpp_status(); break;
      case PLUG_QSFP: qsfp_status(lanes); break;
      default: vek_fatal("No method\n");
    }
  } else {
    if (opt_multi_read) refresh();
    dump_bank(0);
    printf("\n\nBank 0xA2:\n");
    if (plug_type == PLUG_SFPP) {
      dump_bank(1);
      printf("\n");
    }
  }
  // Only the remote connection is closed by hand; the local handles last until the process exits.
  if (Corvo_regs.type == CRAM_2Z) cram_close(&Corvo_regs);
  return 0;
}
