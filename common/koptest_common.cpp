// Shared harness of the test programs: option tables merged into one list,
// precedence default < environment < command line, usage texts, time-out,
// error exits and small helpers. Runs once at the start of main, before any
// other thread, so its process-wide state is unlocked.

#include "koptest_common.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// An option table plus its letters. `letters` mirrors `entries` index by index and stays
// NUL-terminated, so strchr can search it; the extra byte holds the terminator when all 64 entries
// are used. Static storage starts zeroed, which is already a valid empty list.
struct OptList {
  arg_t entries[KOPTEST_MAX_ARGS];
  char letters[KOPTEST_MAX_ARGS + 1];
  int count;
};

// The "common" registration lands directly in the master list, which the
// product and user lists are then merged into.
OptList master_list;
// Both lists only collect entries until merge() copies them. user_list is also read after that,
// because its letters tell which options the program took over.
OptList product_list;
OptList user_list;

// The leading ':' and trailing '?' that merge() puts around the letters steer how getopt_long
// reports errors and help.
std::string opt_string;            // getopt string, built at merge
std::vector<struct option> longopts;
// Filled in the getopt loop alone, so values from defaults or the environment do not count in
// num_set().
std::string set_string;            // letters given on the command line, in order
// Holds value pointers in the order they were saved, without copying the text, so the strings must
// outlive the list.
saved_t saved_list[KOPTEST_MAX_SAVED];
int num_saved;
const char* test_desc;

// Indexed by sock_recv_mode_t, so the order must match that enum.
const char* const Recv_mode_string[NUM_RECV_MODE] = {"poll", "epoll"};
// Zero means set_sock_recv_mode() refuses the mode. The poll entry has to be set before the
// defaults are applied, since the -R default runs through the same check.
int Recv_mode_supported[NUM_RECV_MODE];

// Addresses cut from "address:port" values of -H and -L; kept for the life
// of the process like every other harness string.
char* cut_addrs[2][KOPTEST_MAX_EXTRA];

// Declared apart from the definition because GCC takes the trailing format attribute on a
// declaration only; it makes the compiler check the arguments against the format.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  exit(1);
}

// The result points into the list itself. It is null when the letter is absent.
const arg_t* find_entry(const OptList& list, char option) {
  for (int i = 0; i < list.count; i++)
    if (list.entries[i].option == option) return &list.entries[i];
  return nullptr;
}

int find_index(const OptList& list, char option) {
  for (int i = 0; i < list.count; i++)
    if (list.entries[i].option == option) return i;
  return -1;
}

// The bound is tested before anything is written: the 64th entry goes to index 63 with its
// terminator at letters[64], and a 65th ends the program. Duplicates are not detected here.
void append(OptList& list, const arg_t& entry) {
  if (list.count >= KOPTEST_MAX_ARGS) die("Error: too many args\n");
  list.entries[list.count] = entry;
  list.letters[list.count] = entry.option;
  list.count++;
  list.letters[list.count] = '\0';
}

// Product entries may not reuse a letter already in the master list, which also catches a letter
// listed twice among the product entries. User entries may: they replace the old entry in its
// place, so the position in the usage text and the letter in `letters` stay valid. When the user
// list repeats a letter, the later entry wins.
void merge() {
  for (int i = 0; i < product_list.count; i++) {
    const arg_t& p = product_list.entries[i];
    if (find_entry(master_list, p.option))
      die("Error: common-product option collision -- %c\n", p.option);
    append(master_list, p);
  }
  for (int i = 0; i < user_list.count; i++) {
    const arg_t& u = user_list.entries[i];
    int at = find_index(master_list, u.option);
    if (at >= 0)
      master_list.entries[at] = u;
    else
      append(master_list, u);
  }
  // A leading ':' makes getopt return ':' for a missing argument instead of '?', so the two errors
  // can be told apart. With the common table alone the string begins ":sh:p:H:", where s is a flag
  // and the others take a value.
  opt_string.assign(1, ':');
  for (int i = 0; i < master_list.count; i++) {
    opt_string += master_list.entries[i].option;
    if (master_list.entries[i].takes_arg) opt_string += ':';
  }
  // Makes -? a known option that returns the same '?' as --help.
  opt_string += '?';
}

