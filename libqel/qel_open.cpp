/*
 * qel_open.cpp - library initialisation and the life of an endpoint.
 *
 * qel_init checks the driver's interface version; qel_open finds the adapter
 * interface that holds the address, claims a free endpoint on its board,
 * reserves a kernel UDP port for the endpoint's own sends, maps the regions
 * (enable) and loads the route table. qel_close undoes all of it, deferring
 * to the last receiver when one is still inside a receive call.
 * Also here: the filter tag entries shared by all channels and the kernel
 * port reservation used by binds.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kop_soft.h"
#include "qel__libtypes.h"
#include "qel__stack.h"

// Gives a function C linkage and default symbol visibility, so it stays callable by its plain name
// even if the rest of the library is built with hidden symbols.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

// Zero until an init call has passed every check. qel_open refuses to run while it is zero, and
// values above 2 also switch on the stack parts where they are built in.
uint16_t qel__api_version;
// Set by qel__init but not by qel_init; qel__banner prints nothing while it is zero.
int qel__init_ext;
int __qel_verbose;
int __qel_debug;
static pthread_key_t shim_ptkey;
// qel_open and qel_open_by_perm_mac each pass their own flag to qel__banner, so the two paths
// track separately whether the banner has been handled.
static int qel__banner_done;
static int qel__banner_done_mac;

void qel__assertion_failed(const char *text, int line, const char *file) {
  printf("qel: assertion: <<%s>>  failed at line %d, file %s\n", text, line,
         file);
  // abort() need not flush stdio buffers, so without this the message could be lost when stdout is
  // a pipe or a file.
  fflush(stdout);
  abort();
}

// Safe to repeat: once a version is stored, a call with the same version returns 0 without
// touching the driver, and a different one gets EINVAL. The first call checks the caller's
// version, then the driver's, and stores the version only when both pass.
static int qel__do_init(uint16_t api_version) {
  /* Any call may switch the lines on; none switches them off again. */
  if (getenv("QEL_IP_VERBOSE"))
    __qel_verbose = 1;
  if (getenv("QEL_DEBUG"))
    __qel_debug = 1;
  if (qel__api_version) {
    if (qel__api_version == api_version)
      return 0;
    printf("QEL API Version mismatch\n");
    return EINVAL;
  }
  kop_init();
  // Accepts only versions whose high byte is zero: 0x00ff passes this test and 0x0100 is refused.
  if (api_version >= 0x100) {
    fprintf(stderr, "QEL user API %#06x is incompatible with library API %#06x\n",
            api_version, QEL_API_VERSION);
    return EINVAL;
  }
  kop_handle_t h;
  // The handle serves this one query. It is closed before the result is looked at, so no return
  // below has to release it.
  int rc = kop_open_any_board(&h, QEL_PRODUCT);
  if (rc)
    return rc;
  quor_get_version_t ver;
  memset(&ver, 0, sizeof ver);
  rc = kop_ioctl(h, QUOR_GET_VERSION, &ver, sizeof ver);
  kop_close(h);
  if (rc)
    return rc;
  // Both ends of the range are accepted.
  if (ver.driver_api_magic < QUOR_DRIVER_API_MIN ||
      ver.driver_api_magic > QUOR_DRIVER_API_MAX) {
    // The strings come from the driver and are printed with %s below, so a terminator is forced
    // into the last byte of each.
    ver.version_str[sizeof ver.version_str - 1] = 0;
    ver.build_str[sizeof ver.build_str - 1] = 0;
    // The driver version holds the major number in the high byte and the minor in the low one:
    // 0x0305 prints as 3.5.
    fprintf(stderr,
            "QEL library and driver API mismatch (lib=%d.%d, kernel=%d.%d\n"
            "\t QEL lib version=%s\n\t QEL lib build=%s\n"
            "\t QEL kernel version=%s\n\t QEL kernel build=%s\n",
            QEL_LIB_API_MAJOR, QEL_LIB_API_MINOR, ver.driver_api_magic >> 8,
            ver.driver_api_magic & 0xff, QEL_RELEASE_TEXT, QEL_BUILD_TEXT,
            ver.version_str, ver.build_str);
    return ENXIO;
  }
  // Stored after the last check that can fail, so a failed init leaves it zero and a later call
  // goes through the checks again.
  qel__api_version = api_version;
  pthread_key_create(&shim_ptkey, nullptr);
  return 0;
}

QEL_EXPORT int qel_init(uint16_t api_version) {
  return qel__do_init(api_version);
}

QEL_EXPORT int qel__init(uint16_t api_version) {
  qel__init_ext = 1;
  return qel__do_init(api_version);
}

/* One line on standard error per process, for programs started by qelrun. */
void qel__banner(int *done) {
  // The flag is set before the environment and program name are looked at, so a banner that was
  // silenced once is not reconsidered on the next open.
  if (*done)
    return;
  *done = 1;
  /* Any non-empty value that reads as 0 ("0", "0x0", "off") silences it. */
  const char *b = getenv("QEL_BANNER");
  if (b && *b && strtol(b, nullptr, 0) == 0)
    return;
  if (!qel__init_ext)
    return;
  char name[128];
  snprintf(name, sizeof name, "%s", program_invocation_short_name);
  if (strcmp(name, "qelrun") == 0)
    return;
  fprintf(stderr, "%s[%d]: QEL %s\n", name, (int)getpid(), QEL_RELEASE_TEXT);
}

/*
 * Two host addresses on one subnet, where one of them is on an adapter port,
 * would let the kernel and the library disagree about where traffic goes.
 * Returns 1 on such a conflict, 0 without one, and a negated errno value when
 * the check's own socket, getifaddrs or SIOCGIFHWADDR call fails (its perror
 * text printed); the callers decide what a failure costs, the check never
 * ends the process.
 */
