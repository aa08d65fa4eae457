package qeljnitest;

import static qeljnitest.Kit.*;

import java.nio.ByteBuffer;
import qelnio.QELJNI;

/**
 * A channel's queue takes datagrams while it holds no more than its limit
 * (so it may pass the limit by one datagram) and drops the rest; receiving
 * makes room again. The program prints what it kept; the test counts the
 * drops in the binding's trace.
 */
final class QueueLimit {
    static void run(Kit k) {
        k.step("a limited channel and a marker channel");
        int d = QELJNI.qel_open(k.dut);
        int q = QELJNI.qel_bind(d, null, 0, 0), m = QELJNI.qel_bind(d, null, 0, 0);
        int sq = QELJNI.qel_send_connect(q, k.peer, k.echo, 0);
        int sm = QELJNI.qel_send_connect(m, k.peer, k.echo, 0);
        eq(0, QELJNI.qel_set_max_rxqueue(q, 2500), "limit 2500");
        eq(2500, QELJNI.qel_get_max_rxqueue(q), "limit");
        // Only the marker's channel is registered: the select queues q's
        // datagrams and goes on until the marker, which comes last.
        int sel = QELJNI.qel_selector_create();
        eq(0, QELJNI.qel_register(sel, m), "register the marker channel");

        ByteBuffer out = ByteBuffer.allocateDirect(1000), in = ByteBuffer.allocateDirect(2000);
        byte[] from = new byte[6];
        int seq = 0;
        for (int round = 0; round < 2; round++) {
            k.step("round " + round);
            int burst = round == 0 ? 10 : 2;
            for (int i = 0; i < burst; i++) {
                out.put(0, (byte) seq++);
                eq(1000, QELJNI.qel_send(sq, out, 0, 1000), "send");
            }
            QELJNI.qel_send(sm, direct("marker"), 0, 6);
            until(() -> QELJNI.qel_select(sel, RECV_NONBLOCK) == m);
            eq(6, QELJNI.qel_receive(m, in, 0, 2000, from), "marker");
            int kept = 0, first = seq - burst;
            for (int n; (n = QELJNI.qel_receive(q, in, 0, 2000, from)) > 0; kept++) {
                eq(1000, n, "queued length");
                eq(first + kept, in.get(0), "oldest first");
            }
            // 1000, 2000 and 3000 bytes queued; then above the limit.
            eq(round == 0 ? 3 : 2, kept, "datagrams kept");
            System.out.println("kept " + kept + " of " + burst);
        }
        eq(0, QELJNI.qel_close(d), "close");
    }
}
