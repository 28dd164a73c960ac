// The hash interfaces with a toy digest (FNV-1a over the bytes, which the
// test computes directly): alignment handling of shash, the defaults of
// registration, the ahash handle over an shash algorithm, the walk over
// scatterlists of odd fragments and page crossings (property test against
// the flat digest), unaligned results, and /proc/crypto lines.
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/hash.h>
#include <varnu/seq_file.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
// Produces the /proc/crypto text of the algorithm list into a seq_file.
int crypto_proc_read(seq_file *m, loff_t *pos);
}  // namespace varnu

namespace {

using namespace varnu;

// 32-bit FNV-1a. The h parameter lets a call continue from an earlier value, which is how
// toy_update chains pieces.
u32 fnv(const u8 *p, size_t n, u32 h = 2166136261u) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

struct toy_state {
  u32 h;
};
// update_sizes records the length of every call that reaches toy_update, showing how the core
// split the data. keyed_seen is set when toy_setkey accepts a key.
std::vector<unsigned> update_sizes;
bool keyed_seen = false;

int toy_init(shash_req *d) {
  static_cast<toy_state *>(shash_desc_ctx(d))->h = 2166136261u;
  return 0;
}
int toy_update(shash_req *d, const u8 *data, unsigned len) {
  // Checks that the core hands the driver only data aligned to the algorithm's alignmask.
  // Zero-length calls are exempt.
  if (len) EXPECT_EQ(reinterpret_cast<uintptr_t>(data) & crypto_shash_alignmask(d->tfm), 0u);
  update_sizes.push_back(len);
  toy_state *s = static_cast<toy_state *>(shash_desc_ctx(d));
  s->h = fnv(data, len, s->h);
  return 0;
}
int toy_final(shash_req *d, u8 *out) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out) & crypto_shash_alignmask(d->tfm), 0u);
  // The result is the running FNV value XORed with the 4-byte key held in the handle's context.
  u32 h = static_cast<toy_state *>(shash_desc_ctx(d))->h ^ *static_cast<u32 *>(crypto_shash_ctx(d->tfm));
  memcpy(out, &h, 4);
  return 0;
}
int toy_setkey(crypto_shash *tfm, const u8 *key, unsigned len) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key) & crypto_shash_alignmask(tfm), 0u);
  // Only 4-byte keys are accepted.
  if (len != 4) return -EINVAL;
  memcpy(crypto_shash_ctx(tfm), key, 4);
  keyed_seen = true;
  return 0;
}

// Only init, update and final are set, so finup, digest and statesize are left for registration to
// fill with defaults. setkey is set only for keyed toys. cra_ctxsize of 4 gives room for the key.
shash_algorithm make_toy(const char *name, unsigned alignmask, bool keyed) {
  shash_algorithm a{};
  a.init = toy_init;
  a.update = toy_update;
  a.final = toy_final;
  if (keyed) a.setkey = toy_setkey;
  a.descsize = sizeof(toy_state);
  a.digestsize = 4;
  strcpy(a.base.cra_name, name);
  a.base.cra_blocksize = 1;
  a.base.cra_alignmask = alignmask;
  a.base.cra_ctxsize = 4;
  return a;
}

u32 digest_of(const u8 *out) {
  u32 h;
  memcpy(&h, out, 4);
  return h;
}

class CryptoHash : public testing::Test {
 protected:
  // Alignmask 3 demands 4-byte alignment for data, key and result pointers.
  shash_algorithm toy = make_toy("toyh", 3, true);
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(crypto_register_shash(&toy), 0);
    update_sizes.clear();
  }
  void TearDown() override {
    // A reference count of 1 at teardown means every handle the test took has been freed.
    EXPECT_EQ(atomic_read(&toy.base.cra_refcnt), 1);
    EXPECT_EQ(crypto_unregister_shash(&toy), 0);
    cryptomgr_exit();
  }
};

TEST_F(CryptoHash, RegistrationLimitsAndDefaults) {
  shash_algorithm big = make_toy("big", 0, false);
  // 513 exceeds the limit both as digestsize and as descsize, so each registration is refused.
  big.digestsize = 513;
  EXPECT_EQ(crypto_register_shash(&big), -EINVAL);
  big = make_toy("big", 0, false);
  big.descsize = 513;
  EXPECT_EQ(crypto_register_shash(&big), -EINVAL);
  // Registration writes its defaults into the record itself, which is why they can be read back
  // here.
  EXPECT_EQ(toy.statesize, toy.descsize);  // the default export copies the state
  EXPECT_NE(toy.finup, nullptr);
  EXPECT_NE(toy.digest, nullptr);
  EXPECT_EQ(toy.base.cra_flags & ALG_TYPE_MASK, ALG_TYPE_SHASH);

  shash_algorithm three[3] = {make_toy("t0", 0, false), make_toy("t1", 0, false), make_toy("t2", 0, false)};
  ASSERT_EQ(crypto_register_shashes(three, 3), 0);
  crypto_shash *k = crypto_alloc_shash("t1", 0, 0);
  ASSERT_FALSE(IS_ERR(k));
  u8 key[4] = {};
  // An algorithm registered without setkey refuses keys with -ENOSYS.
  EXPECT_EQ(crypto_shash_setkey(k, key, 4), -ENOSYS);
  crypto_free_shash(k);
  EXPECT_EQ(crypto_unregister_shashes(three, 3), 0);
}