int qel__verify_ipsubnet(void) {
  // Network numbers are sorted into two lists, those on adapter ports and those on other
  // interfaces. An adapter network that occurs twice, or also occurs in the other list, is a
  // conflict; two equal networks among the other interfaces are not.
  uint32_t adapter[QEL_SUBNET_CHECK_MAX], other[QEL_SUBNET_CHECK_MAX];
  int na = 0, no = 0;
  int s = kop_socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    // errno is saved before perror, which may change it.
    int e = errno;
    perror("socket");
    return -e;
  }
  struct ifaddrs *ifl;
  if (getifaddrs(&ifl) != 0) {
    int e = errno;
    perror("getifaddrs");
    kop_closesocket(s);
    return -e;
  }
  int rc = 0;
  for (struct ifaddrs *i = ifl; i; i = i->ifa_next) {
    // Entries can lack an address or a netmask, and both are dereferenced below; non-IPv4 entries
    // play no part in the check.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
      continue;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", i->ifa_name);
    if (kop_ioctl(s, SIOCGIFHWADDR, &ifr, sizeof ifr) != 0) {
      // The result must be negative, because 0 would tell the caller there is no conflict; -EIO
      // stands in if errno was left at zero.
      rc = errno ? -errno : -EIO;
      perror("ioctl");
      break;
    }
    uint32_t a = ((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr;
    uint32_t m = ((struct sockaddr_in *)i->ifa_netmask)->sin_addr.s_addr;
    uint32_t net = a & m;
    if (!net)
      continue;
    const uint8_t *mac = (const uint8_t *)ifr.ifr_hwaddr.sa_data;
    // A port counts as an adapter port when the first three bytes of its hardware address, the
    // vendor prefix, match the adapter's.
    bool is_adapter = mac[0] == QEL_ADAPTER_OUI_0 &&
                      mac[1] == QEL_ADAPTER_OUI_1 && mac[2] == QEL_ADAPTER_OUI_2;
    if (is_adapter && na < QEL_SUBNET_CHECK_MAX)
      adapter[na++] = net;
    else if (!is_adapter && no < QEL_SUBNET_CHECK_MAX)
      other[no++] = net;
  }
  freeifaddrs(ifl);
  kop_closesocket(s);
  if (rc)
    return rc;
  for (int i = 0; i < na; i++) {
    for (int j = i + 1; j < na; j++)
      if (adapter[i] == adapter[j])
        return 1;
    for (int j = 0; j < no; j++)
      if (adapter[i] == other[j])
        return 1;
  }
  return 0;
}

/*
 * 0, ENOTUNIQ on a subnet conflict, or the errno of the check's own failed
 * call. A library call must not end its caller's process (a server or a
 * Java program would die inside qel_open), so both come back as errors.
 */
static int qel__subnet_check(void) {
  // The presence of either variable is what counts, not its value: an empty string or "0" skips
  // the check as well.
  if (getenv("QEL_IP_ACCELERATION"))
    return 0;
  if (getenv("QEL_BYPASS_CHECK")) {
    QEL_VERBOSE("Skipping IP subnet check\n");
    return 0;
  }
  int rc = qel__verify_ipsubnet();
  if (rc > 0) {
    fprintf(stderr, "QEL detected two or more IPs on the same subnet. This "
                    "mode is not supported.\n");
    return ENOTUNIQ;
  }
  // Turns the negated errno back into a positive one, so -EMFILE becomes EMFILE, while 0 stays 0.
  return -rc;
}

/* ---- endpoint teardown ---- */

static void qel__unmap_all(qel__ep *qep) {
  // Each region is a pointer and length pair, and both are cleared after unmapping. That makes a
  // second call harmless, which matters because qel__enable calls this on failure and qel__free_ep
  // calls it again.
  qel__map *m = &qep->qep_map;
  struct {
    uint8_t **p;
    uintptr_t *len;
  } regions[] = {{&m->map_recvq, &m->map_recvq_len},
                 {&m->map_sendq, &m->map_sendq_len},
                 {&m->map_sram, &m->map_sram_len},
                 {&m->map_zreq, &m->map_zreq_len},
                 {&m->map_kwindow, &m->map_kwindow_len},
                 {&m->map_kflow_window, &m->map_kflow_window_len},
                 {&m->map_send_compcnt, &m->map_send_compcnt_len}};
  for (auto &r : regions) {
    if (*r.p && *r.len)
      kop_munmap(*r.p, *r.len);
    *r.p = nullptr;
    *r.len = 0;
  }
  // These pointers refer into the regions just unmapped and would otherwise dangle.
  m->map_recvq_end = nullptr;
  qep->qep_flow = nullptr;
  qep->qep_kwindow = nullptr;
}

/* Releases everything an endpoint holds; no lock may be held by others. */
void qel__free_ep(qel__ep *qep) {
  // Also the failure path of qel__common_open, so it must cope with a half-built endpoint:
  // pointers may still be null, descriptors may be -1, and qel__send_init may not have run.
  // Channels are unbound first, while the tag entries, mappings and driver handle still exist.
  qel__unbind_all(qep);
  for (int i = 0; i < QEL_TAG_CHUNKS; i++) {
    free(qep->qep_tag_table[i]);
    qep->qep_tag_table[i] = nullptr;
  }
  // Frees the whole interface list, including the entry that qep_mif points to, so qep_mif must
  // not be used after this.
  if (qep->qep_mif_addrs)
    kop_freeifaddrs(qep->qep_mif_addrs);
  qel__send_fini(qep);
  qel__unmap_all(qep);
  if (qep->qep_handle >= 0)
    kop_close(qep->qep_handle);
  free(qep->qep_routes);
  if (qep->qep_send_fd >= 0)
    kop_closesocket(qep->qep_send_fd);
  pthread_mutex_destroy(&qep->qep_lock);
  pthread_mutex_destroy(&qep->qep_rx_lock);
  free(qep);
}

/* ---- opening ---- */

static int qel__claim_endpoint(qel__ep *qep, int board) {
  // Tries the endpoints of the board in order and keeps the first one that opens and accepts the
  // type. With 4 endpoints, if 0 fails to open and 1 answers EBUSY to the type request, endpoint 2
  // is taken and qep_epid becomes 2. The handle then belongs to the endpoint and is closed in
  // qel__free_ep.
  kop_handle_t h;
  int rc = kop_open_any_board(&h, QEL_PRODUCT);
  if (rc)
    return rc;
  uint32_t max_ep = 0;
  rc = kop_ioctl(h, QUOR_GET_MAX_ENDPOINTS, &max_ep, sizeof max_ep);
  kop_close(h);
  if (rc)
    return rc;
  // The result when the driver reports no endpoints at all; otherwise the last failure replaces
  // it.
  int last = EBUSY;
  for (uint32_t n = 0; n < max_ep; n++) {
    rc = kop_open(board, (int)n, &h, QEL_PRODUCT);
    if (rc) {
      last = rc;
      continue;
    }
    quor_set_endpt_t set = {(int32_t)n, QUOR_ES_QEL};
    rc = kop_ioctl(h, QUOR_SET_ENDPT_TYPE, &set, sizeof set);
    if (rc == 0) {
      qep->qep_handle = h;
      qep->qep_epid = n;
      return 0;
    }
    kop_close(h);
    // EBUSY means that somebody else holds this endpoint, so the next one is worth trying. Other
    // errors end the search.
    if (rc != EBUSY)
      return rc;
    last = rc;
  }
  return last;
}

// Copies the driver's current parameters into the endpoint. Run at open and again after
// qel_device_set_attrs, so the cached values are those the driver reports, not those that were
// asked for.
static int qel__read_params(qel__ep *qep) {
  quor_qel_params p;
  memset(&p, 0, sizeof p);
  int rc = kop_ioctl(qep->qep_handle, QUOR_GET_QEL_PARAMS, &p, sizeof p);
  if (rc)
    return rc;
  qep->qep_dmasend_threshold = p.dmasend_threshold;
  qep->qep_recvq_size = p.recvq_size;
  qep->qep_recvq_filter_mode = p.recvq_filter_mode;
  return 0;
}

// Maps one region and reports its address and length. An empty region is skipped and counts as
// success with a null address and zero length, so the caller must check the lengths before it uses
// a region. A failed mapping leaves the same two values but returns EINVAL.
static int qel__map_region(qel__ep *qep, const char *name,
                           const vq_copyblock_region_t &r, int read_only,
                           uint8_t **addr, uintptr_t *len) {
  *addr = nullptr;
  *len = 0;
  const char *status = "";
  int rc = 0;
  void *p = nullptr;
  if (r.len == 0) {
    status = "SKIP";
  } else {
    p = kop_mmap(nullptr, r.len, qep->qep_handle, r.offset, read_only);
    if (p == MAP_FAILED) {
      status = "FAILED";
      rc = EINVAL;
      p = nullptr;
    } else {
      *addr = (uint8_t *)p;
      *len = r.len;
    }
  }
  if (__qel_debug) {
    char line[160];
    snprintf(line, sizeof line, "map %-15s %-6s off=%12d len=%8d ptr=%p",
             name, status, (int)r.offset, (int)r.len, p);
    printf("QEL (%s): %s\n", "map_region", line);
  }
  return rc;
}

// Takes an endpoint from allocated to open: enables it in the driver, maps its regions, checks
// their sizes, sets up the event queue, copies the clock parameters and starts the send side. The
// state changes only after every step has succeeded, and a failure after mapping has begun unmaps
// everything again.
int qel__enable(qel__ep *qep) {
  QEL_ASSERT(qep->qep_state == QEP_STATE_ALLOC);
  qep->qep_db_soft = kop_soft_is_handle(qep->qep_handle) ? 1 : 0;
  int rc = kop_ioctl(qep->qep_handle, QUOR_ENABLE_ENDPOINT, nullptr, 0);
  if (rc)
    return rc;
  vq_get_copyblock_t cb;
  memset(&cb, 0, sizeof cb);
  rc = kop_ioctl(qep->qep_handle, QUOR_GET_COPYBLOCK, &cb, sizeof cb);
  if (rc)
    return rc;
  qel__map *m = &qep->qep_map;
  uintptr_t kflow_len = 0;
  uint8_t *kflow = nullptr;
  // The chain stops at the first failing region and leaves its error in rc. Regions after it keep
  // the null address and zero length they had, which qel__unmap_all skips.
  if ((rc = qel__map_region(qep, "recv dataq", cb.recvq, 0, &m->map_recvq,
                            &m->map_recvq_len)) ||
      (rc = qel__map_region(qep, "send dataq", cb.sendq, 0, &m->map_sendq,
                            &m->map_sendq_len)) ||
      (rc = qel__map_region(qep, "k7 ummap", cb.user_mmapped_sram, 0,
                            &m->map_sram, &m->map_sram_len)) ||
      (rc = qel__map_region(qep, "k7 requests", cb.user_mmapped_zreq, 0,
                            &m->map_zreq, &m->map_zreq_len)) ||
      (rc = qel__map_region(qep, "kwindow", cb.kernel_window, 1,
                            &m->map_kwindow, &m->map_kwindow_len)) ||
      (rc = qel__map_region(qep, "flow", cb.flow_window, 0, &kflow,
                            &kflow_len)) ||
      (rc = qel__map_region(qep, "k7 tx compvec", cb.send_compcnt, 1,
                            &m->map_send_compcnt, &m->map_send_compcnt_len))) {
    // The flow window was mapped into local variables. They are stored before the cleanup so that
    // it is also unmapped when the region after it is the one that failed.
    m->map_kflow_window = kflow;
    m->map_kflow_window_len = kflow_len;
    qel__unmap_all(qep);
    return rc;
  }
  m->map_kflow_window = kflow;
  m->map_kflow_window_len = kflow_len;
  // One byte past the end of the ring.
  m->map_recvq_end = m->map_recvq + m->map_recvq_len;
  /* Fault the receive ring in now rather than on the first frames. */
  for (uintptr_t i = 0; i < m->map_recvq_len; i += 4096)
    (void)*(volatile uint8_t *)(m->map_recvq + i);
  /*
   * The regions the library dereferences must be large enough for the
   * records it reads there; a short region would be read past its end.
   */
  if (m->map_recvq_len < NRQ_UEVT_CELL_SIZE ||
      (m->map_recvq_len & (m->map_recvq_len - 1)) ||
      m->map_sram_len < sizeof(nrq_endpt_ummap_t) ||
      m->map_kflow_window_len < sizeof(quor_endpt_flow_t) ||
      m->map_kwindow_len < sizeof(vq_kernel_window_t) ||
      m->map_zreq_len < QEL_DOORBELL_STRIDE * (NRQ_UREQ_QEL_DMA + 1) ||
      m->map_send_compcnt_len < 2 * (qep->qep_epid + 1)) {
    // A region skipped for zero length also ends up here. The ring length must be a power of two:
    // 4096 & 4095 is 0 and passes, while 6144 & 6143 is 4096 and is refused. The completion
    // counters take two bytes per endpoint, so endpoint 3 needs at least 8 bytes.
    qel__unmap_all(qep);
    return EINVAL;
  }
  qep->qep_flow = (volatile quor_endpt_flow_t *)m->map_kflow_window;
  qel__eventq_init(qep);
  qep->qep_inlinesend_threshold = 0;
  qep->qep_kwindow = (volatile vq_kernel_window_t *)m->map_kwindow;
  /* The tick parameters never change after start: one copy serves. */
  volatile quor_clksync_seq_t *cs = &qep->qep_kwindow->clksync;
  // The driver's record is guarded by a sequence number that is odd during an update. The copy is
  // kept only if the number was even and is unchanged afterwards: 6 before and 6 after is
  // accepted, 6 before and 8 after means a mix of old and new fields is possible, so the copy is
  // repeated. The fences keep the field reads between the two reads of the number.
  for (;;) {
    uint32_t seq = cs->seqnum;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (seq & 1) {
      __builtin_ia32_pause();
      continue;
    }
    qep->qep_nticks.ticks = cs->nticks.ticks;
    qep->qep_nticks.ticks_mask = cs->nticks.ticks_mask;
    qep->qep_nticks.nsecs = cs->nticks.nsecs;
    qep->qep_nticks.nt_numerator = cs->nticks.nt_numerator;
    qep->qep_nticks.nt_denominator = cs->nticks.nt_denominator;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (cs->seqnum == seq)
      break;
  }
  rc = qel__send_init(qep);
  if (rc) {
    qel__unmap_all(qep);
    return rc;
  }
  // Set last, because qel_device_enable and qel_device_set_attrs decide by this state whether the
  // endpoint is still waiting to be enabled.
  qep->qep_state = QEP_STATE_OPEN;
  return 0;
}

static void qel__read_mtu(qel__ep *qep) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", qep->qep_mif->kop_ifa_name);
  // The fallback when the query fails or reports no positive size; a failed query does not make
  // the open fail.
  qep->qep_mtu = 1500;
  if (kop_ioctl(qep->qep_send_fd, SIOCGIFMTU, &ifr, sizeof ifr) == 0 &&
      ifr.ifr_mtu > 0)
    qep->qep_mtu = (uint32_t)ifr.ifr_mtu;
}

