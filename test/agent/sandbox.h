// The agent's fixed paths, made the test's own: a mount namespace in which
// /var/run, /var/tmp and /var/log are <root>/run, <root>/tmp and <root>/log.
// Used by the agent's launcher (agent_sandbox) and by forked test clients, so
// that both meet at the same socket and region files and the machine's own
// directories are never touched.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace agenttest {

// "" once the calling process is inside, else what failed.
inline std::string enter_sandbox(const std::string &root)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return std::string("making / a slave mount: ") + strerror(errno);
    for (const char *dir : {"run", "tmp", "log"}) {
        std::string from = root + "/" + dir, to = std::string("/var/") + dir;
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "binding " + from + " on " + to + ": " + strerror(errno);
    }
    return {};
}

}  // namespace agenttest
