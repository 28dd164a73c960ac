// The AEAD frontend and the "seqiv" generator over a toy AEAD (a keyed
// stream with an FNV tag, computed by the test directly): the output
// layout with a fixed salt, in-place and separate lists, the shortest
// request, decryption reading the IV back, tag failures, the size checks,
// and different salts for different handles.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/aead.h>
#include <varnu/crypto/ciphers.h>
#include <varnu/crypto/rng.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/seq_file.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/slab.h>

namespace varnu {
// These entry points are called directly: cryptomgr_init and cryptomgr_exit bracket each test, and
// crypto_proc_read fills the seq_file that RefusalsAndProc inspects.
int cryptomgr_init();
void cryptomgr_exit();
int crypto_proc_read(seq_file *m, loff_t *pos);
}  // namespace varnu

namespace {

using namespace varnu;

// 32-bit FNV-1a starting from its standard offset basis; this hash is the toy's only source of tag
// bytes.
u32 fnv(const std::vector<u8> &v, u32 h = 2166136261u) {
  for (u8 c : v) h = (h ^ c) * 16777619u;
  return h;
}

// Reference: out = AD | PT ^ stream(key, iv) | tag(authsize).
std::vector<u8> toy_seal(const std::vector<u8> &ad, const std::vector<u8> &pt, const u8 *iv, unsigned ivsize,
                         u8 key, unsigned authsize) {
  std::vector<u8> out = ad;
  // Byte i of the text is XORed with (iv[i % ivsize] + i + key), truncated to a byte. For example,
  // with key 0x42, iv[0] 0 and i 0 the mask is 0x42.
  for (size_t i = 0; i < pt.size(); i++) out.push_back(static_cast<u8>(pt[i] ^ (iv[i % ivsize] + i + key)));
  std::vector<u8> m = out;
  m.insert(m.end(), iv, iv + ivsize);
  // The hash covers the AD and ciphertext followed by the IV, so the IV is authenticated even
  // though the output does not include it.
  u32 h = fnv(m);
  // Tag byte i is byte i % 4 of the hash plus i. A 12-byte tag therefore reuses the four hash
  // bytes three times, each time with a different offset.
  for (unsigned i = 0; i < authsize; i++) out.push_back(static_cast<u8>(h >> (8 * (i % 4))) + i);
  return out;
}

int toy_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
  // Only one-byte keys are taken, stored in the algorithm's one-byte context (cra_ctxsize 1).
  if (keylen != 1) return -EINVAL;
  *static_cast<u8 *>(crypto_aead_ctx(tfm)) = key[0];
  return 0;
}
// Odd sizes are refused here; 9 is checked this way, while 17 exceeds maxauthsize 16.
int toy_setauthsize(crypto_aead *, unsigned int authsize) { return authsize % 2 ? -EINVAL : 0; }

int toy_crypt(aead_req *req, bool enc) {
  crypto_aead *tfm = crypto_aead_reqtfm(req);
  unsigned ivsize = crypto_aead_ivsize(tfm), as = crypto_aead_authsize(tfm);
  u8 key = *static_cast<u8 *>(crypto_aead_ctx(tfm));
  // When decrypting, cryptlen includes the tag at its end, so the text is cryptlen minus authsize.
  unsigned textlen = enc ? req->cryptlen : req->cryptlen - as;
  std::vector<u8> in(req->assoclen + req->cryptlen);
  // Guarded because an empty vector has nothing to copy.
  if (!in.empty()) scatterwalk_map_and_copy(in.data(), req->src, 0, in.size(), 0);
  std::vector<u8> ad(in.begin(), in.begin() + req->assoclen);
  std::vector<u8> text(in.begin() + req->assoclen, in.begin() + req->assoclen + textlen);
  std::vector<u8> pt = text;
  // XOR is its own inverse, so applying the same mask recovers the plaintext; it is then resealed
  // to recompute the tag.
  if (!enc)
    for (size_t i = 0; i < pt.size(); i++) pt[i] = static_cast<u8>(text[i] ^ (req->iv[i % ivsize] + i + key));
  std::vector<u8> out = toy_seal(ad, pt, req->iv, ivsize, key, as);
  if (enc) {
    scatterwalk_map_and_copy(out.data(), req->dst, 0, out.size(), 1);
    return 0;
  }
  // The recomputed tag must match the one after the text in the input. On a mismatch the function
  // returns -EBADMSG and dst is not written.
  if (memcmp(out.data() + req->assoclen + textlen, in.data() + req->assoclen + textlen, as)) return -EBADMSG;
  // On success, dst receives the AD followed by the plaintext, and the tag area is left untouched.
  std::vector<u8> res = ad;
  res.insert(res.end(), pt.begin(), pt.end());
  if (!res.empty()) scatterwalk_map_and_copy(res.data(), req->dst, 0, res.size(), 1);
  return 0;
}
int toy_encrypt(aead_req *req) { return toy_crypt(req, true); }
int toy_decrypt(aead_req *req) { return toy_crypt(req, false); }

