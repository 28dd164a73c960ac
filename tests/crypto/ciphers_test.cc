// The generic ciphers (AES, DES, triple DES, ARC4), the null algorithms
// and the templates hmac, cmac, ecb, ctr and rfc3686: known answers from
// python3-cryptography and Python's hmac on the standards' inputs, key
// checks (lengths, weak keys), instance names and priorities, and the
// edge cases of the modes (partial blocks, counter carries, chunked
// lists).
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/aes.h>
#include <varnu/crypto/ciphers.h>
#include <varnu/crypto/des.h>
#include <varnu/crypto/sha.h>
#include <varnu/crypto/templates.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

#include "cipher_cases.h"

namespace varnu {
// Defined elsewhere in varnu; called first in SetUp and last in TearDown.
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;
using bytes = std::vector<u8>;

// Same two-digit parser as the CCM tests: an odd trailing digit is dropped.
bytes unhex(const char *s) {
  bytes v;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) v.push_back(static_cast<u8>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return v;
}

// Kernel buffers that the scatterlists point into.
struct kbufs {
  // Every buffer handed out; the destructor frees them all when the kbufs goes out of scope, so
  // each buffer outlives any request made in that scope.
  std::vector<u8 *> all;
  u8 *get(size_t n, const bytes *init = nullptr) {
    // When init is given, its size bytes are copied, so callers must ask for n at least that
    // large.
    u8 *p = static_cast<u8 *>(kmalloc(n ? n : 1, GFP_KERNEL));
    if (init) memcpy(p, init->data(), init->size());
    all.push_back(p);
    return p;
  }
  ~kbufs() {
    for (u8 *p : all) kfree(p);
  }
};

class Ciphers : public testing::Test {
 protected:
  // Registers the manager, the cmac and hmac templates, the hashes, the ecb and ctr templates,
  // then the ciphers, the null algorithms and crc32c; an ASSERT failure stops registration there.
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(crypto_cmac_module_init(), 0);
    ASSERT_EQ(hmac_module_init(), 0);
    ASSERT_EQ(md4_mod_init(), 0);
    ASSERT_EQ(md5_mod_init(), 0);
    ASSERT_EQ(sha1_generic_mod_init(), 0);
    ASSERT_EQ(sha256_generic_mod_init(), 0);
    ASSERT_EQ(crypto_ecb_module_init(), 0);
    ASSERT_EQ(crypto_ctr_module_init(), 0);
    ASSERT_EQ(des_generic_mod_init(), 0);
    ASSERT_EQ(aes_init(), 0);
    ASSERT_EQ(arc4_init(), 0);
    ASSERT_EQ(crypto_null_mod_init(), 0);
    ASSERT_EQ(crc32c_mod_init(), 0);
  }
  // Unregisters in exactly the reverse of SetUp's order.
  void TearDown() override {
    crc32c_mod_fini();
    crypto_null_mod_fini();
    arc4_exit();
    aes_fini();
    des_generic_mod_fini();
    crypto_ctr_module_exit();
    crypto_ecb_module_exit();
    sha256_generic_mod_fini();
    sha1_generic_mod_fini();
    md5_mod_fini();
    md4_mod_fini();
    hmac_module_exit();
    crypto_cmac_module_exit();
    cryptomgr_exit();
  }

