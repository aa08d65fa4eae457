package qeljnitest;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.BooleanSupplier;

/**
 * What every scenario shares: the addresses of the test network, checks
 * that fail with a message, and waits bounded by a watchdog that names the
 * step that did not finish.
 */
final class Kit {
    static final int RECV_DEFAULT = 0, RECV_NONBLOCK = 1, RECV_BLOCK = 2, RECV_PEEK = 3;
    static final int EINVAL = -22;
    static final long STEP_MS = 30000;

    final String dut, peer, group;
    final byte[] dutAddr, peerAddr;
    final int echo;
    private volatile String step = "start";
    private volatile long stepEnds = Long.MAX_VALUE;

    Kit(String dut, String peer, int echo, String group) {
        this.dut = dut;
        this.peer = peer;
        this.echo = echo;
        this.group = group;
        this.dutAddr = addr(dut);
        this.peerAddr = addr(peer);
        Thread dog = new Thread(() -> {
            while (true) {
                if (System.currentTimeMillis() > stepEnds) {
                    System.err.println("TIMEOUT: " + step + " did not finish within " + STEP_MS + " ms");
                    System.exit(3);
                }
                try {
                    Thread.sleep(100);
                } catch (InterruptedException e) {
                    return;
                }
            }
        });
        dog.setDaemon(true);
        dog.start();
    }

    /** Names the step under way; it must end within STEP_MS. */
    void step(String what) {
        step = what;
        stepEnds = System.currentTimeMillis() + STEP_MS;
    }

    static byte[] addr(String dotted) {
        String[] p = dotted.split("\\.");
        byte[] a = new byte[4];
        for (int i = 0; i < 4; i++)
            a[i] = (byte) Integer.parseInt(p[i]);
        return a;
    }

    static void check(boolean ok, String what) {
        if (!ok)
            throw new AssertionError(what);
    }

    static void eq(long want, long got, String what) {
        if (want != got)
            throw new AssertionError(what + ": expected " + want + ", got " + got);
    }

    static void eq(Object want, Object got, String what) {
        if (!want.equals(got))
            throw new AssertionError(what + ": expected " + want + ", got " + got);
    }

    /** Spins (yielding) until cond holds; the watchdog bounds it. */
    static void until(BooleanSupplier cond) {
        while (!cond.getAsBoolean())
            Thread.yield();
    }

    static ByteBuffer direct(String s) {
        byte[] b = s.getBytes(StandardCharsets.US_ASCII);
        ByteBuffer buf = ByteBuffer.allocateDirect(Math.max(b.length, 1));
        buf.put(b);
        return buf;
    }

    static String text(ByteBuffer b, int n) {
        byte[] out = new byte[n];
        for (int i = 0; i < n; i++)
            out[i] = b.get(i);
        return new String(out, StandardCharsets.US_ASCII);
    }

    static int port(byte[] a, int at) {
        return (a[at] & 0xff) << 8 | (a[at + 1] & 0xff);
    }

    static byte[] slice(byte[] a, int from, int to) {
        return Arrays.copyOfRange(a, from, to);
    }

    /** Checks a qel_recvfrom result: source, destination and length. */
    void info(byte[] info, byte[] dst, int dstPort, int len, String what) {
        check(Arrays.equals(peerAddr, slice(info, 0, 4)), what + ": source address");
        eq(echo, port(info, 4), what + ": source port");
        check(Arrays.equals(dst, slice(info, 6, 10)), what + ": destination address");
        eq(dstPort, port(info, 10), what + ": destination port");
        eq(len, port(info, 12), what + ": length");
    }
}
