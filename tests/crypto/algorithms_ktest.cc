// The built-in algorithms in the test image: the image's initcalls register
// them (through the manager's self-test gate), and the known-answer tables
// the host tests use run here on the processor: digests, AES/DES/3DES and
// ARC4, the hmac/cmac/ctr/rfc3686/ccm/rfc4309 templates, CRC32C, deflate
// and LZO round trips and the HMAC DRBG sets.
#include "host/ktest.h"
#include "ktest/boot_initcalls.h"

#include <varnu/crypto.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/rng.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/err.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "cipher_cases.h"
#include "digest_cases.h"
#include "drbg_cases.h"

namespace varnu {
namespace {

// The algorithms the crypto initcalls register, by driver name (the MD4
// and MD5 records have no driver name of their own: it is their name).
struct registered_case {
  // Looked up together with ALG_TYPE_MASK, so the registered record must be of exactly this kind
  // under the mask and not just share the name.
  const char *driver;
  u32 type;
};
constexpr registered_case registered[] = {
    {"md4", ALG_TYPE_SHASH},          {"md5", ALG_TYPE_SHASH},
    {"sha1-generic", ALG_TYPE_SHASH}, {"sha224-generic", ALG_TYPE_SHASH},
    {"sha256-generic", ALG_TYPE_SHASH}, {"crc32c-generic", ALG_TYPE_SHASH},
    {"aes-generic", ALG_TYPE_CIPHER}, {"des-generic", ALG_TYPE_CIPHER},
    {"des3_ede-generic", ALG_TYPE_CIPHER}, {"arc4-generic", ALG_TYPE_CIPHER},
    {"ecb(arc4)-generic", ALG_TYPE_BLKCIPHER}, {"cipher_null-generic", ALG_TYPE_CIPHER},
    {"ecb-cipher_null", ALG_TYPE_BLKCIPHER}, {"drbg_nopr_hmac_sha256", ALG_TYPE_RNG},
    {"drbg_pr_hmac_sha1", ALG_TYPE_RNG},
};
// The compressors: their registration sets up the per-processor scratch
// buffers with vmalloc.
constexpr registered_case registered_compressors[] = {
    {"deflate-generic", ALG_TYPE_COMPRESS},
    {"deflate-scomp", ALG_TYPE_SCOMPRESS},
    {"lzo-generic", ALG_TYPE_COMPRESS},
    {"lzo-scomp", ALG_TYPE_SCOMPRESS},
};

// The registered record of a driver name, or null.
crypto_alg *find(const char *driver, u32 type) {
  // On success the returned record carries a reference that the caller must drop with
  // crypto_mod_put. An error pointer becomes null here so that callers test a single value.
  crypto_alg *alg = crypto_alg_mod_lookup(driver, type, ALG_TYPE_MASK);
  return IS_ERR(alg) ? nullptr : alg;
}

void expect_registered(ktest_ctx *ktest_ctx_, const registered_case &c) {
  // The initcalls run first so that the registry holds the image's algorithms before the lookup.
  // ALG_TESTED then shows that the record went through the self-test gate and was not just listed.
  ktest_boot_initcalls();
  crypto_alg *alg = find(c.driver, c.type);
  KTEST_EXPECT_TRUE(alg != nullptr);
  // A missing record has already been reported by the expectation above, and returning here keeps
  // the null from being dereferenced.
  if (!alg) return;
  KTEST_EXPECT_TRUE(alg->cra_flags & ALG_TESTED);
  crypto_mod_put(alg);
}

KTEST_TABLE(CryptoBoot, AlgorithmsRegisteredAndTested, registered, c) { expect_registered(ktest_ctx_, c); }

// The compressor rows sit in a separate table because only that table carries KTEST_NEEDS_VMALLOC,
// so the rows in `registered` run without it.
KTEST_TABLE_F(CryptoBoot, CompressorsRegisteredAndTested, KTEST_NEEDS_VMALLOC, registered_compressors, c) {
  expect_registered(ktest_ctx_, c);
}

// The templates answer instance names, and the default generator works.
KTEST(CryptoBoot, TemplatesAndDefaultGenerator) {
  ktest_boot_initcalls();
  static const char *const names[] = {"hmac(sha256)",      "cmac(aes)", "ecb(aes)",         "ctr(aes)",
                                      "rfc3686(ctr(aes))", "ccm(aes)",  "rfc4309(ccm(aes))"};
  for (const char *name : names) {
    // A type and mask of 0 accept any kind of algorithm. So a name that is not registered yet can
    // still be built from its template during this lookup, and the test then checks that the
    // instance passed its self-test.
    crypto_alg *alg = crypto_alg_mod_lookup(name, 0, 0);
    KTEST_EXPECT_FALSE(IS_ERR(alg));
    if (!IS_ERR(alg)) {
      KTEST_EXPECT_TRUE(alg->cra_flags & ALG_TESTED);
      crypto_mod_put(alg);
    }
  }
  // The IV generator over them: its handles draw their salt from the
  // default generator and copy through the shared null cipher.
  crypto_aead *geniv = crypto_alloc_aead("seqiv(rfc4309(ccm(aes)))", 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(geniv));
  if (!IS_ERR(geniv)) crypto_free_aead(geniv);
  // Takes a reference on the shared default generator; the crypto_put_default_rng at the end of
  // the test balances it.
  KTEST_EXPECT_EQ(crypto_get_default_rng(), 0);
  u8 a[32] = {}, b[32] = {};
  KTEST_EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, a, sizeof(a)), 0);
  KTEST_EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, b, sizeof(b)), 0);
  // Two 32-byte draws must differ. A generator that is stuck on one output, or that leaves the
  // zeroed buffers untouched, fails here.
  KTEST_EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  crypto_put_default_rng();
}