  // One request over a list of the given fragment sizes (the last one
  // takes the rest), in place or not.
  int skcrypt(crypto_skcipher *tfm, bool enc, bytes &data, u8 *iv, std::vector<unsigned> frags = {},
              bool inplace = true) {
    kbufs kb;
    size_t n = data.size();
    std::vector<unsigned> sizes;
    size_t used = 0;
    // A fragment is kept only while the running total stays below n, and a skipped one does not
    // stop later ones. For n = 16 and {3, 17, 5}: 3 is kept, 17 is skipped (20 >= 16), 5 is kept,
    // and the remainder gives sizes {3, 5, 8}.
    for (unsigned f : frags)
      if (used + f < n) {
        sizes.push_back(f);
        used += f;
      }
    // The last fragment takes what is left, so the sizes always sum to n; with n = 0 the list is a
    // single empty entry.
    sizes.push_back(static_cast<unsigned>(n - used));
    // Source and destination get the same fragment sizes; the destination is built even in place
    // but only read back out of place.
    std::vector<scatterlist> src(sizes.size()), dst(sizes.size());
    sg_init_table(src.data(), sizes.size());
    sg_init_table(dst.data(), sizes.size());
    std::vector<u8 *> sb, db;
    size_t off = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      u8 *s = kb.get(sizes[i]);
      memcpy(s, data.data() + off, sizes[i]);
      sg_set_buf(&src[i], s, sizes[i]);
      sb.push_back(s);
      u8 *d = kb.get(sizes[i]);
      // The 0xa5 fill marks destination bytes the request does not write.
      memset(d, 0xa5, sizes[i]);
      sg_set_buf(&dst[i], d, sizes[i]);
      db.push_back(d);
      off += sizes[i];
    }
    // The request lives in host memory sized by skcipher_request_size, so it includes the
    // transform's request context.
    std::vector<u8> reqmem(skcipher_request_size(tfm));
    skcipher_req *req = reinterpret_cast<skcipher_req *>(reqmem.data());
    skcipher_request_set_tfm(req, tfm);
    skcipher_request_set_callback(req, 0, nullptr, nullptr);
    // iv may be nullptr, as for the ecb and arc4 modes here.
    skcipher_request_set_crypt(req, src.data(), inplace ? src.data() : dst.data(), n, iv);
    int err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
    // Copies back from the list that received the output, even when err is non-zero, so callers
    // can inspect partial results.
    off = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      memcpy(data.data() + off, inplace ? sb[i] : db[i], sizes[i]);
      off += sizes[i];
    }
    return err;
  }
};

// Builds an instance of a template directly, as the algorithm manager
// does, so that the builder's own error is seen (a lookup reports a
// failed build as "not found").
int build_instance(const char *tmpl_name, u32 type, const std::vector<const char *> &args) {
  // An unknown template name is reported as -ENOENT without building anything.
  crypto_template *tmpl = crypto_lookup_template(tmpl_name);
  if (!tmpl) return -ENOENT;
  // The type attribute carries the requested algorithm type with ALG_TYPE_MASK as its mask.
  struct {
    rtattr head;
    crypto_attr_type data;
  } ta{{sizeof(ta), CRYPTOA_TYPE}, {type, ALG_TYPE_MASK}};
  struct alg_attr {
    rtattr head;
    struct crypto_attr_alg data;
  };
  // One CRYPTOA_ALG attribute per argument name, each pointed to from tb after the type entry.
  std::vector<alg_attr> aa(args.size());
  // tb[0] is the type attribute; up to four argument entries follow, and the slots after the last
  // argument stay null.
  rtattr *tb[5] = {&ta.head};
  for (size_t i = 0; i < args.size(); i++) {
    aa[i].head = {sizeof(alg_attr), CRYPTOA_ALG};
    strncpy(aa[i].data.name, args[i], sizeof(aa[i].data.name));
    tb[i + 1] = &aa[i].head;
  }
  // Templates with a create hook return its result directly; otherwise an instance is allocated
  // and, if that worked, freed at once, so only the build error or 0 is seen.
  if (tmpl->create) return tmpl->create(tmpl, tb);
  crypto_instance *inst = tmpl->alloc(tb);
  if (IS_ERR(inst)) return PTR_ERR(inst);
  tmpl->free(inst);
  return 0;
}

const char *driver_of(crypto_tfm *tfm) { return tfm->__crt_alg->cra_driver_name; }

