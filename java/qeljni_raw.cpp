/*
 * qeljni_raw.cpp - natives of rawqel.RawQELJNI: the same operations as
 * qelnio.QELJNI's natives of the same names, with the same arguments.
 */
#include "qelnio_QELJNI.h"
#include "rawqel_RawQELJNI.h"

// Indexes come from the same process-wide tables as those of the other class, so an endpoint
// opened through either class can be used through both.
JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1open(JNIEnv *env, jclass c,
                                                       jstring addr) {
  return Java_qelnio_QELJNI_qel_1open(env, c, addr);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1close(JNIEnv *env, jclass c,
                                                        jint qddi) {
  // Unbinds the endpoint's channels as well, including those bound through the other class.
  return Java_qelnio_QELJNI_qel_1close(env, c, qddi);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1send_1connect(
    JNIEnv *env, jclass c, jint qcdi, jstring dest, jint port, jint ttl) {
  // The answer is a send handle index or a negated errno, passed back unchanged.
  return Java_qelnio_QELJNI_qel_1send_1connect(env, c, qcdi, dest, port, ttl);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1send_1disconnect(JNIEnv *env,
                                                                   jclass c,
                                                                   jint qsdi) {
  // Frees the index for reuse, so neither class may use it for this handle afterwards.
  return Java_qelnio_QELJNI_qel_1send_1disconnect(env, c, qsdi);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1send(JNIEnv *env, jclass c,
                                                       jint qsdi, jobject buf,
                                                       jint pos, jint lim) {
  // pos and lim are checked against the buffer in the called native; nothing is checked here.
  return Java_qelnio_QELJNI_qel_1send(env, c, qsdi, buf, pos, lim);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1sendto(JNIEnv *env, jclass c,
                                                         jint qcdi,
                                                         jbyteArray dest,
                                                         jint port, jobject buf,
                                                         jint pos, jint lim) {
  // Takes a channel index, where qel_send takes a send handle index; the two number separate
  // tables and are not interchangeable.
  return Java_qelnio_QELJNI_qel_1sendto(env, c, qcdi, dest, port, buf, pos,
                                        lim);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1bind(JNIEnv *env, jclass c,
                                                       jint qddi, jstring addr,
                                                       jint flags, jint port) {
  // A null addr is passed on as it is and means a bind without an address.
  return Java_qelnio_QELJNI_qel_1bind(env, c, qddi, addr, flags, port);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1unbind(JNIEnv *env, jclass c,
                                                         jint qcdi) {
  // Locking is done in the called native; holding qeljni_mutex around this call would deadlock.
  return Java_qelnio_QELJNI_qel_1unbind(env, c, qcdi);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1mcast_1join(JNIEnv *env,
                                                              jclass c,
                                                              jint qcdi,
                                                              jstring group) {
  // Answers 0, -1 when the join fails, or -EINVAL for a bad index or null group.
  return Java_qelnio_QELJNI_qel_1mcast_1join(env, c, qcdi, group);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1mcast_1leave(JNIEnv *env,
                                                               jclass c,
                                                               jint qcdi,
                                                               jstring group) {
  // Shares its checks and answers with the join, through membership.
  return Java_qelnio_QELJNI_qel_1mcast_1leave(env, c, qcdi, group);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1iface_1to_1ipaddr(
    JNIEnv *env, jclass c, jstring name, jbyteArray addr) {
  // Also runs start-up, so it may be called before any endpoint is open.
  return Java_qelnio_QELJNI_qel_1iface_1to_1ipaddr(env, c, name, addr);
}

JNIEXPORT jint JNICALL Java_rawqel_RawQELJNI_qel_1recvfrom(
    JNIEnv *env, jclass c, jint qddi, jint mode, jobject buf, jint pos,
    jint cap, jbyteArray info) {
  // The arguments go on in the order received, and the result comes back untouched.
  return Java_qelnio_QELJNI_qel_1recvfrom(env, c, qddi, mode, buf, pos, cap,
                                          info);
}
