// SHA-1 (FIPS 180-4) as a synchronous hash over the library's block
// function.
#include "bytes.h"

#include <varnu/crypto/sha.h>
#include <varnu/cryptohash.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE] = {
    0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
    0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};

namespace {

// Feeds whole 64-byte blocks into the state, then wipes the workspace so no message-derived words
// stay on the stack.
void sha1_blocks(sha1_state *sctx, const u8 *data, unsigned int blocks) {
  u32 temp[SHA_WORKSPACE_WORDS];
  while (blocks--) {
    sha_transform(sctx->state, reinterpret_cast<const char *>(data), temp);
    data += SHA1_BLOCK_SIZE;
  }
  memzero_explicit(temp, sizeof(temp));
}

// Sets the standard SHA-1 initial state; count is the total number of bytes hashed so far.
int sha1_init(shash_req *desc) {
  sha1_state *sctx = static_cast<sha1_state *>(shash_desc_ctx(desc));
  sctx->state[0] = 0x67452301;
  sctx->state[1] = 0xefcdab89;
  sctx->state[2] = 0x98badcfe;
  sctx->state[3] = 0x10325476;
  sctx->state[4] = 0xc3d2e1f0;
  sctx->count = 0;
  return 0;
}

// Padding appends 0x80, zero-fills, and stores the bit length big-endian in the last 8 bytes of
// the block.
int sha1_final(shash_req *desc, u8 *out) {
  sha1_state *sctx = static_cast<sha1_state *>(shash_desc_ctx(desc));
  unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;
  sctx->buffer[partial++] = 0x80;
  // If fewer than 8 bytes remain after the 0x80, an extra block is hashed. Example: 60 buffered
  // bytes give partial 61, which is above 56, so a block of 0x80 and zeros is hashed first, then a
  // block of zeros plus the length.
  if (partial > SHA1_BLOCK_SIZE - 8) {
    memset(sctx->buffer + partial, 0, SHA1_BLOCK_SIZE - partial);
    sha1_blocks(sctx, sctx->buffer, 1);
    partial = 0;
  }
  memset(sctx->buffer + partial, 0, SHA1_BLOCK_SIZE - 8 - partial);
  // count << 3 turns the byte count into a bit count.
  cryptobytes::put_be64(sctx->buffer + SHA1_BLOCK_SIZE - 8, sctx->count << 3);
  sha1_blocks(sctx, sctx->buffer, 1);
  for (int i = 0; i < 5; i++) cryptobytes::put_be32(out + 4 * i, sctx->state[i]);
  // The whole state is wiped, so the descriptor must be initialised again before reuse.
  memzero_explicit(sctx, sizeof(*sctx));
  return 0;
}

shash_algorithm sha1_alg = {
    .init = sha1_init,
    .update = crypto_sha1_update,
    .final = sha1_final,
    .finup = crypto_sha1_finup,
    .descsize = sizeof(sha1_state),
    .digestsize = SHA1_DIGEST_SIZE,
    .base = {.cra_flags = ALG_TYPE_SHASH,
             .cra_blocksize = SHA1_BLOCK_SIZE,
             .cra_name = "sha1",
             .cra_driver_name = "sha1-generic"},
};

}  // namespace

// Completes a buffered partial block first, hashes further whole blocks straight from data, and
// buffers the tail. Example: 10 buffered bytes plus 130 new ones use 54 to finish the buffer and
// hash 64 directly, leaving 12 at the start of the buffer.
int crypto_sha1_update(shash_req *desc, const u8 *data, unsigned int len) {
  sha1_state *sctx = static_cast<sha1_state *>(shash_desc_ctx(desc));
  unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;
  // partial was taken from the count before this update; the new total is needed only by
  // sha1_final.
  sctx->count += len;
  if (partial + len >= SHA1_BLOCK_SIZE) {
    if (partial) {
      unsigned int p = SHA1_BLOCK_SIZE - partial;
      memcpy(sctx->buffer + partial, data, p);
      data += p;
      len -= p;
      sha1_blocks(sctx, sctx->buffer, 1);
    }
    unsigned int blocks = len / SHA1_BLOCK_SIZE;
    len %= SHA1_BLOCK_SIZE;
    if (blocks) {
      sha1_blocks(sctx, data, blocks);
      data += blocks * SHA1_BLOCK_SIZE;
    }
    partial = 0;
  }
  if (len) memcpy(sctx->buffer + partial, data, len);
  return 0;
}

// Because sha1_final wipes the state, finup also leaves the descriptor unusable until it is
// re-initialised.
int crypto_sha1_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  crypto_sha1_update(desc, data, len);
  return sha1_final(desc, out);
}

int sha1_generic_mod_init() { return crypto_register_shash(&sha1_alg); }
void sha1_generic_mod_fini() { crypto_unregister_shash(&sha1_alg); }

device_initcall(sha1_generic_mod_init);

}  // namespace varnu
