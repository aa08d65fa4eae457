package qeljnitest;

import static qeljnitest.Kit.*;

import java.nio.ByteBuffer;
import java.util.HashSet;
import java.util.Set;
import qelnio.QELJNI;

/**
 * Channel and send tables grown past 50 and 100 entries by many channels on
 * a few endpoints: every index stays valid and carries its own traffic; freed
 * indexes are taken again lowest first.
 */
final class Tables {
    static final int ENDPOINTS = 3, CHANNELS = 120;

    static void run(Kit k) {
        k.step("endpoints");
        int[] dev = new int[ENDPOINTS];
        for (int e = 0; e < ENDPOINTS; e++) {
            dev[e] = QELJNI.qel_open(k.dut);
            eq(e + 1, dev[e], "endpoint index");
        }

        k.step("channels and send handles");
        int[] ch = new int[CHANNELS + 1], sh = new int[CHANNELS + 1], port = new int[CHANNELS + 1];
        for (int i = 1; i <= CHANNELS; i++) {
            ch[i] = QELJNI.qel_bind(dev[i % ENDPOINTS], null, 0, 0);
            eq(i, ch[i], "channel index");
            sh[i] = QELJNI.qel_send_connect(ch[i], k.peer, k.echo, 0);
            eq(i, sh[i], "send index");
        }
        Set<Integer> ports = new HashSet<>();
        byte[] ad = new byte[6];
        for (int i = 1; i <= CHANNELS; i++) {
            eq(0, QELJNI.qel_getaddress(ch[i], ad), "address of channel " + i);
            port[i] = port(ad, 4);
            ports.add(port[i]);
        }
        eq(CHANNELS, ports.size(), "a port of its own for every channel");

        k.step("a datagram through every send handle, back on its channel");
        for (int i = 1; i <= CHANNELS; i++)
            eq(4, QELJNI.qel_send(sh[i], direct(String.format("%04d", i)), 0, 4), "send " + i);
        ByteBuffer in = ByteBuffer.allocateDirect(64);
        byte[] info = new byte[14];
        for (int e = 0; e < ENDPOINTS; e++) {
            for (int n = 0; n < CHANNELS / ENDPOINTS; n++) {
                int c = QELJNI.qel_recvfrom(dev[e], RECV_BLOCK, in, 0, 64, info);
                int sent = Integer.parseInt(text(in, 4));
                eq(sent, c, "channel of the datagram sent through handle " + sent);
                eq(e, sent % ENDPOINTS, "endpoint of channel " + sent);
                k.info(info, k.dutAddr, port[c], 4, "datagram " + sent);
            }
        }

        k.step("freed indexes are reused lowest first");
        eq(0, QELJNI.qel_unbind(ch[60]), "unbind 60");
        eq(0, QELJNI.qel_unbind(ch[7]), "unbind 7");
        eq(7, QELJNI.qel_bind(dev[0], null, 0, 0), "rebind takes 7");
        eq(60, QELJNI.qel_bind(dev[0], null, 0, 0), "then 60");
        eq(CHANNELS + 1, QELJNI.qel_bind(dev[0], null, 0, 0), "then the next new one");
        eq(0, QELJNI.qel_send_disconnect(sh[11]), "disconnect 11");
        eq(11, QELJNI.qel_send_connect(ch[12], k.peer, k.echo, 0), "send_connect takes 11");

        k.step("closing one endpoint");
        eq(0, QELJNI.qel_close(dev[1]), "close endpoint 2");
        for (int i = 1; i <= CHANNELS; i++) {
            if (i == 7 || i == 60)
                continue;
            eq(i % ENDPOINTS == 1 ? EINVAL : 0, QELJNI.qel_getaddress(ch[i], ad), "channel " + i);
        }
        for (int e : new int[] {dev[0], dev[2]})
            eq(0, QELJNI.qel_close(e), "close");
    }
}