TEST_F(CryptoHash, ShashAlignmentHandling) {
  crypto_shash *tfm = crypto_alloc_shash("toyh", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  u8 *mem = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
  for (int i = 0; i < 64; i++) mem[i] = static_cast<u8>(i * 3 + 1);
  // The key is misaligned by 1. The core must hand toy_setkey an aligned copy, or the check in
  // toy_setkey fails. k is read from the original bytes.
  u8 *key = mem + 1;  // unaligned key
  ASSERT_EQ(crypto_shash_setkey(tfm, key, 4), 0);
  u32 k;
  memcpy(&k, key, 4);

  std::vector<u8> descmem(shash_req_size(tfm) + 16);
  shash_req *d = reinterpret_cast<shash_req *>(descmem.data());
  d->tfm = tfm;
  d->flags = 0;
  ASSERT_EQ(crypto_shash_init(d), 0);
  // mem + 5 is 3 bytes short of the next 4-byte boundary at mem + 8. The core therefore passes
  // those 3 bytes separately, then the remaining 7 from the aligned address, giving updates of {3,
  // 7}.
  ASSERT_EQ(crypto_shash_update(d, mem + 5, 10), 0);  // 1 past a 4-byte boundary
  EXPECT_EQ(update_sizes, (std::vector<unsigned>{3, 7}));
  u8 out[8];
  ASSERT_EQ(crypto_shash_final(d, out + 1), 0);  // unaligned result
  EXPECT_EQ(digest_of(out + 1), fnv(mem + 5, 10) ^ k);

  // digest and finup with unaligned data give the flat result.
  ASSERT_EQ(crypto_shash_digest(d, mem + 3, 50, out + 2), 0);
  EXPECT_EQ(digest_of(out + 2), fnv(mem + 3, 50) ^ k);
  ASSERT_EQ(crypto_shash_init(d), 0);
  // finup with zero bytes from a misaligned pointer gives the digest of the empty message, XORed
  // with the key.
  ASSERT_EQ(crypto_shash_finup(d, mem + 2, 0, out), 0);
  EXPECT_EQ(digest_of(out), fnv(mem, 0) ^ k);

  // Export in the middle, import into a fresh state.
  ASSERT_EQ(crypto_shash_init(d), 0);
  ASSERT_EQ(crypto_shash_update(d, mem, 20), 0);
  // The exported state is 4 bytes, the size of toy_state, because statesize defaulted to descsize.
  u8 state[4];
  ASSERT_EQ(crypto_shash_export(d, state), 0);
  std::vector<u8> descmem2(shash_req_size(tfm));
  shash_req *d2 = reinterpret_cast<shash_req *>(descmem2.data());
  d2->tfm = tfm;
  d2->flags = 0;
  // d2 is never initialised. The import alone sets its state, and finup over the last 30 bytes
  // must give the digest of all 50.
  ASSERT_EQ(crypto_shash_import(d2, state), 0);
  ASSERT_EQ(crypto_shash_finup(d2, mem + 20, 30, out), 0);
  EXPECT_EQ(digest_of(out), fnv(mem, 50) ^ k);
  kfree(mem);
  crypto_free_shash(tfm);
}

// Frees each iteration's fragment buffers when it goes out of scope, including when an ASSERT
// leaves the test early.
struct ahash_fixture_bufs {
  std::vector<u8 *> chunks;
  ~ahash_fixture_bufs() {
    for (u8 *c : chunks) kfree(c);
  }
};

TEST_F(CryptoHash, AhashOverShashMatchesFlatDigest) {
  crypto_ahash *tfm = crypto_alloc_ahash("toyh", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  // has_setkey is true because the toy shash provides setkey.
  EXPECT_TRUE(tfm->has_setkey);
  u8 key[4] = {9, 8, 7, 6};
  ASSERT_EQ(crypto_ahash_setkey(tfm, key, 4), 0);
  u32 k;
  memcpy(&k, key, 4);
  ahash_req *req = ahash_request_alloc(tfm, GFP_KERNEL);
  ASSERT_NE(req, nullptr);

  std::mt19937 rng(1234);
  for (int iter = 0; iter < 200; iter++) {
    // Up to 5 fragments of 0..9000 bytes at random offsets within
    // three-page buffers, so fragments cross page boundaries.
    int nfrag = 1 + rng() % 5;
    ahash_fixture_bufs bufs;
    std::vector<u8> flat;
    scatterlist sg[5];
    sg_init_table(sg, nfrag);
    for (int f = 0; f < nfrag; f++) {
      unsigned len = rng() % 9001, off = rng() % 3000;
      if (iter < 20) len = rng() % 9;  // many tiny and empty pieces
      // Each buffer is 16384 bytes. The largest offset plus the largest length is 2999 + 9000 =
      // 11999, which always fits.
      u8 *b = static_cast<u8 *>(kmalloc(12288 + 4096, GFP_KERNEL));
      bufs.chunks.push_back(b);
      for (unsigned i = 0; i < len; i++) b[off + i] = static_cast<u8>(rng());
      flat.insert(flat.end(), b + off, b + off + len);
      sg_set_buf(&sg[f], b + off, len);
    }
    unsigned total = static_cast<unsigned>(flat.size());
    // On every fourth iteration that has data, a random r from 0 to total is dropped from the end.
    // For example, total 100 and r 30 hash the first 70 bytes, and r equal to total hashes
    // nothing.
    unsigned nbytes = (iter % 4 == 3 && total) ? total - rng() % (total + 1) : total;  // sometimes a prefix
    u8 out[8];
    // The result pointer is offset by 0 to 3 bytes, so misaligned results are covered under
    // alignmask 3.
    u8 *res = out + (iter & 3);  // unaligned results too
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, sg, res, nbytes);
    u32 want = fnv(flat.data(), nbytes) ^ k;
    // iter % 3 chooses among digest, init+finup and init+update+final. Against the % 4 cycles of
    // prefix length and result offset, all 12 combinations occur.
    switch (iter % 3) {
      case 0:
        ASSERT_EQ(crypto_ahash_digest(req), 0);
        break;
      case 1:
        ASSERT_EQ(crypto_ahash_init(req), 0);
        ASSERT_EQ(crypto_ahash_finup(req), 0);
        break;
      case 2:
        ASSERT_EQ(crypto_ahash_init(req), 0);
        ASSERT_EQ(crypto_ahash_update(req), 0);
        ASSERT_EQ(crypto_ahash_final(req), 0);
        break;
    }
    ASSERT_EQ(digest_of(res), want) << "iteration " << iter;
    // After each call no per-request buffer is left attached to the request.
    EXPECT_EQ(req->priv, nullptr);
  }
  ahash_request_free(req);
  crypto_free_ahash(tfm);
}

TEST_F(CryptoHash, AhashFinupOnlyOnTheLastChunk) {
  crypto_ahash *tfm = crypto_alloc_ahash("toyh", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  ahash_req *req = ahash_request_alloc(tfm, GFP_KERNEL);
  u8 *b = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
  for (int i = 0; i < 64; i++) b[i] = static_cast<u8>(i);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], b, 5);
  sg_set_buf(&sg[1], b + 16, 7);
  u8 out[4];
  // 12 bytes is the total of both fragments, 5 + 7.
  ahash_request_set_crypt(req, sg, out, 12);
  ASSERT_EQ(crypto_ahash_init(req), 0);
  // The list is cleared after init so that it records only the updates made by finup.
  update_sizes.clear();
  ASSERT_EQ(crypto_ahash_finup(req), 0);
  // 5 bytes go through update (aligned start, 5 bytes), the last 7 through
  // finup, whose default is update then final.
  EXPECT_EQ(update_sizes, (std::vector<unsigned>{5, 7}));
  std::vector<u8> flat(b, b + 5);
  flat.insert(flat.end(), b + 16, b + 23);
  EXPECT_EQ(digest_of(out), fnv(flat.data(), 12));

  // Zero bytes: the digest of the empty message.
  ahash_request_set_crypt(req, sg, out, 0);
  ASSERT_EQ(crypto_ahash_init(req), 0);
  ASSERT_EQ(crypto_ahash_finup(req), 0);
  // The sum expected here carries no key because this handle was never keyed.
  EXPECT_EQ(digest_of(out), fnv(nullptr, 0));
  ASSERT_EQ(crypto_ahash_digest(req), 0);
  EXPECT_EQ(digest_of(out), fnv(nullptr, 0));
  kfree(b);
  ahash_request_free(req);
  crypto_free_ahash(tfm);
  // After the handle is freed, the toy algorithm is still registered and is found. An unregistered
  // name is not.
  EXPECT_EQ(crypto_has_ahash("toyh", 0, 0), 1);
  EXPECT_EQ(crypto_has_ahash("nothing", 0, 0), 0);
}

TEST_F(CryptoHash, ProcLines) {
  char buf[1024];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  loff_t pos = 0;
  // With only the toy record registered, the read returns 1 and writes that record's lines into
  // buf, and m.count gives their length.
  ASSERT_EQ(crypto_proc_read(&m, &pos), 1);
  std::string text(buf, m.count);
  EXPECT_NE(text.find("internal     : no\n"
                      "type         : shash\n"
                      "blocksize    : 1\n"
                      "digestsize   : 4\n\n"),
            std::string::npos)
      << text;
}

}  // namespace
