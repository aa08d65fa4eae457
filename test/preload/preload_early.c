/*
 * preload_early - reports what early_lib's constructor saw before the
 * interposition library's load hook, and what main sees after it: one line
 * "pipe P socket-mode M threads-before T threads-after U mode-after N".
 */
#include <dirent.h>
#include <stdio.h>
#include <sys/socket.h>

extern int early_socket, early_mode, early_threads, early_pipe_ok;

int main(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    struct dirent *e;
    while (d != NULL && (e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            n++;
    if (d != NULL)
        closedir(d);
    int mode = -1;
    socklen_t len = sizeof(mode);
    getsockopt(early_socket, 42, 1, &mode, &len);
    printf("pipe %d socket-mode %d threads-before %d threads-after %d mode-after %d\n", early_pipe_ok, early_mode,
           early_threads, n, mode);
    return 0;
}