// Environment name of an option: its format filled with the prefix.
bool env_name(const arg_t& e, const char* prefix, char (&name)[48]) {
  if (!e.env) return false;
  // With prefix "ABC", "%s_REMOTE" becomes "ABC_REMOTE". Names longer than 47 characters are cut
  // to fit.
  snprintf(name, sizeof name, e.env, prefix);
  return true;
}

// Null and text without leading digits both give 0, and trailing text is ignored: "12x" gives 12.
int to_int(const char* v) { return v ? atoi(v) : 0; }

// ---- setters of the common table ------------------------------------------

// Flags: no value means "given on the command line".
void set_isserver(testargs_t* a, const char* v, char) { a->isserver = v == nullptr; }
// A setter can run several times, and the last call wins. The table default "0" is non-null and
// gives 0, then -o passes null and gives 1. Only null against non-null matters, not the text.
void set_check_order(testargs_t* a, const char* v, char) { a->check_order = v == nullptr; }
void set_verify(testargs_t* a, const char* v, char) { a->verify = v == nullptr; }
void set_check_accel(testargs_t* a, const char* v, char) { a->check_accel = v == nullptr; }
void set_reuse(testargs_t* a, const char* v, char) { a->reuse = v == nullptr; }
void set_recv_mode(testargs_t* a, const char* v, char) { a->recv_mode = v == nullptr; }
void set_loopback(testargs_t* a, const char* v, char) { a->loopback = v == nullptr; }
void set_periodic_data(testargs_t* a, const char* v, char) { a->periodic_data = v == nullptr; }
void set_verbose(testargs_t* a, const char* v, char) { a->verbose = v == nullptr; }
// The sense is reversed here: the default "0" gives 1, and -x passes null and gives 0.
void set_call_receive(testargs_t* a, const char* v, char) { a->call_receive = v != nullptr; }
// The default text "IPv4" matters only by being non-null; -6 passes null and selects AF_INET6.
// set_sock_type() works the same way with "TCP" and -u.
void set_af(testargs_t* a, const char* v, char) { a->af = v ? AF_INET : AF_INET6; }
void set_sock_type(testargs_t* a, const char* v, char) {
  a->sock_type = v ? SOCK_STREAM : SOCK_DGRAM;
}

// Keeps the pointer. The table has no default for -h, so null survives until koptest_parseargs()
// checks whether an address was needed.
void set_remote_addr(testargs_t* a, const char* v, char) { a->remote_addr = v; }
void set_join_addr(testargs_t* a, const char* v, char) { a->join_addr = v; }
void set_local_addr(testargs_t* a, const char* v, char) { a->local_addr = v; }
// -a and -l name the same environment format, so one variable can fill both sock_local_addr and
// local_addr.
void set_sock_local_addr(testargs_t* a, const char* v, char) { a->sock_local_addr = v; }

void set_iterations(testargs_t* a, const char* v, char) { a->iterations = to_int(v); }
void set_warmup(testargs_t* a, const char* v, char) { a->warmup = to_int(v); }
void set_delay(testargs_t* a, const char* v, char) { a->delay = to_int(v); }
void set_spintime(testargs_t* a, const char* v, char) { a->spintime = to_int(v); }
void set_timeout(testargs_t* a, const char* v, char) { a->timeout = to_int(v); }
void set_start_size(testargs_t* a, const char* v, char) { a->start_size = to_int(v); }
void set_end_size(testargs_t* a, const char* v, char) { a->end_size = to_int(v); }
void set_modulus(testargs_t* a, const char* v, char) { a->modulus = to_int(v); }
void set_num_threads(testargs_t* a, const char* v, char) { a->num_threads = to_int(v); }
void set_num_sockets(testargs_t* a, const char* v, char) { a->num_sockets = to_int(v); }
void set_seed(testargs_t* a, const char* v, char) { a->seed = to_int(v); }