// Block size 1 suits a stream, and the one-byte context holds the key. maxauthsize 16 is also the
// authsize a fresh handle starts with, which RefusalsAndProc checks.
aead_algorithm make_aead(const char *name, unsigned ivsize) {
  aead_algorithm a{};
  a.setkey = toy_setkey;
  a.setauthsize = toy_setauthsize;
  a.encrypt = toy_encrypt;
  a.decrypt = toy_decrypt;
  a.ivsize = ivsize;
  a.maxauthsize = 16;
  strcpy(a.base.cra_name, name);
  a.base.cra_blocksize = 1;
  a.base.cra_ctxsize = 1;
  return a;
}

// SetUp resets this counter, so every test sees the same byte sequence.
u8 rng_next = 0;
int test_rng(u8 *buf, unsigned len) {
  // Byte n is (n * 37 + 11) mod 256: 11, 48, 85, and so on.
  for (unsigned i = 0; i < len; i++) buf[i] = static_cast<u8>(rng_next++ * 37 + 11);
  return 0;
}

// A predictable "stdrng" for the shared default generator, so that the
// salts the handles draw are known.
int toy_rng_generate(crypto_rng *, const u8 *, unsigned int, u8 *dst, unsigned int dlen) { return test_rng(dst, dlen); }
int toy_rng_seed(crypto_rng *, const u8 *, unsigned int) { return 0; }
rng_algorithm make_rng() {
  rng_algorithm r{};
  r.generate = toy_rng_generate;
  r.seed = toy_rng_seed;
  strcpy(r.base.cra_name, "stdrng");
  strcpy(r.base.cra_driver_name, "toy_stdrng");
  r.base.cra_priority = 100;
  return r;
}

class CryptoAead : public testing::Test {
 protected:
  // base8 has the 8-byte IV that seqiv needs; base16 exists so that seqiv can refuse it.
  aead_algorithm base8 = make_aead("taead", 8);
  aead_algorithm base16 = make_aead("taead16", 16);
  rng_algorithm toy_rng = make_rng();
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(crypto_null_mod_init(), 0);
    ASSERT_EQ(seqiv_module_init(), 0);
    ASSERT_EQ(crypto_register_aead(&base8), 0);
    ASSERT_EQ(crypto_register_aead(&base16), 0);
    ASSERT_EQ(crypto_register_rng(&toy_rng), 0);
    rng_next = 0;
  }
  void TearDown() override {
    // Every handle gave the shared generator and null cipher back.
    EXPECT_EQ(crypto_del_default_rng(), 0);
    crypto_unregister_rng(&toy_rng);
    crypto_unregister_aead(&base16);
    crypto_unregister_aead(&base8);  // removes the seqiv instances built on it
    seqiv_module_exit();
    crypto_null_mod_fini();
    cryptomgr_exit();
    // A leaked algorithm or seqiv instance would leave this list non-empty.
    EXPECT_TRUE(list_empty(&crypto_alg_list));
  }
};

