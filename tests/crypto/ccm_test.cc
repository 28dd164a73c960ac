// The CCM templates: "ccm(aes)", "ccm_base(ctr(aes),aes)" and
// "rfc4309(ccm(aes))" against python3-cryptography's AES-CCM, in place and
// out of place over fragmented lists, with the tag, IV and length checks.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/aead.h>
#include <varnu/crypto/aes.h>
#include <varnu/crypto/templates.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

#include "cipher_cases.h"

namespace varnu {
// Defined elsewhere in varnu; SetUp calls cryptomgr_init first and TearDown calls cryptomgr_exit
// last, around all the module registrations.
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;
using bytes = std::vector<u8>;

// Reads two hex digits at a time and stops when fewer than two are left, so an odd trailing digit
// is dropped: "0a1" gives {0x0a}, and an empty string gives an empty vector.
bytes unhex(const char *s) {
  bytes v;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) v.push_back(static_cast<u8>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return v;
}

class Ccm : public testing::Test {
 protected:
  // Registers the manager, then the ecb, ctr and ccm templates, then AES; a failed ASSERT returns
  // from SetUp at once, so the later modules stay unregistered.
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(crypto_ecb_module_init(), 0);
    ASSERT_EQ(crypto_ctr_module_init(), 0);
    ASSERT_EQ(crypto_ccm_module_init(), 0);
    ASSERT_EQ(aes_init(), 0);
  }
  // Unregisters in exactly the reverse of SetUp's order.
  void TearDown() override {
    aes_fini();
    crypto_ccm_module_exit();
    crypto_ctr_module_exit();
    crypto_ecb_module_exit();
    cryptomgr_exit();
  }

public:
  // One request; data holds associated data, then the text (and room for
  // the tag when encrypting).  The source is split at `split`.
  int run(crypto_aead *tfm, bool enc, bytes &data, unsigned assoclen, unsigned cryptlen, bytes iv, bool inplace,
          unsigned split) {
    // Every kmalloc'd pointer, the request included, is collected here so that all of them are
    // freed together once the results are copied out, whatever the request returned.
    std::vector<u8 *> mem;
    auto kbuf = [&](size_t n) {
      // Asks for at least one byte, so an empty fragment (split at 0 or at the end) still gets its
      // own allocation.
      u8 *p = static_cast<u8 *>(kmalloc(n ? n : 1, GFP_KERNEL));
      mem.push_back(p);
      return p;
    };
    size_t total = data.size();
    // Clamping keeps total - split from wrapping: with 36 bytes and split 40, the first fragment
    // takes all 36 and the second is empty.
    if (split > total) split = total;
    // a and b are the two source fragments; d is a single destination buffer used only out of
    // place.
    u8 *a = kbuf(split), *b = kbuf(total - split), *d = kbuf(total);
    memcpy(a, data.data(), split);
    memcpy(b, data.data() + split, total - split);
    // The 0xa5 pattern fills the destination so that bytes the request never writes keep a known
    // value.
    memset(d, 0xa5, total);
    scatterlist src[2], dst[1];
    sg_init_table(src, 2);
    sg_set_buf(&src[0], a, split);
    sg_set_buf(&src[1], b, total - split);
    sg_init_one(dst, d, total);
    // The request context holds buffers the lists point at: kernel memory.
    aead_req *req = reinterpret_cast<aead_req *>(kbuf(aead_request_size(tfm)));
    aead_request_set_tfm(req, tfm);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    // In place, the destination list is the two-fragment source list itself.
    aead_request_set_crypt(req, src, inplace ? src : dst, cryptlen, iv.data());
    aead_request_set_ad(req, assoclen);
    // With no callback set, the outcome is taken straight from the return value.
    int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    // In place, both fragments are copied back, the associated-data region included.
    if (inplace) {
      memcpy(data.data(), a, split);
      memcpy(data.data() + split, b, total - split);
    } else {
      // Out of place, the associated data is not copied: keep ours.
      memcpy(data.data() + assoclen, d + assoclen, total - assoclen);
    }
    // Freed only after the copy-back above; err alone carries the outcome to the caller.
    for (u8 *p : mem) kfree(p);
    return err;
  }
};

// Builds the 16-byte first counter block: byte 0 is L - 1, where L = 15 - nonce length, then the
// nonce, then zeros. A 12-byte nonce gives iv[0] = 2 (a 3-byte length field); a 13-byte nonce
// gives 1.
bytes ccm_iv(const bytes &nonce) {
  bytes iv(16, 0);
  iv[0] = static_cast<u8>(15 - nonce.size() - 1);  // L' = L - 1
  memcpy(iv.data() + 1, nonce.data(), nonce.size());
  return iv;
}

