// make bench: host nanoseconds per byte of SHA-256, AES-128-CTR and CRC32C
// through the crypto API on 4 KiB blocks (the host build, with its
// sanitizers: figures to compare runs with, not the target's speed; the
// target's figures are the simulator's BenchCrypto record).
#include <chrono>
#include <cstdio>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/aes.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/sha.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/crypto/templates.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;

// Each figure divides the elapsed time by kBlock * kCalls bytes, that is 4096 * 256 = 1,048,576
// bytes.
constexpr unsigned kBlock = 4096, kCalls = 256;  // 1 MiB per figure

// Calls f once without timing, then times kCalls further calls on the steady clock and turns the
// seconds into nanoseconds per byte of the total processed. For example, 1 ms for the 256 calls
// gives 1e-3 * 1e9 / 1048576, about 0.95 ns per byte.
template <typename F>
double ns_per_byte(F f) {
  // The untimed first call keeps first-call effects out of the figure.
  f();
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < kCalls; i++) f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s * 1e9 / (static_cast<double>(kBlock) * kCalls);
}

TEST(CryptoBench, HostNanosecondsPerByte) {
  // The crypto manager is set up before the algorithms are registered, and ctr's template module
  // follows aes so that "ctr(aes)" can be built later. The end of the test undoes these steps in
  // reverse order.
  ASSERT_EQ(cryptomgr_init(), 0);
  ASSERT_EQ(sha256_generic_mod_init(), 0);
  ASSERT_EQ(crc32c_mod_init(), 0);
  ASSERT_EQ(aes_init(), 0);
  ASSERT_EQ(crypto_ctr_module_init(), 0);
  // out holds 32 bytes, which fits the SHA-256 digest (32 bytes) and the CRC32C digest (4 bytes),
  // so both shash rounds share it.
  u8 *buf = static_cast<u8 *>(kmalloc(kBlock, GFP_KERNEL)), out[32];
  // A fixed, non-constant byte pattern makes the input the same on every run.
  for (unsigned i = 0; i < kBlock; i++) buf[i] = static_cast<u8>(i * 131 + 7);

  for (const char *alg : {"sha256", "crc32c"}) {
    crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    // The request header and the algorithm's state live in one block of shash_req_size bytes,
    // owned by the vector and freed with it.
    std::vector<u8> mem(shash_req_size(tfm));
    shash_req *d = reinterpret_cast<shash_req *>(mem.data());
    d->tfm = tfm;
    d->flags = 0;
    printf("bench: %s %u-byte blocks: %.2f ns per byte (host)\n", alg, kBlock,
           ns_per_byte([&] { crypto_shash_digest(d, buf, kBlock, out); }));
    crypto_free_shash(tfm);
  }

  crypto_skcipher *sk = crypto_alloc_skcipher("ctr(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(sk));
  const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  u8 iv[16] = {};
  ASSERT_EQ(crypto_skcipher_setkey(sk, key, sizeof(key)), 0);
  std::vector<u8> reqmem(skcipher_request_size(sk));
  skcipher_req *req = reinterpret_cast<skcipher_req *>(reqmem.data());
  scatterlist sg;
  // The same scatterlist is both source and destination, so each timed call encrypts the previous
  // call's output in place.
  sg_init_one(&sg, buf, kBlock);
  skcipher_request_set_tfm(req, sk);
  // No completion callback is set, and the return value of each encrypt call is not checked.
  skcipher_request_set_callback(req, 0, nullptr, nullptr);
  skcipher_request_set_crypt(req, &sg, &sg, kBlock, iv);
  printf("bench: ctr(aes) 128-bit key %u-byte blocks, in place: %.2f ns per byte (host)\n", kBlock,
         ns_per_byte([&] { crypto_skcipher_encrypt(req); }));
  crypto_free_skcipher(sk);

  // The buffer is freed before the modules are torn down in reverse order of their init calls.
  kfree(buf);
  crypto_ctr_module_exit();
  aes_fini();
  crc32c_mod_fini();
  sha256_generic_mod_fini();
  cryptomgr_exit();
}

}  // namespace