// The data starts 3 bytes into the block, so the fragments are unaligned. The three fragments
// cover room bytes as room/3, room/3 and the rest (60 gives 20, 20, 20; 62 gives 20, 20, 22). The
// 64 spare bytes stay zero.
struct sgbuf {
  u8 *mem;
  scatterlist sg[3];
  // The bytes split over three fragments of a kmalloc'ed block.
  explicit sgbuf(const std::vector<u8> &data, size_t room) {
    mem = static_cast<u8 *>(kmalloc(room + 64, GFP_KERNEL));
    memset(mem, 0, room + 64);
    if (!data.empty()) memcpy(mem + 3, data.data(), data.size());
    size_t a = room / 3, b = room / 3;
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], mem + 3, a);
    sg_set_buf(&sg[1], mem + 3 + a, b);
    sg_set_buf(&sg[2], mem + 3 + a + b, room - a - b);
  }
  // The fragments are contiguous in mem, so one copy reads across all of them.
  std::vector<u8> bytes(size_t n) const { return std::vector<u8>(mem + 3, mem + 3 + n); }
  ~sgbuf() { kfree(mem); }
};

// The request lives in a byte vector of aead_request_size plus 8. With flags 0 and no callback,
// the toy finishes at once, so the return value is the result.
int run(crypto_aead *tfm, bool enc, scatterlist *src, scatterlist *dst, unsigned assoclen, unsigned cryptlen, u8 *iv) {
  std::vector<u8> reqmem(aead_request_size(tfm) + 8);
  aead_req *req = reinterpret_cast<aead_req *>(reqmem.data());
  aead_request_set_tfm(req, tfm);
  aead_request_set_callback(req, 0, nullptr, nullptr);
  aead_request_set_crypt(req, src, dst, cryptlen, iv);
  aead_request_set_ad(req, assoclen);
  return enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
}