// Builds an endpoint on the given board. It takes over mif_addrs in every case: the list is freed
// here if the first allocation fails, and otherwise by qel__free_ep, either on the failure path or
// at close. Callers must not free it afterwards, and mif must point into that list.
int qel__common_open(int board, uint32_t ip_be32, kop_ifaddrs *mif,
                     kop_ifaddrs *mif_addrs, int flags, qel__ep **out) {
  QEL_VERBOSE("Attempting to open board %d\n", board);
  qel__ep *qep = (qel__ep *)calloc(1, sizeof *qep);
  if (!qep) {
    kop_freeifaddrs(mif_addrs);
    return ENOMEM;
  }
  // 0 is a valid descriptor, so the zeroed memory cannot mean "not open"; qel__free_ep closes only
  // values that are not negative.
  qep->qep_handle = -1;
  qep->qep_send_fd = -1;
  qep->addr.sin_family = AF_INET;
  qep->qep_ipaddr_be32 = ip_be32;
  qep->qep_mif = mif;
  qep->qep_mif_addrs = mif_addrs;
  qep->qep_unit = (uint32_t)board;
  qep->qep_state = QEP_STATE_ALLOC;
  qep->qep_timestamping_enabled = (flags & QEL_OPEN_HW_TIMESTAMPING) ? 1 : 0;
  pthread_mutex_init(&qep->qep_lock, nullptr);
  pthread_mutex_init(&qep->qep_rx_lock, nullptr);
  // The mutexes are initialised in any case, since qel__free_ep destroys them in any case. The
  // pointers decide whether locking takes place: they stay null unless the caller asked for thread
  // safety.
  if (flags & QEL_OPEN_THREAD_SAFE) {
    qep->qep_lockp = &qep->qep_lock;
    qep->qep_rx_lockp = &qep->qep_rx_lock;
  }
  // Zeroed memory is not a valid empty tail queue, because the tail pointer must refer to the
  // head. This has to precede the first jump to fail, which unbinds channels.
  TAILQ_INIT(&qep->qep_chanq);
  TAILQ_INIT(&qep->qep_chan_retired);
  TAILQ_INIT(&qep->qep_sreq_inflightq);
  TAILQ_INIT(&qep->qep_tag_uniq);
  TAILQ_INIT(&qep->qep_tag_filterq);
  TAILQ_INIT(&qep->qep_tag_delayq);
#if QEL_WITH_STACK
  qep->qep_cookie = QEL_EP_COOKIE;
#endif
  int rc = 0;
  qep->qep_routes =
      (qep_rtentry *)calloc(QEL_ROUTES_INITIAL, sizeof(qep_rtentry));
  if (!qep->qep_routes) {
    rc = ENOMEM;
    goto fail;
  }
  qep->qep_max_routes = QEL_ROUTES_INITIAL;
  if ((rc = qel__claim_endpoint(qep, board)))
    goto fail;
  if (__qel_verbose) {
    quor_get_nic_id_t id;
    memset(&id, 0, sizeof id);
    id.board = (uint32_t)board;
    if (kop_ioctl(qep->qep_handle, QUOR_GET_NIC_ID, &id, sizeof id) == 0) {
      fprintf(stderr, "Board %d mac addr: ", board);
      // The address sits in the low 48 bits with its first byte highest, so the shift runs from 40
      // down to 0: 0x020000000001 prints as 02:00:00:00:00:01.
      for (int i = 0; i < 6; i++)
        fprintf(stderr, "%s%02x", i ? ":" : "",
                (unsigned)((id.nic_id >> (40 - 8 * i)) & 0xff));
      fprintf(stderr, "\n");
    }
  }
  if ((rc = qel__read_params(qep)))
    goto fail;
  {
    // Port 0 lets the kernel choose. qel__sockbind writes the chosen port back in network byte
    // order, ready for the source address below, and the socket stays open to keep the port
    // reserved.
    uint16_t port = 0;
    rc = qel__sockbind(ip_be32, &port, 0, &qep->qep_send_fd, 0);
    if (rc) {
      // qel__sockbind reports some failures as a positive errno and others as -1, and callers of
      // this function expect a positive errno.
      rc = rc < 0 ? errno : rc;
      goto fail;
    }
    qep->qep_send_sin.sin_family = AF_INET;
    qep->qep_send_sin.sin_addr.s_addr = ip_be32;
    qep->qep_send_sin.sin_port = port;
  }
  qel__read_mtu(qep);
  // With QEL_OPEN_DISABLED the endpoint stays in the allocated state, so that its attributes can
  // be changed before qel_device_enable maps it.
  if (!(flags & QEL_OPEN_DISABLED) && (rc = qel__enable(qep)))
    goto fail;
#if QEL_WITH_STACK
  if ((rc = qel__ep_register(qep)))
    goto fail;
#endif
  *out = qep;
  return 0;
fail:
  qel__free_ep(qep);
  return rc;
}

