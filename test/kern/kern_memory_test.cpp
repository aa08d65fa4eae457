// Kernel malloc, zones and mbufs: flags and callbacks, external-storage
// reference counts, the free lists, and concurrent use with every counter
// back to its start at the end.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"
#include "watchdog.h"

// Out-of-memory cases ask for impossible sizes: the sanitizer's allocator
// must fail them like the host's instead of aborting the test.
extern "C" __attribute__((used)) const char *__asan_default_options() { return "allocator_may_return_null=1"; }

// Keeps the table of the panicking child reachable for the leak checker.
__attribute__((used)) void **kept_table;

namespace {

// Drives the allocators through their public calls and judges them by what they return and by the
// counters they keep. The suite set-up runs mbuf_init once before the first test, so the mbuf
// zones exist when the tests ask for mbufs. Zones, free lists and M_TEMP statistics are global and
// carry over from test to test, so several checks compare against values read beforehand. Requests
// that must end in a panic run in a child process through EXPECT_EXIT, which leaves the state of
// the test process untouched.
class Memory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bsd::mbuf_init(nullptr); }
};

TEST_F(Memory, WaitingMallocNeverReturnsNull) {
  // Out of memory for a waiting request ends the process through panic.
  EXPECT_EXIT(bsd::kern_malloc(size_t{1} << 62, bsd::M_TEMP, bsd::M_WAITOK), ::testing::ExitedWithCode(255),
              "");
  // The same impossible size is an ordinary failure when the caller may not wait, so M_NOWAIT
  // callers must check for null.
  EXPECT_EQ(bsd::kern_malloc(size_t{1} << 62, bsd::M_TEMP, bsd::M_NOWAIT), nullptr);
  auto *p = static_cast<unsigned char *>(bsd::kern_malloc(64, bsd::M_TEMP, bsd::M_WAITOK | bsd::M_ZERO));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
  bsd::kern_free(p, bsd::M_TEMP);
  // Freeing null is accepted, so callers need no check of their own.
  bsd::kern_free(nullptr, bsd::M_TEMP);
}

TEST_F(Memory, HashTables) {
  // The bucket count is the largest power of two not above the request, and the mask is that count
  // less one. A request for 100 gives 64 buckets and mask 63, 128 gives mask 127, and 1 gives a
  // single bucket with mask 0.
  struct Case {
    int elements;
    unsigned long mask;
  } cases[] = {{100, 63}, {64, 63}, {1, 0}, {65, 63}, {128, 127}};
  for (const auto &c : cases) {
    unsigned long mask = 0;
    void *t = bsd::hashinit(c.elements, bsd::M_TEMP, &mask);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mask, c.mask) << c.elements;
    bsd::hashdestroy(t, bsd::M_TEMP, mask);
  }
  EXPECT_EXIT({ unsigned long m; bsd::hashinit(0, bsd::M_TEMP, &m); }, ::testing::ExitedWithCode(255), "");
  // A table may be destroyed only when its buckets are empty. Filling bucket 3 of 8 makes
  // hashdestroy end the child.
  EXPECT_EXIT(
      {
        unsigned long m;
        kept_table = static_cast<void **>(bsd::hashinit(8, bsd::M_TEMP, &m));
        kept_table[3] = kept_table;
        bsd::hashdestroy(kept_table, bsd::M_TEMP, m);
      },
      ::testing::ExitedWithCode(255), "");
}

// The state is static because a zone takes plain function pointers, which leave no room for an
// object. Tests sharing it have to call reset first.
struct Calls {
  static inline int ctor, dtor, init, fini;
  static inline bool fail_init, fail_ctor;
  // The call is counted before the failure is decided, so a refused construction still shows in
  // ctor.
  static int c(void *, int, void *, int) { ctor++; return fail_ctor ? 1 : 0; }
  static void d(void *, int, void *) { dtor++; }
  static int i(void *, int, int) { init++; return fail_init ? 1 : 0; }
  static void f(void *, int) { fini++; }
  static void reset() { ctor = dtor = init = fini = 0; fail_init = fail_ctor = false; }
};