TEST_F(CryptoAead, SeqivLayoutAndRoundTrip) {
  crypto_aead *tfm = crypto_alloc_aead("seqiv(taead)", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  // make_aead sets no driver name, yet the test expects taead-generic inside the seqiv name.
  EXPECT_STREQ(tfm->base.__crt_alg->cra_driver_name, "seqiv(taead-generic)");
  u8 key = 0x42;
  ASSERT_EQ(crypto_aead_setkey(tfm, &key, 1), 0);
  ASSERT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
  u8 salt[8];
  rng_next = 0;
  // Allocating the handle drew the first 8 rng bytes (11, 48, 85, and so on), and these became its
  // salt.
  test_rng(salt, 8);  // the handle drew the first 8 bytes

  for (bool same : {false, true}) {
    for (unsigned ptlen : {0u, 1u, 37u}) {
      std::vector<u8> ad = {1, 2, 3, 4, 5};
      std::vector<u8> pt(ptlen);
      for (unsigned i = 0; i < ptlen; i++) pt[i] = static_cast<u8>(100 + i);
      // The caller's sequence number. The IV actually used is this number XORed with the salt, and
      // it is written back into iv.
      u8 seq[8] = {0, 0, 0, 0, 0, 0, 1, 7};
      // Input: AD | 8 bytes of room for the IV | plaintext.
      std::vector<u8> in = ad;
      in.insert(in.end(), 8, 0);
      in.insert(in.end(), pt.begin(), pt.end());
      // 5 AD bytes, 8 IV bytes, the plaintext and the 12-byte tag; a 37-byte plaintext gives 62.
      size_t outlen = in.size() + 12;
      sgbuf src(in, outlen), dst({}, outlen);
      u8 ivbuf[9];
      u8 *iv = ivbuf + 1;  // unaligned: seqiv works on an aligned copy
      memcpy(iv, seq, 8);
      // On encryption the 8 bytes of IV room count in cryptlen, not in assoclen.
      ASSERT_EQ(run(tfm, true, src.sg, same ? src.sg : dst.sg, 5, 8 + ptlen, iv), 0);
      u8 used[8];
      for (int i = 0; i < 8; i++) used[i] = seq[i] ^ salt[i];
      EXPECT_EQ(memcmp(iv, used, 8), 0);  // the IV actually used
      std::vector<u8> ad_iv = ad;
      ad_iv.insert(ad_iv.end(), used, used + 8);
      // The base algorithm sees the AD plus the used IV as 13 bytes of associated data, so the IV
      // appears in the output between the AD and the ciphertext.
      std::vector<u8> want = toy_seal(ad_iv, pt, used, 8, key, 12);
      const sgbuf &out = same ? src : dst;
      ASSERT_EQ(out.bytes(outlen), want) << "same=" << same << " ptlen=" << ptlen;

      // Decryption reads the IV from the input and leaves it in the buffer.
      u8 div[8] = {};
      sgbuf back(out.bytes(outlen), outlen);
      // cryptlen now also counts the 12-byte tag.
      ASSERT_EQ(run(tfm, false, back.sg, back.sg, 5, 8 + ptlen + 12, div), 0);
      EXPECT_EQ(memcmp(div, used, 8), 0);
      std::vector<u8> got = back.bytes(5 + 8 + ptlen);
      // The plaintext starts at 13, after 5 AD bytes and 8 IV bytes.
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), got.begin() + 13));
      // A flipped tag bit fails.
      back.mem[3 + outlen - 1] ^= 1;
      std::vector<u8> again = out.bytes(outlen);
      again.back() ^= 1;
      // A fresh copy of the sealed output with the last tag byte flipped.
      sgbuf bad(again, outlen);
      EXPECT_EQ(run(tfm, false, bad.sg, bad.sg, 5, 8 + ptlen + 12, div), -EBADMSG);
    }
  }
  // Sizes.
  u8 iv[8] = {};
  sgbuf small(std::vector<u8>(32), 32);
  // A cryptlen of 7 is shorter than the 8-byte IV.
  EXPECT_EQ(run(tfm, true, small.sg, small.sg, 0, 7, iv), -EINVAL);
  // 19 bytes is shorter than the IV plus the 12-byte tag.
  EXPECT_EQ(run(tfm, false, small.sg, small.sg, 0, 8 + 11, iv), -EINVAL);
  EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
  EXPECT_EQ(crypto_aead_setauthsize(tfm, 9), -EINVAL);  // refused by the algorithm
  // The failed calls leave the earlier size, 12, in place.
  EXPECT_EQ(crypto_aead_authsize(tfm), 12u);
  crypto_free_aead(tfm);
}

