// The algorithm manager on real kernel threads: every registration is
// answered by a "cryptomgr_test" thread while the registrant sleeps, and a
// template instance asked for by two lookups at once (one per CPU) is built
// by a "cryptomgr_probe" thread while the callers wait on the request
// larval; both receive the one instance.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/sched/sched_harness.h"

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/sha.h>
#include <varnu/crypto/templates.h>

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
void hmac_module_exit();
crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
}  // namespace varnu

namespace {

using namespace varnu;
using test::MS;

size_t larvals_in_registry() {
  size_t n = 0;
  for (crypto_alg *q : list_entries(&crypto_alg_list, crypto_alg, cra_list))
    if (q->cra_flags & ALG_LARVAL) n++;
  return n;
}

std::string hex(const u8 *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(CryptoManager, ThreadsBuildAndTestATemplateInstanceForTwoWaiters) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    test::sched_harness h(m);
    h.start_kthreadd();
    ASSERT_EQ(cryptomgr_init(), 0);

    // Registration sleeps until the test thread has answered.
    ASSERT_TRUE(h.in_task([] {
      EXPECT_EQ(sha256_generic_mod_init(), 0);
      EXPECT_EQ(hmac_module_init(), 0);
    }));
    crypto_alg *sha256 = crypto_alg_lookup("sha256", ALG_TESTED, ALG_TESTED);
    ASSERT_NE(sha256, nullptr);
    const int sha256_refs = atomic_read(&sha256->cra_refcnt);

    // The probe needs its thread: without one the name is not found.
    h.fail_forks(true);
    crypto_shash *none = nullptr;
    ASSERT_TRUE(h.in_task([&] { none = crypto_alloc_shash("hmac(sha256)", 0, 0); }));
    EXPECT_EQ(PTR_ERR(none), -ENOENT);
    EXPECT_EQ(larvals_in_registry(), 0u);
    h.fail_forks(false);

    // Two lookups of the same instance at the same moment, one per CPU.
    crypto_shash *tfm[2] = {};
    test::ktask *user[2];
    for (int i = 0; i < 2; i++)
      user[i] = h.spawn(i ? "user1" : "user0", [&tfm, i] { tfm[i] = crypto_alloc_shash("hmac(sha256)", 0, 0); }, i);
    ASSERT_TRUE(h.run_until([&] { return user[0]->finished && user[1]->finished; }, host::now() + 2000 * MS))
        << seed;
    ASSERT_FALSE(IS_ERR_OR_NULL(tfm[0])) << seed;
    ASSERT_FALSE(IS_ERR_OR_NULL(tfm[1])) << seed;
    crypto_alg *inst = &crypto_shash_alg(tfm[0])->base;
    EXPECT_EQ(inst, &crypto_shash_alg(tfm[1])->base);
    EXPECT_STREQ(inst->cra_driver_name, "hmac(sha256-generic)");
    EXPECT_TRUE(inst->cra_flags & ALG_TESTED);
    EXPECT_EQ(larvals_in_registry(), 0u);

    // RFC 4231, test case 2.
    u8 out[32];
    ASSERT_TRUE(h.in_task([&] {
      EXPECT_EQ(crypto_shash_setkey(tfm[0], reinterpret_cast<const u8 *>("Jefe"), 4), 0);
      std::vector<u8> mem(shash_req_size(tfm[0]));
      shash_req *desc = reinterpret_cast<shash_req *>(mem.data());
      desc->tfm = tfm[0];
      desc->flags = 0;
      const char *msg = "what do ya want for nothing?";
      EXPECT_EQ(crypto_shash_digest(desc, reinterpret_cast<const u8 *>(msg), ::strlen(msg), out), 0);
    }));
    EXPECT_EQ(hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // A base nothing provides: the probe ends, the caller gets -ENOENT and
    // no larval stays behind.
    ASSERT_TRUE(h.in_task([&] { none = crypto_alloc_shash("hmac(nosuch)", 0, 0); }, 2000 * MS));
    EXPECT_EQ(PTR_ERR(none), -ENOENT);
    EXPECT_EQ(larvals_in_registry(), 0u);

    ASSERT_TRUE(h.in_task([&] {
      crypto_free_shash(tfm[0]);
      crypto_free_shash(tfm[1]);
      hmac_module_exit();  // takes the instance with it
    }));
    EXPECT_EQ(atomic_read(&sha256->cra_refcnt), sha256_refs);
    crypto_mod_put(sha256);
    ASSERT_TRUE(h.in_task([] { sha256_generic_mod_fini(); }));
    cryptomgr_exit();
    EXPECT_TRUE(list_empty(&crypto_alg_list));
    EXPECT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 500 * MS));
  }
}

// Without a thread for the test, a registration fails instead of leaving
// an algorithm that no lookup could return.
TEST(CryptoManager, NoTestThreadFailsTheRegistration) {
  host::machine m(1);
  test::sched_harness h(m);
  h.start_kthreadd();
  ASSERT_EQ(cryptomgr_init(), 0);
  h.fail_forks(true);
  int err = 0;
  ASSERT_TRUE(h.in_task([&] { err = sha256_generic_mod_init(); }));
  EXPECT_EQ(err, -ENOMEM);
  host::take_warnings();  // the registrant's warning: no test result
  h.fail_forks(false);
  EXPECT_TRUE(list_empty(&crypto_alg_list));
  cryptomgr_exit();
}

}  // namespace