TEST_F(Ciphers, SingleBlockKnownAnswers) {
  for (const auto &c : cipher_cases::blocks) {
    SCOPED_TRACE(std::string(c.alg) + " key " + c.key);
    bytes key = unhex(c.key), pt = unhex(c.pt), ct = unhex(c.ct);
    crypto_cipher *tfm = crypto_alloc_cipher(c.alg, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), key.size()), 0);
    unsigned bs = crypto_cipher_blocksize(tfm);
    bytes out(pt.size() + 1), back(pt.size() + 1);
    // Works block by block; the ciphertext is written one byte into out to exercise an unaligned
    // output, and decryption reads it back from there.
    for (size_t i = 0; i < pt.size(); i += bs) {
      crypto_cipher_encrypt_one(tfm, out.data() + i + 1, pt.data() + i);  // unaligned output
      crypto_cipher_decrypt_one(tfm, back.data() + i, out.data() + i + 1);
    }
    EXPECT_EQ(bytes(out.begin() + 1, out.end()), ct);
    EXPECT_EQ(bytes(back.begin(), back.end() - 1), pt);
    crypto_free_cipher(tfm);

    // The same through the ECB template, in place and out of place, over
    // fragments that split blocks.
    std::string ecb = std::string("ecb(") + c.alg + ")";
    crypto_skcipher *sk = crypto_alloc_skcipher(ecb.c_str(), 0, 0);
    ASSERT_FALSE(IS_ERR(sk));
    // The expected driver swaps the closing ")" for "-generic)": "ecb(aes)" must report
    // "ecb(aes-generic)".
    EXPECT_STREQ(driver_of(crypto_skcipher_tfm(sk)), (ecb.substr(0, ecb.size() - 1) + "-generic)").c_str());
    ASSERT_EQ(crypto_skcipher_setkey(sk, key.data(), key.size()), 0);
    bytes d = pt;
    // Fragments {3, 17, 5} cut blocks apart and the output goes out of place; decryption then runs
    // in place over a single fragment.
    ASSERT_EQ(skcrypt(sk, true, d, nullptr, {3, 17, 5}, false), 0);
    EXPECT_EQ(d, ct);
    ASSERT_EQ(skcrypt(sk, false, d, nullptr), 0);
    EXPECT_EQ(d, pt);
    crypto_free_skcipher(sk);
  }
}

TEST_F(Ciphers, AesKeyLengths) {
  crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  EXPECT_STREQ(driver_of(crypto_cipher_tfm(tfm)), "aes-generic");
  EXPECT_EQ(crypto_cipher_tfm(tfm)->__crt_alg->cra_priority, 100);
  u8 key[33] = {};
  ASSERT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
  // The key schedule after the valid 16-byte key, kept to check that later refused keys leave it
  // untouched.
  const crypto_aes_ctx before = *static_cast<crypto_aes_ctx *>(crypto_tfm_ctx(crypto_cipher_tfm(tfm)));
  for (unsigned len : {20u, 33u, 15u, 31u}) {
    // Each refused length must also set the bad-key-length result flag.
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, len), -EINVAL) << len;
    EXPECT_TRUE(crypto_cipher_get_flags(tfm) & TFM_RES_BAD_KEY_LEN);
  }
  // A refused key leaves the previous schedule in place.
  EXPECT_EQ(0, memcmp(&before, crypto_tfm_ctx(crypto_cipher_tfm(tfm)), sizeof(before)));
  crypto_aes_ctx ctx;
  // The expansion routine also works on its own: 24 bytes give key_length 24, and 17 bytes are
  // refused.
  EXPECT_EQ(crypto_aes_expand_key(&ctx, key, 24), 0);
  EXPECT_EQ(ctx.key_length, 24u);
  EXPECT_EQ(crypto_aes_expand_key(&ctx, key, 17), -EINVAL);
  // The forward last-round table holds the S-box: S(0) = 0x63, S(0x53) = 0xed.
  EXPECT_EQ(crypto_fl_tab[0][0], 0x63u);
  // The second table holds the same S-box values shifted left by one byte.
  EXPECT_EQ(crypto_fl_tab[1][0x53], 0xedu << 8);
  crypto_free_cipher(tfm);
}

