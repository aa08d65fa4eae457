/*
 * qelrun - starts a program under the interposition library.
 *
 *   qelrun [options] program [arguments]
 *
 * Checks that the adapter driver answers and that the chosen local address
 * belongs to an adapter, writes the acceleration settings into the
 * environment, puts the library directory in front of the loader's search
 * path, names libqel_preload.so in LD_PRELOAD, checks that no adapter
 * address shares its subnet with another address, and replaces itself with
 * the program. It never removes a variable: a setting already in the
 * environment stays in force unless an option overrides it.
 *
 * The library directory is found beside the launcher's own file (../lib,
 * or the parent directory), so an install and the build tree both work.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "kop_ifaddrs.h"
#include "kop_types.h"
#include "qel.h"
#include "qel__settings.h"
#include "quor_driver.h"

// The datagram library's own subnet check (built in with it).
int qel__verify_ipsubnet(void);

namespace {

/*
 * After a failed driver check: names the first adapter node that this user
 * may not open, and why, where the datagram library looks for them (the
 * same names and the same QUOR_DEV_DIR). Nothing when every node that
 * exists could be opened.
 */
void name_refused_node()
{
    const char *dir = secure_getenv("QUOR_DEV_DIR");
    for (int unit = 0; unit < KOP_MAX_UNITS; unit++) {
        for (const char *fmt : {QUOR_DEV_NODE_FMT_P, QUOR_DEV_NODE_FMT}) {
            char path[PATH_MAX];
            char name[32];
            if (dir != nullptr && *dir != '\0') {
                snprintf(name, sizeof(name), fmt + 4, 'A' + QEL_PRODUCT, unit);
                snprintf(path, sizeof(path), "%s%s", dir, name);
            } else {
                snprintf(path, sizeof(path), fmt, 'A' + QEL_PRODUCT, unit);
            }
            struct stat st;
            if (stat(path, &st) != 0 && errno != EACCES)
                continue;
            if (access(path, R_OK | W_OK) == 0)
                continue;
            int e = errno;
            printf("Cannot open %s: %s (errno %d)\n", path, strerror(e), e);
            return;
        }
    }
}

const char *const libfile = "libqel_preload.so";
const char *const libdbg = "/libdbg/";

/* Exports recorded for --dumpenv, in the order they were made. */
struct envArgs {
    char key[256];
    char val[4096];
};
envArgs envlist[128];
int envindex;

enum formatCase { BASH = 0, KSH = 2, CSH = 3, TCSH = 4, GDB = 5, PSH = 6 };
struct format_name {
    const char *name;
    int format;
};
constexpr format_name formatDesc[] = {{"bash", BASH}, {"ksh", KSH},  {"csh", CSH},
                                      {"tcsh", TCSH}, {"gdb", GDB}, {"powershell", PSH}};

struct settings {
    const char *config = nullptr;
    const char *ip = nullptr;
    const char *libdir = "/opt/qel/lib";
    bool libdir_given = false;
    const char *logfile = nullptr;
    bool bypass = false;
    long udp_bsd = 1;
    bool verbose = false;
    bool udp_only = false;
    bool tcp_only = false;
    bool bind_exclude = false;
    long cpu = -1;
    bool debug = false;
    bool skip_subnet = false;
    bool dumpenv = false;
    int format = -1;
};

int _setenv(const char *name, const char *value, int overwrite)
{
    int r = setenv(name, value, overwrite);
    if (r != 0)
        return r;
    if (envindex < static_cast<int>(sizeof(envlist) / sizeof(envlist[0]))) {
        snprintf(envlist[envindex].key, sizeof(envlist[envindex].key), "%s", name);
        snprintf(envlist[envindex].val, sizeof(envlist[envindex].val), "%s", value);
        envindex++;
    }
    return 0;
}

int format_conversion(const char *text)
{
    if (text == nullptr)
        return -1;
    for (const format_name &f : formatDesc)
        if (strstr(text, f.name) != nullptr)
            return f.format;
    return -1;
}

