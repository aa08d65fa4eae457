/*
 * A library whose constructor uses sockets and descriptors before the
 * interposition library's own load hook has run (the loader initialises a
 * program's libraries before a preloaded one). What it saw is kept for
 * preload_early to report.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

int early_socket = -1;
int early_mode = -1;
int early_threads = -1;
int early_pipe_ok;

static int threads(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    struct dirent *e;
    while (d != NULL && (e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            n++;
    if (d != NULL)
        closedir(d);
    return n;
}

__attribute__((constructor)) static void early(void)
{
    int p[2];
    char c = 0;
    early_pipe_ok = pipe(p) == 0 && write(p[1], "x", 1) == 1 && read(p[0], &c, 1) == 1 && c == 'x' &&
                    close(p[0]) == 0 && close(p[1]) == 0;
    early_socket = socket(AF_INET, SOCK_DGRAM, 0);
    int mode = -1;
    socklen_t len = sizeof(mode);
    if (getsockopt(early_socket, 42, 1, &mode, &len) == 0)
        early_mode = mode;
    early_threads = threads();
}