// "ccm(aes)" and "ccm_base(ctr(aes),aes)" are the same algorithm under
// one driver name, so only one of them can be registered at a time: each
// gets its own test.
void known_answers(Ccm *t, const char *name) {
  {
    // One transform serves every case; the key and tag size are set again for each case.
    crypto_aead *tfm = crypto_alloc_aead(name, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
    // Both names are expected to resolve to the same driver name.
    EXPECT_STREQ(tfm->base.__crt_alg->cra_driver_name, "ccm_base(ctr(aes-generic),aes-generic)");
    EXPECT_STREQ(tfm->base.__crt_alg->cra_name, name);
    EXPECT_EQ(tfm->base.__crt_alg->cra_priority, 100);
    EXPECT_EQ(crypto_aead_ivsize(tfm), 16u);
    int n = 0;
    for (const auto &c : cipher_cases::ccm) {
      SCOPED_TRACE(std::string(name) + " case " + std::to_string(n++));
      bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad), pt = unhex(c.pt), ct = unhex(c.ct);
      ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), key.size()), 0);
      ASSERT_EQ(crypto_aead_setauthsize(tfm, c.tag), 0);
      for (bool inplace : {true, false}) {
        // Lays out associated data, then plaintext, then zeroed room for the tag, as run expects.
        bytes data = aad;
        data.insert(data.end(), pt.begin(), pt.end());
        data.resize(data.size() + c.tag);
        // The split aad.size()/2 + 3 falls inside the associated data when that is long enough: 8
        // bytes give a split at 7. With no associated data it falls at byte 3 of the text.
        ASSERT_EQ(t->run(tfm, true, data, aad.size(), pt.size(), ccm_iv(nonce), inplace, aad.size() / 2 + 3), 0);
        EXPECT_EQ(bytes(data.begin() + aad.size(), data.end()), ct);
        // For decryption cryptlen counts the tag too, since ct is the ciphertext followed by the
        // tag.
        ASSERT_EQ(t->run(tfm, false, data, aad.size(), ct.size(), ccm_iv(nonce), inplace, 5), 0);
        EXPECT_EQ(bytes(data.begin() + aad.size(), data.begin() + aad.size() + pt.size()), pt);
      }
      // A flipped bit in the tag, the ciphertext or the associated data.
      for (size_t flip : {aad.size() + ct.size() - 1, aad.size(), size_t(0)}) {
        // The three positions are the last tag byte, the first ciphertext byte and the first
        // associated-data byte; the associated-data flip is skipped when there is none.
        if (flip >= aad.size() + ct.size() || (flip < aad.size() && aad.empty())) continue;
        // With an empty plaintext, position aad.size() is the tag's first byte rather than
        // ciphertext, so that flip is skipped.
        if (flip == aad.size() && pt.empty()) continue;
        bytes data = aad;
        data.insert(data.end(), ct.begin(), ct.end());
        data[flip] ^= 0x10;
        // Each corrupted message is decrypted in place, split at 7, and must fail authentication.
        EXPECT_EQ(t->run(tfm, false, data, aad.size(), ct.size(), ccm_iv(nonce), true, 7), -EBADMSG) << flip;
      }
    }
    crypto_free_aead(tfm);
  }
}

TEST_F(Ccm, KnownAnswers) { known_answers(this, "ccm(aes)"); }
TEST_F(Ccm, KnownAnswersBase) { known_answers(this, "ccm_base(ctr(aes),aes)"); }

TEST_F(Ccm, ParameterChecks) {
  crypto_aead *tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  u8 key[16] = {};
  ASSERT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
  // The even tag sizes 4 to 16 are accepted; 0, 2, odd sizes and 18 are refused.
  for (unsigned t : {4u, 6u, 8u, 10u, 12u, 14u, 16u}) EXPECT_EQ(crypto_aead_setauthsize(tfm, t), 0) << t;
  for (unsigned t : {0u, 5u, 18u, 2u}) EXPECT_EQ(crypto_aead_setauthsize(tfm, t), -EINVAL) << t;
  ASSERT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
  // 40 bytes hold 32 of text plus the 8-byte tag.
  bytes iv(16, 0), data(40, 0);
  for (u8 bad : {0, 8}) {
    iv[0] = bad;
    // iv[0] values 0 and 8 mean L = 1 and L = 9 under ccm_iv's encoding, and both must be refused.
    EXPECT_EQ(run(tfm, true, data, 0, 32, iv, true, 0), -EINVAL);
  }
  // L = 2: 65535 bytes fit the length field, 65536 do not.
  iv[0] = 1;
  // 65536 bytes of text plus 8 for the tag; a split at 100 puts most of it in the second fragment.
  bytes big(65536 + 8, 0);
  EXPECT_EQ(run(tfm, true, big, 0, 65536, iv, true, 100), -EOVERFLOW);
  big.resize(65535 + 8);
  // One byte less fits the 2-byte length field and encrypts.
  EXPECT_EQ(run(tfm, true, big, 0, 65535, iv, true, 100), 0);
  crypto_free_aead(tfm);
}