void format_help()
{
    for (const format_name &f : formatDesc)
        printf("%s ", f.name);
    printf("\n");
}

[[noreturn]] void usage()
{
    puts("Usage: ");
    puts("    qelrun [options] executable arguments\n");
    puts("OPTIONS:");
    puts("    -C qel.conf   QEL configuration in sysctl.conf format [QEL_HOME/qel.conf]");
    puts("    -i ip address INADDR_ANY support: IP Address of Accelerating Device (only via QEL API for UDP) [quor0]");
    puts("    -l libdir     full path to preload directory [/opt/qel/lib]");
    puts("    -f logfile    full path to log file [off, e.g /tmp/log.txt]");
    puts("    -d            bypass acceleration under ld_preload [off]");
    puts("    -b {0,1}      use QEL API (0) or BSD stack (1) for all UDP sockets [1]");
    puts("    -v            verbose startup [off]");
    puts("    -u            UDP acceleration only [off]");
    puts("    -t            TCP acceleration only [off]");
    puts("    -e            Additional Exclude of ports upon bind() [off]");
    puts("    -c cpu_num    Process Affinity [off]");
    puts("    --debug       use debug library ");
    puts("    --dumpenv     prints qel-related environment to use in third party software");
    printf("         options: ");
    format_help();
    puts("    -?            this usage information\n");
    puts("EXAMPLE:");
    puts("    qelrun -v ./myapp 1 2 3\n");
    puts("PARAM PRIORITY:");
    puts("    1. Settings via qelrun");
    puts("    2. Setting existing in the environment prior to qelrun");
    puts("    3. Using defaults in qelrun");
    exit(1);
}

bool FileExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

/* The launcher's own directory, with its trailing slash. */
void get_full_path(char *buf, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) {
        fprintf(stderr, "Error resolving symlink /proc/self/exe.\n");
        exit(1);
    }
    if (static_cast<size_t>(n) >= size) {
        fprintf(stderr, "Path too long. Truncated.\n");
        exit(1);
    }
    buf[n] = '\0';
    if (char *slash = strrchr(buf, '/'))
        slash[1] = '\0';
}

/* The library directory beside the launcher: <dir>/../lib, or <dir>/.. */
void get_qel_root(settings &s)
{
    static char dir[PATH_MAX];
    char self[200];
    get_full_path(self, sizeof(self));
    char candidate[PATH_MAX];
    const char *sub = s.debug ? libdbg : "";
    snprintf(candidate, sizeof(candidate), "%s../lib/%s%s", self, sub, libfile);
    char found[PATH_MAX];
    if (FileExists(candidate)) {
        snprintf(found, sizeof(found), "%s../lib%s", self, sub);
    } else {
        snprintf(candidate, sizeof(candidate), "%s../%s", self, libfile);
        if (!FileExists(candidate)) {
            puts("Unable to locate the preload lib, please use the -l option");
            exit(1);
        }
        snprintf(found, sizeof(found), "%s..", self);
    }
    if (realpath(found, dir) == nullptr)
        snprintf(dir, sizeof(dir), "%s", found);
    s.libdir = dir;
}

void get_qel_config(const settings &s)
{
    char self[4096];
    get_full_path(self, sizeof(self));
    char path[4096 + 16];
    snprintf(path, sizeof(path), "%s../qel.conf", self);
    if (FileExists(path))
        _setenv("QEL_CONFIGFILE", path, 0);
    if (s.config != nullptr) {
        if (!FileExists(s.config)) {
            printf("Can't access configuration file %s\n", s.config);
            exit(1);
        }
        _setenv("QEL_CONFIGFILE", s.config, 1);
    }
}

