// Link-level socket addresses.
#pragma once

#include "bsd/sys/socket.h"

namespace bsd {

struct sockaddr_dl {
  uint8_t sdl_len;
  sa_family_t sdl_family;  // AF_LINK
  uint16_t sdl_index;      // interface index, 0 when none
  uint8_t sdl_type;        // interface type
  uint8_t sdl_nlen;        // name length, no trailing 0
  uint8_t sdl_alen;        // link-level address length
  uint8_t sdl_slen;        // link-level selector length
  char sdl_data[46];       // name, then address
};
static_assert(sizeof(sockaddr_dl) == 54, "sockaddr_dl layout");

inline caddr_t LLADDR(sockaddr_dl *s) { return s->sdl_data + s->sdl_nlen; }
inline const char *CLLADDR(const sockaddr_dl *s) { return s->sdl_data + s->sdl_nlen; }

}  // namespace bsd