// The jitter source either registered (its health test accepted the
// processor's counter) or refused cleanly: the boot went on, nothing of it
// is registered, and the generators work without it.
KTEST(CryptoBoot, JitterSourceRegisteredOrRefused) {
  ktest_boot_initcalls();
  crypto_alg *alg = find("jitterentropy_rng", ALG_TYPE_RNG);
  // An absent jitter source is the refused case and is accepted as it is. Only a source that did
  // register has to be tested and usable.
  if (!alg) return;
  KTEST_EXPECT_TRUE(alg->cra_flags & ALG_TESTED);
  crypto_mod_put(alg);
  // The source is allocated by driver name, so this checks the same record that the lookup above
  // found.
  crypto_rng *rng = crypto_alloc_rng("jitterentropy_rng", 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(rng));
  if (IS_ERR(rng)) return;
  u8 out[16];
  KTEST_EXPECT_EQ(crypto_rng_get_bytes(rng, out, sizeof(out)), 0);
  crypto_free_rng(rng);
}

// Byte strings of the case tables, in kernel memory.
struct kbytes {
  u8 *p = nullptr;
  unsigned int n = 0;
  // Each pair of hex digits becomes one byte, so "0a1F" gives n = 2 and the bytes 0x0a, 0x1f; an
  // odd trailing digit is dropped. The buffer is zeroed and has extra + 1 bytes beyond n, so an
  // empty string still gets a buffer. If the allocation fails, p is null and n keeps the decoded
  // length.
  explicit kbytes(const char *hex, unsigned int extra = 0) {
    n = static_cast<unsigned int>(strlen(hex) / 2);
    p = static_cast<u8 *>(kzalloc(n + extra + 1, GFP_KERNEL));
    for (unsigned int i = 0; p && i < n; i++) p[i] = static_cast<u8>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  // Copying is deleted because the destructor frees p, and a copy would free the same buffer
  // twice.
  kbytes(const kbytes &) = delete;
  kbytes &operator=(const kbytes &) = delete;
  ~kbytes() { kfree(p); }
  // Digits map to their value. Letters are lowercased with the 0x20 bit and mapped from 10, so 'F'
  // (0x46) becomes 'f' (0x66) and gives 15.
  static unsigned int nibble(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
};

// Builds a one-shot request sized by shash_req_size for the transform and digests the whole buffer
// in a single call. It returns false when the transform cannot be allocated or the digest fails,
// and out is then not meaningful.
bool digest_of(const char *alg, const u8 *data, unsigned int len, u8 *out) {
  crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
  if (IS_ERR(tfm)) return false;
  u8 *mem = static_cast<u8 *>(kzalloc(shash_req_size(tfm), GFP_KERNEL));
  shash_req *d = reinterpret_cast<shash_req *>(mem);
  d->tfm = tfm;
  bool ok = mem && crypto_shash_digest(d, data, len, out) == 0;
  kfree(mem);
  crypto_free_shash(tfm);
  return ok;
}

KTEST_TABLE(CryptoKat, DigestTexts, digest_cases::texts, c) {
  ktest_boot_initcalls();
  u8 out[32];
  KTEST_EXPECT_TRUE(digest_of(c.alg, reinterpret_cast<const u8 *>(c.text), c.len, out));
  // The digest length comes from the algorithm name: 20 for sha1, 28 for sha224, 32 for sha256,
  // and 16 for the rest (md4 and md5). out is sized for the largest of these.
  unsigned int n = !strcmp(c.alg, "sha1") ? 20 : !strcmp(c.alg, "sha224") ? 28 : !strcmp(c.alg, "sha256") ? 32 : 16;
  KTEST_EXPECT_EQ(memcmp(out, c.digest, n), 0);
}

KTEST_TABLE(CryptoKat, DigestLcgMessages, digest_cases::lcgs, c) {
  ktest_boot_initcalls();
  // The + 1 keeps a zero-length message from asking for a zero-byte allocation.
  u8 *msg = static_cast<u8 *>(kmalloc(c.len + 1, GFP_KERNEL));
  KTEST_EXPECT_TRUE(msg != nullptr);
  if (!msg) return;
  // The message is a 32-bit linear congruential sequence, and each byte is bits 16 to 23 of the
  // next state. For example, seed 0 gives x = 12345 = 0x3039, so the first byte is 0x00. The
  // table's digests depend on this exact sequence.
  u32 x = c.seed;
  for (u32 i = 0; i < c.len; i++) {
    x = x * 1103515245u + 12345u;
    msg[i] = static_cast<u8>(x >> 16);
  }
  u8 out[32];
  KTEST_EXPECT_TRUE(digest_of(c.alg, msg, c.len, out));
  unsigned int n = !strcmp(c.alg, "sha1") ? 20 : !strcmp(c.alg, "sha224") ? 28 : !strcmp(c.alg, "sha256") ? 32 : 16;
  KTEST_EXPECT_EQ(memcmp(out, c.digest, n), 0);
  kfree(msg);
}

// RFC 3720 B.4 and the check value of "123456789".
struct crc32c_case {
  u8 fill;  // 0x00, 0xff, or 1 = ascending, 2 = descending, 3 = "123456789"
  u32 crc;
};
constexpr crc32c_case crc32c_cases[] = {
    {0x00, 0x8a9136aau}, {0xff, 0x62a8ab43u}, {1, 0x46dd794eu}, {2, 0x113fdb5cu}, {3, 0xe3069283u},
};

KTEST_TABLE(CryptoKat, Crc32c, crc32c_cases, c) {
  ktest_boot_initcalls();
  u8 data[32];
  unsigned int len = 32;
  // Fills 1 and 2 give the ascending and descending 32-byte patterns, and 0x00 and 0xff fill every
  // byte with that value. Fill 3 first writes the byte 3 everywhere and is then overwritten below.
  for (unsigned int i = 0; i < 32; i++)
    data[i] = c.fill == 1 ? static_cast<u8>(i) : c.fill == 2 ? static_cast<u8>(31 - i) : c.fill;
  if (c.fill == 3) {
    memcpy(data, "123456789", 9);
    len = 9;
  }
  u8 out[4];
  KTEST_EXPECT_TRUE(digest_of("crc32c", data, len, out));
  // The CRC is read with byte 0 as its lowest byte. out[3] is widened to u32 before the 24-bit
  // shift, so a top byte of 0x80 or more does not overflow a signed int.
  KTEST_EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | static_cast<u32>(out[3]) << 24, c.crc);
}

// One skcipher request over a list of two fragments split at `split`.
int skcrypt(crypto_skcipher *tfm, bool enc, u8 *data, unsigned int n, u8 *iv, unsigned int split) {
  // A split past the end is clamped, so a large split such as 500 leaves the second fragment
  // empty.
  if (split > n) split = n;
  // Both fragments are separate allocations, so the cipher must walk across a real break in
  // memory. The + 1 keeps an empty fragment from asking for zero bytes.
  u8 *a = static_cast<u8 *>(kmalloc(split + 1, GFP_KERNEL)), *b = static_cast<u8 *>(kmalloc(n - split + 1, GFP_KERNEL));
  u8 *reqmem = static_cast<u8 *>(kzalloc(skcipher_request_size(tfm), GFP_KERNEL));
  int err = -ENOMEM;
  if (a && b && reqmem) {
    memcpy(a, data, split);
    memcpy(b, data + split, n - split);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], a, split);
    sg_set_buf(&sg[1], b, n - split);
    skcipher_req *req = reinterpret_cast<skcipher_req *>(reqmem);
    skcipher_request_set_tfm(req, tfm);
    skcipher_request_set_callback(req, 0, nullptr, nullptr);
    // The request works in place (source list = destination list) over n bytes. A null iv is
    // passed through for modes that take none, such as ECB.
    skcipher_request_set_crypt(req, sg, sg, n, iv);
    err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
    // The fragments are copied back whatever err is, so on failure data holds whatever the
    // fragments contain.
    memcpy(data, a, split);
    memcpy(data + split, b, n - split);
  }
  kfree(reqmem);
  kfree(b);
  kfree(a);
  return err;
}

