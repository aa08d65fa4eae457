// Presents a model bus as configuration-space files to code that runs in a forked child, and
// returns that child's output and status. with_model_bus forks, bounds the wait and collects the
// results; serve_and_run, in the child, sets up the private mounts and the FUSE thread before it
// calls the function under test. The file callbacks resolve paths against g_bus, which must
// therefore be set before the server starts. Configuration reads and writes go straight to the
// model's functions, while the text files are rendered afresh from its registers.
#define FUSE_USE_VERSION 31
#include "pcifs.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace toolstest {

namespace {

devmodel::ModelBus *g_bus;

// What a path resolves to. `slot` is set for the entries of one function and stays null for the
// shared directories and the device list; bar_no has meaning for `bar` alone.
struct Node {
  enum Kind { none, dir, config, resource_text, irq_text, bar, proc_devices } kind = none;
  const devmodel::Slot *slot = nullptr;
  int bar_no = 0;
};

// The two trees name a function differently: bus 1, device 2, function 0 of domain 0 is
// "0000:01:02.0" in the sys tree and "02.0" inside "01" in the proc tree. The proc form has no
// place for a domain, so functions outside domain 0 do not resolve there.
const devmodel::Slot *slot_named(const std::string &name, bool proc, const std::string &busdir) {
  for (const devmodel::Slot &s : g_bus->bus.slots()) {
    char n[32];
    if (proc)
      snprintf(n, sizeof n, "%02x.%d", s.dev, s.func);
    else
      snprintf(n, sizeof n, "%04x:%02x:%02x.%d", s.domain, s.bus, s.dev, s.func);
    if (name != n) continue;
    if (proc) {
      char b[16];
      snprintf(b, sizeof b, "%02x", s.bus);
      if (busdir != b || s.domain != 0) continue;
    }
    return &s;
  }
  return nullptr;
}

// Empty parts are dropped: "/" gives an empty list and "/proc//01/" gives {"proc", "01"}.
std::vector<std::string> split(const char *path) {
  std::vector<std::string> v;
  std::stringstream ss(path);
  std::string p;
  while (std::getline(ss, p, '/'))
    if (!p.empty()) v.push_back(p);
  return v;
}

// Resolves a path anew on each call, so no state is kept between open and read. An unknown path
// comes back with kind `none`, which fs_getattr turns into ENOENT.
Node lookup(const char *path) {
  auto p = split(path);
  Node n;
  if (p.empty() || (p.size() == 1 && (p[0] == "proc" || p[0] == "sys"))) return {Node::dir};
  if (p[0] == "sys") {
    if (p.size() == 2 && p[1] == "devices") return {Node::dir};
    if (p.size() < 3 || p[1] != "devices") return n;
    const devmodel::Slot *s = slot_named(p[2], false, "");
    if (s == nullptr) return n;
    if (p.size() == 3) return {Node::dir, s};
    if (p.size() != 4) return n;
    if (p[3] == "config") return {Node::config, s};
    if (p[3] == "resource") return {Node::resource_text, s};
    if (p[3] == "irq") return {Node::irq_text, s};
    for (int i = 0; i < 6; i++)
      if (p[3] == "resource" + std::to_string(i) && s->fn->bar_size[i] != 0) return {Node::bar, s, i};
    return n;
  }
  if (p[0] != "proc") return n;
  if (p.size() == 2 && p[1] == "devices") return {Node::proc_devices};
  if (p.size() == 2) {
    for (const devmodel::Slot &s : g_bus->bus.slots()) {
      char b[16];
      snprintf(b, sizeof b, "%02x", s.bus);
      if (s.domain == 0 && p[1] == b) return {Node::dir};
    }
    return n;
  }
  if (p.size() == 3) {
    const devmodel::Slot *s = slot_named(p[2], true, p[1]);
    if (s != nullptr) return {Node::config, s};
  }
  return n;
}

std::string text_of(const Node &n) {
  std::string t;
  char line[96];
  if (n.kind == Node::resource_text) {
    for (int i = 0; i < 6; i++) {
      uint64_t size = n.slot->fn->bar_size[i];
      // The low four bits of a BAR register are flags, not address. A register of 0xf0000004 with
      // size 0x2000 prints start 0xf0000000 and end 0xf0001fff; a BAR with no size or no address
      // yet prints three zeros.
      uint64_t start = size ? (n.slot->fn->peek(0x10 + 4 * static_cast<uint32_t>(i), 4) & ~0xfu) : 0;
      snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(size && start ? start + size - 1 : 0),
               static_cast<unsigned long long>(size && start ? 0x40200 : 0));
      t += line;
    }
  } else if (n.kind == Node::irq_text) {
    snprintf(line, sizeof line, "%u\n", n.slot->fn->peek(0x3c, 1));
    t = line;
  } else if (n.kind == Node::proc_devices) {
    for (const devmodel::Slot &s : g_bus->bus.slots()) {
      // The second byte packs device and function: bus 1, device 2, function 1 prints as 0111,
      // since 2 << 3 | 1 is 0x11. The two halves after the tab come from registers 0 and 2.
      snprintf(line, sizeof line, "%02x%02x\t%04x%04x\n", s.bus, s.dev << 3 | s.func, s.fn->peek(0, 2), s.fn->peek(2, 2));
      t += line;
    }
  }
  return t;
}