// Returns a pointer into the list, not a copy, so the entry lives only as long as the list.
static kop_ifaddrs *qel__find_ifaddr(kop_ifaddrs *list, uint32_t ip_be32) {
  for (kop_ifaddrs *i = list; i; i = i->kop_ifa_next)
    if (i->kop_ifa_ipaddr == ip_be32)
      return i;
  return nullptr;
}

// The key frame support is optional: if it does not start, or its filter cannot be added, it is
// marked disabled and the open goes on. The return value is that of qel__arp_init alone.
static int qel__open_finish(qel__ep *qep, qel_device_t *dev_out) {
  char desc[512];
  snprintf(qep->arista_control.arct_prodname,
           sizeof qep->arista_control.arct_prodname, "QEL");
  if (!arista_init(&qep->arista_control, desc, sizeof desc)) {
    qep->arista_control.arct_status = ARISTA_STATUS_DISABLED;
    QEL_VERBOSE("%s\n", desc);
  } else {
    int rc = qel_filter_add(qep, QEL_IPPROTO_KEYFRAME, 0,
                            qep->arista_control.arct_kf_dst_ip, 0, 0,
                            qep->arista_control.arct_kf_dupkern
                                ? QEL_BIND_KERNEL_COPY
                                : 0);
    if (rc) {
      fprintf(stderr, "Failed to provide Arista filter to NIC: turning off "
                      "Arista support\n");
      qep->arista_control.arct_status = ARISTA_STATUS_DISABLED;
    } else {
      QEL_VERBOSE("%s\n", desc);
    }
  }
  *dev_out = qep;
  return qel__arp_init(qep);
}