KTEST_TABLE(CryptoKat, BlockCiphersOverEcb, cipher_cases::blocks, c) {
  ktest_boot_initcalls();
  // d starts as a copy of the plaintext and serves as the working buffer, with the same length as
  // pt.
  kbytes key(c.key), pt(c.pt), ct(c.ct), d(c.pt);
  // The single-block interface.
  crypto_cipher *one = crypto_alloc_cipher(c.alg, 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(one));
  if (IS_ERR(one)) return;
  KTEST_EXPECT_EQ(crypto_cipher_setkey(one, key.p, key.n), 0);
  unsigned int bs = crypto_cipher_blocksize(one);
  // The text is encrypted one block at a time, which assumes pt.n is a multiple of the block size.
  // For AES (bs = 16) with 32 bytes, that means calls at offsets 0 and 16.
  for (unsigned int i = 0; i < pt.n; i += bs) crypto_cipher_encrypt_one(one, d.p + i, pt.p + i);
  KTEST_EXPECT_EQ(memcmp(d.p, ct.p, ct.n), 0);
  crypto_free_cipher(one);
  // The ECB template over a list that splits a block.
  char name[CRYPTO_MAX_ALG_NAME];
  // Builds the template name from the case's algorithm, for example "aes" becomes "ecb(aes)".
  strcpy(name, "ecb(");
  strcat(name, c.alg);
  strcat(name, ")");
  crypto_skcipher *sk = crypto_alloc_skcipher(name, 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(sk));
  if (IS_ERR(sk)) return;
  KTEST_EXPECT_EQ(crypto_skcipher_setkey(sk, key.p, key.n), 0);
  memcpy(d.p, pt.p, pt.n);
  // A split of bs + 3 (19 for AES) puts one whole block and 3 bytes of the next in the first
  // fragment, so the second block straddles the break. Decryption then splits at 5, inside the
  // first block.
  KTEST_EXPECT_EQ(skcrypt(sk, true, d.p, d.n, nullptr, bs + 3), 0);
  KTEST_EXPECT_EQ(memcmp(d.p, ct.p, ct.n), 0);
  KTEST_EXPECT_EQ(skcrypt(sk, false, d.p, d.n, nullptr, 5), 0);
  KTEST_EXPECT_EQ(memcmp(d.p, pt.p, pt.n), 0);
  crypto_free_skcipher(sk);
}

