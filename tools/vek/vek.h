/*
 * vek.h - the board-access library: PCI configuration-access methods, one
 * scan of all buses, selection of the adapters, opening a board (BAR
 * mappings, configuration mirror, capability index) and access to the
 * on-board processor's memory by whichever path the host offers.
 *
 * Linked statically into quor_mdio_rw and quor_port_failover.
 * Single-threaded; state lives in process globals. Fatal conditions print
 * "ERROR:" with the source unit and line and end the process with status 1.
 */
#ifndef VEK_H
#define VEK_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "kop_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

struct pci_dev;
struct pci_access;

/* One table per method; an empty slot is null. */
typedef struct vek_pci_ops {
  /* Compared with user_method when a method is chosen. */
  const char *name;
  /* The accessors in vek_core.cpp call these six, and the scan calls init_dev, without a null
     check, so a method must fill them. */
  unsigned (*readb)(struct pci_dev *, int reg);
  unsigned (*readw)(struct pci_dev *, int reg);
  unsigned (*readl)(struct pci_dev *, int reg);
  void (*writeb)(struct pci_dev *, int reg, unsigned value);
  void (*writew)(struct pci_dev *, int reg, unsigned value);
  void (*writel)(struct pci_dev *, int reg, unsigned value);
  /* Runs at the start of a scan with max_domains already 1; a method with more domains raises it
     here, before the bridge tables are sized. */
  void (*init)(struct pci_access *);
  /* Runs after the device records have been closed and freed. */
  void (*fini)(struct pci_access *);
  void *(*mmap_bar)(struct pci_dev *, int bar, u64 offset, size_t size);
  /* When present, buses it denies are skipped, and function 0 no longer decides whether the others
     in its slot are probed. When null, all 256 buses are tried. */
  int (*has_bus)(struct pci_access *, u8 domain, u8 bus);
  int (*can_access_ext_conf)(struct pci_dev *);
  /* A negative result rejects the method; a null slot accepts it. */
  int (*probe)(struct pci_access *);
  /* Gets a zeroed record with its address filled in and returns null when no such function exists.
     The record is then freed, so the method must not keep it. */
  struct pci_dev *(*init_dev)(struct pci_dev *);
  void (*close_dev)(struct pci_dev *);
} vek_pci_ops;

typedef struct pci_access {
  void *u; /* the method's private record */
  /* Null until a scan; pci_scan_bus takes any non-null list as up to date. */
  struct pci_dev *devices;
  /* Address of the last next link, or of devices while the list is empty, so records are appended
     in scan order without a walk. */
  struct pci_dev **dev_tail;
  const vek_pci_ops *ops;
  int max_domains;
  int error, numeric_ids, buscentric; /* not used */
  const char *id_file_name;           /* not used */
  int writeable;                      /* not used */
  int method;
  void *current_id_bucket, *id_hash;  /* not used */
  int id_lookup_mode, id_load_failed, id_cache_status, free_id_name; /* not used */
} pci_access;

typedef struct pci_dev {
  u16 vendor_id, device_id, device_class;
  u64 base_addr[6];
  u64 size[6];
  u64 rom_base_addr, rom_size; /* not used */
  u8 domain, bus, dev, func, irq;
  u8 rw;
  u8 is_bridge;
  /* Read for bridges alone, and the index of the bridge in its domain's table. */
  u8 secondary_bus;
  struct pci_dev *parent;
  struct pci_access *pci;
  char name[32];
  char devfs_name[128];
  int handle;
  u32 cfg_addr;
  struct pci_dev *next;
  /* The first four children found; later ones still get their parent link, and child_nb stays at
     4. */
  struct pci_dev *child[4];
  u32 child_nb;
  u32 known_fields; /* not used */
  char *phy_slot;   /* not used */
} pci_dev;

typedef struct pci_filter {
  int vid, did, domain, bus, slot, func; /* -1: any */
} pci_filter;

/* Tells vek_select how to read its criteria pointer: as a string for a slot or an ID, as an
   integer mask for a generation. */
typedef enum vek_criteria_type_t {
  PCI_SELECT_SLOT = 1,
  PCI_SELECT_ID = 2,
  PCI_SELECT_QUOR_GENERATION = 3
} vek_criteria_type_t;

/* Each value is a bit of its own, so they combine in a mask: 5 selects VEK_C4 and VEK_CX.
   VEK_UNKNOWN stands for a multigen device whose revision vek_nic_type does not list. */
