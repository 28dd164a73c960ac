// MD5 (RFC 1321) as a synchronous hash over the library's block function.
#include "md_le.h"

#include <varnu/crypto/sha.h>
#include <varnu/cryptohash.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

const u8 md5_zero_message_hash[MD5_DIGEST_SIZE] = {
    0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e,
};

namespace {

// The block words are little-endian, the order of this processor, so the
// buffer is handed to the block function as it is.
__always_inline void md5_block(md5_state *mctx) { md5_transform(mctx->hash, mctx->block); }

int md5_init(shash_req *desc) {
  md5_state *mctx = static_cast<md5_state *>(shash_desc_ctx(desc));
  mctx->hash[0] = 0x67452301;
  mctx->hash[1] = 0xefcdab89;
  mctx->hash[2] = 0x98badcfe;
  mctx->hash[3] = 0x10325476;
  mctx->byte_count = 0;
  return 0;
}

int md5_update(shash_req *desc, const u8 *data, unsigned int len) {
  return md_le_update<md5_state, md5_block>(static_cast<md5_state *>(shash_desc_ctx(desc)), data, len);
}

int md5_final(shash_req *desc, u8 *out) {
  return md_le_final<md5_state, md5_block>(static_cast<md5_state *>(shash_desc_ctx(desc)), out);
}

int md5_export(shash_req *desc, void *out) {
  memcpy(out, shash_desc_ctx(desc), sizeof(md5_state));
  return 0;
}

int md5_import(shash_req *desc, const void *in) {
  memcpy(shash_desc_ctx(desc), in, sizeof(md5_state));
  return 0;
}

shash_algorithm md5_alg = {
    .init = md5_init,
    .update = md5_update,
    .final = md5_final,
    .export_ = md5_export,
    .import = md5_import,
    .descsize = sizeof(md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .statesize = sizeof(md5_state),
    .base = {.cra_flags = ALG_TYPE_SHASH, .cra_blocksize = MD5_HMAC_BLOCK_SIZE, .cra_name = "md5"},
};

}  // namespace

int md5_mod_init() { return crypto_register_shash(&md5_alg); }
void md5_mod_fini() { crypto_unregister_shash(&md5_alg); }

device_initcall(md5_mod_init);

}  // namespace varnu