KTEST_TABLE(CryptoKat, Arc4Streams, cipher_cases::arc4, c) {
  ktest_boot_initcalls();
  kbytes key(c.key), stream(c.stream);
  // A zeroed buffer makes the "ciphertext" equal to the keystream itself, so it can be compared
  // directly with the case's stream.
  u8 *d = static_cast<u8 *>(kzalloc(stream.n, GFP_KERNEL));
  crypto_skcipher *sk = crypto_alloc_skcipher("ecb(arc4)", 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(sk));
  if (IS_ERR(sk) || !d) {
    kfree(d);
    return;
  }
  KTEST_EXPECT_EQ(crypto_skcipher_setkey(sk, key.p, key.n), 0);
  // Two calls continue the stream.
  KTEST_EXPECT_EQ(skcrypt(sk, true, d, 10, nullptr, 3), 0);
  // The second call starts at byte 10 of the same keyed transform. It only matches the table if
  // the stream state carries over from the first call instead of restarting at the key.
  KTEST_EXPECT_EQ(skcrypt(sk, true, d + 10, stream.n - 10, nullptr, 500), 0);
  KTEST_EXPECT_EQ(memcmp(d, stream.p, stream.n), 0);
  crypto_free_skcipher(sk);
  kfree(d);
}

KTEST_TABLE(CryptoKat, CounterMode, cipher_cases::ctrs, c) {
  ktest_boot_initcalls();
  kbytes key(c.key), iv(c.iv), pt(c.pt), ct(c.ct), next(c.next_iv), d(c.pt);
  crypto_skcipher *sk = crypto_alloc_skcipher("ctr(aes)", 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(sk));
  if (IS_ERR(sk)) return;
  KTEST_EXPECT_EQ(crypto_skcipher_setkey(sk, key.p, key.n), 0);
  u8 ivb[16];
  // The IV is copied because counter mode advances it in place. After encryption ivb must equal
  // next_iv, the counter that follows the last block.
  memcpy(ivb, iv.p, 16);
  // A split of 21 breaks the second 16-byte block after 5 bytes.
  KTEST_EXPECT_EQ(skcrypt(sk, true, d.p, d.n, ivb, 21), 0);
  KTEST_EXPECT_EQ(memcmp(d.p, ct.p, ct.n), 0);
  KTEST_EXPECT_EQ(memcmp(ivb, next.p, 16), 0);
  // The counter is reset to the starting IV because the encryption advanced it. Decryption then
  // splits at 0, so the first fragment is empty and all the text is in the second.
  memcpy(ivb, iv.p, 16);
  KTEST_EXPECT_EQ(skcrypt(sk, false, d.p, d.n, ivb, 0), 0);
  KTEST_EXPECT_EQ(memcmp(d.p, pt.p, pt.n), 0);
  crypto_free_skcipher(sk);
}

