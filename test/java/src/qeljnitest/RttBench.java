package qeljnitest;

import java.nio.ByteBuffer;
import java.util.Arrays;
import qelnio.QELJNI;

/**
 * Round trips of a 32-byte datagram to the peer's echo through the binding:
 * received directly from the endpoint, and through a selector and the
 * channel's queue. Prints "<path> p50 <ns> p99 <ns>" per path.
 * Arguments: DUT_IP PEER_IP ECHO_PORT ITERATIONS.
 */
public final class RttBench {
    public static void main(String[] args) {
        String dut = args[0], peer = args[1];
        int echo = Integer.parseInt(args[2]), iters = Integer.parseInt(args[3]);
        int d = QELJNI.qel_open(dut);
        int c = QELJNI.qel_bind(d, null, 0, 0);
        int s = QELJNI.qel_send_connect(c, peer, echo, 0);
        int sel = QELJNI.qel_selector_create();
        if (d <= 0 || c <= 0 || s <= 0 || sel <= 0 || QELJNI.qel_register(sel, c) != 0) {
            System.err.println("set-up failed: " + d + " " + c + " " + s + " " + sel);
            System.exit(1);
        }
        ByteBuffer out = ByteBuffer.allocateDirect(32), in = ByteBuffer.allocateDirect(2048);
        byte[] info = new byte[14], from = new byte[6];
        for (String path : new String[] {"direct", "queued"}) {
            boolean direct = path.equals("direct");
            long[] rtt = new long[iters];
            // The first rounds warm the JIT up and are not counted.
            for (int i = -2000; i < iters; i++) {
                long t0 = System.nanoTime();
                QELJNI.qel_send(s, out, 0, 32);
                int got = direct
                    ? QELJNI.qel_recvfrom(d, 0, in, 0, in.capacity(), info)
                    : QELJNI.qel_select(sel, 0) == c ? QELJNI.qel_receive(c, in, 0, 2048, from) : -1;
                if (got <= 0) {
                    System.err.println(path + " receive failed: " + got);
                    System.exit(1);
                }
                if (i >= 0)
                    rtt[i] = System.nanoTime() - t0;
            }
            Arrays.sort(rtt);
            System.out.println(path + " p50 " + rtt[iters / 2] + " p99 " + rtt[(int) (iters * 0.99)]);
        }
        QELJNI.qel_close(d);
    }
}
