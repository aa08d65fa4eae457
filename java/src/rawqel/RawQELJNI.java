package rawqel;

import java.nio.ByteBuffer;

/**
 * The same calls as qelnio.QELJNI, for programs that receive directly from
 * endpoints without channel queues or selectors.
 */
public final class RawQELJNI {
    static {
        System.loadLibrary("qeljni");
    }

    private RawQELJNI() {}

    public static native int qel_open(String localAddr);

    public static native int qel_close(int qddi);

    public static native int qel_send_connect(int qcdi, String destAddr, int port, int ttl);

    public static native int qel_send_disconnect(int qsdi);

    public static native int qel_send(int qsdi, ByteBuffer buf, int position, int limit);

    public static native int qel_sendto(int qcdi, byte[] dest, int port, ByteBuffer buf,
                                        int position, int limit);

    public static native int qel_bind(int qddi, String localAddr, int flags, int port);

    public static native int qel_unbind(int qcdi);

    public static native int qel_mcast_join(int qcdi, String group);

    public static native int qel_mcast_leave(int qcdi, String group);

    public static native int qel_iface_to_ipaddr(String ifname, byte[] addr);

    public static native int qel_recvfrom(int qddi, int mode, ByteBuffer buf, int position,
                                          int capacity, byte[] info);
}