KTEST_TABLE(CryptoKat, Rfc3686, cipher_cases::rfc3686, c) {
  ktest_boot_initcalls();
  kbytes key(c.key), iv(c.iv), pt(c.pt), ct(c.ct), d(c.pt);
  crypto_skcipher *sk = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(sk));
  if (IS_ERR(sk)) return;
  KTEST_EXPECT_EQ(crypto_skcipher_setkey(sk, key.p, key.n), 0);
  // Unlike the plain counter test, the same iv buffer is passed again for decryption without being
  // restored in between.
  KTEST_EXPECT_EQ(skcrypt(sk, true, d.p, d.n, iv.p, 7), 0);
  KTEST_EXPECT_EQ(memcmp(d.p, ct.p, ct.n), 0);
  KTEST_EXPECT_EQ(skcrypt(sk, false, d.p, d.n, iv.p, 0), 0);
  KTEST_EXPECT_EQ(memcmp(d.p, pt.p, pt.n), 0);
  crypto_free_skcipher(sk);
}

KTEST_TABLE(CryptoKat, Macs, cipher_cases::macs, c) {
  ktest_boot_initcalls();
  kbytes key(c.key), msg(c.msg), mac(c.mac), out(c.mac);
  crypto_shash *tfm = crypto_alloc_shash(c.alg, 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(tfm));
  if (IS_ERR(tfm)) return;
  KTEST_EXPECT_EQ(crypto_shash_setkey(tfm, key.p, key.n), 0);
  // The MAC size of the transform must equal the length of the expected tag, because out was sized
  // from the same hex string.
  KTEST_EXPECT_EQ(crypto_shash_digestsize(tfm), mac.n);
  u8 *mem = static_cast<u8 *>(kzalloc(shash_req_size(tfm), GFP_KERNEL));
  shash_req *d = reinterpret_cast<shash_req *>(mem);
  d->tfm = tfm;
  KTEST_EXPECT_EQ(crypto_shash_digest(d, msg.p, msg.n, out.p), 0);
  KTEST_EXPECT_EQ(memcmp(out.p, mac.p, mac.n), 0);
  // Split feeding.
  memset(out.p, 0, out.n);
  // Clearing out first means a stale result from the one-shot digest cannot pass. Then a third of
  // the message goes to update and the rest to finup, for example 3 and 7 bytes of a 10-byte
  // message.
  KTEST_EXPECT_EQ(crypto_shash_init(d), 0);
  KTEST_EXPECT_EQ(crypto_shash_update(d, msg.p, msg.n / 3), 0);
  KTEST_EXPECT_EQ(crypto_shash_finup(d, msg.p + msg.n / 3, msg.n - msg.n / 3, out.p), 0);
  KTEST_EXPECT_EQ(memcmp(out.p, mac.p, mac.n), 0);
  kfree(mem);
  crypto_free_shash(tfm);
}

