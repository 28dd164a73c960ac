// The hash vectors (made by hashlib and python3-cryptography) in the test
// image: MD5 and SHA-1 of padded messages, ChaCha20 blocks.
#include "host/ktest.h"

#include <varnu/chacha20.h>
#include <varnu/cryptohash.h>
#include <varnu/string.h>

#include "lib/hash_cases.h"

namespace {

using namespace varnu;

alignas(4) u8 msg[256];

// The message of a case padded as MD5 (little-endian length) or SHA-1
// (big-endian) pad it; returns the padded length.
size_t padded(u32 seed, u32 len, bool big_endian) {
  u32 x = seed;
  for (u32 i = 0; i < len; i++) {
    x = x * 1103515245u + 12345u;
    msg[i] = static_cast<u8>(x >> 16);
  }
  size_t n = len;
  msg[n++] = 0x80;
  while (n % 64 != 56) msg[n++] = 0;
  u64 bits = static_cast<u64>(len) * 8;
  for (int i = 0; i < 8; i++) msg[n++] = static_cast<u8>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
  return n;
}

KTEST_TABLE(LibHash, Md5, hash_cases::digests, c) {
  u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t n = padded(c.seed, c.len, false);
  for (size_t off = 0; off < n; off += 64) {
    u32 in[16];
    varnu::memcpy(in, msg + off, 64);
    md5_transform(h, in);
  }
  KTEST_EXPECT_EQ(memcmp(h, c.md5, 16), 0);
}

KTEST_TABLE(LibHash, Sha1, hash_cases::digests, c) {
  u32 h[SHA_DIGEST_WORDS], w[SHA_WORKSPACE_WORDS];
  sha_init(h);
  size_t n = padded(c.seed, c.len, true);
  for (size_t off = 0; off < n; off += 64) sha_transform(h, reinterpret_cast<const char *>(msg + off), w);
  for (int i = 0; i < 20; i++) KTEST_EXPECT_EQ(static_cast<u8>(h[i / 4] >> (24 - 8 * (i % 4))), c.sha1[i]);
}

KTEST_TABLE(LibHash, Chacha20, hash_cases::chacha, c) {
  u32 st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  varnu::memcpy(st + 4, c.key, 32);
  st[12] = c.counter;
  varnu::memcpy(st + 13, c.nonce, 12);
  u8 out[64 + 3];
  chacha20_block(st, out + 3);
  KTEST_EXPECT_EQ(memcmp(out + 3, c.block, 64), 0);
  KTEST_EXPECT_EQ(st[12], c.counter + 1);
}

}  // namespace
