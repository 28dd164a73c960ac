// The generic digests (MD4, MD5, SHA-1, SHA-224, SHA-256) and CRC32C
// through the shash interface: known answers from hashlib/openssl and the
// standards' examples, padding boundaries, split updates, state wiping,
// MD5 export/import, the registration records, and CRC32C's RFC 3720
// vectors and seed handling.
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/sha.h>

#include "digest_cases.h"

namespace varnu {
// Setup and teardown of the crypto manager, called around each test by the fixture.
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;

// Computes x = x * 1103515245 + 12345 modulo 2^32 for each byte and keeps bits 16 to 23, so a
// table case's seed and length reproduce its message.
std::vector<u8> lcg_bytes(u32 seed, size_t n) {
  std::vector<u8> v(n);
  u32 x = seed;
  for (auto &c : v) {
    x = x * 1103515245u + 12345u;
    c = static_cast<u8>(x >> 16);
  }
  return v;
}

// A handle with a state buffer for it.
struct hash_handle {
  // Left null when allocation fails, so each test can ASSERT on it before use.
  crypto_shash *tfm = nullptr;
  std::vector<u8> mem;
  explicit hash_handle(const char *name) {
    tfm = crypto_alloc_shash(name, 0, 0);
    if (IS_ERR(tfm)) {
      tfm = nullptr;
      return;
    }
    // The vector holds the request header followed by the algorithm's state, and desc()
    // reinterprets its start.
    mem.resize(shash_req_size(tfm));
    desc()->tfm = tfm;
  }
  // Only a handle that was actually allocated is freed.
  ~hash_handle() {
    if (tfm) crypto_free_shash(tfm);
  }
  shash_req *desc() { return reinterpret_cast<shash_req *>(mem.data()); }
  // Points at the algorithm's per-request state inside mem, which lets tests inspect it after
  // final.
  u8 *state() { return static_cast<u8 *>(shash_desc_ctx(desc())); }
  // One-shot digest into a buffer of exactly digestsize bytes. A nonzero return is recorded as a
  // test failure, but the buffer is still returned.
  std::vector<u8> digest(const u8 *p, size_t n) {
    std::vector<u8> out(crypto_shash_digestsize(tfm));
    EXPECT_EQ(crypto_shash_digest(desc(), p, n, out.data()), 0);
    return out;
  }
};

class Digests : public testing::Test {
 protected:
  // The digest modules register only after the manager is up, and TearDown unregisters them in
  // reverse order.
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(md4_mod_init(), 0);
    ASSERT_EQ(md5_mod_init(), 0);
    ASSERT_EQ(sha1_generic_mod_init(), 0);
    ASSERT_EQ(sha256_generic_mod_init(), 0);
    ASSERT_EQ(crc32c_mod_init(), 0);
  }
  void TearDown() override {
    crc32c_mod_fini();
    sha256_generic_mod_fini();
    sha1_generic_mod_fini();
    md5_mod_fini();
    md4_mod_fini();
    cryptomgr_exit();
  }
};