// Null turns into 0 and is refused as well, so a table entry using this setter needs a valid
// default.
void set_port(testargs_t* a, const char* v, char) {
  int port = to_int(v);
  if (port < 1024 || port > 65535) die("Error: Port %d is invalid.\n", port);
  a->port = port;
}

// -1 stands for "same as the -p port" and is resolved after all options are read, because -p may
// come later.
void set_localport(testargs_t* a, const char* v, char) {
  int port = to_int(v);
  if (port != -1 && (port < 1024 || port > 65535)) die("Error: Port %d is invalid.\n", port);
  a->localport = port;
}

// Appends one "address:port" value to parallel arrays. For "host:5000" the colon is at offset 4,
// so the address becomes "host" and the port 5000; plain "host" gets port -1, which
// koptest_parseargs() later replaces with the general port.
void set_extras(const char* v, int which, const char** addrs, int* ports, int* num) {
  if (!v) return;
  // The exact text "10", which is the table default, is not an address but a reset: it empties the
  // list before real values are added.
  if (strcmp(v, "10") == 0) {
    for (int i = 0; i < KOPTEST_MAX_EXTRA; i++) {
      addrs[i] = nullptr;
      ports[i] = -1;
    }
    *num = 0;
    return;
  }
  // Values beyond the tenth are dropped without a message.
  if (*num >= KOPTEST_MAX_EXTRA) return;
  int i = (*num)++;
  const char* colon = strchr(v, ':');
  if (!colon) {
    addrs[i] = v;
    ports[i] = -1;
    return;
  }
  // The caller's string stays intact; the address part is a copy of its own.
  free(cut_addrs[which][i]);
  // cut_addrs owns the copy and addrs only borrows it. The row (0 remote, 1 local) keeps the two
  // lists from freeing each other's strings, and the free before this handles a slot refilled
  // after a reset.
  cut_addrs[which][i] = strndup(v, static_cast<size_t>(colon - v));
  addrs[i] = cut_addrs[which][i];
  ports[i] = atoi(colon + 1);
}

void set_extra_remotes(testargs_t* a, const char* v, char) {
  set_extras(v, 0, a->extra_remote_addrs, a->extra_remote_ports, &a->extra_remote_num);
}

void set_extra_locals(testargs_t* a, const char* v, char) {
  set_extras(v, 1, a->extra_local_addrs, a->extra_local_ports, &a->extra_local_num);
}

// The value is unsigned, so a negative number wraps to a huge one and fails the range test. That
// test must stay ahead of both array lookups.
void set_sock_recv_mode(testargs_t* a, const char* v, char) {
  unsigned long mode = v ? strtoul(v, nullptr, 10) : 0;
  if (mode >= NUM_RECV_MODE) die("Error: Unknown receive mode\n");
  if (!Recv_mode_supported[mode])
    die("Error: Receive mode '%s' not supported\n", Recv_mode_string[mode]);
  a->sock_recv_mode = static_cast<sock_recv_mode_t>(mode);
}

