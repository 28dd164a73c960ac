// The random-number generator interface and the HMAC DRBGs: CAVP-style
// known answers (test entropy through set_ent), the names and priorities
// of the eight "stdrng" records, request chunking and limits, and the
// shared default generator.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/rng.h>
#include <varnu/seq_file.h>
#include <varnu/crypto/sha.h>
#include <varnu/crypto/templates.h>
#include <varnu/skbuff_placeholder.h>

#include "drbg_cases.h"

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;
using bytes = std::vector<u8>;

// Turns each pair of hex digits into a byte. It stops when fewer than two characters remain, so an
// empty string gives an empty vector, which the cases use for absent fields.
bytes unhex(const char *s) {
  bytes v;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) v.push_back(static_cast<u8>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return v;
}

class Drbg : public testing::Test {
 protected:
  // The DRBGs build on hmac and on the SHA digests, so those register before drbg_init.
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(hmac_module_init(), 0);
    ASSERT_EQ(sha1_generic_mod_init(), 0);
    ASSERT_EQ(sha256_generic_mod_init(), 0);
    ASSERT_EQ(drbg_init(), 0);
  }
  void TearDown() override {
    // Deleting the default generator must succeed here, so a test that leaves it in use fails at
    // teardown.
    EXPECT_EQ(crypto_del_default_rng(), 0);
    drbg_exit();
    sha256_generic_mod_fini();
    sha1_generic_mod_fini();
    hmac_module_exit();
    cryptomgr_exit();
  }
};

TEST_F(Drbg, CavpStyleKnownAnswers) {
  for (const auto &c : drbg_cases::cases) {
    SCOPED_TRACE(std::string(c.driver) + " entropy " + c.entropy);
    bytes ent = unhex(c.entropy), pers = unhex(c.pers), a1 = unhex(c.addtl1), a2 = unhex(c.addtl2),
          e1 = unhex(c.entpr1), e2 = unhex(c.entpr2), want = unhex(c.out);
    crypto_rng *rng = crypto_alloc_rng(c.driver, 0, 0);
    ASSERT_FALSE(IS_ERR(rng)) << PTR_ERR(rng);
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)), c.driver);
    // The test entropy is supplied before reset, and the instantiation then consumes it.
    crypto_rng_alg(rng)->set_ent(rng, ent.data(), ent.size());
    // An empty personalisation string is passed as a null pointer with length 0. The additional
    // inputs below follow the same rule.
    ASSERT_EQ(crypto_rng_reset(rng, pers.empty() ? nullptr : pers.data(), pers.size()), 0);
    bytes out(want.size());
    // Cases with prediction resistance carry entpr1. Each generate then consumes its own entropy,
    // e1 for the first and e2 for the second.
    bool pr = !e1.empty();
    if (pr) crypto_rng_alg(rng)->set_ent(rng, e1.data(), e1.size());
    // The first output is overwritten by the second generate. Only the second is compared, as
    // CAVP-style answers are given.
    ASSERT_EQ(crypto_rng_generate(rng, a1.empty() ? nullptr : a1.data(), a1.size(), out.data(), out.size()), 0);
    if (pr) crypto_rng_alg(rng)->set_ent(rng, e2.data(), e2.size());
    ASSERT_EQ(crypto_rng_generate(rng, a2.empty() ? nullptr : a2.data(), a2.size(), out.data(), out.size()), 0);
    EXPECT_EQ(out, want);
    crypto_free_rng(rng);
  }
}

// The configuration report of the generator kind: one attribute of kind 7
// with "rng" in a 64-byte field and the seed size; no room gives -EMSGSIZE.
TEST_F(Drbg, ConfigurationReport) {
  crypto_alg *alg = crypto_alg_mod_lookup("drbg_nopr_hmac_sha256", ALG_TYPE_RNG, ALG_TYPE_MASK);
  ASSERT_FALSE(IS_ERR(alg));
  ASSERT_NE(alg->cra_type->report, nullptr);
  alignas(8) unsigned char buf[128];
  memset(buf, 0xee, sizeof(buf));
  // The buffer is 128 bytes, prefilled with 0xee so that unwritten bytes stand out.
  skbuff skb{buf, buf, buf, buf + sizeof(buf), 0, 0};
  ASSERT_EQ(alg->cra_type->report(&skb, alg), 0);
  // 4-byte header + 64-byte name field + 4-byte seed size = 72 bytes.
  ASSERT_EQ(skb.len, 72u);  // 4-byte header + 68, already aligned
  // The header is a little-endian 16-bit length followed by a 16-bit kind.
  EXPECT_EQ(buf[0] | buf[1] << 8, 72);
  EXPECT_EQ(buf[2] | buf[3] << 8, 7);
  EXPECT_STREQ(reinterpret_cast<char *>(buf + 4), "rng");
  // The name field is zero after "rng" through its 64th byte.
  for (int i = 4 + 3; i < 4 + 64; i++) EXPECT_EQ(buf[i], 0) << i;
  u32 seedsize;
  memcpy(&seedsize, buf + 4 + 64, 4);
  EXPECT_EQ(seedsize, 0u);
  // One byte short of the 72 needed. The report must fail and leave len at 0.
  skbuff small{buf, buf, buf, buf + 71, 0, 0};
  EXPECT_EQ(alg->cra_type->report(&small, alg), -EMSGSIZE);
  EXPECT_EQ(small.len, 0u);
  crypto_mod_put(alg);
}