// One AEAD request in place over associated data + text (+ tag room).
int aead_run(crypto_aead *tfm, bool enc, u8 *data, unsigned int assoclen, unsigned int cryptlen, unsigned int total,
             u8 *iv) {
  // One scatterlist entry covers associated data, text and tag room, and it serves as both source
  // and destination. assoclen tells the AEAD how much of the front to authenticate without
  // encrypting.
  u8 *reqmem = static_cast<u8 *>(kzalloc(aead_request_size(tfm), GFP_KERNEL));
  if (!reqmem) return -ENOMEM;
  scatterlist sg[1];
  sg_init_one(sg, data, total);
  aead_req *req = reinterpret_cast<aead_req *>(reqmem);
  aead_request_set_tfm(req, tfm);
  aead_request_set_callback(req, 0, nullptr, nullptr);
  aead_request_set_crypt(req, sg, sg, cryptlen, iv);
  aead_request_set_ad(req, assoclen);
  int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
  kfree(reqmem);
  return err;
}

// Encrypts aad||pt, checks the ciphertext and tag, decrypts back, and
// checks that a flipped tag bit is refused.
template <typename Case>
void aead_case(ktest_ctx *ktest_ctx_, const char *name, const Case &c, const kbytes &key, u8 *iv, unsigned int ivlen) {
  // The case's ct is compared over the ciphertext and the tag together (pt.n + tag bytes). That is
  // why decryption passes ct.n as cryptlen, tag included.
  kbytes aad(c.aad), pt(c.pt), ct(c.ct);
  crypto_aead *tfm = crypto_alloc_aead(name, 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(tfm));
  if (IS_ERR(tfm)) return;
  KTEST_EXPECT_EQ(crypto_aead_setkey(tfm, key.p, key.n), 0);
  KTEST_EXPECT_EQ(crypto_aead_setauthsize(tfm, c.tag), 0);
  unsigned int total = aad.n + pt.n + c.tag;
  // The + 1 keeps a case with empty text, no associated data and no tag from asking for a
  // zero-byte allocation. ivb holds up to 16 bytes, which covers both the 16-byte CCM IV and the
  // 8-byte RFC 4309 IV.
  u8 *data = static_cast<u8 *>(kzalloc(total + 1, GFP_KERNEL)), ivb[16];
  if (data) {
    memcpy(data, aad.p, aad.n);
    memcpy(data + aad.n, pt.p, pt.n);
    // The IV is copied again before each run so that every request starts from the case's IV,
    // whatever the previous request left in ivb.
    memcpy(ivb, iv, ivlen);
    KTEST_EXPECT_EQ(aead_run(tfm, true, data, aad.n, pt.n, total, ivb), 0);
    KTEST_EXPECT_EQ(memcmp(data + aad.n, ct.p, ct.n), 0);
    memcpy(ivb, iv, ivlen);
    KTEST_EXPECT_EQ(aead_run(tfm, false, data, aad.n, ct.n, total, ivb), 0);
    KTEST_EXPECT_EQ(memcmp(data + aad.n, pt.p, pt.n), 0);
    // The ciphertext and tag are restored because decryption left plaintext in place. The flipped
    // bit is in the last byte, which is the tag's last byte, so authentication must fail with
    // -EBADMSG.
    memcpy(data + aad.n, ct.p, ct.n);
    data[total - 1] ^= 0x10;
    memcpy(ivb, iv, ivlen);
    KTEST_EXPECT_EQ(aead_run(tfm, false, data, aad.n, ct.n, total, ivb), -EBADMSG);
  }
  kfree(data);
  crypto_free_aead(tfm);
}