TEST_F(Ciphers, DesWeakKeys) {
  const char *weak[] = {"0101010101010101", "fefefefefefefefe", "01fe01fe01fe01fe", "0000000000000000",
                        "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e", "1fe01fe00ef10ef1", "fe01fe01fe01fe01"};
  crypto_cipher *tfm = crypto_alloc_cipher("des", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  for (const char *w : weak) {
    SCOPED_TRACE(w);
    bytes k = unhex(w);
    u32 sched[32];
    // des_ekey returns 0 for each listed key, which is how the test tells a weak key.
    EXPECT_EQ(des_ekey(sched, k.data()), 0u);
    // With all flags cleared the weak key is accepted; only once TFM_REQ_WEAK_KEY is set must
    // setkey refuse it and report TFM_RES_WEAK_KEY.
    crypto_cipher_clear_flags(tfm, ~0u);
    EXPECT_EQ(crypto_cipher_setkey(tfm, k.data(), 8), 0);
    crypto_cipher_set_flags(tfm, TFM_REQ_WEAK_KEY);
    EXPECT_EQ(crypto_cipher_setkey(tfm, k.data(), 8), -EINVAL);
    EXPECT_TRUE(crypto_cipher_get_flags(tfm) & TFM_RES_WEAK_KEY);
  }
  // A fixed seed makes the 200 random keys the same on every run; none of them may be reported
  // weak.
  std::mt19937 rng(46);
  int weak_found = 0;
  for (int i = 0; i < 200; i++) {
    u8 k[8];
    for (u8 &b : k) b = static_cast<u8>(rng());
    u32 sched[32];
    weak_found += des_ekey(sched, k) == 0;
  }
  EXPECT_EQ(weak_found, 0);
  crypto_free_cipher(tfm);

  crypto_cipher *t3 = crypto_alloc_cipher("des3_ede", 0, 0);
  ASSERT_FALSE(IS_ERR(t3));
  // k12 repeats its first 8-byte key as the second, k13 repeats it as the third, and kall uses one
  // key three times.
  bytes k = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
  bytes k12 = unhex("0123456789abcdef0123456789abcdef456789abcdef0123");
  bytes k13 = unhex("0123456789abcdef23456789abcdef010123456789abcdef");
  bytes kall = unhex("0123456789abcdef0123456789abcdef0123456789abcdef");
  // Without the weak-key request k12 is accepted; with it, the repeated first and second keys are
  // refused.
  EXPECT_EQ(crypto_cipher_setkey(t3, k12.data(), 24), 0);
  crypto_cipher_set_flags(t3, TFM_REQ_WEAK_KEY);
  EXPECT_EQ(crypto_cipher_setkey(t3, k12.data(), 24), -EINVAL);
  EXPECT_TRUE(crypto_cipher_get_flags(t3) & TFM_RES_WEAK_KEY);
  // The weak-key request is still set here, yet k13 and k are accepted; only 24-byte keys are
  // accepted, so 16 bytes are refused.
  EXPECT_EQ(crypto_cipher_setkey(t3, k13.data(), 24), 0);
  EXPECT_EQ(crypto_cipher_setkey(t3, k.data(), 24), 0);
  EXPECT_EQ(crypto_cipher_setkey(t3, k.data(), 16), -EINVAL);
  // All three keys equal behaves as single DES.
  crypto_cipher_clear_flags(t3, ~0u);
  // Flags are cleared first so that kall is not refused as weak.
  ASSERT_EQ(crypto_cipher_setkey(t3, kall.data(), 24), 0);
  crypto_cipher *t1 = crypto_alloc_cipher("des", 0, 0);
  ASSERT_EQ(crypto_cipher_setkey(t1, kall.data(), 8), 0);
  u8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, a[8], b[8];
  crypto_cipher_encrypt_one(t3, a, in);
  crypto_cipher_encrypt_one(t1, b, in);
  EXPECT_EQ(0, memcmp(a, b, 8));
  crypto_free_cipher(t1);
  crypto_free_cipher(t3);
}

TEST_F(Ciphers, Arc4Streams) {
  for (const auto &c : cipher_cases::arc4) {
    SCOPED_TRACE(c.key);
    bytes key = unhex(c.key), stream = unhex(c.stream);
    // The one-byte cipher.
    crypto_cipher *one = crypto_alloc_cipher("arc4", 0, 0);
    ASSERT_FALSE(IS_ERR(one));
    EXPECT_STREQ(driver_of(crypto_cipher_tfm(one)), "arc4-generic");
    ASSERT_EQ(crypto_cipher_setkey(one, key.data(), key.size()), 0);
    bytes out(64);
    // Encrypting zero bytes one at a time yields the keystream itself.
    for (int i = 0; i < 64; i++) {
      u8 z = 0;
      crypto_cipher_encrypt_one(one, &out[i], &z);
    }
    EXPECT_EQ(out, bytes(stream.begin(), stream.begin() + 64));
    crypto_free_cipher(one);

    // The whole-buffer mode: calls continue the stream.
    crypto_skcipher *sk = crypto_alloc_skcipher("ecb(arc4)", 0, 0);
    ASSERT_FALSE(IS_ERR(sk));
    EXPECT_STREQ(driver_of(crypto_skcipher_tfm(sk)), "ecb(arc4)-generic");
    ASSERT_EQ(crypto_skcipher_setkey(sk, key.data(), key.size()), 0);
    // 10 bytes and then 1030 bytes continue one stream, so together they must equal the 1040-byte
    // expected keystream.
    bytes a(10, 0), b(1030, 0);
    ASSERT_EQ(skcrypt(sk, true, a, nullptr), 0);
    ASSERT_EQ(skcrypt(sk, true, b, nullptr, {7, 500, 1}, false), 0);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, stream);
    // Decrypting after a fresh key restores the plaintext.
    ASSERT_EQ(crypto_skcipher_setkey(sk, key.data(), key.size()), 0);
    ASSERT_EQ(skcrypt(sk, false, a, nullptr), 0);
    EXPECT_EQ(a, bytes(1040, 0));
    crypto_free_skcipher(sk);
  }
}

