package qeljnitest;

import static qeljnitest.Kit.*;

import java.nio.ByteBuffer;
import java.util.Arrays;
import qelnio.QELJNI;
import rawqel.RawQELJNI;

/** Open, bind, send and receive through both classes; multicast; close. */
final class Basics {
    static void run(Kit k) {
        k.step("interface address");
        byte[] a = new byte[4];
        eq(0, QELJNI.qel_iface_to_ipaddr("qsa0", a), "address of qsa0");
        check(Arrays.equals(k.dutAddr, a), "qsa0 holds the dut address");
        eq(-6, QELJNI.qel_iface_to_ipaddr("nosuch0", a), "an interface no one has");
        eq(0, RawQELJNI.qel_iface_to_ipaddr("qsa0", a), "raw: address of qsa0");

        k.step("open and bind");
        int d = QELJNI.qel_open(k.dut);
        eq(1, d, "first endpoint");
        int c1 = QELJNI.qel_bind(d, null, 0, 0);
        int c2 = QELJNI.qel_bind(d, k.dut, 0, 0);
        eq(1, c1, "first channel");
        eq(2, c2, "second channel");
        byte[] ad = new byte[6];
        eq(0, QELJNI.qel_getaddress(c1, ad), "address of channel 1");
        check(Arrays.equals(k.dutAddr, slice(ad, 0, 4)), "channel 1 is on the dut address");
        int port1 = port(ad, 4);
        eq(0, QELJNI.qel_getaddress(c2, ad), "address of channel 2");
        int port2 = port(ad, 4);
        check(port1 != 0 && port2 != 0 && port1 != port2, "two ports of the kernel's choice");

        k.step("send through a send handle, receive directly");
        int s = QELJNI.qel_send_connect(c1, k.peer, k.echo, 0);
        eq(1, s, "first send handle");
        ByteBuffer out = ByteBuffer.allocateDirect(200);
        for (int i = 0; i < 200; i++)
            out.put(i, (byte) i);
        eq(100, QELJNI.qel_send(s, out, 10, 110), "bytes from position 10 to limit 110");
        ByteBuffer in = ByteBuffer.allocateDirect(2048);
        byte[] info = new byte[14];
        eq(c1, QELJNI.qel_recvfrom(d, RECV_BLOCK, in, 0, in.capacity(), info), "the echo's channel");
        k.info(info, k.dutAddr, port1, 100, "echo of 100 bytes");
        for (int i = 0; i < 100; i++)
            eq(10 + i, in.get(i), "byte " + i);

        k.step("sendto, peek, short capacity");
        eq(50, QELJNI.qel_sendto(c2, k.peerAddr, k.echo, out, 0, 50), "sendto from channel 2");
        int[] peeked = {0};
        until(() -> (peeked[0] = QELJNI.qel_recvfrom(d, RECV_PEEK, in, 0, in.capacity(), info)) != 0);
        eq(c2, peeked[0], "peek");
        k.info(info, k.dutAddr, port2, 50, "peeked");
        eq(c2, QELJNI.qel_recvfrom(d, RECV_BLOCK, in, 0, 20, info), "the same datagram, 20 bytes");
        k.info(info, k.dutAddr, port2, 20, "cut to the capacity");
        eq(0, QELJNI.qel_recvfrom(d, RECV_NONBLOCK, in, 0, in.capacity(), info), "nothing more");

        k.step("multicast");
        byte[] g = addr(k.group);
        eq(0, QELJNI.qel_mcast_join(c1, k.group), "join");
        eq(-1, QELJNI.qel_mcast_join(c1, k.group), "second join of the group");
        // The echo sends datagrams beginning with 'G' to the group instead.
        eq(2, QELJNI.qel_send(s, direct("G1"), 0, 2), "to the group through the echo");
        eq(c1, QELJNI.qel_recvfrom(d, RECV_BLOCK, in, 0, in.capacity(), info), "group datagram");
        k.info(info, g, port1, 2, "group datagram");
        eq(0, QELJNI.qel_mcast_leave(c1, k.group), "leave");
        eq(-1, QELJNI.qel_mcast_leave(c1, k.group), "leave of a group not joined");
        QELJNI.qel_send(s, direct("G2"), 0, 2);
        QELJNI.qel_send(s, direct("M2"), 0, 2);
        eq(c1, QELJNI.qel_recvfrom(d, RECV_BLOCK, in, 0, in.capacity(), info), "after leaving");
        eq("M2", text(in, 2), "the group's datagram no longer arrives");

        k.step("a send the library refuses");
        ByteBuffer huge = ByteBuffer.allocateDirect(70000);
        eq(-90, QELJNI.qel_send(s, huge, 0, 70000), "send answers -EMSGSIZE");
        eq(-90, QELJNI.qel_sendto(c2, k.peerAddr, k.echo, huge, 0, 70000), "sendto answers -EMSGSIZE");

        k.step("the raw class");
        int rd = RawQELJNI.qel_open(k.dut);
        eq(2, rd, "raw endpoint");
        int rc = RawQELJNI.qel_bind(rd, k.dut, 0, 0);
        eq(3, rc, "raw channel");
        int rs = RawQELJNI.qel_send_connect(rc, k.peer, k.echo, 0);
        eq(2, rs, "raw send handle");
        eq(3, RawQELJNI.qel_send(rs, direct("raw"), 0, 3), "raw send");
        eq(rc, RawQELJNI.qel_recvfrom(rd, RECV_BLOCK, in, 0, in.capacity(), info), "raw receive");
        eq("raw", text(in, 3), "raw payload");
        eq(4, RawQELJNI.qel_sendto(rc, k.peerAddr, k.echo, direct("raw2"), 0, 4), "raw sendto");
        eq(rc, RawQELJNI.qel_recvfrom(rd, RECV_BLOCK, in, 0, in.capacity(), info), "raw receive 2");
        eq("raw2", text(in, 4), "raw payload 2");
        eq(0, RawQELJNI.qel_mcast_join(rc, k.group), "raw join");
        eq(0, RawQELJNI.qel_mcast_leave(rc, k.group), "raw leave");
        eq(0, RawQELJNI.qel_send_disconnect(rs), "raw disconnect");
        eq(EINVAL, RawQELJNI.qel_send_disconnect(rs), "raw disconnect twice");
        eq(0, RawQELJNI.qel_unbind(rc), "raw unbind");
        eq(EINVAL, RawQELJNI.qel_unbind(rc), "raw unbind twice");
        eq(0, RawQELJNI.qel_close(rd), "raw close");

        k.step("close with two channels");
        eq(0, QELJNI.qel_close(d), "close");
        eq(EINVAL, QELJNI.qel_getaddress(c1, ad), "channel 1 went with its endpoint");
        eq(EINVAL, QELJNI.qel_unbind(c2), "channel 2 went with its endpoint");
        eq(EINVAL, QELJNI.qel_close(d), "second close");
        // The send handle outlives its channel; libqel refuses it.
        eq(-107, QELJNI.qel_send(s, direct("stale"), 0, 5), "send on a handle whose channel is gone: -ENOTCONN");
        eq(0, QELJNI.qel_send_disconnect(s), "its record goes");
        eq(1, QELJNI.qel_open(k.dut), "the freed index is the lowest again");
        eq(0, QELJNI.qel_close(1), "close again");
    }
}