TEST_F(Drbg, RecordsAndLookup) {
  const char *drivers[] = {"drbg_pr_hmac_sha1",   "drbg_pr_hmac_sha384",   "drbg_pr_hmac_sha512",
                           "drbg_pr_hmac_sha256", "drbg_nopr_hmac_sha1",   "drbg_nopr_hmac_sha384",
                           "drbg_nopr_hmac_sha512", "drbg_nopr_hmac_sha256"};
  // Priorities follow the array order, 200 to 207, so drbg_nopr_hmac_sha256 is highest at 207 and
  // is the one "stdrng" resolves to.
  for (int i = 0; i < 8; i++) {
    crypto_alg *alg = crypto_alg_mod_lookup(drivers[i], ALG_TYPE_RNG, ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(alg)) << drivers[i];
    EXPECT_STREQ(alg->cra_name, "stdrng");
    EXPECT_EQ(alg->cra_priority, 200 + i);
    crypto_mod_put(alg);
  }
  crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
  ASSERT_FALSE(IS_ERR(rng));
  EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)), "drbg_nopr_hmac_sha256");
  EXPECT_EQ(crypto_rng_seedsize(rng), 0u);
  crypto_free_rng(rng);

  // SHA-384 is not in this kernel: the core cannot be instantiated.
  host::printk_clear();
  rng = crypto_alloc_rng("drbg_nopr_hmac_sha384", 0, 0);
  ASSERT_FALSE(IS_ERR(rng));
  // Allocation succeeds, and the missing digest surfaces only when reset instantiates the core.
  // The handle then stays unseeded, so get_bytes gives -EINVAL.
  EXPECT_LT(crypto_rng_reset(rng, nullptr, 0), 0);
  EXPECT_TRUE(host::printk_contains("DRBG: could not allocate digest TFM handle: hmac(sha384)"));
  u8 b[4];
  EXPECT_EQ(crypto_rng_get_bytes(rng, b, 4), -EINVAL);
  crypto_free_rng(rng);
}

TEST_F(Drbg, RequestRules) {
  crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
  ASSERT_FALSE(IS_ERR(rng));
  u8 b[16];
  // A freshly allocated handle has not been seeded yet.
  EXPECT_EQ(crypto_rng_get_bytes(rng, b, 16), -EINVAL);  // not instantiated
  ASSERT_EQ(crypto_rng_reset(rng, nullptr, 0), 0);
  // A zero-length request and a null destination are both rejected.
  EXPECT_EQ(crypto_rng_get_bytes(rng, b, 0), -EINVAL);
  EXPECT_EQ(crypto_rng_get_bytes(rng, nullptr, 4), -EINVAL);
  // Additional input with a null pointer but a nonzero length is rejected.
  EXPECT_EQ(crypto_rng_generate(rng, nullptr, 4, b, 16), -EINVAL);
  ASSERT_EQ(crypto_rng_get_bytes(rng, b, 16), 0);

  // 65537 bytes in two chunks equal a 65536-byte and a 1-byte request
  // made on an identically seeded instance.
  bytes ent(48, 0x42);
  crypto_rng *a = crypto_alloc_rng("drbg_nopr_hmac_sha256", 0, 0), *c = crypto_alloc_rng("drbg_nopr_hmac_sha256", 0, 0);
  crypto_rng_alg(a)->set_ent(a, ent.data(), ent.size());
  crypto_rng_alg(c)->set_ent(c, ent.data(), ent.size());
  ASSERT_EQ(crypto_rng_reset(a, nullptr, 0), 0);
  ASSERT_EQ(crypto_rng_reset(c, nullptr, 0), 0);
  bytes big(65537), p1(65536), p2(1);
  ASSERT_EQ(crypto_rng_get_bytes(a, big.data(), big.size()), 0);
  ASSERT_EQ(crypto_rng_get_bytes(c, p1.data(), p1.size()), 0);
  ASSERT_EQ(crypto_rng_get_bytes(c, p2.data(), p2.size()), 0);
  p1.push_back(p2[0]);
  EXPECT_EQ(big, p1);
  // A seed call on an instantiated handle reseeds.
  bytes before(32), after(32);
  ASSERT_EQ(crypto_rng_get_bytes(a, before.data(), 32), 0);
  u8 extra[5] = {1, 2, 3, 4, 5};
  // Five extra bytes reseed the already-instantiated generator, and the call reports success.
  EXPECT_EQ(crypto_rng_reset(a, extra, 5), 0);
  crypto_free_rng(a);
  crypto_free_rng(c);
  crypto_free_rng(rng);
}

TEST_F(Drbg, DefaultGenerator) {
  // The default generator starts absent. Each get creates it or reuses it and holds a use, and
  // each put releases one. Deleting it while uses remain gives -EBUSY. After the last put it stays
  // cached until a delete, and deleting when none exists returns 0.
  EXPECT_EQ(crypto_default_rng, nullptr);
  ASSERT_EQ(crypto_get_default_rng(), 0);
  crypto_rng *first = crypto_default_rng;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(crypto_get_default_rng(), 0);
  EXPECT_EQ(crypto_default_rng, first);
  u8 b[32];
  EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, b, sizeof(b)), 0);
  crypto_put_default_rng();
  EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
  crypto_put_default_rng();
  EXPECT_EQ(crypto_default_rng, first);  // cached while idle
  ASSERT_EQ(crypto_get_default_rng(), 0);
  EXPECT_EQ(crypto_default_rng, first);
  crypto_put_default_rng();
  EXPECT_EQ(crypto_del_default_rng(), 0);
  EXPECT_EQ(crypto_default_rng, nullptr);
  EXPECT_EQ(crypto_del_default_rng(), 0);
}

TEST_F(Drbg, RegistrationLimits) {
  rng_algorithm big{};
  big.seedsize = 513;
  strcpy(big.base.cra_name, "bigseed");
  // A seed size of 513 exceeds the registration limit, so the record is refused.
  EXPECT_EQ(crypto_register_rng(&big), -EINVAL);
}

}  // namespace
