// ioctl request numbers of sockets and interfaces (the stack's encoding).
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

// Thirteen bits of record length, held in bits 16 to 28 of a request, directly below the direction
// bits. The largest size that can be encoded is 8191 bytes.
constexpr u_long IOCPARM_MASK = 0x1fff;
constexpr u_long IOC_VOID = 0x20000000;
// Directions are seen from the stack: OUT requests return a record to the caller, IN requests
// bring one from it.
constexpr u_long IOC_OUT = 0x40000000;
constexpr u_long IOC_IN = 0x80000000;
constexpr u_long IOC_INOUT = IOC_IN | IOC_OUT;
constexpr u_long IOC_DIRMASK = IOC_VOID | IOC_OUT | IOC_IN;
// Only len is masked. A num above 0xff would spill into the group byte, and a group above 0xff
// into the length. FIONREAD works out as 0x40000000 | 4 << 16 | 0x66 << 8 | 0x7f = 0x4004667f.
constexpr u_long _IOC(u_long inout, u_long group, u_long num, u_long len) {
  return inout | ((len & IOCPARM_MASK) << 16) | (group << 8) | num;
}
// Undoes the packing in _IOC: SIOCAIFADDR is 0x8040691a, which gives length 0x40 (64) here and
// group 0x69 ('i') from IOCGROUP.
constexpr u_long IOCPARM_LEN(u_long x) { return (x >> 16) & IOCPARM_MASK; }
constexpr u_long IOCGROUP(u_long x) { return (x >> 8) & 0xff; }

// Sizes of the records the requests carry.
constexpr u_long SZ_INT = 4;
// These sizes are written out by hand and become part of the request numbers, so changing one
// renumbers each request built with it. They must stay equal to the sizes of the records actually
// passed.
constexpr u_long SZ_IFREQ = 32;
constexpr u_long SZ_IFALIASREQ = 64;
constexpr u_long SZ_IFCONF = 16;
constexpr u_long SZ_IFCLONEREQ = 16;

// No record travels with this request, so the length is 0 and the direction is IOC_VOID:
// 0x20006601.
constexpr u_long FIOCLEX = _IOC(IOC_VOID, 'f', 1, 0);
constexpr u_long FIONCLEX = _IOC(IOC_VOID, 'f', 2, 0);
constexpr u_long FIONREAD = _IOC(IOC_OUT, 'f', 127, SZ_INT);
constexpr u_long FIONBIO = _IOC(IOC_IN, 'f', 126, SZ_INT);
constexpr u_long FIOASYNC = _IOC(IOC_IN, 'f', 125, SZ_INT);
constexpr u_long FIOSETOWN = _IOC(IOC_IN, 'f', 124, SZ_INT);
constexpr u_long FIOGETOWN = _IOC(IOC_OUT, 'f', 123, SZ_INT);
constexpr u_long FIONWRITE = _IOC(IOC_OUT, 'f', 119, SZ_INT);
constexpr u_long FIONSPACE = _IOC(IOC_OUT, 'f', 118, SZ_INT);

// Number 0 is usable because the direction, length and group still make the value distinct:
// 0x80047300.
constexpr u_long SIOCSHIWAT = _IOC(IOC_IN, 's', 0, SZ_INT);
constexpr u_long SIOCGHIWAT = _IOC(IOC_OUT, 's', 1, SZ_INT);
constexpr u_long SIOCSLOWAT = _IOC(IOC_IN, 's', 2, SZ_INT);
constexpr u_long SIOCGLOWAT = _IOC(IOC_OUT, 's', 3, SZ_INT);
constexpr u_long SIOCATMARK = _IOC(IOC_OUT, 's', 7, SZ_INT);
constexpr u_long SIOCSPGRP = _IOC(IOC_IN, 's', 8, SZ_INT);
constexpr u_long SIOCGPGRP = _IOC(IOC_OUT, 's', 9, SZ_INT);