typedef enum vek_nic_type_t {
  VEK_C4 = 1,
  VEK_PCI64 = 2,
  VEK_CX = 4,
  VEK_KX = 8,
  VEK_UNKNOWN = 0x40000000
} vek_nic_type_t;

/* Valid numbers are 0 to 10. They are also the priority: choose_method tries the highest first, so
   VEK_METHOD_VEKDRV comes before VEK_METHOD_PROC. */
#define VEK_MAX_METHODS 11
enum { VEK_METHOD_KOPCFG = 1, VEK_METHOD_IOCF8 = 2, VEK_METHOD_MM = 3, VEK_METHOD_PROC = 4,
       VEK_METHOD_VEKDRV = 9 };

extern pci_access *pci_methods[VEK_MAX_METHODS];
struct vek_pci_state {
  /* Indexed by domain, then by a bridge's secondary bus; a domain's table stays null until its
     first device is added. */
  pci_dev ***bridges; /* max_domains tables of 256 */
  pci_access *pci;    /* the chosen method */
};
extern struct vek_pci_state vek_pci;
extern const char *user_method;
extern int vek_verbose;

/* A number out of range is ignored, and a second method under the same number replaces the first. */
void vek_pci_register(int method, pci_access *);
void vek_pci_init(void);
pci_access *pci_alloc(void);
/* Drops the current method's device records first, so pointers from an earlier vek_select must not
   be used afterwards. */
void vek_pci_method(unsigned m);
void pci_scan_bus(pci_access *);
/* The array belongs to the caller, who frees it; the records in it stay owned by the method's
   list. With no match the array is null and the count 0. */
void vek_select(vek_criteria_type_t type, const void *criteria, pci_dev ***devs, int *count);
int vek_num_dev(int mask);
/* Only drops the list; the next selection does the scan. */
void vek_pci_rescan(void);
pci_dev *vek_pci_dev_init(pci_access *, pci_dev *rec, int domain, int bus, int slot, int func);
const char *vek_pci_name(pci_dev *);
/* The generation bits of a device, 0 when it is none of the maker's. */
vek_nic_type_t vek_nic_type(pci_dev *);

void vek_filter_one(const char **s, int *val);
char *pci_filter_parse_slot(pci_filter *, const char *);
void pci_filter_parse_id(pci_filter *, const char *);
int pci_filter_match(pci_filter *, pci_dev *);

unsigned pci_read_byte(pci_dev *, int reg);
unsigned pci_read_word(pci_dev *, int reg);
unsigned pci_read_long(pci_dev *, int reg);
void pci_write_byte(pci_dev *, int reg, unsigned v);
void pci_write_word(pci_dev *, int reg, unsigned v);
void pci_write_long(pci_dev *, int reg, unsigned v);
/* Reads byte by byte and returns 1 in every case. */
int pci_read_block(pci_dev *, int reg, u8 *buf, int len);
void _pci_read_bitfield(pci_dev *, int off, void *field, size_t size);
void _pci_write_bitfield(pci_dev *, int off, const void *field, size_t size);

/* idx counts matches from 0; a result of 0 means none, since no capability can start there. */
int vek_find_capability_n(pci_dev *, int cap_id, int idx);
int vek_find_hyper_capability(pci_dev *, int hyper_id, int idx);
int vek_find_ext_capability(pci_dev *, int ext_cap_id);
int vek_can_access_ext_conf(pci_dev *);

/* ---- methods' shared pieces ---- */

/* Physical memory: "/proc/umem", else "/dev/mem". */
void *ioremap_dev(u64 phys, size_t size, int nofail);
void *kopcfg_mmap(pci_dev *, u64 offset, size_t length);

typedef struct quor_pci_cfg quor_pci_cfg_t;
typedef struct vek_pci_cfg_req {
  u16 offset;
  u16 width;
  u32 val;
} vek_pci_cfg_req;
#define VEKDRV_PCI_CFG_READ 0xc0087504u
#define VEKDRV_PCI_CFG_WRITE 0x40087505u
#define VEKDRV_BAR0_OFFSET 0x1000000
#define VEKDRV_BAR2_OFFSET 0x2000000

/* ---- opening a board ---- */

