// The command sockets' directories (see unet_sock_path.h).

#include "unet_sock_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bsd {

namespace {

std::string fixed_dir(unsigned uid) { return UNET_SOCK_DIR_PREFIX + std::to_string(uid); }

// lstat: a link to a directory is not one.
bool is_private(const std::string &path, uid_t owner) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 077) == 0;
}

// A directory we have just created, with exactly mode 0700 whatever the
// umask. Nobody else can replace the entry meanwhile (sticky /tmp).
bool settle_new(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, S_IRWXU) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> unet_sock_dirs(unsigned uid, uid_t owner) {
  std::vector<std::string> out;
  std::string fixed = fixed_dir(uid);
  if (is_private(fixed, owner)) out.push_back(fixed);
  DIR *d = opendir("/tmp");
  if (!d) return out;
  std::string prefix = fixed.substr(5) + ".";  // "hstktool.<uid>."
  while (dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string path = std::string("/tmp/") + e->d_name;
    if (is_private(path, owner)) out.push_back(path);
  }
  closedir(d);
  return out;
}

std::string unet_sock_dir_make(unsigned uid) {
  uid_t me = geteuid();
  std::vector<std::string> have = unet_sock_dirs(uid, me);
  if (!have.empty()) return have.front();
  std::string fixed = fixed_dir(uid);
  if (mkdir(fixed.c_str(), S_IRWXU) == 0) {
    if (settle_new(fixed)) return fixed;
  } else if (errno == EEXIST && is_private(fixed, me)) {
    return fixed;  // made by another of our processes meanwhile
  }
  // The name is someone else's (or unusable): a name nobody can foresee.
  std::string tmpl = fixed + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  if (!settle_new(tmpl)) return "";
  return tmpl;
}

std::string unet_sock_in(const std::string &dir, int pid) { return dir + "/sock." + std::to_string(pid); }

}  // namespace bsd