// Columns follow arg_t: letter, long name, usage text, takes_arg, default, environment format,
// setter. Row order is the order in which defaults are applied and usage is printed. Flags carry a
// non-null default so that their setters can tell it from the null of the command line.
const arg_t common_table[] = {
    {'s', "server", "\n\t\tRun as server.", 0, "0", nullptr, set_isserver},
    {'h', "remote", "<remote_address>\n\t\tSpecify remote address.", 1, nullptr, "%s_REMOTE",
     set_remote_addr},
    {'p', "port", "<port>\n\t\tUse [remote] port for sending/receiving (1024-65535).", 1, "3333",
     nullptr, set_port},
    {'H', "xremote",
     "<address:port>\n\t\tSpecify a remote address/interface.\n\t\tOption may be used multiple "
     "times, up to a limit.",
     1, "10", nullptr, set_extra_remotes},
    {'j', "mcast", "<mcast_address>\n\t\tSpecify the multicast address to join.", 1, "224.1.1.50",
     "%s_MCAST", set_join_addr},
    {'l', "local", "<local_address>\n\t\tSpecify address of local product interface.", 1, nullptr,
     "%s_LOCAL", set_local_addr},
    {'a', "local", "<local_address>\n\t\tSpecify address of local socket interface.", 1,
     "0.0.0.0", "%s_LOCAL", set_sock_local_addr},
    {'P', "localport", "<local_port>\n\t\tUse local port (1024-65535).", 1, "-1", nullptr,
     set_localport},
    {'L', "xlocal",
     "<address:port>\n\t\tSpecify a local address/interface.\n\t\tOption may be used multiple "
     "times, up to a limit.",
     1, "10", nullptr, set_extra_locals},
    {'i', "iterations",
     "<iterations>\n\t\tSet number of send/receive iterations.\n\t\tMust be set equally on client "
     "and server.",
     1, "10000", "%s_ITERATIONS", set_iterations},
    {'w', "warmup",
     "<warmup_count>\n\t\tSet number of warmup sends to do from client before starting main loop.",
     1, "10000", nullptr, set_warmup},
    {'g', "delay", "<usecs>\n\t\tSet delay.", 1, "0", nullptr, set_delay},
    {'T', "spintime", "<usecs>\n\t\tSpecify time in usecs to wait between sends.", 1, "1", nullptr,
     set_spintime},
    {'t', "timeout", "<seconds>\n\t\tSet time to run before terminating application.", 1, "0",
     nullptr, set_timeout},
    {'S', "size", "<size>\n\t\tSet size of packet in bytes to send/receive (min).", 1, "1",
     nullptr, set_start_size},
    {'E', "endsize", "<size>\n\t\tSet size of packet in bytes to send/receive (max).", 1, "2048",
     nullptr, set_end_size},
    {'o', "order", "\n\t\tCheck packet order.", 0, "0", nullptr, set_check_order},
    {'v', "verify", "\n\t\tVerify packets.", 0, "0", nullptr, set_verify},
    {'c', "accel", "\n\t\tCheck whether sockets are appropriately accelerated.", 0, "0", nullptr,
     set_check_accel},
    {'m', "modulus",
     "<num_packets>\n\t\tPrint status after some number of packets has been received.", 1,
     "100000", nullptr, set_modulus},
    {'n', "threads", "<num_threads>\n\t\tSpecify number of threads.", 1, "4", nullptr,
     set_num_threads},
    {'k', "sockets", "<num_sockets>\n\t\tSpecify number of sockets.", 1, "4", nullptr,
     set_num_sockets},
    {'6', "ipv6", "\n\t\tSet socket family to IPv6.", 0, "IPv4", nullptr, set_af},
    {'u', "udp", "\n\t\tSet socket type to UDP.\n\t\tMust be set on both client and server.", 0,
     "TCP", nullptr, set_sock_type},
    {'r', "reuse", "\n\t\tReuse address.", 0, "0", nullptr, set_reuse},
    {'b', "blocking", "\n\t\tUse blocking receive.", 0, "0", nullptr, set_recv_mode},
    {'R', "recvmode",
     "<recv_mode>\n\t\tSelect receive mode.\n\t\t0 - Poll [default]\n\t\t1 - Epoll", 1, "0",
     nullptr, set_sock_recv_mode},
    {'x', "dead", "\n\t\tDo not call receive.", 0, "0", nullptr, set_call_receive},
    {'O', "loopback", "\n\t\tSet loopback.", 0, "0", nullptr, set_loopback},
    {'e', "seed", "<seed>\n\t\tUse seed for random numbers.", 1, "0", nullptr, set_seed},
    {'D', "periodic", "\n\t\tPrint periodic data.", 0, "0", nullptr, set_periodic_data},
    {'V', "verbose", "\n\t\tPrint verbose output for debugging.", 0, "0", nullptr, set_verbose},
};
// Pins the table at 32 rows, which leaves 32 of the 64 master slots for product and user letters.
static_assert(sizeof common_table / sizeof common_table[0] == 32);