typedef struct vek_old_eeprom {
  /* The fields fall on their natural boundaries: version and board ID fill bytes 4 to 11, so
     corvo_sram_size sits at 12, and the record is 128 bytes without padding. Changing one width
     can shift all that follows. */
  u32 corvo_clockval;
  u16 corvo_cpu_version;
  u8 corvo_board_id[6];
  u32 corvo_sram_size;
  u8 fpga_version[32];
  u8 more_version[16];
  u16 delay_line_value;
  u16 board_type;
  u16 bus_type;
  u16 product_code;
  u32 serial_number;
  u8 board_label[32];
  u16 max_corvo_speed;
  u16 future_use[7];
  u32 unused_4_bytes;
} vek_old_eeprom;

enum vek_open_flags {
  VEK_BAR0_SKIP = 0x10000000,
  VEK_BAR2_SKIP = 0x20000000,
  /* Both skip bits together: 0x10000000 | 0x20000000. */
  VEK_BAR_SKIP = 0x30000000,
  VEK_BAR_CFG = 0x08000000
};

typedef struct vek_nic {
  pci_dev *dev;
  char *base;
  char *base2;
  char *cfg;
  vek_old_eeprom *eeprom;
  u32 sram_size, bar2_size;
  int rev;
  vek_nic_type_t type;
  int num_ports;
  u64 phys, phys2;
  u8 cfg_cap[256];
} vek_nic;

vek_nic *vek_open_e(int unit, int mask, int flags);
vek_nic *vek_open(int unit, int mask, int flags);
void *vek_ioremap(vek_nic *, int bar, size_t length);

/* The configuration access rule of an opened board: the mirror when
 * present, else the chosen method. */
unsigned vek_cfg_read(vek_nic *, int off, int width);
void vek_cfg_write(vek_nic *, int off, int width, unsigned value);

/* Position of the vendor-specific capability (the register window); ends
 * the process with a clear error when the board has none. */
int vek_vendor_cap(vek_nic *);