QEL_EXPORT int qel_open(const struct in_addr *interface_addr, int flags,
                        qel_device_t *dev_out) {
  if (int rc = qel__subnet_check())
    return rc;
  if (!interface_addr || !dev_out)
    return EINVAL;
  if (!qel__api_version) {
    fprintf(stderr, "QEL must be initialized with qel_init()\n");
    return EINVAL;
  }
  qel__banner(&qel__banner_done);
#if QEL_WITH_STACK
  // Programs that initialised with version 1 or 2 do not start the stack.
  if (qel__api_version > 2)
    qel__stack_start();
#endif
  QEL_VERBOSE("QEL using QEL API\n");
  // These are bind flags; they are removed so that they are not taken for open flags further down.
  flags &= ~(QEL_BIND_STACK | QEL_BIND_TCP);
  uint32_t ip = interface_addr->s_addr;
  // The address is in network order in memory, so its bytes print in dotted order on hosts of
  // either byte order.
  const uint8_t *b = (const uint8_t *)&ip;
  QEL_VERBOSE("Attempting to open NIC at %d.%d.%d.%d\n", b[0], b[1], b[2],
              b[3]);
  if (ip == 0)
    return ENODEV;
  kop_ifaddrs *list = nullptr;
  int count = 0;
  int rc = kop_getifaddrs(&list, 1, &count);
  if (rc)
    return rc;
  kop_ifaddrs *mif = qel__find_ifaddr(list, ip);
  if (!mif) {
    if (list)
      kop_freeifaddrs(list);
    return ENODEV;
  }
  qel__ep *qep;
  // The list now belongs to qel__common_open, even if the call fails, so there is no free on the
  // error return.
  rc = qel__common_open((int)mif->kop_ifa_boardnum, ip, mif, list, flags,
                        &qep);
  if (rc)
    return rc;
#if QEL_WITH_STACK
  if (qel__api_version > 2)
    qep->addr.sin_addr.s_addr = ip;
#endif
  return qel__open_finish(qep, dev_out);
}

