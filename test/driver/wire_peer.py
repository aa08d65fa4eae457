#!/usr/bin/python3
# The Linux side of driver_wire_test: crafted frames and kernel sockets in
# the peer namespace (and a kernel echo in the dut namespace), one line of
# results per case on standard output for the test to read.
#
#   wire_peer.py echo PORT                      kernel UDP echo until killed
#   wire_peer.py frag DST PORT...               fragment shapes to each port
#   wire_peer.py spoof DST PORT COUNT SRC0      spoofed sources, then timed echoes
#   wire_peer.py garp DST PORT... --mac MAC     the peer's MAC changes, announced
#   wire_peer.py bcast BCAST DST PORT...        subnet and limited broadcast
import select
import socket
import struct
import sys
import time

# Bounds on waits for an event; reached only when the event never comes.
ECHO_WAIT = 30.0


def echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def bound_socket(port=0, bcast=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if bcast:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"peer0")
    s.bind(("0.0.0.0", port))
    return s


def next_datagram(s, end):
    """The next datagram on s, or None once the monotonic time end passed."""
    left = end - time.monotonic()
    if left <= 0 or not select.select([s], [], [], left)[0]:
        return None
    return s.recv(65535)


def wait_reply(s, want, seconds=ECHO_WAIT):
    data = next_datagram(s, time.monotonic() + seconds)
    if data is None:
        return "lost"
    return "echoed" if data == want else "corrupt"


def echo_before_marker(s, dst, port, want):
    """Whether `want`, sent just before, is echoed: a marker follows it, and
    since the echo answers in order, the marker's echo tells that nothing
    more is coming, without waiting out a time for a datagram that was lost."""
    marker = b"marker"
    s.sendto(marker, (dst, port))
    got = "lost"
    end = time.monotonic() + ECHO_WAIT
    while True:
        data = next_datagram(s, end)
        if data is None:
            return "no-marker"
        if data == marker:
            return got
        got = "echoed" if data == want else "corrupt"


CLOSED_PORT = 9  # nobody listens there in dut: the host answers port unreachable


def port_unreachables(icmp, dst, dport):
    """ICMP port-unreachable messages quoting a datagram to dport. The host
    answers in order: a datagram to a closed port, sent last, is answered
    after anything it answered before, and its answer ends the count."""
    probe = bound_socket()
    probe.sendto(b"closed?", (dst, CLOSED_PORT))
    probe.close()
    n = 0
    end = time.monotonic() + ECHO_WAIT
    while True:
        pkt = next_datagram(icmp, end)
        if pkt is None:
            return "no-answer-from-the-host"
        ihl = (pkt[0] & 15) * 4
        if len(pkt) < ihl + 8 + 28 or pkt[ihl] != 3 or pkt[ihl + 1] != 3:
            continue
        inner = pkt[ihl + 8:]
        iihl = (inner[0] & 15) * 4
        if len(inner) < iihl + 4:
            continue
        quoted = struct.unpack("!H", inner[iihl + 2:iihl + 4])[0]
        if quoted == CLOSED_PORT:
            return n
        if quoted == dport:
            n += 1


def frag(dst, ports):
    from scapy.all import IP, UDP, Raw, conf, fragment, send
    conf.verb = 0
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    # name, payload bytes, fragment size, order of the fragments
    shapes = [
        ("in-order", 3000, 1480, lambda f: f),
        ("first-last", 3000, 1480, lambda f: f[1:] + f[:1]),
        ("reversed", 4000, 1480, lambda f: f[::-1]),
        ("tiny", 64, 8, lambda f: f),
        ("many", 200, 8, lambda f: f),
        ("8000", 8000, 1480, lambda f: f),
    ]
    for port in ports:
        for i, (name, size, fsize, order) in enumerate(shapes):
            s = bound_socket()
            sport = s.getsockname()[1]
            data = pattern(size, i + port)
            pkt = IP(dst=dst, id=(port * 16 + i) & 0xFFFF) / UDP(sport=sport, dport=port) / Raw(data)
            frags = order(fragment(pkt, fragsize=fsize))
            send(frags)
            print(name, port, echo_before_marker(s, dst, port, data), flush=True)
            s.close()
        print("unreachable", port, port_unreachables(icmp, dst, port), flush=True)


def spoof(dst, port, count, src0):
    from scapy.all import IP, UDP, Raw, conf, send
    conf.verb = 0
    s = bound_socket()
    a = struct.unpack("!I", socket.inet_aton(src0))[0]
    # The path is warm first: one real echo.
    s.sendto(b"warm", (dst, port))
    print("warm", wait_reply(s, b"warm", 10.0), flush=True)
    frames = [IP(src=socket.inet_ntoa(struct.pack("!I", a + k)), dst=dst) / UDP(sport=40000 + k, dport=port) /
              Raw(b"spoofed") for k in range(count)]
    for rnd in range(3):
        send(frames)
        t0 = time.monotonic()
        s.sendto(b"real%d" % rnd, (dst, port))
        got = wait_reply(s, b"real%d" % rnd, 10.0)
        print("real", rnd, got, "%.3f" % ((time.monotonic() - t0) * 1000.0), flush=True)


def garp(dst, ports, new_mac, peer_ip):
    from scapy.all import ARP, Ether, conf, sendp
    conf.verb = 0
    s = bound_socket()
    for port in ports:
        s.sendto(b"before", (dst, port))
        print("before", port, wait_reply(s, b"before"), flush=True)
    # A new MAC, announced the way a host that moved does.
    import subprocess
    subprocess.run(["ip", "link", "set", "dev", "peer0", "address", new_mac], check=True)
    sendp(Ether(src=new_mac, dst="ff:ff:ff:ff:ff:ff") /
          ARP(op=1, hwsrc=new_mac, psrc=peer_ip, hwdst="00:00:00:00:00:00", pdst=peer_ip), iface="peer0")
    for port in ports:
        # The host applies the announcement as it reads it: echoes sent
        # before that go to the old MAC, so ask again until one comes back.
        got = "lost"
        end = time.monotonic() + ECHO_WAIT
        k = 0
        while got != "echoed" and time.monotonic() < end:
            s.sendto(b"after%d" % k, (dst, port))
            got = wait_reply(s, b"after%d" % k, 0.5)
            k += 1
        print("after", port, got, flush=True)


def bcast(subnet_bcast, dst, ports):
    s = bound_socket(bcast=True)
    for port in ports:
        for name, addr in (("subnet", subnet_bcast), ("limited", "255.255.255.255")):
            data = ("%s-%d" % (name, port)).encode()
            s.sendto(data, (addr, port))
            print(name, port, echo_before_marker(s, dst, port, data), flush=True)


def main(argv):
    cmd = argv[1]
    if cmd == "echo":
        echo(int(argv[2]))
    elif cmd == "frag":
        frag(argv[2], [int(p) for p in argv[3:]])
    elif cmd == "spoof":
        spoof(argv[2], int(argv[3]), int(argv[4]), argv[5])
    elif cmd == "garp":
        i = argv.index("--mac")
        garp(argv[2], [int(p) for p in argv[3:i]], argv[i + 1], argv[i + 2])
    elif cmd == "bcast":
        bcast(argv[2], argv[3], [int(p) for p in argv[4:]])
    else:
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
