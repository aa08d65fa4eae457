package qeljnitest;

import static qeljnitest.Kit.*;

import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CyclicBarrier;
import qelnio.QELJNI;

/** Eight threads make the process's first calls at once. */
final class FirstCalls {
    static void run(Kit k) throws Exception {
        k.step("first calls");
        int n = 8;
        CyclicBarrier go = new CyclicBarrier(n);
        Set<Integer> got = new TreeSet<>();
        Thread[] t = new Thread[n];
        for (int i = 0; i < n; i++) {
            final int me = i;
            t[i] = new Thread(() -> {
                try {
                    go.await();
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
                if (me % 2 == 1)
                    eq(0, QELJNI.qel_iface_to_ipaddr("qsa0", new byte[4]), "address");
                int d = QELJNI.qel_open(k.dut);
                synchronized (got) {
                    got.add(d);
                }
            });
            t[i].start();
        }
        for (Thread x : t)
            x.join();
        eq(Set.of(1, 2, 3, 4, 5, 6, 7, 8), got, "one endpoint index each");
        for (int d : got)
            eq(0, QELJNI.qel_close(d), "close " + d);
    }
}