// Turns an interface name into its IPv4 address and continues as qel_open. The name is first
// looked up in the kernel's list of configured interfaces, and ENXIO is returned if it is not
// there.
QEL_EXPORT int qel_open_if(const char *ifname, int flags,
                           qel_device_t *dev_out) {
  if (!ifname || !dev_out)
    return EINVAL;
  int s = kop_socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0)
    return -errno;
  char buf[2048];
  struct ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  int rc = kop_ioctl(s, SIOCGIFCONF, &ifc, sizeof ifc);
  if (rc) {
    kop_closesocket(s);
    return -rc;
  }
  struct ifreq *found = nullptr;
  // The kernel has replaced ifc_len with the number of bytes it filled in. With 40-byte entries, a
  // length of 80 means two interfaces.
  int n = ifc.ifc_len / (int)sizeof(struct ifreq);
  for (int i = 0; i < n; i++) {
    struct ifreq *r = &ifc.ifc_req[i];
    if (strncmp(r->ifr_name, ifname, IFNAMSIZ) == 0) {
      found = r;
      break;
    }
  }
  if (!found) {
    kop_closesocket(s);
    return ENXIO;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, found->ifr_name, IFNAMSIZ);
  rc = kop_ioctl(s, SIOCGIFADDR, &ifr, sizeof ifr);
  // Closed before the result is tested, so both outcomes release the socket.
  kop_closesocket(s);
  if (rc)
    return -rc;
  struct in_addr a = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr;
  return qel_open(&a, flags, dev_out);
}

// The board is chosen by the adapter's permanent hardware address, whereas qel_open takes it from
// the interface entry that matches the IP address. The IP address is still needed here to find
// that entry.
QEL_EXPORT int qel_open_by_perm_mac(uint8_t mac[6],
                                    const struct in_addr *interface_addr,
                                    int flags, qel_device_t *dev_out) {
  if (!mac || !interface_addr || !dev_out)
    return EINVAL;
  qel__banner(&qel__banner_done_mac);
  kop_nic_info *nics = nullptr;
  int nnics = 0;
  int rc = kop_get_nicinfo(&nics, &nnics);
  if (rc)
    return rc;
  // Packs the six bytes first byte highest, the layout that nic_id is compared in:
  // 02:00:00:00:00:01 becomes 0x020000000001.
  uint64_t want = 0;
  for (int i = 0; i < 6; i++)
    want = (want << 8) | mac[i];
  int board = -1;
  for (int i = 0; i < nnics; i++)
    if (nics[i].nic_id == want) {
      board = (int)nics[i].boardnum;
      break;
    }
  // The board number has been copied out, so the table can be freed before the outcome is
  // examined.
  if (nics)
    kop_free_nicinfo(nics);
  if (board < 0)
    return EINVAL;
  kop_ifaddrs *list = nullptr;
  int count = 0;
  rc = kop_getifaddrs(&list, 1, &count);
  if (rc)
    return rc;
  if (!list)
    return ENODEV;
  kop_ifaddrs *mif = qel__find_ifaddr(list, interface_addr->s_addr);
  if (!mif) {
    kop_freeifaddrs(list);
    return ENODEV;
  }
  qel__ep *qep;
  rc = qel__common_open(board, interface_addr->s_addr, mif, list, flags, &qep);
  if (rc)
    return rc;
  *dev_out = qep;
  return qel__arp_init(qep);
}

/* -1 (no descriptor) for a NULL device. */
QEL_EXPORT int qel_device_handle(qel_device_t dev) {
  return dev ? dev->qep_handle : -1;
}

QEL_EXPORT int qel_device_enable(qel_device_t qep) {
  if (!qep)
    return EINVAL;
  qel__send_guard g(qep);
  // Tested here so that enabling an endpoint twice returns EINVAL instead of reaching the
  // assertion in qel__enable.
  if (qep->qep_state != QEP_STATE_ALLOC)
    return EINVAL;
  return qel__enable(qep);
}

