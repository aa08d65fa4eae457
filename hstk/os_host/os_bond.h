// Snapshots of the host's active-backup bonds, and of the stacked interfaces
// (VLANs) whose chain of lower devices ends at one. Read from the bonding
// driver's files under sysfs and procfs (below os_host_root()).
#pragma once

#include <cstdint>

namespace bsd {

enum os_bond_type {
  OS_BOND_TYPE_ROUNDROBIN = 0,
  OS_BOND_TYPE_ACTIVE_BACKUP = 1,
  OS_BOND_TYPE_BALANCE_XOR = 2,
  OS_BOND_TYPE_BROADCAST = 3,
  OS_BOND_TYPE_802_3AD = 4,
  OS_BOND_TYPE_BALANCE_TLB = 5,
  OS_BOND_TYPE_BALANCE_ALB = 6,
  OS_BOND_TYPE_UNSUPPORTED = 7,
};

constexpr int OS_BOND_MAX_SLAVES = 10;
constexpr int OS_BOND_NAMSIZ = 24;

struct os_bond_data {
  int num_slaves;
  int type;  // os_bond_type
  uint8_t slave_mac[OS_BOND_MAX_SLAVES][6];  // permanent MACs, in the driver's order
  // Index into slave_mac of the active slave; -1 when the driver names an
  // active slave that is not among the slaves read.
  int active_slave;
  char bond_name[OS_BOND_NAMSIZ];
};

struct os_bond_snapshot {
  int num_bonds;
  int allocated_bonds;
  os_bond_data *bond;
};

// The host's active-backup bonds, then one entry per stacked interface over
// one of them (named after the stacked interface, with the bond's slaves);
// none when the host has no bonding. Free with os_free_bond_snapshot.
os_bond_snapshot *os_get_bond_snapshot();
// Frees the array and the record; none is ignored.
void os_free_bond_snapshot(os_bond_snapshot *snapshot);

}  // namespace bsd
