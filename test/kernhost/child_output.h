// A forked child whose standard output (and error, if asked) goes to the
// parent, for tests of what a process prints once, or on its own namespace.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildOutput {
    pid_t pid = -1;  // -1: the child could not be started or waited for
    int status = 0;  // as waitpid reports it
    std::string text;
};

// Runs body(fd of the pipe) in a child that then exits 0; body may _exit
// with another status itself.
inline ChildOutput run_child(const std::function<void(int)> &body, bool with_stderr = false)
{
    ChildOutput r;
    int out[2];
    if (pipe(out) != 0)
        return r;
    pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (with_stderr)
            dup2(out[1], STDERR_FILENO);
        body(out[1]);
        _exit(0);
    }
    close(out[1]);
    char buf[1024];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        r.text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (waitpid(child, &r.status, 0) == child)
        r.pid = child;
    return r;
}