TEST_F(Memory, ZoneCallbacksAndFlags) {
  bsd::uma_zone_t z = bsd::uma_zcreate("t2048", 2048, Calls::c, Calls::d, Calls::i, Calls::f, 0, bsd::UMA_ZONE_REFCNT);
  // Resetting after the zone is created makes the counts below belong to this one allocation and
  // release.
  Calls::reset();
  auto *item = static_cast<unsigned char *>(bsd::uma_zalloc(z, 0x100 | bsd::M_WAITOK));
  ASSERT_NE(item, nullptr);
  // The reference counter sits directly behind the 2048 bytes of the item.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(bsd::uma_find_refcnt(z, item)), item + 2048);
  EXPECT_EQ(*bsd::uma_find_refcnt(z, item), 0u) << "counter zeroed with the item";
  EXPECT_EQ(Calls::init, 1);
  EXPECT_EQ(Calls::ctor, 1);
  EXPECT_EQ(Calls::dtor, 0) << "nothing of the release runs at allocation";
  EXPECT_EQ(Calls::fini, 0);
  bsd::uma_zfree(z, item);
  EXPECT_EQ(Calls::init, 1) << "release runs no allocation callback";
  EXPECT_EQ(Calls::ctor, 1);
  EXPECT_EQ(Calls::dtor, 1);
  // The finaliser runs at the release itself: the zone does not keep the item initialised for a
  // later allocation.
  EXPECT_EQ(Calls::fini, 1);

  Calls::reset();
  Calls::fail_init = true;
  // A refusing callback yields null even with M_WAITOK, unlike running out of memory in
  // kern_malloc.
  EXPECT_EQ(bsd::uma_zalloc(z, bsd::M_WAITOK), nullptr);
  EXPECT_EQ(Calls::ctor + Calls::dtor + Calls::fini, 0) << "failed initialiser: nothing else runs";
  Calls::reset();
  Calls::fail_ctor = true;
  EXPECT_EQ(bsd::uma_zalloc(z, bsd::M_WAITOK), nullptr);
  EXPECT_EQ(Calls::fini, 1) << "failed constructor: the finaliser undoes the initialiser";
  // The destructor pairs with a completed constructor, so it stays out when the constructor fails.
  EXPECT_EQ(Calls::dtor, 0);

  bsd::uma_zone_t agent = bsd::uma_zcreate("agent", 920, nullptr, nullptr, nullptr, nullptr, 0, bsd::UMA_ZONE_AGENT);
  EXPECT_EQ(agent->uz_flags & bsd::UMA_ZONE_AGENT, 0u) << "no agent protocol: an ordinary zone";
  void *a = bsd::uma_zalloc(agent, bsd::M_WAITOK);
  ASSERT_NE(a, nullptr);
  bsd::uma_zfree(agent, a);
}

TEST_F(Memory, MbufLayoutAndKinds) {
  // The sizes fit together: 256 less MLEN leaves 40 bytes of header, MLEN less MHLEN leaves 56 for
  // the packet header, and MINCLSIZE is one byte more than MHLEN.
  EXPECT_EQ(sizeof(bsd::mbuf), 256u);
  EXPECT_EQ(bsd::MLEN, 216);
  EXPECT_EQ(bsd::MHLEN, 160);
  EXPECT_EQ(bsd::MINCLSIZE, 161);
  EXPECT_EQ(bsd::mbstat.m_mhlen, 160u);
  EXPECT_EQ(bsd::mbstat.m_numtypes, 16);

  bsd::mbuf *m = bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->m_data, m->m_pktdat);
  EXPECT_EQ(m->m_pkthdr.timestamp, 0u);
  m->m_pkthdr.timestamp = 123;
  m->m_flags |= bsd::M_TSTMP;
  bsd::mbuf *c = bsd::m_getcl(bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->m_flags & bsd::M_EXT);
  EXPECT_EQ(c->m_ext.ext_type, bsd::EXT_PACKET);
  EXPECT_EQ(c->m_ext.ext_size, 2048u);
  EXPECT_EQ(*c->m_ext.ref_cnt, 1u);
  // Writing all 2048 bytes lets the sanitizer catch a cluster that is shorter than ext_size says.
  std::memset(c->m_data, 0xab, 2048);
  // Linking the two sends a plain mbuf and one with a cluster through a single m_freem.
  m->m_next = c;
  bsd::m_freem(m);

  bsd::mbuf *j = bsd::m_getjcl(bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR, bsd::MJUM9BYTES);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->m_ext.ext_type, bsd::EXT_JUMBO9);
  std::memset(j->m_data, 0, bsd::MJUM9BYTES);
  bsd::m_freem(j);
}

