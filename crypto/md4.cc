// MD4 (RFC 1320) as a synchronous hash.  Still needed by network file
// system authentication; not for new uses.
#include "md_le.h"

#include <varnu/bitops.h>
#include <varnu/crypto/sha.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// F takes each bit from y where x has a 1 and from z where x has a 0; G is the bitwise majority
// and H the parity.
__always_inline u32 md4_f(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
__always_inline u32 md4_g(u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); }
__always_inline u32 md4_h(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

// Runs three rounds of 16 steps on one block of 16 words, then adds the result into the four-word
// chaining value.
void md4_transform(u32 *hash, const u32 *in) {
  u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
  // Round 1: words in order, shifts 3 7 11 19.
  for (int i = 0; i < 16; i += 4) {
    a = rol32(a + md4_f(b, c, d) + in[i], 3);
    d = rol32(d + md4_f(a, b, c) + in[i + 1], 7);
    c = rol32(c + md4_f(d, a, b) + in[i + 2], 11);
    b = rol32(b + md4_f(c, d, a) + in[i + 3], 19);
  }
  // Round 2: words by column, shifts 3 5 9 13.
  for (int i = 0; i < 4; i++) {
    a = rol32(a + md4_g(b, c, d) + in[i] + 0x5a827999u, 3);
    d = rol32(d + md4_g(a, b, c) + in[i + 4] + 0x5a827999u, 5);
    c = rol32(c + md4_g(d, a, b) + in[i + 8] + 0x5a827999u, 9);
    b = rol32(b + md4_g(c, d, a) + in[i + 12] + 0x5a827999u, 13);
  }
  // Round 3: words in bit-reversed order, shifts 3 9 11 15.
  static constexpr u8 order[4] = {0, 2, 1, 3};
  // order makes i run 0, 2, 1, 3, so the words are taken as 0 8 4 12, then 2 10 6 14, then 1 9 5
  // 13, then 3 11 7 15.
  for (int j = 0; j < 4; j++) {
    int i = order[j];
    a = rol32(a + md4_h(b, c, d) + in[i] + 0x6ed9eba1u, 3);
    d = rol32(d + md4_h(a, b, c) + in[i + 8] + 0x6ed9eba1u, 9);
    c = rol32(c + md4_h(d, a, b) + in[i + 4] + 0x6ed9eba1u, 11);
    b = rol32(b + md4_h(c, d, a) + in[i + 12] + 0x6ed9eba1u, 15);
  }
  // Feed-forward: the rounds' output is added to the input state modulo 2^32.
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
}

// The block buffer holds the bytes as they arrived; the words are
// little-endian.
void md4_block(md4_ctx *mctx) {
  // Words are read with get_le32, so the result does not depend on host byte order; the copy holds
  // message data and is wiped afterwards.
  u32 w[16];
  const u8 *p = reinterpret_cast<const u8 *>(mctx->block);
  for (int i = 0; i < 16; i++) w[i] = cryptobytes::get_le32(p + 4 * i);
  md4_transform(mctx->hash, w);
  memzero_explicit(w, sizeof(w));
}

int md4_init(shash_req *desc) {
  md4_ctx *mctx = static_cast<md4_ctx *>(shash_desc_ctx(desc));
  mctx->hash[0] = 0x67452301;
  mctx->hash[1] = 0xefcdab89;
  mctx->hash[2] = 0x98badcfe;
  mctx->hash[3] = 0x10325476;
  // byte_count is the total length so far; md_le_update uses its low six bits as the fill level of
  // the block buffer.
  mctx->byte_count = 0;
  return 0;
}

int md4_update(shash_req *desc, const u8 *data, unsigned int len) {
  return md_le_update<md4_ctx, md4_block>(static_cast<md4_ctx *>(shash_desc_ctx(desc)), data, len);
}

// md_le_final pads, appends the bit length, writes 16 bytes and zeroes the state, so the
// descriptor needs md4_init again before reuse.
int md4_final(shash_req *desc, u8 *out) {
  return md_le_final<md4_ctx, md4_block>(static_cast<md4_ctx *>(shash_desc_ctx(desc)), out);
}

shash_algorithm md4_alg = {
    .init = md4_init,
    .update = md4_update,
    .final = md4_final,
    .descsize = sizeof(md4_ctx),
    .digestsize = MD4_DIGEST_SIZE,
    .base = {.cra_flags = ALG_TYPE_SHASH, .cra_blocksize = 64, .cra_name = "md4"},
};

}  // namespace

int md4_mod_init() { return crypto_register_shash(&md4_alg); }
void md4_mod_fini() { crypto_unregister_shash(&md4_alg); }

device_initcall(md4_mod_init);

}  // namespace varnu