constexpr u_long SIOCSIFADDR = _IOC(IOC_IN, 'i', 12, SZ_IFREQ);
constexpr u_long SIOCSIFDSTADDR = _IOC(IOC_IN, 'i', 14, SZ_IFREQ);
constexpr u_long SIOCSIFFLAGS = _IOC(IOC_IN, 'i', 16, SZ_IFREQ);
// Reading a flag word is INOUT, not OUT, because the same record first brings in the interface
// name and then carries the answer back.
constexpr u_long SIOCGIFFLAGS = _IOC(IOC_INOUT, 'i', 17, SZ_IFREQ);
constexpr u_long SIOCSIFBRDADDR = _IOC(IOC_IN, 'i', 19, SZ_IFREQ);
constexpr u_long SIOCSIFNETMASK = _IOC(IOC_IN, 'i', 22, SZ_IFREQ);
constexpr u_long SIOCGIFMETRIC = _IOC(IOC_INOUT, 'i', 23, SZ_IFREQ);
constexpr u_long SIOCSIFMETRIC = _IOC(IOC_IN, 'i', 24, SZ_IFREQ);
constexpr u_long SIOCDIFADDR = _IOC(IOC_IN, 'i', 25, SZ_IFREQ);
// The one request here with the 64-byte record; code that assumes SZ_IFREQ for the whole 'i' group
// would cut it short.
constexpr u_long SIOCAIFADDR = _IOC(IOC_IN, 'i', 26, SZ_IFALIASREQ);
constexpr u_long SIOCSIFCAP = _IOC(IOC_IN, 'i', 30, SZ_IFREQ);
constexpr u_long SIOCGIFCAP = _IOC(IOC_INOUT, 'i', 31, SZ_IFREQ);
constexpr u_long SIOCGIFINDEX = _IOC(IOC_INOUT, 'i', 32, SZ_IFREQ);
constexpr u_long SIOCGIFADDR = _IOC(IOC_INOUT, 'i', 33, SZ_IFREQ);
constexpr u_long SIOCGIFDSTADDR = _IOC(IOC_INOUT, 'i', 34, SZ_IFREQ);
constexpr u_long SIOCGIFBRDADDR = _IOC(IOC_INOUT, 'i', 35, SZ_IFREQ);
constexpr u_long SIOCGIFCONF = _IOC(IOC_INOUT, 'i', 36, SZ_IFCONF);
constexpr u_long SIOCGIFNETMASK = _IOC(IOC_INOUT, 'i', 37, SZ_IFREQ);
constexpr u_long SIOCSIFNAME = _IOC(IOC_IN, 'i', 40, SZ_IFREQ);
constexpr u_long SIOCADDMULTI = _IOC(IOC_IN, 'i', 49, SZ_IFREQ);
constexpr u_long SIOCDELMULTI = _IOC(IOC_IN, 'i', 50, SZ_IFREQ);
constexpr u_long SIOCGIFMTU = _IOC(IOC_INOUT, 'i', 51, SZ_IFREQ);
constexpr u_long SIOCSIFMTU = _IOC(IOC_IN, 'i', 52, SZ_IFREQ);
constexpr u_long SIOCSIFLLADDR = _IOC(IOC_IN, 'i', 60, SZ_IFREQ);
constexpr u_long SIOCGPRIVATE_0 = _IOC(IOC_INOUT, 'i', 80, SZ_IFREQ);
constexpr u_long SIOCGPRIVATE_1 = _IOC(IOC_INOUT, 'i', 81, SZ_IFREQ);
constexpr u_long SIOCIFGCLONERS = _IOC(IOC_INOUT, 'i', 120, SZ_IFCLONEREQ);
constexpr u_long SIOCIFDESTROY = _IOC(IOC_IN, 'i', 121, SZ_IFREQ);
constexpr u_long SIOCIFCREATE = _IOC(IOC_INOUT, 'i', 122, SZ_IFREQ);
// Differs from SIOCIFCREATE only in the number byte (0x7c against 0x7a), so length and direction
// cannot tell the two apart.
constexpr u_long SIOCIFCREATE2 = _IOC(IOC_INOUT, 'i', 124, SZ_IFREQ);

// Kernel-internal code: a request this layer does not handle.
constexpr int ENOIOCTL = -3;

}  // namespace bsd
