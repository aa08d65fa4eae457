package qeljnitest;

import static qeljnitest.Kit.*;

import java.nio.ByteBuffer;
import java.util.function.IntSupplier;
import qelnio.QELJNI;

/** Bad indexes, buffers, arrays and addresses answer -22 and change nothing. */
final class BadArgs {
    static void bad(String what, IntSupplier call) {
        eq(EINVAL, call.getAsInt(), what);
    }

    static void run(Kit k) {
        k.step("handles to spoil");
        int d = QELJNI.qel_open(k.dut);
        int c = QELJNI.qel_bind(d, null, 0, 0);
        int s = QELJNI.qel_send_connect(c, k.peer, k.echo, 0);
        int sel = QELJNI.qel_selector_create();
        eq(1, sel, "first selector");
        eq(0, QELJNI.qel_register(sel, c), "register");
        check(d == 1 && c == 1 && s == 1, "first indexes");

        k.step("bad indexes");
        ByteBuffer buf = ByteBuffer.allocateDirect(100);
        byte[] six = new byte[6], info = new byte[14];
        // 0, negative, beyond the table, inside the table but empty.
        for (int i : new int[] {0, -1, Integer.MIN_VALUE, Integer.MAX_VALUE, 1000, 7}) {
            String at = " at " + i;
            bad("close" + at, () -> QELJNI.qel_close(i));
            bad("bind" + at, () -> QELJNI.qel_bind(i, null, 0, 0));
            bad("unbind" + at, () -> QELJNI.qel_unbind(i));
            bad("getaddress" + at, () -> QELJNI.qel_getaddress(i, six));
            bad("send_connect" + at, () -> QELJNI.qel_send_connect(i, k.peer, k.echo, 0));
            bad("send_disconnect" + at, () -> QELJNI.qel_send_disconnect(i));
            bad("send" + at, () -> QELJNI.qel_send(i, buf, 0, 10));
            bad("sendto" + at, () -> QELJNI.qel_sendto(i, k.peerAddr, k.echo, buf, 0, 10));
            bad("mcast_join" + at, () -> QELJNI.qel_mcast_join(i, k.group));
            bad("mcast_leave" + at, () -> QELJNI.qel_mcast_leave(i, k.group));
            bad("recvfrom" + at, () -> QELJNI.qel_recvfrom(i, RECV_NONBLOCK, buf, 0, 100, info));
            bad("receive" + at, () -> QELJNI.qel_receive(i, buf, 0, 100, six));
            bad("register channel" + at, () -> QELJNI.qel_register(sel, i));
            bad("get_max_rxqueue" + at, () -> QELJNI.qel_get_max_rxqueue(i));
            bad("set_max_rxqueue" + at, () -> QELJNI.qel_set_max_rxqueue(i, 1000));
        }
        for (int i : new int[] {0, -1, 2, 31, 32, 1000}) {
            bad("register on selector " + i, () -> QELJNI.qel_register(i, c));
            bad("select on selector " + i, () -> QELJNI.qel_select(i, RECV_NONBLOCK));
        }

        k.step("bad buffers");
        ByteBuffer heap = ByteBuffer.allocate(100);
        ByteBuffer none = null;
        byte[] four = new byte[4];
        Object[][] sends = {  // buffer, position, limit
            {heap, 0, 10}, {none, 0, 10}, {buf, 0, 101}, {buf, 20, 10}, {buf, -1, 10},
            {buf, 101, 101},
        };
        for (Object[] t : sends) {
            ByteBuffer b = (ByteBuffer) t[0];
            int pos = (Integer) t[1], lim = (Integer) t[2];
            String at = " " + (b == null ? "null" : b.isDirect() ? "direct" : "heap") + " " + pos + ".." + lim;
            bad("send" + at, () -> QELJNI.qel_send(s, b, pos, lim));
            bad("sendto" + at, () -> QELJNI.qel_sendto(c, k.peerAddr, k.echo, b, pos, lim));
        }
        Object[][] recvs = {  // buffer, position, capacity or length
            {heap, 0, 100}, {none, 0, 100}, {buf, 0, 101}, {buf, 0, -1}, {buf, 101, 100},
            {buf, -1, 100},
        };
        for (Object[] t : recvs) {
            ByteBuffer b = (ByteBuffer) t[0];
            int pos = (Integer) t[1], n = (Integer) t[2];
            String at = " " + (b == null ? "null" : b.isDirect() ? "direct" : "heap") + " " + pos + "/" + n;
            bad("recvfrom" + at, () -> QELJNI.qel_recvfrom(d, RECV_NONBLOCK, b, pos, n, info));
            bad("receive" + at, () -> QELJNI.qel_receive(c, b, pos, n, six));
        }

        k.step("bad arrays");
        byte[] three = new byte[3], five = new byte[5], thirteen = new byte[13], nil = null;
        bad("iface_to_ipaddr, 3 bytes", () -> QELJNI.qel_iface_to_ipaddr("qsa0", three));
        bad("iface_to_ipaddr, null", () -> QELJNI.qel_iface_to_ipaddr("qsa0", nil));
        bad("getaddress, 5 bytes", () -> QELJNI.qel_getaddress(c, five));
        bad("getaddress, null", () -> QELJNI.qel_getaddress(c, nil));
        bad("sendto, 3-byte destination", () -> QELJNI.qel_sendto(c, three, k.echo, buf, 0, 10));
        bad("sendto, null destination", () -> QELJNI.qel_sendto(c, nil, k.echo, buf, 0, 10));
        bad("recvfrom, 13-byte info", () -> QELJNI.qel_recvfrom(d, RECV_NONBLOCK, buf, 0, 100, thirteen));
        bad("recvfrom, null info", () -> QELJNI.qel_recvfrom(d, RECV_NONBLOCK, buf, 0, 100, nil));
        bad("receive, 5-byte source", () -> QELJNI.qel_receive(c, buf, 0, 100, five));
        bad("receive, null source", () -> QELJNI.qel_receive(c, buf, 0, 100, nil));

        k.step("bad addresses and ports");
        bad("open null", () -> QELJNI.qel_open(null));
        bad("open of a name", () -> QELJNI.qel_open("not-an-address"));
        bad("bind to a name", () -> QELJNI.qel_bind(d, "bogus", 0, 0));
        bad("iface_to_ipaddr of null", () -> QELJNI.qel_iface_to_ipaddr(null, four));
        bad("send_connect to null", () -> QELJNI.qel_send_connect(c, null, k.echo, 0));
        bad("send_connect to port 65536", () -> QELJNI.qel_send_connect(c, k.peer, 65536, 0));
        bad("sendto port -1", () -> QELJNI.qel_sendto(c, k.peerAddr, -1, buf, 0, 10));
        bad("mcast_join of null", () -> QELJNI.qel_mcast_join(c, null));
        eq(-1, QELJNI.qel_mcast_join(c, "not-a-group"), "join of a name fails like any join");

        k.step("queue limits");
        eq(262144, QELJNI.qel_get_max_rxqueue(c), "initial limit");
        bad("limit 0", () -> QELJNI.qel_set_max_rxqueue(c, 0));
        bad("limit -5", () -> QELJNI.qel_set_max_rxqueue(c, -5));
        eq(262144, QELJNI.qel_get_max_rxqueue(c), "limit kept");
        eq(0, QELJNI.qel_set_max_rxqueue(c, 1000), "limit 1000");
        eq(1000, QELJNI.qel_get_max_rxqueue(c), "limit set");

        k.step("the handles still work");
        eq(0, QELJNI.qel_receive(c, buf, 0, 100, six), "empty queue");
        eq(0, QELJNI.qel_select(sel, RECV_NONBLOCK), "idle selector");
        eq(2, QELJNI.qel_send(s, direct("ok"), 0, 2), "send");
        until(() -> QELJNI.qel_select(sel, RECV_NONBLOCK) == c);
        eq(2, QELJNI.qel_receive(c, buf, 0, 100, six), "queued echo");
        eq("ok", text(buf, 2), "payload");
        eq(0, QELJNI.qel_close(d), "close");
    }
}