KTEST_TABLE(CryptoKat, Ccm, cipher_cases::ccm, c) {
  ktest_boot_initcalls();
  kbytes key(c.key), nonce(c.nonce);
  u8 iv[16] = {};
  // The first IV byte is the CCM length field minus one, where the length field is 15 minus the
  // nonce length. A 13-byte nonce gives L = 2 and iv[0] = 1; the nonce follows and the counter
  // bytes stay zero.
  iv[0] = static_cast<u8>(15 - nonce.n - 1);
  memcpy(iv + 1, nonce.p, nonce.n);
  aead_case(ktest_ctx_, "ccm(aes)", c, key, iv, 16);
}

KTEST_TABLE(CryptoKat, Rfc4309, cipher_cases::rfc4309, c) {
  ktest_boot_initcalls();
  kbytes key(c.key), iv(c.iv);
  // RFC 4309 takes an 8-byte per-request IV.
  aead_case(ktest_ctx_, "rfc4309(ccm(aes))", c, key, iv.p, 8);
}

KTEST_TABLE(CryptoKat, HmacDrbg, drbg_cases::cases, c) {
  ktest_boot_initcalls();
  kbytes ent(c.entropy), pers(c.pers), a1(c.addtl1), a2(c.addtl2), e1(c.entpr1), e2(c.entpr2), want(c.out),
      out(c.out);
  crypto_rng *rng = crypto_alloc_rng(c.driver, 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(rng));
  if (IS_ERR(rng)) return;
  // The test entropy is injected before the reset, so instantiation uses the case's known input
  // instead of a live source.
  crypto_rng_alg(rng)->set_ent(rng, ent.p, ent.n);
  KTEST_EXPECT_EQ(crypto_rng_reset(rng, pers.n ? pers.p : nullptr, pers.n), 0);
  // A case with a first prediction-resistance entropy string runs in prediction-resistance mode,
  // and fresh entropy is injected before each generate. Empty additional inputs are passed as
  // null.
  bool pr = e1.n != 0;
  if (pr) crypto_rng_alg(rng)->set_ent(rng, e1.p, e1.n);
  KTEST_EXPECT_EQ(crypto_rng_generate(rng, a1.n ? a1.p : nullptr, a1.n, out.p, out.n), 0);
  if (pr) crypto_rng_alg(rng)->set_ent(rng, e2.p, e2.n);
  // Both generates write to out, so only the second output is compared, as the case's expected
  // bytes are those of the second call.
  KTEST_EXPECT_EQ(crypto_rng_generate(rng, a2.n ? a2.p : nullptr, a2.n, out.p, out.n), 0);
  KTEST_EXPECT_EQ(memcmp(out.p, want.p, want.n), 0);
  crypto_free_rng(rng);
}