TEST_F(Digests, RecordsAsRegistered) {
  struct row {
    const char *name, *driver;
    int prio;
    unsigned block, digest, state;
  };
  // The last column is checked against both descsize and statesize, so the exported state is
  // exactly the per-request state. For example, MD5 exports 88 bytes. CRC32C is the one row with
  // block size 1, a 4-byte digest and priority 100.
  const row rows[] = {
      {"md4", "md4-generic", 0, 64, 16, 88},          {"md5", "md5-generic", 0, 64, 16, 88},
      {"sha1", "sha1-generic", 0, 64, 20, 96},        {"sha224", "sha224-generic", 0, 64, 28, 104},
      {"sha256", "sha256-generic", 0, 64, 32, 104},   {"crc32c", "crc32c-generic", 100, 1, 4, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hash_handle h(r.name);
    ASSERT_NE(h.tfm, nullptr);
    // __crt_alg reaches the registered record behind the handle, where the driver name and
    // priority are stored.
    crypto_alg *alg = crypto_shash_tfm(h.tfm)->__crt_alg;
    EXPECT_STREQ(alg->cra_driver_name, r.driver);
    EXPECT_EQ(alg->cra_priority, r.prio);
    EXPECT_EQ(crypto_shash_blocksize(h.tfm), r.block);
    EXPECT_EQ(crypto_shash_digestsize(h.tfm), r.digest);
    EXPECT_EQ(crypto_shash_descsize(h.tfm), r.state);
    EXPECT_EQ(crypto_shash_statesize(h.tfm), r.state);
  }
}

TEST_F(Digests, KnownTexts) {
  for (const auto &c : digest_cases::texts) {
    SCOPED_TRACE(std::string(c.alg) + " \"" + c.text + "\"");
    hash_handle h(c.alg);
    ASSERT_NE(h.tfm, nullptr);
    auto d = h.digest(reinterpret_cast<const u8 *>(c.text), c.len);
    EXPECT_EQ(0, memcmp(d.data(), c.digest, d.size()));
  }
}

TEST_F(Digests, ZeroMessageConstants) {
  const std::pair<const char *, const u8 *> zs[] = {{"md5", md5_zero_message_hash},
                                                    {"sha1", sha1_zero_message_hash},
                                                    {"sha224", sha224_zero_message_hash},
                                                    {"sha256", sha256_zero_message_hash}};
  for (auto [name, z] : zs) {
    hash_handle h(name);
    ASSERT_NE(h.tfm, nullptr);
    // A null pointer with zero length hashes the empty message, which must match each module's
    // exported zero-message constant.
    auto d = h.digest(nullptr, 0);
    EXPECT_EQ(0, memcmp(d.data(), z, d.size())) << name;
  }
}

// Padding boundaries, and every way of feeding the message: one update,
// byte by byte, random splits, and finup of the tail.
TEST_F(Digests, BoundariesAndSplitUpdates) {
  // A fixed seed makes the random splits repeat from run to run.
  std::mt19937 rng(35);
  for (const auto &c : digest_cases::lcgs) {
    SCOPED_TRACE(std::string(c.alg) + " len " + std::to_string(c.len));
    hash_handle h(c.alg);
    ASSERT_NE(h.tfm, nullptr);
    auto m = lcg_bytes(c.seed, c.len);
    unsigned ds = crypto_shash_digestsize(h.tfm);
    auto d = h.digest(m.data(), m.size());
    EXPECT_EQ(0, memcmp(d.data(), c.digest, ds));

    // The buffer is one byte longer than the digest and prefilled with 0xee, so any write past
    // digestsize shows up in out[ds].
    std::vector<u8> out(ds + 1, 0xee);
    ASSERT_EQ(crypto_shash_init(h.desc()), 0);
    for (u8 b : m) ASSERT_EQ(crypto_shash_update(h.desc(), &b, 1), 0);
    ASSERT_EQ(crypto_shash_final(h.desc(), out.data()), 0);
    EXPECT_EQ(0, memcmp(out.data(), c.digest, ds));
    EXPECT_EQ(out[ds], 0xee);  // exactly digestsize bytes written

    // Five random feedings per case use pieces of 0 to 149 bytes, with zero-length updates
    // included. After each piece there is a one-in-four chance of stopping, which leaves the rest
    // of the message to finup.
    for (int k = 0; k < 5; k++) {
      ASSERT_EQ(crypto_shash_init(h.desc()), 0);
      size_t pos = 0;
      while (pos < m.size()) {
        size_t n = std::min<size_t>(rng() % 150, m.size() - pos);
        ASSERT_EQ(crypto_shash_update(h.desc(), m.data() + pos, n), 0);
        pos += n;
        if (rng() % 4 == 0) break;
      }
      // The tail passed to finup is empty when the loop consumed the whole message, so finup with
      // zero bytes is also exercised.
      ASSERT_EQ(crypto_shash_finup(h.desc(), m.data() + pos, m.size() - pos, out.data()), 0);
      EXPECT_EQ(0, memcmp(out.data(), c.digest, ds));
    }
  }
}

TEST_F(Digests, OneMillionA) {
  std::vector<u8> m(1000000, 'a');
  for (const auto &c : digest_cases::million_a) {
    hash_handle h(c.alg);
    ASSERT_NE(h.tfm, nullptr);
    auto d = h.digest(m.data(), m.size());
    EXPECT_EQ(0, memcmp(d.data(), c.digest, d.size())) << c.alg;
  }
}

TEST_F(Digests, StateIsWipedAfterFinal) {
  for (const char *name : {"md4", "md5", "sha1", "sha224", "sha256"}) {
    hash_handle h(name);
    ASSERT_NE(h.tfm, nullptr);
    // 70 bytes cross one 64-byte block, so the state has processed a block and still buffers 6
    // bytes before final.
    auto m = lcg_bytes(7, 70);
    u8 out[32];
    ASSERT_EQ(crypto_shash_init(h.desc()), 0);
    ASSERT_EQ(crypto_shash_update(h.desc(), m.data(), m.size()), 0);
    ASSERT_EQ(crypto_shash_final(h.desc(), out), 0);
    unsigned n = crypto_shash_descsize(h.tfm);
    // Every byte of the per-request state must be zero after final, not just the digest words.
    for (unsigned i = 0; i < n; i++) ASSERT_EQ(h.state()[i], 0) << name << " byte " << i;
  }
}

TEST_F(Digests, Md5ExportImportMidStream) {
  // Looks up the MD5 case of length 100 so that its seed rebuilds the message and its digest is
  // the expected answer.
  const digest_cases::lcg_case *want = nullptr;  // the 100-byte message of the table
  for (const auto &c : digest_cases::lcgs)
    if (!strcmp(c.alg, "md5") && c.len == 100) want = &c;
  ASSERT_NE(want, nullptr);
  auto m = lcg_bytes(want->seed, 100);
  hash_handle a("md5"), b("md5");
  ASSERT_EQ(crypto_shash_init(a.desc()), 0);
  // 60 bytes fill less than one 64-byte block, so the exported state must carry the buffered
  // partial block. st is 88 bytes, matching MD5's statesize from RecordsAsRegistered.
  ASSERT_EQ(crypto_shash_update(a.desc(), m.data(), 60), 0);
  u8 st[88];
  ASSERT_EQ(crypto_shash_export(a.desc(), st), 0);
  // b is never initialised. The import alone must give it a complete state.
  ASSERT_EQ(crypto_shash_import(b.desc(), st), 0);
  u8 out[16];
  ASSERT_EQ(crypto_shash_finup(b.desc(), m.data() + 60, 40, out), 0);
  EXPECT_EQ(0, memcmp(out, want->digest, 16));
}

// Reads the 4 digest bytes as a little-endian u32. The cast on d[3] keeps the shift by 24 out of
// the sign bit of int.
u32 crc_of(const std::vector<u8> &d) { return d[0] | d[1] << 8 | d[2] << 16 | static_cast<u32>(d[3]) << 24; }

// RFC 3720 appendix B.4 and the usual check value.
TEST_F(Digests, Crc32cKnownAnswers) {
  hash_handle h("crc32c");
  ASSERT_NE(h.tfm, nullptr);
  std::vector<u8> zeros(32, 0), ones(32, 0xff), inc(32), dec(32);
  for (int i = 0; i < 32; i++) {
    inc[i] = static_cast<u8>(i);
    dec[i] = static_cast<u8>(31 - i);
  }
  EXPECT_EQ(crc_of(h.digest(zeros.data(), 32)), 0x8a9136aau);
  EXPECT_EQ(crc_of(h.digest(ones.data(), 32)), 0x62a8ab43u);
  EXPECT_EQ(crc_of(h.digest(inc.data(), 32)), 0x46dd794eu);
  EXPECT_EQ(crc_of(h.digest(dec.data(), 32)), 0x113fdb5cu);
  auto d = h.digest(reinterpret_cast<const u8 *>("123456789"), 9);
  // The check value appears in byte order, which is 0xe3069283 read little-endian.
  EXPECT_EQ(d, (std::vector<u8>{0x83, 0x92, 0x06, 0xe3}));
  // The empty message gives a zero CRC.
  EXPECT_EQ(h.digest(nullptr, 0), (std::vector<u8>{0, 0, 0, 0}));
  // Split feeding gives the same value.
  u8 out[4];
  ASSERT_EQ(crypto_shash_init(h.desc()), 0);
  ASSERT_EQ(crypto_shash_update(h.desc(), reinterpret_cast<const u8 *>("1234"), 4), 0);
  ASSERT_EQ(crypto_shash_finup(h.desc(), reinterpret_cast<const u8 *>("56789"), 5, out), 0);
  EXPECT_EQ(0, memcmp(out, d.data(), 4));
}

TEST_F(Digests, Crc32cSeedKey) {
  hash_handle h("crc32c");
  ASSERT_NE(h.tfm, nullptr);
  const u8 key5[5] = {1, 2, 3, 4, 5};
  for (unsigned len : {3u, 5u, 0u}) {
    // The flags are cleared before each attempt, so the bad-key-length flag proves that this call
    // set it. Keys of 3, 5 and 0 bytes are all rejected.
    crypto_tfm_clear_flags(crypto_shash_tfm(h.tfm), TFM_RES_MASK);
    EXPECT_EQ(crypto_shash_setkey(h.tfm, key5, len), -EINVAL);
    EXPECT_TRUE(crypto_shash_get_flags(h.tfm) & TFM_RES_BAD_KEY_LEN);
  }
  auto m = lcg_bytes(1, 77);
  auto plain = h.digest(m.data(), m.size());
  const u8 ff[4] = {0xff, 0xff, 0xff, 0xff};
  // An all-ones seed gives the same result as no key, so the unkeyed digest starts from that seed.
  ASSERT_EQ(crypto_shash_setkey(h.tfm, ff, 4), 0);
  EXPECT_EQ(h.digest(m.data(), m.size()), plain);
  // A seed continues a running CRC: the complement of the CRC of the first
  // part, as key, gives the CRC of the whole.
  u32 first = ~crc_of(h.digest(m.data(), 40));
  u8 seed[4] = {static_cast<u8>(first), static_cast<u8>(first >> 8), static_cast<u8>(first >> 16),
                static_cast<u8>(first >> 24)};
  ASSERT_EQ(crypto_shash_setkey(h.tfm, seed, 4), 0);
  EXPECT_EQ(h.digest(m.data() + 40, 37), plain);
}

}  // namespace
