// Where a user's command sockets live, shared by the server, unet_ask and
// the tests.
//
// /tmp is writable by every user, so no fixed name in it can be kept from
// another user who creates it first. The sockets therefore live in a
// directory of their user's own: "/tmp/hstktool.<uid>", or, when that name
// is taken by anyone else, "/tmp/hstktool.<uid>.<random>" (mkdtemp). Only a
// real directory owned by the user with no group or other permission
// counts; /tmp's sticky bit keeps anyone else from renaming or removing it
// once it is ours. Inside: "sock.<pid>" per process. A client looks in
// every such directory of its user (and still checks who serves the
// socket it reaches).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bsd {

constexpr const char *UNET_SOCK_DIR_PREFIX = "/tmp/hstktool.";

// The private directories of `uid` (the name's user) owned by `owner`,
// the fixed name first.
std::vector<std::string> unet_sock_dirs(unsigned uid, uid_t owner);

// A private directory of `uid` owned by the caller's effective user, made
// when none exists; "" when none can be had (errno set).
std::string unet_sock_dir_make(unsigned uid);

// "<dir>/sock.<pid>".
std::string unet_sock_in(const std::string &dir, int pid);

}  // namespace bsd