// Round trips of text-like and random data through both compressors.
struct round_trip_case {
  const char *alg;
  unsigned int len;
  bool random;
};
constexpr round_trip_case round_trips[] = {
    {"deflate", 0, false},     {"deflate", 1, true},      {"deflate", 4096, false}, {"deflate", 4096, true},
    {"deflate", 65536, false}, {"deflate", 65536, true},  {"lzo", 0, false},        {"lzo", 1, true},
    {"lzo", 4096, false},      {"lzo", 4096, true},       {"lzo", 65536, false},    {"lzo", 65536, true},
};

// deflate's work areas come from vmalloc: until the image maps kernel
// virtual memory its registration fails at boot and the table waits.
KTEST_TABLE_F(CryptoKat, CompressionRoundTrips, KTEST_NEEDS_VMALLOC, round_trips, c) {
  ktest_boot_initcalls();
  // The packed buffer has headroom for data that grows when compressed. For n = 4096 that is 4096
  // + 256 + 64 + 3 = 4419 bytes. The + 1 on the other buffers keeps the n = 0 case from asking for
  // zero bytes.
  unsigned int n = c.len, room = n + n / 16 + 64 + 3;
  u8 *in = static_cast<u8 *>(kmalloc(n + 1, GFP_KERNEL)), *packed = static_cast<u8 *>(kmalloc(room, GFP_KERNEL)),
     *out = static_cast<u8 *>(kmalloc(n + 1, GFP_KERNEL));
  crypto_comp *tfm = crypto_alloc_comp(c.alg, 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(tfm));
  if (in && packed && out && !IS_ERR(tfm)) {
    // The seed depends on the length, so the 4096 and 65536 random inputs are not prefixes of each
    // other.
    u32 x = n * 7 + 1;
    for (unsigned int i = 0; i < n; i++) {
      x = x * 1103515245u + 12345u;
      // In text-like data each character of the 20-character phrase repeats three times, so the
      // pattern cycles every 60 bytes (bytes 0 to 2 are 't', bytes 3 to 5 are 'h').
      in[i] = c.random ? static_cast<u8>(x >> 16) : static_cast<u8>("the quick brown fox "[(i / 3) % 20]);
    }
    unsigned int plen = room;
    KTEST_EXPECT_EQ(crypto_comp_compress(tfm, in, n, packed, &plen), 0);
    // Only text-like inputs of 4096 bytes or more must shrink. Random or tiny inputs are allowed
    // to grow into the headroom.
    if (!c.random && n >= 4096) KTEST_EXPECT_LT(plen, n);
    // olen goes in as the capacity of out and must come back as exactly the original length.
    unsigned int olen = n;
    KTEST_EXPECT_EQ(crypto_comp_decompress(tfm, packed, plen, out, &olen), 0);
    KTEST_EXPECT_EQ(olen, n);
    KTEST_EXPECT_EQ(memcmp(out, in, n), 0);
  }
  // The transform is freed only if it was allocated; the buffers are freed on every path.
  if (!IS_ERR(tfm)) crypto_free_comp(tfm);
  kfree(out);
  kfree(packed);
  kfree(in);
}

}  // namespace
}  // namespace varnu