TEST_F(Ciphers, NullAlgorithms) {
  crypto_comp *comp = crypto_alloc_comp("compress_null", 0, 0);
  ASSERT_FALSE(IS_ERR(comp));
  u8 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst[16] = {};
  // A 9-byte output limit is too small for 10 bytes and must be refused.
  unsigned dlen = 9;
  EXPECT_EQ(crypto_comp_compress(comp, src, 10, dst, &dlen), -EINVAL);
  dlen = 16;
  // Decompression copies the input and reports its 10-byte length in dlen.
  EXPECT_EQ(crypto_comp_decompress(comp, src, 10, dst, &dlen), 0);
  EXPECT_EQ(dlen, 10u);
  EXPECT_EQ(0, memcmp(src, dst, 10));
  crypto_free_comp(comp);

  crypto_shash *dn = crypto_alloc_shash("digest_null", 0, 0);
  ASSERT_FALSE(IS_ERR(dn));
  EXPECT_EQ(crypto_shash_digestsize(dn), 0u);
  // The state buffer is sized by shash_req_size, plus one spare byte.
  std::vector<u8> dm(shash_req_size(dn) + 1);
  shash_req *d = reinterpret_cast<shash_req *>(dm.data());
  d->tfm = dn;
  // Every step must succeed even though the digest is 0 bytes long.
  EXPECT_EQ(crypto_shash_setkey(dn, src, 3), 0);
  EXPECT_EQ(crypto_shash_init(d), 0);
  EXPECT_EQ(crypto_shash_update(d, src, 10), 0);
  EXPECT_EQ(crypto_shash_final(d, dst), 0);
  EXPECT_EQ(crypto_shash_digest(d, src, 10, dst), 0);
  crypto_free_shash(dn);

  crypto_cipher *cn = crypto_alloc_cipher("cipher_null", 0, 0);
  ASSERT_FALSE(IS_ERR(cn));
  EXPECT_EQ(crypto_cipher_setkey(cn, nullptr, 0), 0);
  u8 x = 0x5a, y = 0;
  crypto_cipher_encrypt_one(cn, &y, &x);
  // The null cipher passes the byte through unchanged.
  EXPECT_EQ(y, 0x5a);
  crypto_free_cipher(cn);

  // The registered mode wins over the template instance by priority.
  crypto_skcipher *sk = crypto_alloc_skcipher("ecb(cipher_null)", 0, 0);
  // The registered mode is chosen over the template instance by priority, and it must leave data
  // unchanged in both directions and over any fragments.
  ASSERT_FALSE(IS_ERR(sk));
  EXPECT_STREQ(driver_of(crypto_skcipher_tfm(sk)), "ecb-cipher_null");
  bytes data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 7);
  bytes keep = data;
  EXPECT_EQ(skcrypt(sk, true, data, nullptr, {13, 200}, false), 0);
  EXPECT_EQ(data, keep);
  EXPECT_EQ(skcrypt(sk, false, data, nullptr, {1, 2, 3}), 0);
  EXPECT_EQ(data, keep);
  crypto_free_skcipher(sk);

  // The shared handle.
  crypto_skcipher *h1 = crypto_get_default_null_skcipher();
  ASSERT_FALSE(IS_ERR(h1));
  // Repeated gets return the same shared handle.
  crypto_skcipher *h2 = crypto_get_default_null_skcipher();
  EXPECT_EQ(h1, h2);
  crypto_put_default_null_skcipher();
  crypto_put_default_null_skcipher();
  // After the two puts balance the two gets, a new get must still succeed.
  crypto_skcipher *h3 = crypto_get_default_null_skcipher();
  ASSERT_FALSE(IS_ERR(h3));
  crypto_put_default_null_skcipher();
}

