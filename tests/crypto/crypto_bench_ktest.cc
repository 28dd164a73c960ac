// make bench on the target: guest instructions per byte of SHA-256,
// AES-128-CTR, CRC32C, deflate and LZO on 4 KiB blocks, through the crypto
// API as its users call it.  Count runs at half the undivided clock and
// every instruction takes one clock times the divider, so 2 x Count /
// divider is the instructions retired (single-threaded at this point).
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/boot_initcalls.h"

#include <mips/mipsregs.h>
#include <mips/vazudav.h>
#include <varnu/crypto.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/err.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {
namespace {

constexpr unsigned kBlock = 4096, kRounds = 8;

unsigned divider() {
  unsigned f = (read_c0_bmips22(5) >> 28) & 7;
  return (f & 1) ? 1u << (f >> 1) : 1u;
}

void line(const char *name, unsigned long insns) {
  char text[160];
  unsigned bytes = kBlock * kRounds;
  unsigned milli = insns ? static_cast<unsigned>(static_cast<u64>(insns) * 1000 / bytes) : 0;
  snprintf(text, sizeof(text), "bench: %s %u-byte blocks: %u.%03u guest instructions per byte\n", name, kBlock,
           milli / 1000, milli % 1000);
  ktest_console::write(text);
}

template <typename F>
unsigned long measure(F f) {
  f();  // warm the caches and the handles' first-use paths
  unsigned long t0 = read_c0_count();
  for (unsigned i = 0; i < kRounds; i++) f();
  unsigned long t1 = read_c0_count();
  return (t1 - t0) * 2 / divider();
}

KTEST_F(BenchCrypto, GuestInstructionsPerByte, KTEST_EXPLICIT) {
  // (deflate and LZO are measured once the image has vmalloc: their
  // handles are refused until then.)
  ktest_boot_initcalls();
  u8 *buf = static_cast<u8 *>(kmalloc(kBlock, GFP_KERNEL)), *out = static_cast<u8 *>(kmalloc(2 * kBlock, GFP_KERNEL));
  KTEST_EXPECT_TRUE(buf && out);
  if (!buf || !out) return;
  for (unsigned i = 0; i < kBlock; i++) buf[i] = static_cast<u8>((i * 131 + 7) ^ (i >> 5));

  static const char *const digests[] = {"sha256", "crc32c"};
  for (const char *alg : digests) {
    crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
    KTEST_EXPECT_FALSE(IS_ERR(tfm));
    if (IS_ERR(tfm)) continue;
    u8 *mem = static_cast<u8 *>(kzalloc(shash_req_size(tfm), GFP_KERNEL));
    shash_req *d = reinterpret_cast<shash_req *>(mem);
    d->tfm = tfm;
    line(alg, measure([&] { crypto_shash_digest(d, buf, kBlock, out); }));
    kfree(mem);
    crypto_free_shash(tfm);
  }

  crypto_skcipher *sk = crypto_alloc_skcipher("ctr(aes)", 0, 0);
  KTEST_EXPECT_FALSE(IS_ERR(sk));
  if (!IS_ERR(sk)) {
    static const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 iv[16] = {};
    KTEST_EXPECT_EQ(crypto_skcipher_setkey(sk, key, sizeof(key)), 0);
    u8 *reqmem = static_cast<u8 *>(kzalloc(skcipher_request_size(sk), GFP_KERNEL));
    skcipher_req *req = reinterpret_cast<skcipher_req *>(reqmem);
    scatterlist sg;
    sg_init_one(&sg, buf, kBlock);
    skcipher_request_set_tfm(req, sk);
    skcipher_request_set_callback(req, 0, nullptr, nullptr);
    skcipher_request_set_crypt(req, &sg, &sg, kBlock, iv);
    line("ctr(aes) 128-bit key, in place", measure([&] { crypto_skcipher_encrypt(req); }));
    kfree(reqmem);
    crypto_free_skcipher(sk);
  }

  static const char *const compressors[] = {"deflate", "lzo"};
  for (const char *alg : compressors) {
    crypto_comp *c = crypto_alloc_comp(alg, 0, 0);
    if (IS_ERR(c)) continue;
    unsigned plen = 0;
    char name[48];
    snprintf(name, sizeof(name), "%s compress", alg);
    line(name, measure([&] {
           plen = 2 * kBlock;
           crypto_comp_compress(c, buf, kBlock, out, &plen);
         }));
    snprintf(name, sizeof(name), "%s decompress", alg);
    u8 *back = static_cast<u8 *>(kmalloc(kBlock, GFP_KERNEL));
    line(name, measure([&] {
           unsigned olen = kBlock;
           crypto_comp_decompress(c, out, plen, back, &olen);
         }));
    kfree(back);
    crypto_free_comp(c);
  }
  kfree(out);
  kfree(buf);
}

}  // namespace
}  // namespace varnu