// Dotted IPv4, or with -6 an IPv6 address: the socket tests parse those
// themselves with inet_pton.
bool parse_addr(const char* text, uint16_t af, struct in_addr* out) {
  // For IPv6 the text is only checked; the parsed address is dropped and *out stays as it was.
  if (af == AF_INET6) {
    struct in6_addr a6;
    return inet_pton(AF_INET6, text, &a6) == 1;
  }
  return inet_aton(text, out) != 0;
}

// The family is AF_INET even with -6, in which case only the port is meaningful and sin_addr keeps
// the caller's zeroes. htons puts 3333 (0x0D05) in memory as the bytes 0D 05.
void fill_sin(struct sockaddr_in* sin, int port, const char* addr, uint16_t af, const char* what) {
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  if (!parse_addr(addr, af, &sin->sin_addr)) die("Error: %s address %s is not valid.\n", what, addr);
}

}  // namespace

extern "C" {

// Copies the entries but not their strings, so those must live as long as the harness. Registering
// "common" triggers the merge, so "user" and "product" tables have to be added earlier to take
// part in it.
void add_args(const arg_t* table, int count, const char* caller) {
  OptList* list = nullptr;
  if (caller && strcmp(caller, "user") == 0)
    list = &user_list;
  else if (caller && strcmp(caller, "product") == 0)
    list = &product_list;
  else if (caller && strcmp(caller, "common") == 0)
    list = &master_list;
  else
    die("Error: unknown caller to add_args() -- %s\n", caller ? caller : "(null)");

  for (int i = 0; i < count; i++) {
    // Besides keeping letters printable, this excludes ':' and '?', which have a meaning of their
    // own in the getopt string. The cast matters because isalnum is undefined for negative char
    // values.
    if (!isalnum(static_cast<unsigned char>(table[i].option)))
      die("Error: option is not alphanumeric -- %c\n", table[i].option);
    append(*list, table[i]);
  }
  if (list == &master_list) merge();
}

void add_desc(const char* text) { test_desc = text; }

// Must follow the merge, since it reads the master list. Clearing first lets a repeated call
// rebuild the array instead of doubling it.
void init_longopts(void) {
  longopts.clear();
  for (int i = 0; i < master_list.count; i++) {
    const arg_t& e = master_list.entries[i];
    // The value returned for a long option is its short letter, so both spellings take the same
    // path through the parse loop.
    longopts.push_back({e.long_option, e.takes_arg ? required_argument : no_argument, nullptr,
                        static_cast<unsigned char>(e.option)});
  }
  longopts.push_back({"help", no_argument, nullptr, '?'});
  // getopt_long finds the end of the array by this all-zero entry.
  longopts.push_back({nullptr, 0, nullptr, 0});
}

// True when the program accepts the letter and has not redefined it. If the user table has its own
// 'h', this returns 0 for 'h' and the remote address handling after parsing is skipped.
int check_common(char option, const char* accepted) {
  // A zero option must be stopped here, because strchr would match it against the terminator.
  if (!option || !accepted) return 0;
  return strchr(accepted, option) != nullptr && strchr(user_list.letters, option) == nullptr;
}

// Prints only letters found in `accepted`, so a user option needs to be listed there to appear.
// Does not return.
void koptest_usage(const char* prog, const char* accepted, const char* prefix) {
  fprintf(stderr, "Usage: %s [options]\n", prog);
  fputs("\t-?, --help\n\t\tPrint help information and usage.\n", stderr);
  for (int i = 0; i < master_list.count; i++) {
    const arg_t& e = master_list.entries[i];
    if (!accepted || !strchr(accepted, e.option)) continue;
    fprintf(stderr, "\t-%c, --%s %s\n", e.option, e.long_option, e.desc);
    if (!e.takes_arg) continue;
    // A default of "0" or one starting with '-', such as the -1 of -P, is left out. With prefix
    // "ABC", -i prints "Default: ABC_ITERATIONS, or 10000 if undefined".
    bool shown = e.dflt_value && strcmp(e.dflt_value, "0") != 0 && e.dflt_value[0] != '-';
    char name[48];
    bool has_env = env_name(e, prefix, name);
    if (shown && has_env)
      fprintf(stderr, "\t\tDefault: %s, or %s if undefined\n", name, e.dflt_value);
    else if (has_env)
      fprintf(stderr, "\t\tDefault: %s\n", name);
    else if (shown)
      fprintf(stderr, "\t\tDefault: %s\n", e.dflt_value);
  }
  exit(255);
}

void koptest_usage_verbose(const char* prog, const char* accepted, const char* prefix) {
  if (test_desc) fprintf(stderr, "%s\n\n", test_desc);
  koptest_usage(prog, accepted, prefix);
}

// Sources are applied from weakest to strongest, each overwriting the last, and values that depend
// on others are derived at the end. `args` must arrive zeroed, because not every field is set on
// every path.
void koptest_parseargs(const char* accepted, int argc, char** argv, testargs_t* args,
                       const char* prefix) {
  const char* prog = argc > 0 ? argv[0] : "test";
  // Completes the master list and opt_string, which the following steps depend on.
  add_args(common_table, static_cast<int>(sizeof common_table / sizeof common_table[0]), "common");
  init_longopts();
  Recv_mode_supported[RECV_MODE_POLL] = 1;

  // Lines reach a pipe as they are printed, and a time-out leaves no
  // complete line behind in the buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Runs for every merged option, including those the program does not accept, so their fields get
  // defined values too. Setters must cope with null here: -h and -l have no default.
  for (int i = 0; i < master_list.count; i++) {
    const arg_t& e = master_list.entries[i];
    e.set_func(args, e.dflt_value, e.option);
    char name[48];
    if (env_name(e, prefix, name)) {
      const char* value = getenv(name);
      if (value) e.set_func(args, value, e.option);
    }
  }

  // Silences getopt's own messages, as the loop prints its own.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, opt_string.c_str(), longopts.data(), nullptr)) != -1) {
    if (c == '?') {
      // For an unknown short option optopt holds the offending letter. Zero means there is no
      // letter to report, as with --help, and the full help is printed instead.
      if (optopt == 0) koptest_usage_verbose(prog, accepted, prefix);
      fprintf(stderr, "%s: unknown option -- %c\n", prog, optopt);
      koptest_usage(prog, accepted, prefix);
    }
    if (c == ':') {
      fprintf(stderr, "%s: missing argument for -%c\n", prog, optopt);
      koptest_usage(prog, accepted, prefix);
    }
    const arg_t* e = find_entry(master_list, static_cast<char>(c));
    if (!e) die("%s: requested option %c was not defined\n", prog, c);
    // Letters from the user table are valid by themselves; common and product letters must also be
    // named in `accepted`.
    if (!strchr(user_list.letters, e->option) && !check_common(e->option, accepted)) {
      fprintf(stderr, "%s: invalid option -- %c\n", prog, c);
      koptest_usage(prog, accepted, prefix);
    }
    const char* value = nullptr;
    if (e->takes_arg) {
      value = optarg;
      if (!value || value[0] == '\0' || value[0] == ':') {
        fprintf(stderr, "%s: argument cannot begin with ':'\n", prog);
        koptest_usage(prog, accepted, prefix);
      }
      // Allows "-p=3333": getopt delivers "=3333" and the setter sees "3333".
      if (value[0] == '=') value++;
      if (strpbrk(value, "@#%^*()~[]{}?")) {
        fprintf(stderr, "%s: invalid symbol in argument -- %c\n", prog, c);
        koptest_usage(prog, accepted, prefix);
      }
    }
    // For a flag `value` is still null here, which is what the flag setters read as "given".
    e->set_func(args, value, e->option);
    // One letter per occurrence, so -v -v counts as 2 in num_set().
    set_string += e->option;
  }

  // Has to wait for the end of the loop, since -p and -6 may follow -h on the command line. A
  // server may go without a remote address; a client may not.
  if (check_common('h', accepted)) {
    if (args->remote_addr) {
      fill_sin(&args->remote_sin, args->port, args->remote_addr, args->af, "Remote");
    } else if (!args->isserver) {
      fprintf(stderr, "Error: Must specify remote address or set %s_REMOTE.\n", prefix);
      koptest_usage(prog, accepted, prefix);
    }
  }
  if (check_common('H', accepted)) {
    for (int i = 0; i < args->extra_remote_num; i++)
      if (args->extra_remote_ports[i] == -1) args->extra_remote_ports[i] = args->port;
  }
  // The table default makes join_addr non-null, so a program accepting -j gets mcast = 1 even when
  // the option is not given.
  if (check_common('j', accepted)) {
    if (args->join_addr) {
      args->join_sin.sin_family = AF_INET;
      args->join_sin.sin_port = htons(static_cast<uint16_t>(args->port));
      if (!inet_aton(args->join_addr, &args->join_sin.sin_addr))
        die("Error: Multicast address %s is not valid.\n", args->join_addr);
      args->mcast = 1;
    } else {
      args->mcast = 0;
    }
  }
  // Must come before local_sin and the extra local ports are filled, as both use the result. With
  // -p 4000 and no -P, localport becomes 4000.
  if (args->localport == -1) args->localport = args->port;
  if (check_common('l', accepted)) {
    // Unlike the remote address, this one is required of servers too.
    if (!args->local_addr) {
      fprintf(stderr, "Error: Must specify local address or set %s_LOCAL.\n", prefix);
      koptest_usage(prog, accepted, prefix);
    }
    fill_sin(&args->local_sin, args->localport, args->local_addr, args->af, "Local");
  }
  if (check_common('L', accepted)) {
    for (int i = 0; i < args->extra_local_num; i++)
      if (args->extra_local_ports[i] == -1) args->extra_local_ports[i] = args->localport;
  }
  // getopt_long leaves optind at the first argument that is not an option, so anything from there
  // on is surplus.
  if (optind < argc) {
    fprintf(stderr, "%s: excess number (%d) of arguments.\n", prog, argc - optind);
    koptest_usage(prog, accepted, prefix);
  }
}

