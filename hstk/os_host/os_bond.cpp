// Bond snapshots from the bonding driver's files (see os_bond.h).
//
// Place in the call chain: the interface driver's discovery and its failover
// handling -> os_get_bond_snapshot, on their own thread. Reads only files;
// every path is taken below os_host_root(), so tests can hand it a tree.
#include "os_host/os_bond.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "os_host/os_monitor.h"

namespace bsd {

namespace {

struct slave {
  char name[16];
  uint8_t mac[6];
};

// Copies a NUL-terminated name into a fixed field, cut to fit, rest zeroed.
template <size_t N>
void copy_name(char (&dst)[N], const char *src) {
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, N - n);
}

std::string net_dir() { return std::string(os_host_root()) + "/sys/class/net"; }

// The first whitespace-separated word of a file; false when there is none.
bool first_word(const std::string &path, char *word, size_t size) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char fmt[16];
  snprintf(fmt, sizeof(fmt), "%%%zus", size - 1);
  bool ok = fscanf(f, fmt, word) == 1;
  fclose(f);
  return ok;
}

bool read_int(const std::string &path, int *value) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  bool ok = fscanf(f, "%d", value) == 1;
  fclose(f);
  return ok;
}

// A name that can be a path component of its own (sysfs never has others).
bool plain_name(const char *name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Names of the entries of /sys/class/net that carry an ifindex file.
std::vector<std::string> host_interfaces() {
  std::vector<std::string> names;
  std::string dir = net_dir();
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = dir + "/" + e->d_name + "/ifindex";
    FILE *f = fopen(p.c_str(), "re");
    if (f == nullptr) continue;
    fclose(f);
    names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// The slaves of a bond as the driver lists them: a "Slave Interface:" line
// names one, the next "Permanent HW addr:" line gives its MAC. At most
// OS_BOND_MAX_SLAVES; -1 when the file is unreadable or a MAC malformed.
int get_slave_macs(const char *bond, slave *list, int *count) {
  std::string path = std::string(os_host_root()) + "/proc/net/bonding/" + bond;
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  char line[256];
  int n = 0;
  bool named = false;
  int result = 0;
  while (n < OS_BOND_MAX_SLAVES && fgets(line, sizeof(line), f) != nullptr) {
    if (const char *p = strstr(line, "Slave Interface:")) {
      p += strlen("Slave Interface:");
      p += strspn(p, " \t");
      copy_name(list[n].name, p);
      list[n].name[strcspn(list[n].name, "\r\n")] = '\0';
      named = true;
    } else if (const char *q = strstr(line, "Permanent HW addr:"); q != nullptr && named) {
      uint8_t *m = list[n].mac;
      if (sscanf(q + strlen("Permanent HW addr:"), " %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &m[0], &m[1],
                 &m[2], &m[3], &m[4], &m[5]) != 6) {
        result = -1;
        break;
      }
      named = false;
      n++;
    }
  }
  fclose(f);
  *count = n;
  return result;
}

struct iface {
  std::string name;
  int ifindex;
  int iflink;
};

// Gives every stacked interface whose chain of lower devices ends at a
// counted bond an entry of its own. The chain is followed at most once
// around the table: devices that name each other (veth peers) end it.
void fillin_vlans(os_bond_snapshot *s) {
  std::vector<iface> all;
  int max_index = -1;
  std::string dir = net_dir();
  for (const std::string &name : host_interfaces()) {
    iface i{name, 0, 0};
    if (!read_int(dir + "/" + name + "/ifindex", &i.ifindex) || !read_int(dir + "/" + name + "/iflink", &i.iflink))
      continue;
    if (i.ifindex < 0) continue;
    all.push_back(i);
    if (i.ifindex > max_index) max_index = i.ifindex;
  }
  std::vector<int> by_index(static_cast<size_t>(max_index + 1), -1);
  for (size_t k = 0; k < all.size(); k++) by_index[static_cast<size_t>(all[k].ifindex)] = static_cast<int>(k);

  const int bonds = s->num_bonds;
  for (const iface &top : all) {
    if (top.iflink == top.ifindex) continue;
    const iface *cur = &top;
    size_t steps = 0;
    bool found = true;
    while (cur->iflink != cur->ifindex) {
      if (cur->iflink < 0 || cur->iflink > max_index || by_index[static_cast<size_t>(cur->iflink)] < 0 ||
          ++steps > all.size()) {
        found = false;
        break;
      }
      cur = &all[static_cast<size_t>(by_index[static_cast<size_t>(cur->iflink)])];
    }
    if (!found) continue;
    for (int b = 0; b < bonds; b++) {
      if (strncmp(s->bond[b].bond_name, cur->name.c_str(), OS_BOND_NAMSIZ) != 0) continue;
      if (s->num_bonds >= s->allocated_bonds) {
        fprintf(stderr, "We have more bonded vlans than space allocated.Skipping\n");
        return;
      }
      os_bond_data &e = s->bond[s->num_bonds++];
      e = s->bond[b];
      copy_name(e.bond_name, top.name.c_str());
      break;
    }
  }
}

}  // namespace

os_bond_snapshot *os_get_bond_snapshot() {
  size_t n = host_interfaces().size();
  auto *s = static_cast<os_bond_snapshot *>(calloc(1, sizeof(os_bond_snapshot)));
  if (s == nullptr) return nullptr;
  s->allocated_bonds = static_cast<int>(n) + 10;
  s->bond = static_cast<os_bond_data *>(calloc(static_cast<size_t>(s->allocated_bonds), sizeof(os_bond_data)));
  if (s->bond == nullptr) {
    free(s);
    return nullptr;
  }
  FILE *masters = fopen((net_dir() + "/bonding_masters").c_str(), "re");
  if (masters == nullptr) {
    os_free_bond_snapshot(s);
    return nullptr;
  }
  std::string dir = net_dir();
  char name[64];
  int count = 0;
  while (fscanf(masters, "%63s", name) == 1) {
    if (count >= s->allocated_bonds) {
      fprintf(stderr, "There were more bonds than space allocated!\n");
      break;
    }
    if (!plain_name(name)) continue;
    os_bond_data &e = s->bond[count];
    memset(&e, 0, sizeof(e));
    copy_name(e.bond_name, name);
    char word[64];
    if (!first_word(dir + "/" + name + "/bonding/mode", word, sizeof(word))) continue;
    if (strcmp(word, "active-backup") != 0) {
      e.type = OS_BOND_TYPE_UNSUPPORTED;
      continue;
    }
    e.type = OS_BOND_TYPE_ACTIVE_BACKUP;
    slave slaves[OS_BOND_MAX_SLAVES];
    int nslaves = 0;
    if (get_slave_macs(name, slaves, &nslaves) != 0 || nslaves == 0) continue;
    for (int i = 0; i < nslaves; i++) memcpy(e.slave_mac[i], slaves[i].mac, 6);
    e.num_slaves = nslaves;
    if (!first_word(dir + "/" + name + "/bonding/active_slave", word, sizeof(word))) continue;
    e.active_slave = -1;
    for (int i = 0; i < nslaves; i++)
      if (strcmp(slaves[i].name, word) == 0) e.active_slave = i;
    if (e.active_slave < 0)
      fprintf(stderr, "Active slave %s of bond %s is not among its slaves\n", word, name);
    count++;
  }
  fclose(masters);
  s->num_bonds = count;
  fillin_vlans(s);
  return s;
}

void os_free_bond_snapshot(os_bond_snapshot *snapshot) {
  if (snapshot == nullptr) return;
  free(snapshot->bond);
  free(snapshot);
}

}  // namespace bsd
