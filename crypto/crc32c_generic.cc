// CRC-32C (Castagnoli, reflected polynomial 0x82f63b78) as a keyed
// synchronous hash: the key is the 32-bit seed, little-endian.
#include "bytes.h"

#include <varnu/crc32.h>
#include <varnu/crypto/sha.h>
#include <varnu/errno.h>
#include <varnu/init.h>

namespace varnu {

namespace {

struct chksum_ctx {
  // Seed that starts every CRC: ~0u from crc32c_cra_init until setkey replaces it.
  u32 key;
};
struct chksum_desc_ctx {
  // Running CRC in uninverted form; it is inverted only on output.
  u32 crc;
};

int crc32c_cra_init(crypto_tfm *tfm) {
  static_cast<chksum_ctx *>(crypto_tfm_ctx(tfm))->key = ~0u;
  return 0;
}

// The key must be exactly 4 bytes and is read little-endian. Any other length sets
// TFM_RES_BAD_KEY_LEN and returns -EINVAL, leaving the seed unchanged.
int chksum_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  chksum_ctx *mctx = static_cast<chksum_ctx *>(crypto_shash_ctx(tfm));
  if (keylen != sizeof(mctx->key)) {
    crypto_tfm_set_flags(crypto_shash_tfm(tfm), TFM_RES_BAD_KEY_LEN);
    return -EINVAL;
  }
  mctx->key = cryptobytes::get_le32(key);
  return 0;
}

// Each operation starts from the current seed, so a setkey affects later inits but not an
// operation already running.
int chksum_init(shash_req *desc) {
  chksum_ctx *mctx = static_cast<chksum_ctx *>(crypto_shash_ctx(desc->tfm));
  static_cast<chksum_desc_ctx *>(shash_desc_ctx(desc))->crc = mctx->key;
  return 0;
}

int chksum_update(shash_req *desc, const u8 *data, unsigned int length) {
  chksum_desc_ctx *ctx = static_cast<chksum_desc_ctx *>(shash_desc_ctx(desc));
  ctx->crc = __crc32c_le(ctx->crc, data, length);
  return 0;
}

int chksum_final(shash_req *desc, u8 *out) {
  // Writes the complement of the running value, little-endian. The state is left as it is.
  cryptobytes::put_le32(out, ~static_cast<chksum_desc_ctx *>(shash_desc_ctx(desc))->crc);
  return 0;
}

// Folds in the last data and writes the result in one step, without storing the new CRC in the
// descriptor.
int chksum_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  chksum_desc_ctx *ctx = static_cast<chksum_desc_ctx *>(shash_desc_ctx(desc));
  cryptobytes::put_le32(out, ~__crc32c_le(ctx->crc, data, len));
  return 0;
}

// Starts from the seed directly and never touches descriptor state, so no init is needed first.
int chksum_digest(shash_req *desc, const u8 *data, unsigned int length, u8 *out) {
  chksum_ctx *mctx = static_cast<chksum_ctx *>(crypto_shash_ctx(desc->tfm));
  cryptobytes::put_le32(out, ~__crc32c_le(mctx->key, data, length));
  return 0;
}

// Block size 1 lets any length be fed. The 4-byte output and seed use the alignmask of 3.
shash_algorithm crc32c_alg = {
    .init = chksum_init,
    .update = chksum_update,
    .final = chksum_final,
    .finup = chksum_finup,
    .digest = chksum_digest,
    .setkey = chksum_setkey,
    .descsize = sizeof(chksum_desc_ctx),
    .digestsize = 4,
    .base = {.cra_flags = ALG_TYPE_SHASH,
             .cra_blocksize = 1,
             .cra_ctxsize = sizeof(chksum_ctx),
             .cra_alignmask = 3,
             .cra_priority = 100,
             .cra_name = "crc32c",
             .cra_driver_name = "crc32c-generic",
             .cra_init = crc32c_cra_init},
};

}  // namespace

int crc32c_mod_init() { return crypto_register_shash(&crc32c_alg); }
void crc32c_mod_fini() { crypto_unregister_shash(&crc32c_alg); }

device_initcall(crc32c_mod_init);

}  // namespace varnu