/* 1 when `addr` (network order) is an adapter address; 0 picks the first. */
int validate_ip(uint32_t *addr)
{
    kop_ifaddrs *list = nullptr;
    int count = 0;
    if (kop_getifaddrs(&list, 1, &count) != 0 || list == nullptr)
        return 0;
    int ok = 0;
    if (*addr == 0) {
        *addr = list->kop_ifa_ipaddr;
        ok = 1;
    } else {
        for (kop_ifaddrs *i = list; i != nullptr; i = i->kop_ifa_next)
            if (i->kop_ifa_ipaddr == *addr)
                ok = 1;
    }
    kop_freeifaddrs(list);
    return ok;
}

// The check's own failure has printed its perror text; the launcher ends there.
int qelrun_verify_ipsubnet()
{
    int rc = qel__verify_ipsubnet();
    if (rc < 0)
        exit(1);
    return rc ? -1 : 0;
}

void dump_env(int format)
{
    for (int i = 0; i < envindex; i++) {
        const char *k = envlist[i].key;
        const char *v = envlist[i].val;
        switch (format) {
        case BASH:
        case KSH:
            printf("export %s=%s\n", k, v);
            break;
        case CSH:
        case TCSH:
            printf("setenv %s %s\n", k, v);
            break;
        case GDB:
            printf("set environment %s %s\n", k, v);
            break;
        case PSH:
            printf("$env:%s = \"%s\"\n", k, v);
            break;
        default:
            printf("Unknown shell environment.....");
            break;
        }
    }
    fflush(stdout);
}

