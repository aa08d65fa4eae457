package qeljnitest;

import static qeljnitest.Kit.*;

import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicIntegerArray;
import qelnio.QELJNI;

/**
 * Four threads send and receive at once on one endpoint, each through its
 * own channel and selector (so each select also queues the others'
 * datagrams), while a fifth grows the tables; then the four drain one shared
 * channel together. Every datagram must arrive once, intact.
 */
final class Threads {
    static final int THREADS = 4, COUNT = 400, WINDOW = 8, SIZE = 64;

    interface Body {
        void run() throws Exception;
    }

    static Thread start(Body b, Throwable[] failure, int slot) {
        Thread t = new Thread(() -> {
            try {
                b.run();
            } catch (Throwable e) {
                failure[slot] = e;
            }
        });
        t.start();
        return t;
    }

    static boolean failed(Throwable[] failure) {
        for (Throwable f : failure)
            if (f != null)
                return true;
        return false;
    }

    static void join(Thread[] ts, Throwable[] failure) throws Exception {
        for (Thread t : ts)
            t.join();
        for (Throwable f : failure)
            if (f != null)
                throw new AssertionError("in a thread: " + f, f);
    }

    /** Payload: thread, sequence, then a pattern from both. */
    static void fill(ByteBuffer b, int who, int seq) {
        b.putInt(0, who);
        b.putInt(4, seq);
        for (int i = 8; i < SIZE; i++)
            b.put(i, (byte) (who * 31 + seq + i));
    }

    static void verify(ByteBuffer b, int len, int who, int seq) {
        eq(SIZE, len, "length");
        for (int i = 8; i < SIZE; i++)
            eq((byte) (who * 31 + seq + i), b.get(i), "byte " + i + " of " + who + "/" + seq);
    }

    static void run(Kit k) throws Exception {
        int d = QELJNI.qel_open(k.dut), churnDev = QELJNI.qel_open(k.dut);

        k.step("four threads, each its own channel and selector");
        Throwable[] failure = new Throwable[THREADS + 1];
        Thread[] ts = new Thread[THREADS + 1];
        for (int t = 0; t < THREADS; t++) {
            final int me = t;
            ts[t] = start(() -> {
                int c = QELJNI.qel_bind(d, null, 0, 0);
                int s = QELJNI.qel_send_connect(c, k.peer, k.echo, 0);
                int sel = QELJNI.qel_selector_create();
                check(c > 0 && s > 0 && sel > 0, "handles of thread " + me);
                eq(0, QELJNI.qel_register(sel, c), "register");
                ByteBuffer out = ByteBuffer.allocateDirect(SIZE), in = ByteBuffer.allocateDirect(256);
                byte[] from = new byte[6];
                boolean[] seen = new boolean[COUNT];
                int sent = 0, got = 0;
                while (got < COUNT) {
                    while (sent < COUNT && sent - got < WINDOW) {
                        fill(out, me, sent);
                        eq(SIZE, QELJNI.qel_send(s, out, 0, SIZE), "send");
                        sent++;
                    }
                    int r = QELJNI.qel_select(sel, RECV_NONBLOCK);
                    if (r == 0) {
                        Thread.yield();
                        continue;
                    }
                    eq(c, r, "the thread's own channel");
                    int n = QELJNI.qel_receive(c, in, 0, 256, from);
                    eq(me, in.getInt(0), "sender thread");
                    int seq = in.getInt(4);
                    check(seq >= 0 && seq < sent && !seen[seq], "thread " + me + ": fresh sequence " + seq);
                    verify(in, n, me, seq);
                    seen[seq] = true;
                    got++;
                }
                eq(0, QELJNI.qel_unbind(c), "unbind");
            }, failure, t);
        }
        // Tables grow under the others' lookups.
        ts[THREADS] = start(() -> {
            for (int round = 0; round < 2; round++) {
                int[] c = new int[150], s = new int[150];
                for (int i = 0; i < 150; i++) {
                    c[i] = QELJNI.qel_bind(churnDev, null, 0, 0);
                    s[i] = QELJNI.qel_send_connect(c[i], k.peer, k.echo, 0);
                    check(c[i] > 0 && s[i] > 0, "churn handles");
                }
                for (int i = 0; i < 150; i++) {
                    eq(0, QELJNI.qel_send_disconnect(s[i]), "churn disconnect");
                    eq(0, QELJNI.qel_unbind(c[i]), "churn unbind");
                }
            }
        }, failure, THREADS);
        join(ts, failure);

        k.step("four threads drain one channel");
        int shared = QELJNI.qel_bind(d, null, 0, 0);
        int ss = QELJNI.qel_send_connect(shared, k.peer, k.echo, 0);
        AtomicIntegerArray seen = new AtomicIntegerArray(COUNT);
        AtomicInteger got = new AtomicInteger();
        Throwable[] failure2 = new Throwable[THREADS];
        Thread[] rs = new Thread[THREADS];
        for (int t = 0; t < THREADS; t++) {
            rs[t] = start(() -> {
                int sel = QELJNI.qel_selector_create();
                eq(0, QELJNI.qel_register(sel, shared), "register the shared channel");
                ByteBuffer in = ByteBuffer.allocateDirect(256);
                byte[] from = new byte[6];
                while (got.get() < COUNT) {
                    if (QELJNI.qel_select(sel, RECV_NONBLOCK) != shared) {
                        Thread.yield();
                        continue;
                    }
                    int n = QELJNI.qel_receive(shared, in, 0, 256, from);
                    if (n == 0)
                        continue; // another thread took it
                    int seq = in.getInt(4);
                    verify(in, n, 9, seq);
                    eq(0, seen.getAndIncrement(seq), "datagram " + seq + " taken once");
                    got.incrementAndGet();
                }
            }, failure2, t);
        }
        ByteBuffer out = ByteBuffer.allocateDirect(SIZE);
        for (int seq = 0; seq < COUNT; seq++) {
            final int upTo = seq - 4 * WINDOW;
            until(() -> got.get() > upTo || failed(failure2));
            fill(out, 9, seq);
            eq(SIZE, QELJNI.qel_send(ss, out, 0, SIZE), "send to the shared channel");
        }
        join(rs, failure2);
        eq(COUNT, got.get(), "all taken");
        eq(0, QELJNI.qel_close(d), "close");
        eq(0, QELJNI.qel_close(churnDev), "close churn endpoint");
    }
}