TEST_F(Ciphers, CounterMode) {
  for (const auto &c : cipher_cases::ctrs) {
    SCOPED_TRACE(std::string("key ") + c.key + " iv " + c.iv);
    bytes key = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.pt), ct = unhex(c.ct), next = unhex(c.next_iv);
    crypto_skcipher *sk = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(sk));
    EXPECT_STREQ(driver_of(crypto_skcipher_tfm(sk)), "ctr(aes-generic)");
    EXPECT_EQ(crypto_skcipher_ivsize(sk), 16u);
    ASSERT_EQ(crypto_skcipher_setkey(sk, key.data(), key.size()), 0);
    for (bool inplace : {true, false}) {
      // ivb is a copy because the request advances it: after encryption it must equal the expected
      // next counter, and it is reset before decryption.
      bytes d = pt, ivb = iv;
      // Fragments {5, 16, 30} split the counter blocks unevenly.
      ASSERT_EQ(skcrypt(sk, true, d, ivb.data(), {5, 16, 30}, inplace), 0);
      EXPECT_EQ(d, ct);
      EXPECT_EQ(ivb, next);
      ivb = iv;
      ASSERT_EQ(skcrypt(sk, false, d, ivb.data(), {}, inplace), 0);
      EXPECT_EQ(d, pt);
    }
    crypto_free_skcipher(sk);
  }
  // A lookup only reports failure, while build_instance shows the builder's -EINVAL: arc4 and a
  // hash type are refused, and des is accepted.
  EXPECT_TRUE(IS_ERR(crypto_alloc_skcipher("ctr(arc4)", 0, 0)));
  EXPECT_EQ(build_instance("ctr", ALG_TYPE_BLKCIPHER, {"arc4"}), -EINVAL);
  EXPECT_EQ(build_instance("ctr", ALG_TYPE_BLKCIPHER, {"des"}), 0);
  EXPECT_EQ(build_instance("ctr", ALG_TYPE_SHASH, {"aes"}), -EINVAL);
}