// Meaningful once the lists are merged. With the common table alone, 30 of the 62 letters and
// digits are free.
void get_leftovers(void) {
  static const char all[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string free_letters;
  for (const char* p = all; *p; p++)
    if (!find_entry(master_list, *p)) free_letters += *p;
  printf("Available options: %s\n", free_letters.c_str());
}

// With `overwrite` the first entry of that letter is replaced in place, otherwise a new one is
// added. The limit of 64 is shared by all letters, and repeated values use it up too.
void save_arg(char option, const char* value, int overwrite) {
  if (!option) return;
  if (overwrite) {
    for (int i = 0; i < num_saved; i++) {
      if (saved_list[i].option == option) {
        saved_list[i].optarg = value;
        return;
      }
    }
  }
  if (num_saved >= KOPTEST_MAX_SAVED)
    die("Error: excess number of saved arguments (%d).\n", KOPTEST_MAX_SAVED);
  saved_list[num_saved++] = {option, value};
}

// `index` counts only entries of the same letter. With x=a, y=b, x=c saved in that order,
// load_arg('x', 1) skips y and returns c. Null can also be a saved value, in which case no warning
// is printed.
const char* load_arg(char option, int index) {
  if (index < 0) index = 0;
  int seen = 0;
  for (int i = 0; i < num_saved; i++) {
    if (saved_list[i].option != option) continue;
    if (seen == index) return saved_list[i].optarg;
    seen++;
  }
  fprintf(stderr, "Warning: No saved argument found (index: %d, max: %d) -- %c\n", index,
          seen - 1, option);
  return nullptr;
}

int num_set(char option) {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (char c : set_string) n += c == option;
  return n;
}

// Appends each time it is called, so a table default takes index 0 and command line values follow
// it. set_value_o() keeps one entry, the latest.
void set_value(testargs_t*, const char* value, char option) { save_arg(option, value, 0); }
void set_value_o(testargs_t*, const char* value, char option) { save_arg(option, value, 1); }
// A flag given on the command line passes null and saves "1". Its table entry needs a non-null
// default such as "0", or the unset state would save "1" as well.
void set_true(testargs_t*, const char* value, char option) {
  save_arg(option, value ? value : "1", 1);
}
void set_false(testargs_t*, const char* value, char option) {
  save_arg(option, value ? value : "0", 1);
}

int setup_timeout(int seconds, void (*handler)(int)) {
  // Zero, the default of -t, means no limit.
  if (seconds <= 0) return 0;
  // The handler goes in before the timer, so that an early expiry cannot
  // meet the default action.
  struct sigaction sa;
  // Leaves sa_flags at 0, so SA_RESTART is off and a handler that returns can make a blocked call
  // fail with EINTR.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  int rc = sigaction(SIGALRM, &sa, nullptr);
  if (rc != 0) {
    perror("sigaction");
    return rc;
  }
  struct itimerval it;
  memset(&it, 0, sizeof it);
  // it_interval stays zero, so the timer fires once. A process has one ITIMER_REAL, so a second
  // call replaces the first limit.
  it.it_value.tv_sec = seconds;
  rc = setitimer(ITIMER_REAL, &it, nullptr);
  if (rc != 0) perror("setitimer");
  return rc;
}

// Signal context: only async-signal-safe calls. Standard output is line
// buffered (see koptest_parseargs), so no finished line is lost.
void timesup(int) {
  static const char text[] = "Exiting due to timeout\n";
  // The length leaves out the terminating NUL.
  ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
  (void)n;
  // _exit skips stdio flushing and atexit handlers, which must not run in a signal handler. Status
  // 0 treats the time-out as a normal end; timesup_err() reports 1.
  _exit(0);
}

void timesup_err(int) {
  static const char text[] = "Exiting with error due to timeout\n";
  ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
  (void)n;
  _exit(1);
}

// For calls that return an error number instead of setting errno: storing it first lets perror
// print the matching text.
void fail(int code, const char* text) {
  errno = code;
  perror(text);
  exit(1);
}

// Same message as fail(), but control returns to the caller, with errno overwritten.
void fail_th(int code, const char* text) {
  errno = code;
  perror(text);
}

const char* inadport_decimal(const struct sockaddr_in* sin) {
  // One buffer per thread: a second call in the same thread overwrites the first result, so two
  // calls in one printf would show the same text. The longest output is 21 characters plus the
  // NUL.
  static thread_local char buf[32];
  // s_addr is in network order, so byte 0 is the first number of the dotted form on any host.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr.s_addr);
  snprintf(buf, sizeof buf, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], ntohs(sin->sin_port));
  return buf;
}

uint64_t time_ns(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened to 64 bits before multiplying, so the product does not overflow a narrower time_t. 2 s
  // and 5 us give 2000005.
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Nothing needs setting up here, so this reports success and its counterpart does nothing.
int kop_init_sockets(void) { return 0; }
void kop_finish_sockets(void) {}

int kop_accel_mode(int fd) {
  int mode = SK_AMODE_NONE;
  socklen_t len = sizeof mode;
  // A failed query gives the same answer as an unaccelerated socket, so callers cannot tell the
  // two apart.
  if (getsockopt(fd, HSTK_SOL_ACCEL, HSTK_SO_ACCEL_MODE, &mode, &len) != 0) return SK_AMODE_NONE;
  return mode;
}

// Returns 1 for any mode other than SK_AMODE_NONE, and so 0 when the query fails.
int kop_is_accel(int fd) { return kop_accel_mode(fd) != SK_AMODE_NONE; }

}  // extern "C"