// The 4096 for configuration files is also the bound in fs_read and fs_write; the three must
// change together. Text sizes come from rendering the text.
off_t size_of(const Node &n) {
  switch (n.kind) {
    case Node::config: return 4096;
    case Node::bar: return static_cast<off_t>(n.slot->fn->bar_size[n.bar_no]);
    case Node::resource_text:
    case Node::irq_text:
    case Node::proc_devices: return static_cast<off_t>(text_of(n).size());
    default: return 0;
  }
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
  Node n = lookup(path);
  memset(st, 0, sizeof *st);
  if (n.kind == Node::none) return -ENOENT;
  if (n.kind == Node::dir) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  st->st_mode = S_IFREG | (n.kind == Node::config ? 0644 : n.kind == Node::bar ? 0600 : 0444);
  st->st_nlink = 1;
  st->st_size = size_of(n);
  return 0;
}

// Names listed here have to be ones that lookup() resolves, or a program that walks the tree would
// fail on an entry it was just shown.
int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags) {
  auto p = split(path);
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  auto add = [&](const std::string &s) { fill(buf, s.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)); };
  if (p.empty()) {
    add("proc");
    add("sys");
  } else if (p.size() == 1 && p[0] == "sys") {
    add("devices");
  } else if (p.size() == 2 && p[0] == "sys") {
    for (const devmodel::Slot &s : g_bus->bus.slots()) add(s.name());
  } else if (p.size() == 3 && p[0] == "sys") {
    Node n = lookup(path);
    if (n.slot == nullptr) return -ENOENT;
    for (const char *f : {"config", "resource", "irq"}) add(f);
    for (int i = 0; i < 6; i++)
      if (n.slot->fn->bar_size[i]) add("resource" + std::to_string(i));
  } else if (p.size() == 1 && p[0] == "proc") {
    add("devices");
    // Several functions can share a bus, but its directory may be listed once.
    std::vector<std::string> seen;
    for (const devmodel::Slot &s : g_bus->bus.slots()) {
      char b[16];
      snprintf(b, sizeof b, "%02x", s.bus);
      if (std::find(seen.begin(), seen.end(), b) == seen.end()) seen.push_back(b);
    }
    for (auto &b : seen) add(b);
  } else if (p.size() == 2 && p[0] == "proc") {
    for (const devmodel::Slot &s : g_bus->bus.slots()) {
      char b[16], f[16];
      snprintf(b, sizeof b, "%02x", s.bus);
      snprintf(f, sizeof f, "%02x.%d", s.dev, s.func);
      if (p[1] == b) add(f);
    }
  } else {
    return -ENOTDIR;
  }
  return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi) {
  Node n = lookup(path);
  if (n.kind == Node::none || n.kind == Node::dir) return -ENOENT;
  // Every access of the configuration files must reach the model as the
  // program made it: no cache, no read-ahead, no merging.
  if (n.kind != Node::bar) fi->direct_io = 1;
  return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *) {
  Node n = lookup(path);
  if (n.kind == Node::config) {
    if (off >= 4096) return 0;
    // Clips a read at the end of the space: 64 bytes at offset 4080 return 16.
    size = std::min<size_t>(size, static_cast<size_t>(4096 - off));
    uint32_t o = static_cast<uint32_t>(off);
    // The width of the program's access is kept, so a 4-byte read is one 4-byte access of the
    // model. Other sizes go byte by byte: 64 bytes become 64 accesses. Copying from the start of
    // `v` relies on a little-endian host.
    if (size == 1 || size == 2 || size == 4) {
      uint32_t v = n.slot->fn->cfg_read(o, static_cast<int>(size));
      memcpy(buf, &v, size);
    } else {
      for (size_t i = 0; i < size; i++) buf[i] = static_cast<char>(n.slot->fn->cfg_read(o + static_cast<uint32_t>(i), 1));
    }
    return static_cast<int>(size);
  }
  if (n.kind == Node::bar) {
    // A function that is not an adapter has no BAR contents to load, so its BAR files read as
    // zeros.
    auto *a = dynamic_cast<devmodel::Adapter *>(n.slot->fn.get());
    off_t end = std::min<off_t>(off + static_cast<off_t>(size), size_of(n));
    for (off_t i = off; i < end; i++)
      buf[i - off] = a ? static_cast<char>(a->bar_load(n.bar_no, static_cast<uint32_t>(i), 1)) : 0;
    return static_cast<int>(end > off ? end - off : 0);
  }
  std::string t = text_of(n);
  if (off >= static_cast<off_t>(t.size())) return 0;
  size = std::min(size, t.size() - static_cast<size_t>(off));
  memcpy(buf, t.data() + off, size);
  return static_cast<int>(size);
}