void handle_error_func(int cond, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void fatal_error_func(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
#define vek_fatal(...) handle_error_func(1, __FILE__, __LINE__, __VA_ARGS__)
/* Negated because handle_error_func acts on a non-zero condition. The arguments are evaluated even
   when the assertion holds. */
#define vek_assert(cond, ...) handle_error_func(!(cond), __FILE__, __LINE__, __VA_ARGS__)

/* Fail-stop wrappers. */
void *vek_xmalloc(size_t len);
void *vek_xrealloc(void *old, size_t len);
int vek_xsocket(int family, int type, int proto);
int vek_xxbind(const char *file, int line, int fd, const struct sockaddr *addr, socklen_t len);
#define vek_xbind(fd, a, l) vek_xxbind(__FILE__, __LINE__, fd, a, l)
int vek_xlisten(int s, int backlog);
int vek_xaccept(int s, struct sockaddr *addr, socklen_t *len);
int vek_xxconnect(const char *file, int line, int s, const struct sockaddr *addr, socklen_t len);
#define vek_xconnect(s, a, l) vek_xxconnect(__FILE__, __LINE__, s, a, l)
struct hostent *vek_xgethostbyname(const char *host);
ssize_t vek_xrecv(int s, void *buf, size_t len, int flags);
ssize_t vek_xxfullrecv(const char *file, int line, int fd, void *buf, size_t len, int flags);
#define vek_xfullrecv(fd, b, l, f) vek_xxfullrecv(__FILE__, __LINE__, fd, b, l, f)
ssize_t vek_xsend(int s, const void *buf, size_t len, int flags);
int vek_xopen(const char *path, int flags, ...);
ssize_t vek_xread(int fd, void *buf, size_t len);
ssize_t vek_xxfullread(const char *file, int line, int fd, void *buf, size_t len);
#define vek_xfullread(fd, b, l) vek_xxfullread(__FILE__, __LINE__, fd, b, l)
ssize_t vek_xxwrite(const char *file, int line, int fd, const void *buf, size_t n);
#define vek_xwrite(fd, b, n) vek_xxwrite(__FILE__, __LINE__, fd, b, n)
ssize_t vek_xxpartwrite(const char *file, int line, int fd, const void *buf, size_t n);
#define vek_xpartwrite(fd, b, n) vek_xxpartwrite(__FILE__, __LINE__, fd, b, n)
ssize_t vek_xxwritev(const char *file, int line, int s, const struct iovec *iov, int count);
#define vek_xwritev(s, v, c) vek_xxwritev(__FILE__, __LINE__, s, v, c)
ssize_t vek_xxpwrite(const char *file, int line, int fd, const void *buf, size_t n, off_t off);
ssize_t vek_xxpread(const char *file, int line, int fd, void *buf, size_t n, off_t off);
ssize_t vek_xxfullpread(const char *file, int line, int fd, void *buf, size_t n, off_t off);
int vek_xxsystem(const char *file, int line, const char *command);
int vek_xxsystemp(const char *file, int line, const char *argv0, const char *command);
pid_t vek_xfork(void);
int vek_xxexeclp(const char *file, int line, const char *path, const char *arg0, ...);
#define vek_xexeclp(p, ...) vek_xxexeclp(__FILE__, __LINE__, p, __VA_ARGS__)
int vek_xxioctl(const char *file, int line, int fd, unsigned long request, void *arg);
uint64_t vek_xget_usecs(void);

/* ---- adapter memory ---- */

typedef enum cram_type {
  CRAM_EEPROM = 1,
  CRAM_PIO = 2,
  CRAM_RABBIT = 3,
  CRAM_CFG_PIO = 4,
  CRAM_FILE = 5,
  CRAM_IOPORT = 6,
  CRAM_PCICONF = 7,
  CRAM_2Z = 8
} cram_type;

typedef struct vek_2z_scan_req {
  /* Kept in host order; c2z_flush converts each field as it builds the header. */
  u32 slot, command, rxlen, txlen; /* BE on the wire */
} vek_2z_scan_req;

#define C2Z_MAX_CMDS 32
/* Shared by all commands of a batch, while C2Z_RXMAX is the limit for one reply. */
#define C2Z_TXBUF 4096
#define C2Z_RXMAX 1024
#define C2Z_PORT 1975
#define C2Z_OLD_PORT 1971
#define C2Z_MAGIC 1515

/* With the 2Z buffers inside, the record takes more than 36 KB whatever its type. */
typedef struct vek_cram {
  cram_type type;
  char *base;
  vek_nic *nic;
  u32 offset;
  int fd;
  struct {
    struct sockaddr_in addr;
    /* One above the slot number the caller gave. */
    int slot;
    int port;
    int old;
    /* -1 in old mode, where each batch has its own connection. */
    int socket;
    u32 id;
    /* Between calls it is at most 31, because c2z_cmd flushes on reaching 32. */
    u32 nb_commands;
    vek_2z_scan_req reqs[C2Z_MAX_CMDS];
    /* Payloads back to back in queue order; reqs[i].txlen separates them. */
    u8 data[C2Z_TXBUF];
    u8 rxdata[C2Z_MAX_CMDS][C2Z_RXMAX];
    u32 rxlen[C2Z_MAX_CMDS];
    u8 rx0_is_status[C2Z_MAX_CMDS];
    /* Bytes used in data, the sum of txlen over the queued requests. */
    u32 txlen;
  } c2z;
} cram_t;

void cram_open_pio(cram_t *, char *addr);
void cram_open_mmap(cram_t *, const char *file, int writable);
void cram_open_file(cram_t *, const char *file, int writable);
void cram_open_eeprom(cram_t *, vek_nic *);
void cram_open_cfg_pio(cram_t *, vek_nic *);
void cram_open_ioport(cram_t *);
void cram_open_pciconf(cram_t *);
void cram_open_rabbit(cram_t *, const char *rabbit) __attribute__((noreturn));
void cram_open_2z(cram_t *, const char *hostname, int slot, int port);
void cram_memcpy_read(cram_t *, void *buf, size_t addr, size_t size);
void cram_memcpy_write(cram_t *, size_t addr, const void *buf, size_t size);
void cram_memset(cram_t *, size_t addr, int byte, size_t size);
void cram_close(cram_t *);
void cram_scan_read(cram_t *, void *buf, unsigned bits, int chain);
void cram_scan_write(cram_t *, const void *src, unsigned bits);
void c2z_cmd(cram_t *, u32 command, const u8 *buf, unsigned txlen, unsigned rxlen, int rx0_is_status);
int c2z_flush(cram_t *, int can_fail);

#define C2Z_CMD_GRAB 1
#define C2Z_CMD_RELEASE 2
#define C2Z_CMD_OP 101

#ifdef __cplusplus
}
#endif

#endif
