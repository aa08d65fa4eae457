package qelnio;

import java.nio.ByteBuffer;

/**
 * The datagram interface for Java programs, as natives of libqeljni.
 *
 * Endpoints, channels, send handles and selectors are small positive
 * indexes; every call answers an index, a byte count, 0, or a negated errno
 * value (-22 for a bad index or a bad buffer). Data moves through direct
 * byte buffers only.
 */
public final class QELJNI {
    static {
        System.loadLibrary("qeljni");
    }

    private QELJNI() {}

    /** Address of an interface into addr[0..3]; -6 when no interface has the name. */
    public static native int qel_iface_to_ipaddr(String ifname, byte[] addr);

    /** Opens an endpoint for a local IPv4 address; answers its index. */
    public static native int qel_open(String localAddr);

    public static native int qel_close(int qddi);

    /** Binds a UDP port (0: any) on the endpoint; localAddr may be null. */
    public static native int qel_bind(int qddi, String localAddr, int flags, int port);

    public static native int qel_unbind(int qcdi);

    /** Local address and port into addr[0..5], as on the wire. */
    public static native int qel_getaddress(int qcdi, byte[] addr);

    public static native int qel_send_connect(int qcdi, String destAddr, int port, int ttl);

    public static native int qel_send_disconnect(int qsdi);

    /** Sends buf[position..limit); answers limit - position, or -errno when refused. */
    public static native int qel_send(int qsdi, ByteBuffer buf, int position, int limit);

    /**
     * Sends buf[position..limit) to dest[0..3]:port; answers limit - position,
     * or -errno when refused.
     */
    public static native int qel_sendto(int qcdi, byte[] dest, int port, ByteBuffer buf,
                                        int position, int limit);

    /** 0, or -1 on failure. */
    public static native int qel_mcast_join(int qcdi, String group);

    /** 0, or -1 on failure. */
    public static native int qel_mcast_leave(int qcdi, String group);

    /**
     * Receives the next datagram of any channel of the endpoint into the
     * start of buf (at most capacity bytes), bypassing the channel queues.
     * info[0..13]: source address and port, destination address and port,
     * received length (big-endian). Answers the datagram's channel, or 0
     * when nothing was there.
     */
    public static native int qel_recvfrom(int qddi, int mode, ByteBuffer buf, int position,
                                          int capacity, byte[] info);

    /**
     * Takes the oldest datagram queued on the channel into the start of buf
     * (at most length bytes); from[0..5] gets its source. Answers the bytes
     * copied, or 0 when the queue is empty.
     */
    public static native int qel_receive(int qcdi, ByteBuffer buf, int position, int length,
                                         byte[] from);

    /** A selector index from 1 to 31; -23 when all are in use. */
    public static native int qel_selector_create();

    public static native int qel_register(int selector, int qcdi);

    /**
     * A registered channel with queued data, receiving from the channels'
     * endpoints when none has any; 0 when none has data.
     */
    public static native int qel_select(int selector, int mode);

    public static native int qel_get_max_rxqueue(int qcdi);

    public static native int qel_set_max_rxqueue(int qcdi, int limit);
}