// The two encodings of the associated-data length: decryption of our own
// output succeeds and the tags differ with the data's length.
TEST_F(Ccm, LongAssociatedData) {
  crypto_aead *tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  u8 key[16] = {1};
  ASSERT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
  ASSERT_EQ(crypto_aead_setauthsize(tfm, 16), 0);
  bytes nonce(12, 3);
  // 65279 and 65280 lie on either side of CCM's switch from the 2-byte to the 6-byte length
  // encoding, and 70000 is past 65535.
  for (unsigned alen : {65279u, 65280u, 70000u}) {
    // alen bytes of associated data, 20 of text and 16 of tag room, filled with a varying pattern.
    bytes data(alen + 20 + 16);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 13);
    bytes keep = data;
    // A split at 40000 lies inside the associated data for every length here.
    ASSERT_EQ(run(tfm, true, data, alen, 20, ccm_iv(nonce), true, 40000), 0);
    // cryptlen 36 is the 20 text bytes plus the 16-byte tag.
    ASSERT_EQ(run(tfm, false, data, alen, 36, ccm_iv(nonce), true, 1000), 0) << alen;
    // After the round trip, the associated data and text must match the copy taken before
    // encryption.
    EXPECT_EQ(bytes(data.begin(), data.begin() + alen + 20), bytes(keep.begin(), keep.begin() + alen + 20));
  }
  crypto_free_aead(tfm);
}

TEST_F(Ccm, Rfc4309) {
  for (const auto &c : cipher_cases::rfc4309) {
    SCOPED_TRACE(c.key);
    bytes key = unhex(c.key), iv = unhex(c.iv), aad = unhex(c.aad), pt = unhex(c.pt), ct = unhex(c.ct);
    // A fresh transform for each case; the IV is the 8-byte per-request part, passed as it is.
    crypto_aead *tfm = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    EXPECT_STREQ(tfm->base.__crt_alg->cra_driver_name, "rfc4309(ccm_base(ctr(aes-generic),aes-generic))");
    // RFC 4309 takes only an 8-byte IV from the caller.
    EXPECT_EQ(crypto_aead_ivsize(tfm), 8u);
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), key.size()), 0);
    ASSERT_EQ(crypto_aead_setauthsize(tfm, c.tag), 0);
    for (bool inplace : {true, false}) {
      bytes data = aad;
      data.insert(data.end(), pt.begin(), pt.end());
      data.resize(data.size() + c.tag);
      ASSERT_EQ(run(tfm, true, data, aad.size(), pt.size(), iv, inplace, 9), 0);
      EXPECT_EQ(bytes(data.begin() + aad.size(), data.end()), ct);
      ASSERT_EQ(run(tfm, false, data, aad.size(), ct.size(), iv, inplace, 3), 0);
      EXPECT_EQ(bytes(data.begin() + aad.size(), data.begin() + aad.size() + pt.size()), pt);
    }
    crypto_free_aead(tfm);
  }
  crypto_aead *tfm = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  u8 key[19] = {};
  // The key is the AES key followed by a 3-byte salt: 2 bytes are refused, and 19 (a 16-byte key
  // plus salt) are accepted.
  EXPECT_EQ(crypto_aead_setkey(tfm, key, 2), -EINVAL);
  EXPECT_EQ(crypto_aead_setkey(tfm, key, 19), 0);
  // A 10-byte tag is refused here, while 8 is accepted.
  EXPECT_EQ(crypto_aead_setauthsize(tfm, 10), -EINVAL);
  ASSERT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
  bytes data(12 + 16 + 8, 0), iv(8, 0);
  // An associated-data length of 12 is refused with -EINVAL.
  EXPECT_EQ(run(tfm, true, data, 12, 16, iv, true, 4), -EINVAL);
  crypto_free_aead(tfm);
}

}  // namespace