TEST_F(Ciphers, EcbRefusesPartialBlock) {
  crypto_skcipher *sk = crypto_alloc_skcipher("ecb(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(sk));
  u8 key[16] = {};
  ASSERT_EQ(crypto_skcipher_setkey(sk, key, 16), 0);
  bytes d(20, 0);
  // 20 bytes are not a whole number of blocks, so the request fails.
  EXPECT_EQ(skcrypt(sk, true, d, nullptr), -EINVAL);
  crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
  ASSERT_EQ(crypto_cipher_setkey(aes, key, 16), 0);
  u8 z[16] = {}, e[16];
  crypto_cipher_encrypt_one(aes, e, z);
  // Even so, the first 16 bytes hold the encryption of the zero block, since skcrypt copies back
  // whatever the request wrote.
  EXPECT_EQ(0, memcmp(d.data(), e, 16));  // the whole block was processed
  crypto_free_cipher(aes);
  crypto_free_skcipher(sk);
}

TEST_F(Ciphers, Rfc3686) {
  for (const auto &c : cipher_cases::rfc3686) {
    SCOPED_TRACE(c.key);
    bytes key = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.pt), ct = unhex(c.ct);
    crypto_skcipher *sk = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(sk));
    EXPECT_STREQ(driver_of(crypto_skcipher_tfm(sk)), "rfc3686(ctr(aes-generic))");
    // The caller passes an 8-byte IV; the counter block is built from it internally.
    EXPECT_EQ(crypto_skcipher_ivsize(sk), 8u);
    ASSERT_EQ(crypto_skcipher_setkey(sk, key.data(), key.size()), 0);
    bytes d = pt, ivb = iv;
    ASSERT_EQ(skcrypt(sk, true, d, ivb.data(), {7}), 0);
    EXPECT_EQ(d, ct);
    EXPECT_EQ(ivb, iv);  // the caller's IV is not the counter
    ASSERT_EQ(skcrypt(sk, false, d, ivb.data(), {}, false), 0);
    EXPECT_EQ(d, pt);
    crypto_free_skcipher(sk);
  }
  crypto_skcipher *sk = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
  ASSERT_FALSE(IS_ERR(sk));
  u8 key[21] = {};
  // The key is an AES key plus a 4-byte nonce, so 3 bytes are too short.
  EXPECT_EQ(crypto_skcipher_setkey(sk, key, 3), -EINVAL);
  EXPECT_EQ(crypto_skcipher_setkey(sk, key, 21), -EINVAL);  // a 17-byte AES key
  crypto_free_skcipher(sk);
  // The rfc3686 template refuses an ecb inner algorithm, both on lookup and when built directly.
  EXPECT_TRUE(IS_ERR(crypto_alloc_skcipher("rfc3686(ecb(aes))", 0, 0)));
  EXPECT_EQ(build_instance("rfc3686", ALG_TYPE_SKCIPHER, {"ecb(aes)"}), -EINVAL);
}