static std::atomic<int> ext_frees{0};
// Owns the buffer it is given: the mbuf code hands it back here, and the test must not free it
// again.
static void ext_free(void *a, void *) { ext_frees++; bsd::kern_free(a, bsd::M_TEMP); }

TEST_F(Memory, ExternalStorageIsFreedByTheLastReference) {
  ext_frees = 0;
  void *buf = bsd::kern_malloc(1000, bsd::M_TEMP, bsd::M_WAITOK);
  bsd::mbuf *a = bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
  MEXTADD(a, buf, 1000, ext_free, buf, nullptr, 0, bsd::EXT_NET_DRV);
  ASSERT_TRUE(a->m_flags & bsd::M_EXT);
  // A second mbuf sharing the storage, as a copy does.
  bsd::mbuf *b = bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
  // Copying m_ext copies the pointer to the counter, not the counter, so both mbufs see the same
  // count.
  b->m_ext = a->m_ext;
  b->m_flags |= bsd::M_EXT;
  b->m_data = b->m_ext.ext_buf;
  // The structure copy does not raise the count, so it is done by hand. Without it the first
  // m_free would release the buffer while b still points into it.
  __atomic_add_fetch(a->m_ext.ref_cnt, 1, __ATOMIC_ACQ_REL);
  EXPECT_TRUE(MEXT_IS_REF(a));
  bsd::m_free(a);
  EXPECT_EQ(ext_frees.load(), 0);
  bsd::m_free(b);
  EXPECT_EQ(ext_frees.load(), 1);

  // A cluster shared by two mbufs goes back to its zone once.
  bsd::mbuf *x = bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
  bsd::m_clget(x, bsd::M_WAIT);
  ASSERT_EQ(x->m_ext.ext_type, bsd::EXT_CLUSTER);
  bsd::mbuf *y = bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
  y->m_ext = x->m_ext;
  y->m_flags |= bsd::M_EXT;
  __atomic_add_fetch(x->m_ext.ref_cnt, 1, __ATOMIC_ACQ_REL);
  // Read after the cluster is taken, so the difference shows just what the two m_free calls give
  // back.
  uint64_t frees = bsd::zone_clust->uz_frees;
  bsd::m_free(x);
  EXPECT_EQ(bsd::zone_clust->uz_frees, frees);
  bsd::m_free(y);
  EXPECT_EQ(bsd::zone_clust->uz_frees, frees + 1);
}

TEST_F(Memory, PacketListHoldsAtMostAHundred) {
  std::vector<bsd::mbuf *> ms;
  // Taking 150 first empties a list of at most 100 left by earlier tests. Of the 150 frees, 100
  // then fill the list and 50 reach the zone.
  for (int i = 0; i < 150; i++) ms.push_back(bsd::m_getcl(bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR));
  uint64_t frees = bsd::zone_pack->uz_frees;
  for (auto *m : ms) bsd::m_freem(m);
  EXPECT_EQ(bsd::mcache_pack_count, 100);
  EXPECT_EQ(bsd::zone_pack->uz_frees - frees, 50u) << "beyond 100 they go back to the zone";
  // A listed packet keeps its cluster with a count of 1, ready to be handed out again.
  for (bsd::mbuf *m = bsd::mcache_pack_head; m; m = m->m_nextpkt) ASSERT_EQ(*m->m_ext.ref_cnt, 1u);
}

