// Real-call table and busy-wait record of the interposition library's shared
// pieces.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "shim_if/hstk_shim_context.h"
#include "shim_if/hstk_socket_functions.h"

extern "C" hstk::hstk_socket_functions_t *interposer_table();
extern "C" int interposer_close_calls();

namespace {

using hstk::hstk_socket_functions_t;

void *slot(const hstk_socket_functions_t &t, int i)
{
    void *p;
    memcpy(&p, reinterpret_cast<const char *>(&t) + i * sizeof(void *), sizeof(p));
    return p;
}

TEST(RealCalls, FillsEverySlotWithTheCLibraryDefinition)
{
    hstk_socket_functions_t t{};
    hstk::hstk_set_trampoline_functions(&t);
    for (int i = 0; i < hstk::HSTK_REAL_CALL_COUNT; i++)
        EXPECT_NE(slot(t, i), nullptr) << "slot " << i;
    EXPECT_EQ(reinterpret_cast<void *>(t.socket), dlsym(RTLD_DEFAULT, "socket"));
    EXPECT_EQ(reinterpret_cast<void *>(t.ioctl), dlsym(RTLD_DEFAULT, "ioctl"));
    EXPECT_EQ(reinterpret_cast<void *>(t.pthread_sigmask), dlsym(RTLD_DEFAULT, "pthread_sigmask"));

    // The table really reaches the kernel.
    int sv[2];
    int s = t.socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(t.close(s), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(t.write(sv[0], "ab", 2), 2);
    char buf[2];
    EXPECT_EQ(t.recv(sv[1], buf, 2, 0), 2);
    EXPECT_EQ(t.fcntl(sv[0], F_GETFD), 0);
    EXPECT_EQ(t.close(sv[0]), 0);
    EXPECT_EQ(t.close(sv[1]), 0);
}

int fake_select(int, fd_set *, fd_set *, fd_set *, struct timeval *) { return -7; }

TEST(RealCalls, KeepsSlotsAlreadyFilled)
{
    hstk_socket_functions_t t{};
    t.select = fake_select;
    hstk::hstk_set_trampoline_functions(&t);
    EXPECT_EQ(t.select, fake_select);
    void *dup_before = reinterpret_cast<void *>(t.dup);
    hstk::hstk_set_trampoline_functions(&t);  // a second fill is harmless
    EXPECT_EQ(reinterpret_cast<void *>(t.dup), dup_before);
}

TEST(RealCalls, MissingFunctionEndsProcessWith123)
{
    EXPECT_EXIT(hstk::hstk_real_function("hstk_no_such_call"), testing::ExitedWithCode(123),
                "^IP Intercept: dlsym for hstk_no_such_call failed: -?[0-9]+, exiting \n$");
}

TEST(RealCalls, LookupFromAnInterposerSkipsTheInterposer)
{
    // This program links the stand-in interposer, so the process-wide `close`
    // is its own; its table must hold the C library's.
    hstk_socket_functions_t *t = interposer_table();
    void *global_close = dlsym(RTLD_DEFAULT, "close");
    ASSERT_NE(t->close, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(t->close), global_close);

    int before = interposer_close_calls();
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t->close(fd), 0);
    EXPECT_EQ(interposer_close_calls(), before);
    fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(interposer_close_calls(), before + 1);
}

// --- busy-wait record ---------------------------------------------------------

void proxy_handler(int) { hstk::signal_busy_thread(); }

class BusyWait : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(hstk::hstk_shim_key_init(), 0);
        struct sigaction sa {};
        sa.sa_handler = proxy_handler;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
        ASSERT_EQ(hstk::sys_signalled.load(), 0u);
    }
    void TearDown() override
    {
        sigaction(SIGUSR1, &old_, nullptr);
        EXPECT_EQ(hstk::sys_signalled.load(), 0u);
    }
    struct sigaction old_ {};
};

TEST_F(BusyWait, SignalOutsideAWaitMarksNobody)
{
    hstk::hstk_shim_context_t *ctx = nullptr;
    hstk::hstk_shim_enter(&ctx);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx, hstk::get_shim_ctxt(0));
    EXPECT_EQ(ctx->inpoll, 1);
    EXPECT_EQ(hstk::hstk_shim_exit(ctx), 0);
    EXPECT_EQ(ctx->inpoll, 0);

    raise(SIGUSR1);
    EXPECT_EQ(hstk::sys_signalled.load(), 0u);
    EXPECT_EQ(ctx->signalled, 0u);
}