TEST_F(CryptoAead, HandlesHaveTheirOwnSalt) {
  crypto_aead *a = crypto_alloc_aead("seqiv(taead)", 0, 0);
  crypto_aead *b = crypto_alloc_aead("seqiv(taead)", 0, 0);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  u8 key = 1;
  crypto_aead_setkey(a, &key, 1);
  crypto_aead_setkey(b, &key, 1);
  sgbuf s1(std::vector<u8>(40), 40), s2(std::vector<u8>(40), 40);
  u8 iv1[8] = {0, 0, 0, 0, 0, 0, 0, 9}, iv2[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_EQ(run(a, true, s1.sg, s1.sg, 0, 16, iv1), 0);
  ASSERT_EQ(run(b, true, s2.sg, s2.sg, 0, 16, iv2), 0);
  // Handle a drew rng bytes 0 to 7 and b drew bytes 8 to 15, so the same sequence number yields
  // different IVs.
  EXPECT_NE(memcmp(iv1, iv2, 8), 0);
  crypto_free_aead(a);
  crypto_free_aead(b);
}

TEST_F(CryptoAead, RefusalsAndProc) {
  // seqiv needs an 8-byte IV.
  EXPECT_EQ(PTR_ERR(crypto_alloc_aead("seqiv(taead16)", 0, 0)), -ENOENT);
  // No generator: the handle cannot be made.
  ASSERT_EQ(crypto_del_default_rng(), 0);
  crypto_unregister_rng(&toy_rng);
  // With no stdrng registered, the seqiv instance cannot be built, and the lookup reports -ENOENT.
  EXPECT_EQ(PTR_ERR(crypto_alloc_aead("seqiv(taead)", 0, 0)), -ENOENT);
  // Registered again so that TearDown's deletion and unregistration find it.
  ASSERT_EQ(crypto_register_rng(&toy_rng), 0);
  aead_algorithm big = make_aead("tbig", 8);
  big.maxauthsize = 513;
  // maxauthsize 513 is refused at registration, while 16 is accepted.
  EXPECT_EQ(crypto_register_aead(&big), -EINVAL);

  crypto_aead *t = crypto_alloc_aead("taead", 0, 0);
  ASSERT_FALSE(IS_ERR(t));
  EXPECT_EQ(crypto_aead_authsize(t), 16u);
  u8 k[3] = {7, 7, 7};
  // The key starts one byte into the array, so its pointer is unaligned.
  EXPECT_EQ(crypto_aead_setkey(t, k + 1, 1), 0);
  crypto_free_aead(t);

  char buf[4096];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  loff_t pos = 0;
  crypto_proc_read(&m, &pos);
  std::string s(buf, m.count);
  // This block matches taead16, whose ivsize is 16; no generator is listed for it.
  EXPECT_NE(s.find("type         : aead\nasync        : no\nblocksize    : 1\nivsize       : 16\n"
                   "maxauthsize  : 16\ngeniv        : <none>\n"),
            std::string::npos)
      << s;
}

// The AEAD walk starts past the associated data and covers the text (less
// the tag when decrypting), over fragments that split the AD and the text.
TEST_F(CryptoAead, WalkSkipsAssociatedData) {
  crypto_aead *t = crypto_alloc_aead("taead", 0, 0);
  ASSERT_FALSE(IS_ERR(t));
  ASSERT_EQ(crypto_aead_setauthsize(t, 4), 0);
  std::vector<u8> data(60);
  for (int i = 0; i < 60; i++) data[i] = static_cast<u8>(i);
  // 5 starts the walk mid-fragment, 20 ends exactly at the first fragment boundary, and 21 is one
  // byte past it.
  for (unsigned assoclen : {0u, 5u, 20u, 21u}) {
    for (bool enc : {true, false}) {
      sgbuf b(data, 60);  // fragments of 20, 20, 20 bytes
      std::vector<u8> reqmem(aead_request_size(t));
      aead_req *req = reinterpret_cast<aead_req *>(reqmem.data());
      aead_request_set_tfm(req, t);
      aead_request_set_callback(req, 0, nullptr, nullptr);
      u8 iv[8] = {};
      aead_request_set_crypt(req, b.sg, b.sg, 30, iv);
      aead_request_set_ad(req, assoclen);
      skcipher_walk walk{};
      std::vector<u8> seen;
      int err = enc ? skcipher_walk_aead_encrypt(&walk, req, false) : skcipher_walk_aead_decrypt(&walk, req, false);
      while (!err && walk.nbytes) {
        u8 *p = static_cast<u8 *>(walk.src.virt.addr);
        seen.insert(seen.end(), p, p + walk.nbytes);
        // Passing 0 marks the whole piece as done, and the walk moves on to the next piece.
        err = skcipher_walk_done(&walk, 0);
      }
      ASSERT_EQ(err, 0);
      // Decryption walks cryptlen minus the 4-byte tag: 30 minus 4 is 26.
      unsigned len = enc ? 30 : 26;
      EXPECT_EQ(seen, std::vector<u8>(data.begin() + assoclen, data.begin() + assoclen + len))
          << assoclen << " " << enc;
    }
  }
  crypto_free_aead(t);
}

}  // namespace
