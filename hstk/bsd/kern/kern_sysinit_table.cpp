// The stack's registration tables, in one place: the start-up hooks run by
// mi_startup, the sysctl sets registered by sysctl_register_all, and the
// host-side steps of unet_init. A layer that exists adds its rows here;
// hooks of layers that do not exist yet are simply not listed.

#include "bsd/dev/if_hstk.h"
#include "bsd/dev/if_sim.h"
#include "bsd/kern/unet_api.h"
#include "bsd/net/if_var.h"
#include "bsd/net/netisr.h"
#include "bsd/net/route.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netstat/netstat_source.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/hhook.h"
#include "bsd/sys/khelp.h"
#include "bsd/sys/module.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "os_host/os_monitor.h"
#include "tools/qela.h"

namespace bsd {

SYSCTL_SET_DECL(kern_sysctl_sysctls);
SYSCTL_SET_DECL(kern_sysctl_meta_sysctls);
SYSCTL_SET_DECL(kern_mbuf_sysctls);
SYSCTL_SET_DECL(uipc_socket_sysctls);
SYSCTL_SET_DECL(if_sysctls);
SYSCTL_SET_DECL(route_sysctls);
SYSCTL_SET_DECL(net_shim_sysctls);
SYSCTL_SET_DECL(ip_input_sysctls);
SYSCTL_SET_DECL(in_pcb_sysctls);
SYSCTL_SET_DECL(udp_sysctls);
SYSCTL_SET_DECL(ip_icmp_sysctls);
SYSCTL_SET_DECL(if_ether_sysctls);
SYSCTL_SET_DECL(in_mcast_sysctls);
SYSCTL_SET_DECL(igmp_sysctls);
SYSCTL_SET_DECL(tcp_subr_sysctls);
SYSCTL_SET_DECL(tcp_input_sysctls);
SYSCTL_SET_DECL(tcp_output_sysctls);
SYSCTL_SET_DECL(tcp_timer_sysctls);
SYSCTL_SET_DECL(tcp_usrreq_sysctls);
SYSCTL_SET_DECL(tcp_sack_sysctls);
SYSCTL_SET_DECL(tcp_reass_sysctls);
SYSCTL_SET_DECL(tcp_syncache_sysctls);
SYSCTL_SET_DECL(tcp_timewait_sysctls);
SYSCTL_SET_DECL(tcp_hostcache_sysctls);
SYSCTL_SET_DECL(cc_sysctls);
SYSCTL_SET_DECL(cc_htcp_sysctls);
extern const moduledata loop_mod;

const sysctl_set *const sysctl_sets[] = {
    &kern_sysctl_sysctls,
    &kern_sysctl_meta_sysctls,
    &kern_mbuf_sysctls,
    &if_hstk_sysctls,
    &uipc_socket_sysctls,
    &if_sysctls,
    &route_sysctls,
    &net_shim_sysctls,
    &ip_input_sysctls,
    &in_pcb_sysctls,
    &udp_sysctls,
    &ip_icmp_sysctls,
    &if_ether_sysctls,
    &in_mcast_sysctls,
    &igmp_sysctls,
    &tcp_subr_sysctls,  // net.inet.tcp itself, before the leaves below
    &tcp_input_sysctls,
    &tcp_output_sysctls,
    &tcp_timer_sysctls,
    &tcp_usrreq_sysctls,
    &tcp_sack_sysctls,
    &tcp_reass_sysctls,
    &tcp_syncache_sysctls,
    &tcp_timewait_sysctls,
    &tcp_hostcache_sysctls,
    &cc_sysctls,
    &cc_htcp_sysctls,
};
const size_t sysctl_sets_count = sizeof(sysctl_sets) / sizeof(sysctl_sets[0]);

// Boot tunables read by records of their own; the others are read where
// they are used. (int and unsigned int may alias: net.fibs is unsigned.)
static const tunable_int fibs_tunable = {"net.fibs", reinterpret_cast<int *>(&rt_numfibs)};
static const tunable_int add_addr_allfibs_tunable = {"net.add_addr_allfibs", &rt_add_addr_allfibs};
static const tunable_ulong mcast_maxgrpsrc_tunable = {"net.inet.ip.mcast.maxgrpsrc", &in_mcast_maxgrpsrc};
static const tunable_int mcast_maxsocksrc_tunable = {"net.inet.ip.mcast.maxsocksrc", &in_mcast_maxsocksrc};
static const tunable_int mcast_loop_tunable = {"net.inet.ip.mcast.loop", &in_mcast_loop};

const sysinit sysinit_table[] = {
    // Tunables.
    {SI_SUB_TUNABLES, SI_ORDER_MIDDLE, tunable_int_init, &fibs_tunable},
    {SI_SUB_TUNABLES, SI_ORDER_MIDDLE, tunable_int_init, &add_addr_allfibs_tunable},
    {SI_SUB_TUNABLES, SI_ORDER_MIDDLE, tunable_ulong_init, &mcast_maxgrpsrc_tunable},
    {SI_SUB_TUNABLES, SI_ORDER_MIDDLE, tunable_int_init, &mcast_maxsocksrc_tunable},
    {SI_SUB_TUNABLES, SI_ORDER_MIDDLE, tunable_int_init, &mcast_loop_tunable},
    {SI_SUB_TUNABLES, SI_ORDER_MIDDLE, tunable_mbinit, nullptr},
    // Kernel memory, then the sysctl tree; agent-shared zones get the
    // agent protocol's client.
    {SI_SUB_KMEM, SI_ORDER_ANY, sysctl_register_all, nullptr},
    {SI_SUB_KMEM, SI_ORDER_ANY, qela_uma_init, nullptr},
    // Statically declared locks.
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &callout_mtx_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &accept_mtx_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &so_global_mtx_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &dom_mtx_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &in_multi_mtx_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, rw_sysinit, &ifnet_rwlock_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, sx_sysinit, &ifnet_sxlock_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, sx_sysinit, &hhook_head_list_lock_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, rw_sysinit, &khelp_list_lock_args},
    {SI_SUB_LOCK, SI_ORDER_ANY, arc4_init, nullptr},
    {SI_SUB_LOCK, SI_ORDER_ANY, osd_init, nullptr},
    // Randomness, then the process records.
    {SI_SUB_RANDOM, SI_ORDER_FIRST, random_init, nullptr},
    {SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr},
    // mbufs.
    {SI_SUB_MBUF, SI_ORDER_FIRST, mbuf_init, nullptr},
    // Software interrupts: protocol dispatch, then the progress thread.
    {SI_SUB_SOFTINTR, SI_ORDER_FIRST, netisr_init, nullptr},
    {SI_SUB_SOFTINTR, SI_ORDER_ANY, start_softclock, nullptr},
    // The stack instance's hook points, before the domains register theirs.
    {SI_SUB_PROTO_BEGIN, SI_ORDER_FIRST, hhook_vnet_init, nullptr},
    // Sockets, the domains and their protocols, routes, ARP. There is no
    // inet6 domain: the stack carries IPv4 alone.
    {SI_SUB_PROTO_DOMAININIT, SI_ORDER_FIRST, domaininit, nullptr},
    {SI_SUB_PROTO_DOMAININIT, SI_ORDER_ANY, socket_init, nullptr},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, in_ifaddr_init, nullptr},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, domain_add, &inetdomain},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, domain_add, &routedomain},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, domain_init, &inetdomain},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, domain_init, &routedomain},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_THIRD, route_init, nullptr},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_THIRD, rts_init, nullptr},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_FOURTH, vnet_route_init, nullptr},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, [](const void *) { arp_init(); }, nullptr},
    // Interfaces attach once the domains are ready: the loopback module.
    {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_FIRST, domainfinalize, nullptr},
    {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_ANY, module_register_init, &loop_mod},
    // Congestion control: the first registered is the default (newreno).
    {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_MIDDLE, cc_modevent, &newreno_cc_algo},
    {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_ANY, cc_modevent, &cubic_cc_algo},
    {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_ANY, cc_modevent, &htcp_cc_algo},
    // Every hook point exists: helpers registered before theirs join them.
    {SI_SUB_PROTO_END, SI_ORDER_FIRST, khelp_init, nullptr},
    {SI_SUB_PROTO_END, SI_ORDER_SECOND, khelp_vnet_init, nullptr},
    // Every table exists: netstat and arp read the stack's own.
    {SI_SUB_PROTO_END, SI_ORDER_ANY, ns_stack_source_init, nullptr},
};
const size_t sysinit_table_count = sizeof(sysinit_table) / sizeof(sysinit_table[0]);

// The host network monitor and the interface driver add their steps here.
const unet_host_step unet_host_steps[] = {
    {UNET_STEP_MONITOR_INIT, "os_monitor_init", os_monitor_init_step},
    {UNET_STEP_INTERFACES, "if_sim_attach", if_sim_attach_step},
    {UNET_STEP_INTERFACES, "hstk_shim_init", hstk_shim_init_step},
    {UNET_STEP_THREADS, "os_monitor_thread", os_monitor_thread_step},
};
const size_t unet_host_steps_count = sizeof(unet_host_steps) / sizeof(unet_host_steps[0]);

}  // namespace bsd
