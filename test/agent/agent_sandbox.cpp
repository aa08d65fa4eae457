// agent_sandbox ROOT UID PROGRAM [ARGS...]: runs PROGRAM inside the test's
// sandbox (sandbox.h) as user UID. Exit status 125 when it cannot.
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sandbox.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROOT UID PROGRAM [ARGS...]\n", argv[0]);
        return 125;
    }
    std::string why = agenttest::enter_sandbox(argv[1]);
    if (!why.empty()) {
        fprintf(stderr, "agent_sandbox: %s\n", why.c_str());
        return 125;
    }
    uid_t uid = static_cast<uid_t>(strtoul(argv[2], nullptr, 10));
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
        perror("agent_sandbox: dropping to the test user");
        return 125;
    }
    execv(argv[3], argv + 3);
    perror("agent_sandbox: exec");
    return 125;
}