TEST_F(Memory, ConcurrentUseReturnsEveryCounter) {
  Watchdog wd("concurrent allocation", 120);
  bsd::uma_zone_t z = bsd::uma_zcreate("conc", 96, nullptr, nullptr, nullptr, nullptr, 0, 0);
  // Earlier tests leave mbufs on the lists and counts in the zones, so the checks at the end work
  // on differences from here.
  long malloc_start = bsd::M_TEMP->ks_inuse;
  uint64_t mb_a = bsd::zone_mbuf->uz_allocs, mb_f = bsd::zone_mbuf->uz_frees;
  uint64_t pk_a = bsd::zone_pack->uz_allocs, pk_f = bsd::zone_pack->uz_frees;
  int mcache_start = bsd::mcache_mbuf_count, pcache_start = bsd::mcache_pack_count;

  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      std::vector<bsd::mbuf *> held;
      std::vector<void *> items, zitems;
      // A fixed seed per thread gives each its own repeatable mix of operations.
      unsigned seed = 99 + t;
      for (int i = 0; i < 40000; i++) {
        seed = seed * 1103515245 + 12345;
        // The upper bits choose the operation because the low bits of such a generator repeat
        // after very few steps.
        switch ((seed >> 16) % 4) {
          case 0: held.push_back(bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA)); break;
          case 1: held.push_back(bsd::m_getcl(bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR)); break;
          case 2: items.push_back(bsd::kern_malloc(48, bsd::M_TEMP, bsd::M_WAITOK)); break;
          case 3: zitems.push_back(bsd::uma_zalloc(z, bsd::M_WAITOK)); break;
        }
        // At 201 held, entries 0 to 99 are linked and freed as one chain and 101 stay. The chain
        // mixes plain and cluster mbufs, so one m_freem feeds both free lists.
        if (held.size() > 200) {
          // Chain half of them and free the chain.
          for (size_t k = 1; k < 100; k++) held[k - 1]->m_next = held[k];
          // Ends the chain at entry 99, so the free cannot run on into mbufs still held.
          held[99]->m_next = nullptr;
          bsd::m_freem(held[0]);
          held.erase(held.begin(), held.begin() + 100);
        }
        if (items.size() > 200) {
          for (void *p : items) bsd::kern_free(p, bsd::M_TEMP);
          items.clear();
        }
        if (zitems.size() > 200) {
          for (void *p : zitems) bsd::uma_zfree(z, p);
          zitems.clear();
        }
      }
      // Whatever is still held must go back before the thread ends, or the counters could not
      // balance.
      for (auto *m : held) bsd::m_freem(m);
      for (void *p : items) bsd::kern_free(p, bsd::M_TEMP);
      for (void *p : zitems) bsd::uma_zfree(z, p);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bsd::M_TEMP->ks_inuse, malloc_start);
  EXPECT_EQ(z->uz_allocs, z->uz_frees);
  // Everything taken from a zone went back to it or waits on a list.
  uint64_t mb_out = (bsd::zone_mbuf->uz_allocs - mb_a) - (bsd::zone_mbuf->uz_frees - mb_f);
  uint64_t pk_out = (bsd::zone_pack->uz_allocs - pk_a) - (bsd::zone_pack->uz_frees - pk_f);
  // Both sides are unsigned on purpose: if a list shrank by 3 during the run, each wraps to the
  // same value and the comparison still holds.
  EXPECT_EQ(mb_out, static_cast<uint64_t>(bsd::mcache_mbuf_count - mcache_start));
  EXPECT_EQ(pk_out, static_cast<uint64_t>(bsd::mcache_pack_count - pcache_start));
  EXPECT_LE(bsd::mcache_mbuf_count, 100);
  EXPECT_LE(bsd::mcache_pack_count, 100);
  // Walking the list shows that the links and the counter agree after concurrent pushes and pops.
  int listed = 0;
  for (bsd::mbuf *m = bsd::mcache_mbuf_head; m; m = m->m_nextpkt) listed++;
  EXPECT_EQ(listed, bsd::mcache_mbuf_count);
}

}  // namespace