int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *) {
  Node n = lookup(path);
  if (n.kind != Node::config) return -EACCES;
  if (off >= 4096) return -ENOSPC;
  uint32_t o = static_cast<uint32_t>(off);
  if (size == 1 || size == 2 || size == 4) {
    // Cleared first because a 1- or 2-byte write fills just the low bytes of `v`.
    uint32_t v = 0;
    memcpy(&v, buf, size);
    n.slot->fn->cfg_write(o, static_cast<int>(size), v);
  } else {
    for (size_t i = 0; i < size && o + i < 4096; i++)
      n.slot->fn->cfg_write(o + static_cast<uint32_t>(i), 1, static_cast<uint8_t>(buf[i]));
  }
  return static_cast<int>(size);
}

std::string slurp(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs in the child, and its result becomes the exit status. Statuses 120 to 124 report a failed
// setup step, so fn should not use them for its own results. With opts.mount false none of the
// setup happens and fn runs directly.
int serve_and_run(devmodel::ModelBus &bus, const std::function<int()> &fn, PciFsOptions opts, const std::string &mnt) {
  g_bus = &bus;
  if (!opts.mount) {
    int rc = fn();
    // The caller leaves through _exit, which does not flush stdio; without this, buffered output
    // would be missing from the captured file.
    fflush(stdout);
    return rc;
  }
  // A new mount namespace still shares propagation with the one it was copied from. Making the
  // whole tree private first keeps the mounts below from spreading back to the machine.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("pcifs: private mount namespace");
    return 120;
  }
  std::string d = mnt;
  if (mkdir(d.c_str(), 0700) != 0) return 121;
  const char *dir = d.c_str();
  // Static storage starts zeroed, so the callbacks not set below are null and libfuse treats them
  // as not implemented.
  static struct fuse_operations ops;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  // By default FUSE admits only the user who mounted; this lets programs running under another
  // user read the files too.
  char a0[] = "qel_pcifs", a1[] = "-oallow_other";
  char *argv[] = {a0, a1, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(2, argv);
  struct fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (f == nullptr || fuse_mount(f, dir) != 0) {
    fprintf(stderr, "pcifs: cannot mount the model's files\n");
    return 122;
  }
  // Has to run before the bind mounts: resolving their source paths sends requests to this file
  // system, and with no one to answer, mount() would hang. The thread is never joined; the end of
  // the process stops it.
  std::thread([f] { fuse_loop(f); }).detach();
  auto bind = [](const std::string &from, const char *to) {
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0) return true;
    fprintf(stderr, "pcifs: mounting %s over %s: %s\n", from.c_str(), to, strerror(errno));
    return false;
  };
  bool ok = bind(d + "/proc", "/proc/bus/pci");
  if (opts.sysfs)
    ok = ok && bind(d + "/sys", "/sys/bus/pci");
  else
    ok = ok && mount("none", "/sys/bus/pci", "tmpfs", 0, "mode=0755") == 0;
  // Nothing run here may reach physical memory.
  struct stat st;
  // Skipped where the node does not exist, as a bind mount needs an existing target.
  if (ok && stat("/dev/mem", &st) == 0) ok = bind("/dev/null", "/dev/mem");
  if (!ok) return 123;
  // The first close of a file here asks for a flush, which this file
  // system does not implement: once told, the kernel never asks again.
  // Later closes, those of an exiting process included, then never wait on
  // the server thread, which exits with the process.
  int probe = open("/proc/bus/pci/devices", O_RDONLY | O_CLOEXEC);
  if (probe < 0 || close(probe) != 0) return 124;
  int rc = fn();
  fflush(stdout);
  fflush(stderr);
  return rc;
}

}  // namespace

// fork() gives the child its own copy of the model. What fn changes in `bus` or in captured
// variables is not seen by the caller, so results have to come back through the status or the
// output.
ChildOut with_model_bus(devmodel::ModelBus &bus, const std::function<int()> &fn, PciFsOptions opts) {
  char tmpl[] = "/tmp/qel_pcifs_out.XXXXXX";
  std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
  std::string o = d + "/out", e = d + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fo, 1);
    dup2(fe, 2);
    // _exit rather than exit, so that the child does not run the exit handlers and static
    // destructors inherited from the test process.
    _exit(serve_and_run(bus, fn, opts, d + "/mnt"));
  }
  ChildOut c;
  int st = 0;
  // Bounded: a wedged child is killed; its namespace and mounts die with it.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd p = {pfd, POLLIN, 0};
  // A pidfd turns readable when the process ends, which gives a wait with a limit, here two
  // minutes. Without a pidfd the wait could not be bounded, so the child is killed at once.
  if (pfd < 0 || poll(&p, 1, 120000) != 1) kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  if (pfd >= 0) close(pfd);
  // A child ended by a signal leaves the status at -1.
  if (WIFEXITED(st)) c.status = WEXITSTATUS(st);
  c.out = slurp(o);
  c.err = slurp(e);
  unlink(o.c_str());
  unlink(e.c_str());
  // The file system was mounted in the child's namespace alone; here the directory is still empty
  // and can be removed.
  rmdir((d + "/mnt").c_str());
  rmdir(d.c_str());
  return c;
}

}  // namespace toolstest