QEL_EXPORT int qel_device_get_attrs(qel_device_t qep, qel_device_attrs *a) {
  if (!qep || !a)
    return EINVAL;
  qel__send_guard g(qep);
  memset(a, 0, sizeof *a);
  a->recvq_filter_mode = qep->qep_recvq_filter_mode;
  a->recvq_size = qep->qep_recvq_size;
  a->hw_timestamping = qep->qep_timestamping_enabled;
  return 0;
}

QEL_EXPORT int qel_device_set_attrs(qel_device_t qep,
                                    const qel_device_attrs *a) {
  if (!qep || !a)
    return EINVAL;
  qel__send_guard g(qep);
  qep->qep_timestamping_enabled = a->hw_timestamping != 0;
  // The driver is told when the filter mode differs or the endpoint is not yet enabled. Once it is
  // open, a different recvq_size alone sends nothing, and the read-back below restores the
  // driver's value.
  if (a->recvq_filter_mode != qep->qep_recvq_filter_mode ||
      qep->qep_state == QEP_STATE_ALLOC) {
    quor_qel_params p;
    // The request carries the full parameter set, so the threshold, which the caller's attributes
    // lack, is filled from the cached value. Every field is assigned because the structure is not
    // zeroed first.
    p.dmasend_threshold = qep->qep_dmasend_threshold;
    p.recvq_size = a->recvq_size;
    p.recvq_filter_mode = a->recvq_filter_mode;
    p.reserved_0 = 0;
    int rc = kop_ioctl(qep->qep_handle, QUOR_SET_QEL_PARAMS, &p, sizeof p);
    if (rc)
      return rc;
  }
  /* A failed read-back (the adapter went away) is the caller's error. */
  return qel__read_params(qep);
}

// Opens a second handle on the endpoint that qep already holds, gives it the software type and
// attaches it. On success the caller owns the handle and must close it; on failure it is closed
// here and *handle is left alone.
QEL_EXPORT int qel__open_soft(qel_device_t qep, int *handle) {
  if (!qep || !handle)
    return EINVAL;
  kop_handle_t h;
  int rc = kop_open((int)qep->qep_unit, (int)qep->qep_epid, &h, QEL_PRODUCT);
  if (rc)
    return rc;
  quor_set_endpt_t set = {(int32_t)qep->qep_epid, QUOR_ES_QEL_SOFT};
  rc = kop_ioctl(h, QUOR_SET_ENDPT_TYPE, &set, sizeof set);
  if (rc == 0) {
    uint32_t self = (uint32_t)h;
    rc = kop_ioctl(h, QUOR_ATTACH_SOFT_ENDPOINT, &self, sizeof self);
  }
  if (rc) {
    kop_close(h);
    return rc;
  }
  *handle = h;
  return 0;
}

/* Completes a close; called with the receive lock held, releases it. */
int qel__close_ep(qel__ep *qep) {
  // The lock pointers are saved and cleared while both locks are held, then the locks are released
  // through the saved copies. They must be unlocked before qel__free_ep, because destroying a
  // locked mutex is undefined.
  qel__lock(qep);
  qep->qep_cookie = 0;
  pthread_mutex_t *rx = qep->qep_rx_lockp, *tx = qep->qep_lockp;
  qep->qep_lockp = nullptr;
  qep->qep_rx_lockp = nullptr;
  if (tx)
    pthread_mutex_unlock(tx);
  if (rx)
    pthread_mutex_unlock(rx);
  qel__free_ep(qep);
  return 0;
}

QEL_EXPORT int qel_close(qel_device_t qep) {
#if QEL_WITH_STACK
  /* Looked up before it is read: a second close finds the handle gone. */
  if (!qep || !qel__ep_retire(qep) || qep->qep_cookie != QEL_EP_COOKIE) {
    errno = ENODEV;
    return ENODEV;
  }
#endif
  if (!qep)
    return EINVAL;
  char buf[512];
  const char *stats = arista_fini(&qep->arista_control, buf, sizeof buf);
  if (stats)
    QEL_VERBOSE("%s\n", stats);
  // Set before waiting for the receive lock, so the request to close is already recorded while a
  // receiver still holds it.
  qep->qep_state = QEP_STATE_NEEDCLOSE;
  qel__rx_lock(qep);
  // A receiver is still counted as inside, so freeing now would pull the memory from under it. The
  // close still returns 0, and the caller must treat the handle as gone.
  if (qep->qep_inuse > 0) {
    qep->qep_state = QEP_STATE_CLOSING;
    qel__rx_unlock(qep);
    return 0;
  }
  return qel__close_ep(qep);
}

/* ---- filter tag entries ---- */

static int qel__grow_tags(qel__ep *qep) {
  // Adds one chunk of entries to the free queue. Tag numbers run on across chunks: with a chunk
  // size of 128, entry 5 of chunk 2 would get 2 * 128 + 5 = 261. Chunks are allocated separately
  // and never moved, so pointers to entries stay valid as the table grows.
  if (qep->qep_tag_cnt >= QEL_TAG_CHUNKS_USED)
    return ENOMEM;
  qel__tag_entry *chunk =
      (qel__tag_entry *)calloc(QEL_TAG_CHUNK, sizeof(qel__tag_entry));
  if (!chunk)
    return ENOMEM;
  int c = qep->qep_tag_cnt;
  for (int i = 0; i < QEL_TAG_CHUNK; i++) {
    chunk[i].tage_nrq_tag = (uint16_t)(c * QEL_TAG_CHUNK + i);
    TAILQ_INSERT_TAIL(&qep->qep_tag_filterq, &chunk[i], tage_link);
  }
  qep->qep_tag_table[c] = chunk;
  qep->qep_tag_cnt = c + 1;
  return 0;
}