TEST_F(Ciphers, MacKnownAnswers) {
  for (const auto &c : cipher_cases::macs) {
    SCOPED_TRACE(std::string(c.alg) + " key " + c.key + " msg " + std::string(c.msg).substr(0, 40));
    bytes key = unhex(c.key), msg = unhex(c.msg), mac = unhex(c.mac);
    crypto_shash *tfm = crypto_alloc_shash(c.alg, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    ASSERT_EQ(crypto_shash_setkey(tfm, key.data(), key.size()), 0);
    std::vector<u8> dm(shash_req_size(tfm));
    shash_req *d = reinterpret_cast<shash_req *>(dm.data());
    d->tfm = tfm;
    // flags are set by hand because the state lives in a plain byte vector.
    d->flags = 0;
    bytes out(crypto_shash_digestsize(tfm));
    // The MAC size must match the expected value before the outputs are compared.
    ASSERT_EQ(out.size(), mac.size());
    ASSERT_EQ(crypto_shash_digest(d, msg.data(), msg.size(), out.data()), 0);
    EXPECT_EQ(out, mac);
    // Byte-by-byte, twice (the saved key state is reused).
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(crypto_shash_init(d), 0);
      for (u8 b : msg) ASSERT_EQ(crypto_shash_update(d, &b, 1), 0);
      ASSERT_EQ(crypto_shash_final(d, out.data()), 0);
      EXPECT_EQ(out, mac);
    }
    // Export half way, import into another state, finish there.
    std::vector<u8> dm2(shash_req_size(tfm));
    shash_req *d2 = reinterpret_cast<shash_req *>(dm2.data());
    d2->tfm = tfm;
    d2->flags = 0;
    // The export buffer is sized by the transform's statesize.
    bytes st(crypto_shash_statesize(tfm));
    // For an odd message the second half is one byte longer: 51 bytes go as 25 then 26.
    size_t half = msg.size() / 2;
    ASSERT_EQ(crypto_shash_init(d), 0);
    ASSERT_EQ(crypto_shash_update(d, msg.data(), half), 0);
    ASSERT_EQ(crypto_shash_export(d, st.data()), 0);
    ASSERT_EQ(crypto_shash_import(d2, st.data()), 0);
    ASSERT_EQ(crypto_shash_finup(d2, msg.data() + half, msg.size() - half, out.data()), 0);
    EXPECT_EQ(out, mac);
    crypto_free_shash(tfm);
  }
}

TEST_F(Ciphers, MacInstances) {
  struct row {
    const char *name, *driver;
    unsigned digest, state, block;
  };
  const row rows[] = {{"hmac(md5)", "hmac(md5-generic)", 16, 88, 64},
                      {"hmac(sha1)", "hmac(sha1-generic)", 20, 96, 64},
                      {"hmac(sha224)", "hmac(sha224-generic)", 28, 104, 64},
                      {"hmac(sha256)", "hmac(sha256-generic)", 32, 104, 64},
                      {"cmac(aes)", "cmac(aes-generic)", 16, 0, 16},
                      {"cmac(des3_ede)", "cmac(des3_ede-generic)", 8, 0, 8}};
  for (const row &r : rows) {
    crypto_shash *tfm = crypto_alloc_shash(r.name, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << r.name;
    EXPECT_STREQ(driver_of(crypto_shash_tfm(tfm)), r.driver);
    EXPECT_EQ(crypto_shash_digestsize(tfm), r.digest);
    // A state of 0 in a row means statesize is not checked, as for the cmac rows.
    if (r.state) EXPECT_EQ(crypto_shash_statesize(tfm), r.state) << r.name;
    EXPECT_EQ(crypto_shash_blocksize(tfm), r.block);
    crypto_free_shash(tfm);
  }
  // hmac over crc32c fails on lookup, and building it directly shows -EINVAL; so do hmac over
  // digest_null, hmac with a cipher type and cmac over arc4.
  EXPECT_TRUE(IS_ERR(crypto_alloc_shash("hmac(crc32c)", 0, 0)));
  EXPECT_EQ(build_instance("hmac", ALG_TYPE_SHASH, {"crc32c"}), -EINVAL);
  EXPECT_EQ(build_instance("hmac", ALG_TYPE_SHASH, {"digest_null"}), -EINVAL);
  EXPECT_EQ(build_instance("hmac", ALG_TYPE_CIPHER, {"md5"}), -EINVAL);
  EXPECT_EQ(build_instance("cmac", ALG_TYPE_SHASH, {"arc4"}), -EINVAL);
  EXPECT_TRUE(IS_ERR(crypto_alloc_shash("hmac(nosuch)", 0, 0)));

  crypto_shash *cm = crypto_alloc_shash("cmac(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(cm));
  u8 key[20] = {};
  // A 20-byte key is not an AES length, so cmac refuses it and sets the bad-key-length flag.
  EXPECT_EQ(crypto_shash_setkey(cm, key, 20), -EINVAL);
  EXPECT_TRUE(crypto_shash_get_flags(cm) & TFM_RES_BAD_KEY_LEN);
  crypto_free_shash(cm);
}

}  // namespace
