package qeljnitest;

import static qeljnitest.Kit.*;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import qelnio.QELJNI;

/**
 * A selector over channels of two endpoints: datagrams of channels it does
 * not hold are queued for them, channels with queued data are answered in
 * turn, and a zero-length datagram is never reported.
 */
final class Selectors {
    static void run(Kit k) {
        k.step("two endpoints, five channels, two selectors");
        int d1 = QELJNI.qel_open(k.dut), d2 = QELJNI.qel_open(k.dut);
        // Indexes unlike list positions, so a rotation by index would show.
        int u = QELJNI.qel_bind(d1, null, 0, 0);
        int a1 = QELJNI.qel_bind(d1, null, 0, 0);
        int a2 = QELJNI.qel_bind(d1, null, 0, 0);
        int v = QELJNI.qel_bind(d2, null, 0, 0);
        int b1 = QELJNI.qel_bind(d2, null, 0, 0);
        int[] chans = {u, a1, a2, v, b1};
        String[] names = {"u", "a1", "a2", "v", "b1"};
        int[] send = new int[chans.length];
        for (int i = 0; i < chans.length; i++) {
            check(chans[i] > 0, "bind " + names[i]);
            send[i] = QELJNI.qel_send_connect(chans[i], k.peer, k.echo, 0);
            check(send[i] > 0, "send_connect " + names[i]);
        }
        int s = QELJNI.qel_selector_create(), s2 = QELJNI.qel_selector_create();
        for (int c : new int[] {a1, a2, b1, a1})
            eq(0, QELJNI.qel_register(s, c), "register with s");
        for (int c : new int[] {u, v})
            eq(0, QELJNI.qel_register(s2, c), "register with s2");
        eq(0, QELJNI.qel_select(s, RECV_NONBLOCK), "idle selector");

        k.step("datagrams of other selectors' channels are queued for them");
        for (int i : new int[] {1, 2, 4}) {
            for (int n = 0; n < 2; n++)
                QELJNI.qel_send(send[i], direct(names[i] + "-" + n), 0, names[i].length() + 2);
        }
        QELJNI.qel_send(send[0], direct("u-0"), 0, 3);
        QELJNI.qel_send(send[3], direct("v-0"), 0, 3);
        ByteBuffer in = ByteBuffer.allocateDirect(64);
        byte[] from = new byte[6];
        List<String> markers = new ArrayList<>();
        until(() -> {
            int r = QELJNI.qel_select(s2, RECV_NONBLOCK);
            check(r == 0 || r == u || r == v, "s2 answers only its own channels, not " + r);
            if (r != 0)
                markers.add(text(in, QELJNI.qel_receive(r, in, 0, 64, from)));
            return markers.size() == 2;
        });
        markers.sort(null);
        eq(Arrays.asList("u-0", "v-0"), markers, "s2's own datagrams");

        k.step("channels with queued data answered in turn");
        List<String> got = new ArrayList<>();
        for (int n = 0; n < 6; n++) {
            int r = QELJNI.qel_select(s, RECV_NONBLOCK);
            int len = QELJNI.qel_receive(r, in, 0, 64, from);
            check(len > 0, "select answered " + r + " with data");
            got.add(text(in, len));
            check(Arrays.equals(k.peerAddr, slice(from, 0, 4)), "source address");
            eq(k.echo, port(from, 4), "source port");
        }
        eq(Arrays.asList("a1-0", "a2-0", "b1-0", "a1-1", "a2-1", "b1-1"), got, "order of answers");
        eq(0, QELJNI.qel_select(s, RECV_NONBLOCK), "all taken");

        k.step("a zero-length datagram is not reported");
        eq(0, QELJNI.qel_send(send[1], in, 0, 0), "empty datagram");
        QELJNI.qel_send(send[1], direct("after"), 0, 5);
        until(() -> QELJNI.qel_select(s, RECV_NONBLOCK) != 0);
        eq(5, QELJNI.qel_receive(a1, in, 0, 64, from), "the datagram after it");
        eq("after", text(in, 5), "payload");

        k.step("unbinding takes a channel off its selector");
        eq(0, QELJNI.qel_unbind(a2), "unbind a2");
        eq(0, QELJNI.qel_register(s, a1), "a1 still registered");
        QELJNI.qel_send(send[4], direct("b1-2"), 0, 4);
        int[] r = {0};
        until(() -> (r[0] = QELJNI.qel_select(s, RECV_NONBLOCK)) != 0);
        eq(b1, r[0], "b1 through the rebuilt device list");
        eq(0, QELJNI.qel_close(d1), "close 1");
        eq(0, QELJNI.qel_close(d2), "close 2");
        eq(0, QELJNI.qel_select(s, RECV_NONBLOCK), "a selector without channels");
    }
}
