// Basic kernel types and constants of the stack. Every stack header starts
// here; the stack's errno values are the host's (Linux) numbers.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Kernel-internal codes: the host's ERESTART number is replaced by the
// kernel's, which never leaves the stack (waits end with EINTR instead).
#undef ERESTART
#define ERESTART (-1)
#define EJUSTRETURN (-2)

namespace bsd {

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
typedef int64_t quad_t;
typedef uint64_t u_quad_t;
typedef char *caddr_t;
typedef const char *c_caddr_t;
typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
typedef uint64_t u_int64_t;
typedef int32_t pid_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
typedef long rlim_t;

struct socket;  // the stack's socket, defined by the socket layer
struct thread;
struct proc;
struct ucred;


// Sleep priority bits understood by _sleep.
constexpr int PCATCH = 0x100;
constexpr int PDROP = 0x200;
constexpr int PSOCK = 120;
constexpr int PZERO = 100;

inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }
inline u_int min(u_int a, u_int b) { return a < b ? a : b; }
inline u_int max(u_int a, u_int b) { return a > b ? a : b; }
inline u_long ulmin(u_long a, u_long b) { return a < b ? a : b; }
inline u_long ulmax(u_long a, u_long b) { return a > b ? a : b; }
inline long lmin(long a, long b) { return a < b ? a : b; }
inline long lmax(long a, long b) { return a > b ? a : b; }

}  // namespace bsd
