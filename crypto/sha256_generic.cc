// SHA-256 and SHA-224 (FIPS 180-4) as synchronous hashes.
#include "bytes.h"

#include <varnu/bitops.h>
#include <varnu/crypto/sha.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE] = {
    0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61, 0x02, 0xbb, 0x28, 0x82,
    0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f, 0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f,
};
const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};

namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64
// primes.
constexpr u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Callers here pass only constant shifts from 2 to 25. A shift of 0 would shift left by 32, which
// is undefined for a u32.
__always_inline u32 ror32(u32 w, unsigned s) { return (w >> s) | (w << (32 - s)); }
// For each bit, this picks y where x is 1 and z where x is 0. With x=1 it gives z^(y^z)=y; with
// x=0 it gives z. It uses one AND fewer than the (x&y)^(~x&z) form.
__always_inline u32 ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// For each bit, the result is 1 when at least two of x, y and z are 1. For example, x=1, y=0, z=1
// gives (0)|(1&1)=1.
__always_inline u32 maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
__always_inline u32 bsig0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
__always_inline u32 bsig1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
// Unlike bsig0 and bsig1, the two schedule functions end with a logical shift, not a rotation. The
// top bits of that term are therefore zero.
__always_inline u32 ssig0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
__always_inline u32 ssig1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

// This shares the state layout, update and final steps with SHA-256. Only the starting words and
// the digest size differ. Final writes 28/4 = 7 of the 8 state words.
int sha224_init(shash_req *desc) {
  sha256_state *sctx = static_cast<sha256_state *>(shash_desc_ctx(desc));
  static constexpr u32 h[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  memcpy(sctx->state, h, sizeof(h));
  sctx->count = 0;
  return 0;
}

// This resets count to zero so that update measures the buffer offset and final writes the total
// length from the new message's start.
int sha256_init(shash_req *desc) {
  sha256_state *sctx = static_cast<sha256_state *>(shash_desc_ctx(desc));
  static constexpr u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(sctx->state, h, sizeof(h));
  sctx->count = 0;
  return 0;
}

// Padding appends 0x80, then zeros, then the message length in bits as a big-endian 64-bit value
// in the last 8 bytes of a block. For example, with count=60 the 0x80 goes at byte 60, partial
// becomes 61 > 56, and bytes 61..63 are zeroed and hashed. Bytes 0..55 of a second block are then
// zeroed and the length is stored at 56..63. With count=55, partial becomes 56, so no zeros come
// before the length.
int sha256_final(shash_req *desc, u8 *out) {
  sha256_state *sctx = static_cast<sha256_state *>(shash_desc_ctx(desc));
  unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
  sctx->buf[partial++] = 0x80;
  if (partial > SHA256_BLOCK_SIZE - 8) {
    memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - partial);
    sha256_transform(sctx->state, sctx->buf);
    partial = 0;
  }
  memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - 8 - partial);
  // Shifting by 3 turns the byte count into the bit count that the padding stores.
  cryptobytes::put_be64(sctx->buf + SHA256_BLOCK_SIZE - 8, sctx->count << 3);
  sha256_transform(sctx->state, sctx->buf);
  unsigned int words = crypto_shash_digestsize(desc->tfm) / 4;
  for (unsigned int i = 0; i < words; i++) cryptobytes::put_be32(out + 4 * i, sctx->state[i]);
  // Wiping the whole context destroys both the chaining state and the buffered input. The
  // descriptor needs init again before it can be reused.
  memzero_explicit(sctx, sizeof(*sctx));
  return 0;
}

// name must be 6 characters plus its terminator. cra_name takes all 7 bytes. cra_driver_name takes
// the first 6, then the 9 bytes of "-generic" including its NUL, giving "sha256-generic" or
// "sha224-generic".
constexpr shash_algorithm sha256_record(const char (&name)[7], bool is224) {
  shash_algorithm a{};
  a.init = is224 ? sha224_init : sha256_init;
  a.update = crypto_sha256_update;
  a.final = sha256_final;
  a.finup = crypto_sha256_finup;
  a.descsize = sizeof(sha256_state);
  a.digestsize = is224 ? SHA224_DIGEST_SIZE : SHA256_DIGEST_SIZE;
  a.base.cra_flags = ALG_TYPE_SHASH;
  a.base.cra_blocksize = SHA256_BLOCK_SIZE;
  for (int i = 0; i < 7; i++) a.base.cra_name[i] = name[i];
  const char suffix[] = "-generic";
  for (int i = 0; i < 6; i++) a.base.cra_driver_name[i] = name[i];
  for (int i = 0; i < 9; i++) a.base.cra_driver_name[6 + i] = suffix[i];
  return a;
}

// Both records are built at compile time. Init registers them together as a pair, and fini
// unregisters them as a pair.
constinit shash_algorithm sha256_algs[2] = {sha256_record("sha256", false), sha256_record("sha224", true)};

}  // namespace

// This compresses one 64-byte block into the eight state words. Input bytes become 16 big-endian
// words, which are expanded to 64 schedule words. After 64 rounds, the working variables are added
// back into state, so the result depends on both the block and the previous state.
void sha256_transform(u32 *state, const u8 *input) {
  u32 w[64];
  for (int i = 0; i < 16; i++) w[i] = cryptobytes::get_be32(input + 4 * i);
  for (int i = 16; i < 64; i++) w[i] = ssig1(w[i - 2]) + w[i - 7] + ssig0(w[i - 15]) + w[i - 16];
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  u32 e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    u32 t1 = h + bsig1(e) + ch(e, f, g) + sha256_k[i] + w[i];
    u32 t2 = bsig0(a) + maj(a, b, c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  // The schedule holds words derived from the message, so it is cleared before the stack frame is
  // released.
  memzero_explicit(w, sizeof(w));
}

// partial is the number of bytes already waiting in buf, taken from count before count grows. For
// example, with partial 40 and len 100, the first 24 bytes fill buf and are hashed, one full block
// is hashed straight from data, and the last 12 bytes go to buf[0]. Then count=140 and 140%64=12.
int crypto_sha256_update(shash_req *desc, const u8 *data, unsigned int len) {
  sha256_state *sctx = static_cast<sha256_state *>(shash_desc_ctx(desc));
  unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
  sctx->count += len;
  if (partial + len >= SHA256_BLOCK_SIZE) {
    if (partial) {
      unsigned int p = SHA256_BLOCK_SIZE - partial;
      memcpy(sctx->buf + partial, data, p);
      data += p;
      len -= p;
      sha256_transform(sctx->state, sctx->buf);
    }
    while (len >= SHA256_BLOCK_SIZE) {
      sha256_transform(sctx->state, data);
      data += SHA256_BLOCK_SIZE;
      len -= SHA256_BLOCK_SIZE;
    }
    partial = 0;
  }
  // When partial + len < 64, the data is only appended to buf and nothing is hashed yet.
  if (len) memcpy(sctx->buf + partial, data, len);
  return 0;
}

int crypto_sha256_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  // Update's return value is dropped because it always returns 0.
  crypto_sha256_update(desc, data, len);
  return sha256_final(desc, out);
}

int sha256_generic_mod_init() { return crypto_register_shashes(sha256_algs, 2); }
void sha256_generic_mod_fini() { crypto_unregister_shashes(sha256_algs, 2); }

device_initcall(sha256_generic_mod_init);

}  // namespace varnu