void parse_options(int argc, char **argv, settings &s)
{
    static const struct option longopts[] = {{"debug", no_argument, nullptr, 'D'},
                                             {"dumpenv", optional_argument, nullptr, 'E'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "+f:l:c:i:b:dvxuthe?C:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'f':
            s.logfile = optarg;
            break;
        case 'l':
            s.libdir = optarg;
            s.libdir_given = true;
            break;
        case 'c':
            s.cpu = strtol(optarg, nullptr, 10);
            break;
        case 'i':
            s.ip = optarg;
            break;
        case 'b':
            s.udp_bsd = strtol(optarg, nullptr, 10);
            if (s.udp_bsd != 0 && s.udp_bsd != 1) {
                printf("Invalid option (%d) for UDP sockets\n", static_cast<int>(s.udp_bsd));
                usage();
            }
            break;
        case 'd':
            s.bypass = true;
            break;
        case 'v':
            s.verbose = true;
            break;
        case 'x':
            s.skip_subnet = true;
            break;
        case 'u':
            s.udp_only = true;
            break;
        case 't':
            s.tcp_only = true;
            break;
        case 'e':
            s.bind_exclude = true;
            break;
        case 'C':
            s.config = optarg;
            break;
        case 'D':
            s.debug = true;
            break;
        case 'E':
            s.dumpenv = true;
            if (optarg != nullptr) {
                s.format = format_conversion(optarg);
                if (s.format < 0) {
                    printf("Unhandled format to dump environment, please use: ");
                    format_help();
                    usage();
                }
            } else {
                s.format = format_conversion(getenv("SHELL"));
            }
            break;
        default:  // -?, -h, --help, unknown options, missing arguments
            usage();
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    memset(envlist, 0, sizeof(envlist));
    envindex = 0;
    if (argc < 2)
        usage();
    settings s;
    parse_options(argc, argv, s);
    if (optind >= argc)
        usage();

    if (getenv("QEL_DEBUGLIB") != nullptr) {
        s.debug = true;
        _setenv("QEL_DEBUGLIB", "1", 0);
    }
    if (!s.libdir_given)
        get_qel_root(s);
    get_qel_config(s);

    static char ld_path[8192];
    const char *old = getenv("LD_LIBRARY_PATH");
    if (old != nullptr && *old != '\0') {
        if (strlen(old) + 1 + strlen(s.libdir) > 8191) {
            puts("LD_LIBRARY_PATH too long!");
            exit(1);
        }
        size_t n = strlen(s.libdir);
        memcpy(ld_path, s.libdir, n);
        ld_path[n] = ':';
        memcpy(ld_path + n + 1, old, strlen(old) + 1);
    } else {
        snprintf(ld_path, sizeof(ld_path), "%s", s.libdir);
    }
    _setenv("LD_LIBRARY_PATH", ld_path, 1);
    char preload[4096];
    snprintf(preload, sizeof(preload), "%s/%s", s.libdir, libfile);
    _setenv("LD_PRELOAD", preload, 1);

    int rc = qel_init(QEL_API_VERSION);
    if (rc != 0) {
        printf("QEL init error: (%d): You can only accelerate on QEL enabled HW. Is QEL loaded and ifconfig'ed up?\n",
               rc);
        name_refused_node();
        exit(1);
    }

    const char *ip_text = s.ip;
    if (ip_text == nullptr) {
        const char *env = getenv("QEL_IP_ADDRESS");
        if (env != nullptr && *env != '\0')
            ip_text = env;
    }
    uint32_t addr = 0;
    bool parsed = ip_text == nullptr || inet_pton(AF_INET, ip_text, &addr) == 1;
    if (!parsed || !validate_ip(&addr)) {
        printf("IP validity check failed. Unable to proceed with IP Address %s\n",
               ip_text != nullptr ? ip_text : "0.0.0.0");
        if (ip_text == nullptr)
            puts("Is QEL Loaded and an IP configured?");
        exit(1);
    }
    char addr_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, addr_text, sizeof(addr_text));

    if (s.bypass) {
        _setenv("QEL_ENABLE_TCP", "0", 1);
        _setenv("QEL_ENABLE_UDP", "0", 1);
    }
    if (s.udp_bsd == 1)
        _setenv("QEL_USE_BSD_SHIM", "1", 1);
    if (s.bind_exclude)
        _setenv("QEL_BIND_EXCLUDE", "1", 1);
    if (s.debug)
        _setenv("QEL_DEBUGLIB", "1", 1);
    if (s.udp_only)
        _setenv("QEL_ENABLE_TCP", "0", 1);
    if (s.tcp_only)
        _setenv("QEL_ENABLE_UDP", "0", 1);
    if (s.debug)
        _setenv("QEL_DEBUGLIB", "1", 1);
    _setenv("QEL_IP_ADDRESS", addr_text, 1);
    if (s.logfile != nullptr)
        _setenv("QEL_IP_LOGFILE", s.logfile, 1);
    if (s.cpu >= 0 && s.cpu <= 1023) {
        char cpu[16];
        snprintf(cpu, sizeof(cpu), "%ld", s.cpu);
        _setenv("QEL_CPU_AFFINITYMASK", cpu, 1);
    }

    if (s.dumpenv) {
        dump_env(s.format);
        exit(0);
    }

    char **args = argv + optind;
    if (s.verbose) {
        _setenv("QEL_IP_VERBOSE", "1", 1);
        if (s.udp_bsd == 0)
            printf("(qelrun info) QELRUN with IP %s\n", getenv("QEL_IP_ADDRESS"));
        printf("(qelrun info) LD_PRELOAD=%s\n", getenv("LD_PRELOAD"));
        if (const char *v = getenv("QEL_IP_LOGFILE"))
            printf("(qelrun info) QEL_IP_LOGFILE=%s\n", v);
        if (const char *v = getenv("QEL_CPU_AFFINITYMASK"))
            printf("(qelrun info) QEL_CPU_AFFINITYMASK=%s\n", v);
        printf("(qelrun info) Application= ");
        for (char **a = args; *a != nullptr; a++)
            printf("%s ", *a);
        printf("\n");
    }

    if (!s.skip_subnet) {
        if (qelrun_verify_ipsubnet() == -1) {
            fprintf(stderr, "Two IPs on the same subnet detected. TA mode is prevented for this configuration (see "
                            "FAQ). Exiting.\n");
            exit(1);
        }
    } else if (s.verbose) {
        puts("(qelrun info) Skipping IP subnet check");
    }

    fflush(stdout);
    execvp(args[0], args);
    int e = errno;
    printf("Failed to startup: %s\n", args[0]);
    fflush(stdout);
    errno = e;
    perror("TA Process Creation");
    exit(e);
}