// Supplies a tag entry for a filter, first from the head of the delay queue if its waiting time is
// over, then from the free queue, and last by adding a chunk. The entry is off both queues when
// returned, and the caller gives it back through one of the two put functions.
int qel__get_tag_entry(qel__ep *qep, uint32_t ip_be32, uint16_t port_be16,
                       int is_tcp, qel__tag_entry **entry) {
  qel__tag_entry *e = TAILQ_FIRST(&qep->qep_tag_delayq);
  // The signed difference keeps the comparison right if the counter wraps. With tage_recycle at
  // 110, the entry is still held at packet count 110 and can be reused from 111.
  if (e && (int64_t)(qep->qep_num_packets - e->tage_recycle) > 0) {
    TAILQ_REMOVE(&qep->qep_tag_delayq, e, tage_link);
  } else {
    e = TAILQ_FIRST(&qep->qep_tag_filterq);
    if (!e) {
      // EAGAIN tells the caller that released entries are still waiting and a later try may
      // succeed; ENOMEM means that none are on the way.
      if (qel__grow_tags(qep))
        return TAILQ_EMPTY(&qep->qep_tag_delayq) ? ENOMEM : EAGAIN;
      e = TAILQ_FIRST(&qep->qep_tag_filterq);
    }
    TAILQ_REMOVE(&qep->qep_tag_filterq, e, tage_link);
  }
  uint32_t ip = ntohl(ip_be32);
  if ((ip & 0xf0000000u) == 0xe0000000u)
    e->tage_nicid = 0x01005e000000ull | (ip & 0x7fffff);
  else
    e->tage_nicid = qep->qep_mif->kop_ifa_nicid;
  e->tage_ip_addr = ip;
  e->tage_udp_port = ntohs(port_be16);
  e->tage_tcp = (uint8_t)is_tcp;
  e->tage_nrq_tag &= (uint16_t)~QEL_TAG_RELEASE_PENDING;
  e->tage_channel = nullptr;
  e->tage_bindflags = 0;
  e->tage_recycle = 0;
  *entry = e;
  return 0;
}

// Makes the entry available at once, so the caller must be sure that no event still in the queue
// carries its tag; otherwise qel__delay_put_tag_entry is the one to use.
void qel__put_tag_entry(qel__ep *qep, qel__tag_entry *e) {
  TAILQ_INSERT_TAIL(&qep->qep_tag_filterq, e, tage_link);
}

// Releases a tag whose frames may still sit in the event queue. Reusing it at once could credit
// those old frames to a new filter, so the entry waits until the packets now pending have been
// counted: at count 100 with 10 pending, tage_recycle becomes 110.
void qel__delay_put_tag_entry(qel__ep *qep, qel__tag_entry *e) {
  e->tage_channel = nullptr;
  // Before the endpoint is enabled there is no event queue to count, so nothing can be pending.
  uint64_t pending = qep->qep_state == QEP_STATE_ALLOC ||
                             !qep->qep_eventq.evq_recvq_base
                         ? 0
                         : qel__eventq_count(qep);
  if (pending) {
    e->tage_recycle = qep->qep_num_packets + pending;
    e->tage_nrq_tag |= QEL_TAG_RELEASE_PENDING;
    TAILQ_INSERT_TAIL(&qep->qep_tag_delayq, e, tage_link);
    return;
  }
  e->tage_nrq_tag &= (uint16_t)~QEL_TAG_RELEASE_PENDING;
  TAILQ_INSERT_TAIL(&qep->qep_tag_filterq, e, tage_link);
  // With nothing pending, no queued event can carry an older released tag either, so the whole
  // delay queue moves to the free queue.
  while ((e = TAILQ_FIRST(&qep->qep_tag_delayq))) {
    TAILQ_REMOVE(&qep->qep_tag_delayq, e, tage_link);
    e->tage_nrq_tag &= (uint16_t)~QEL_TAG_RELEASE_PENDING;
    TAILQ_INSERT_TAIL(&qep->qep_tag_filterq, e, tage_link);
  }
}

/* ---- kernel port reservation ---- */

int qel__sockbind(uint32_t ip_be32, uint16_t *port_be16, int bind_flags,
                  int *fd, int is_tcp) {
  // Reserves a port by binding a kernel socket to it. On success *fd belongs to the caller, and
  // the port stays taken for as long as that socket is open. Failures return a positive errno, or
  // -1 when setting an option or reading the name fails; *port_be16 and *fd are then unchanged.
  int s = kop_socket(AF_INET, is_tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s < 0)
    return errno;
  int one = 1;
  /* A stack TCP channel bound with reuse must find its port free here too,
   * or its second bind fails before the stack is asked. */
  if ((bind_flags & QEL_BIND_REUSE) &&
      (kop_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
       kop_setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)) {
    kop_closesocket(s);
    return -1;
  }
  if (!is_tcp) {
    if ((bind_flags & QEL_BIND_BROADCAST) &&
        kop_setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
      kop_closesocket(s);
      return -1;
    }
  }
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ip_be32;
  sin.sin_port = *port_be16;
  if (kop_bind(s, (struct sockaddr *)&sin, sizeof sin) != 0) {
    // Saved before the close, which could overwrite it; a port already in use comes back as
    // EADDRINUSE.
    int e = errno;
    kop_closesocket(s);
    return e;
  }
  socklen_t len = sizeof sin;
  // Reads back the address actually bound, which is how a caller that passed port 0 learns the
  // port the kernel picked.
  if (kop_getsockname(s, (struct sockaddr *)&sin, &len) != 0) {
    kop_closesocket(s);
    return -1;
  }
  *port_be16 = sin.sin_port;
  *fd = s;
  return 0;
}
