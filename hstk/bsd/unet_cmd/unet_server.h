// The command server: every process that runs the stack answers
// administrative commands (netstat, sysctl, arp and three shorthands) on a
// private Unix stream socket, served one connection at a time from the
// monitor thread. The client is unet_ask.
//
// Socket: "sock.<pid>" in a directory of our user's own (unet_sock_path.h),
// mode 0600, accepting only our own user or root, removed at exit.
// Request: the command words, blank separated: what the client has sent
// when its connection is first readable, at most 2048 bytes; a longer one is answered "request longer than 2048 bytes refused"
// with status 1 and not run. Reply: the command's output, then one status
// byte (the low 8 bits of its result), then the server closes.
#pragma once

namespace bsd {

constexpr int UNET_REQUEST_MAX = 2048;
constexpr int UNET_MAX_WORDS = 31;

// Creates, binds and listens on the command socket. 0, or -1 after
// "Couldn't create info socket." or "Couldn't bind info socket, errno = %d"
// on standard output; the process then runs without a command socket.
int unet_server_setup_socket();
// The descriptor the monitor thread polls (readable when the listening
// socket or an open connection has something), or -1.
int unet_server_get_fd();
// Serves what is ready: new connections, requests, replies the clients take
// now. Called by the monitor thread when unet_server_get_fd() is readable;
// never waits for a client. A connection that sends no request within a
// second, or does not take its reply within five, is closed then (a timer
// in the set wakes the monitor thread for it).
void unet_server_recv();

// Runs one command (argv[0] is the command word) with its output on
// cmd_out(); its result. argc 0 is answered like an unknown command.
int unet_server_dispatch(int argc, char **argv);

}  // namespace bsd

// The utilities' entry points; argv[0] is the command word. Their output
// goes to cmd_out(); none of them ends the process.
extern "C" {
// Exported by the interposition library (its version script decides).
__attribute__((visibility("default"))) int netstat_main(int argc, char **argv);
int arp_main(int argc, char **argv);
int sysctl_main(int argc, char **argv);
// Applies one "name=value" through the sysctl utility with all output
// suppressed: 1 without effect for a string of 1024 characters or more,
// else the utility's warning count.
int sysctl_setval(const char *cmd);
}