TEST_F(BusyWait, TwoSignalsGiveOneEintrAndAreBothConsumed)
{
    hstk::hstk_shim_context_t *ctx = nullptr;
    hstk::hstk_shim_enter(&ctx);
    EXPECT_FALSE(hstk::hstk_shim_marked(ctx));
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_TRUE(hstk::hstk_shim_marked(ctx));
    EXPECT_EQ(hstk::sys_signalled.load(), 2u);
    EXPECT_EQ(hstk::hstk_shim_exit(nullptr), EINTR);  // none: the thread's record
    EXPECT_EQ(ctx->signalled, 0u);
    EXPECT_EQ(hstk::sys_signalled.load(), 0u);
    // The next wait starts clean.
    hstk::hstk_shim_enter(&ctx);
    EXPECT_FALSE(hstk::hstk_shim_marked(ctx));
    EXPECT_EQ(hstk::hstk_shim_exit(ctx), 0);
}

// A wait inside a wait (an epoll pass polling through the stack's own busy
// wait): a signal taken between the inner waits still marks the thread, the
// inner exit reports the mark without consuming it, and the outer wait ends
// with EINTR and consumes it.
TEST_F(BusyWait, NestedWaitsKeepTheMarkForTheOuterOne)
{
    hstk::hstk_shim_context_t *outer = nullptr;
    hstk::hstk_shim_enter(&outer);
    hstk::hstk_shim_context_t *inner = nullptr;
    hstk::hstk_shim_enter(&inner);
    EXPECT_EQ(hstk::hstk_shim_exit(inner), 0);
    raise(SIGUSR1);  // between two inner waits
    EXPECT_EQ(hstk::sys_signalled.load(), 1u);
    hstk::hstk_shim_enter(&inner);
    EXPECT_TRUE(hstk::hstk_shim_marked(inner));
    EXPECT_EQ(hstk::hstk_shim_exit(inner), EINTR);
    EXPECT_EQ(hstk::sys_signalled.load(), 1u) << "an inner wait leaves the mark";
    EXPECT_TRUE(hstk::hstk_shim_marked(outer));
    EXPECT_EQ(hstk::hstk_shim_exit(outer), EINTR);
    EXPECT_EQ(hstk::sys_signalled.load(), 0u);
    EXPECT_EQ(outer->inpoll, 0);
}

// A kernel sleep inside a wait: a signal taken after the wait's last look
// at its mark is held off until the sleep starts, and ends the sleep.
TEST_F(BusyWait, ASignalJustBeforeAKernelSleepEndsIt)
{
    hstk::hstk_shim_context_t *ctx = nullptr;
    hstk::hstk_shim_enter(&ctx);
    hstk::hstk_shim_sleep gap;
    ASSERT_EQ(gap.begin(ctx), 0);
    raise(SIGUSR1);  // held off: nothing marked yet
    EXPECT_EQ(hstk::sys_signalled.load(), 0u);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd pfd = {p[0], POLLIN, 0};
    struct timespec ts = {5, 0};
    auto t0 = std::chrono::steady_clock::now();
    int r = ppoll(&pfd, 1, &ts, gap.mask());
    int e = errno;
    gap.end();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EINTR);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(hstk::hstk_shim_exit(ctx), EINTR);
    close(p[0]);
    close(p[1]);
    // Marked already: begin() answers EINTR and holds nothing off.
    hstk::hstk_shim_enter(&ctx);
    raise(SIGUSR1);
    EXPECT_EQ(gap.begin(ctx), EINTR);
    EXPECT_EQ(gap.mask(), nullptr);
    EXPECT_EQ(hstk::hstk_shim_exit(ctx), EINTR);
}

// A wait that spins until marked, or until told to stop.
struct Waiter {
    std::atomic<bool> inside{false};
    std::atomic<bool> stop{false};
    std::atomic<int> result{-1};
    pthread_t id{};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            id = pthread_self();
            hstk::hstk_shim_context_t *ctx = nullptr;
            hstk::hstk_shim_enter(&ctx);
            inside.store(true);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int err = 0;
            while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
                if (hstk::hstk_shim_marked(ctx)) {
                    err = EINTR;
                    break;
                }
            }
            int e = hstk::hstk_shim_exit(ctx);
            result.store(e != 0 ? e : err);
        });
        while (!inside.load())
            std::this_thread::yield();
    }
};

TEST_F(BusyWait, OnlyTheSignalledThreadsWaitEnds)
{
    Waiter marked, other;
    marked.start();
    other.start();
    ASSERT_EQ(pthread_kill(marked.id, SIGUSR1), 0);
    marked.thread.join();
    EXPECT_EQ(marked.result.load(), EINTR);
    EXPECT_EQ(hstk::sys_signalled.load(), 0u);

    // The other wait went on; ending it normally gives 0.
    EXPECT_EQ(other.result.load(), -1);
    other.stop.store(true);
    other.thread.join();
    EXPECT_EQ(other.result.load(), 0);
}

}  // namespace
