// Code the mode templates share (see template_helpers.h).
#include "template_helpers.h"

#include <varnu/crypto/skcipher.h>
#include <varnu/crypto/templates.h>
#include <varnu/err.h>
#include <varnu/slab.h>

namespace varnu {

// Clearing the child's request bits first keeps bits from an earlier call from surviving once the
// parent drops them, and only bits in TFM_REQ_MASK pass down. The child's result bits reach the
// parent whether or not the key was taken, and the child's error is returned unchanged.
int crypto_cipher_child_setkey(crypto_tfm *parent, const u8 *key, unsigned int keylen) {
  crypto_cipher_child_ctx *ctx = static_cast<crypto_cipher_child_ctx *>(crypto_tfm_ctx(parent));
  crypto_tfm *child = crypto_cipher_tfm(ctx->child);
  crypto_tfm_clear_flags(child, TFM_REQ_MASK);
  crypto_tfm_set_flags(child, crypto_tfm_get_flags(parent) & TFM_REQ_MASK);
  int err = crypto_cipher_setkey(ctx->child, key, keylen);
  crypto_tfm_set_flags(parent, crypto_tfm_get_flags(child) & TFM_RES_MASK);
  return err;
}

// The instance context is its spawn, so the single-block cipher is made from it. On an error
// pointer the negative code is returned and the context's child stays unset, so
// crypto_cipher_child_exit_tfm belongs only after a successful init.
int crypto_cipher_child_init_tfm(crypto_tfm *tfm) {
  crypto_instance *inst = crypto_tfm_alg_instance(tfm);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  crypto_tfm *cipher = crypto_spawn_tfm(spawn, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  static_cast<crypto_cipher_child_ctx *>(crypto_tfm_ctx(tfm))->child = reinterpret_cast<crypto_cipher *>(cipher);
  return 0;
}

void crypto_cipher_child_exit_tfm(crypto_tfm *tfm) {
  crypto_free_cipher(static_cast<crypto_cipher_child_ctx *>(crypto_tfm_ctx(tfm))->child);
}

// The spawn lives inside the instance's own memory, so it must be dropped before the instance is
// freed; the reverse order would read freed memory.
void crypto_cipher_child_free(crypto_instance *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  kfree(inst);
}

namespace {

// Which descriptor holds the fields: the legacy synchronous one, the legacy
// asynchronous one (givcipher too), or the skcipher descriptor.
enum class sk_kind { blkcipher, ablkcipher, skcipher };
// Only the type bits of cra_flags decide. givcipher shares the asynchronous descriptor, and every
// other type value, unknown ones included, is read as an skcipher_algorithm that embeds alg as its
// base.
sk_kind kind_of(const crypto_alg *alg) {
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_BLKCIPHER:
      return sk_kind::blkcipher;
    case ALG_TYPE_ABLKCIPHER:
    case ALG_TYPE_GIVCIPHER:
      return sk_kind::ablkcipher;
    default:
      return sk_kind::skcipher;
  }
}

}  // namespace

unsigned int skcipher_alg_ivsize(crypto_alg *alg) {
  switch (kind_of(alg)) {
    case sk_kind::blkcipher:
      return alg->cra_u.blkcipher.ivsize;
    case sk_kind::ablkcipher:
      return alg->cra_u.ablkcipher.ivsize;
    default:
      return container_of(alg, skcipher_algorithm, base)->ivsize;
  }
}

// The legacy kinds work in whole blocks.
unsigned int skcipher_alg_chunksize(crypto_alg *alg) {
  if (kind_of(alg) != sk_kind::skcipher) return alg->cra_blocksize;
  return container_of(alg, skcipher_algorithm, base)->chunksize;
}

unsigned int skcipher_alg_min_keysize(crypto_alg *alg) {
  switch (kind_of(alg)) {
    case sk_kind::blkcipher:
      return alg->cra_u.blkcipher.min_keysize;
    case sk_kind::ablkcipher:
      return alg->cra_u.ablkcipher.min_keysize;
    default:
      return container_of(alg, skcipher_algorithm, base)->min_keysize;
  }
}

unsigned int skcipher_alg_max_keysize(crypto_alg *alg) {
  switch (kind_of(alg)) {
    case sk_kind::blkcipher:
      return alg->cra_u.blkcipher.max_keysize;
    case sk_kind::ablkcipher:
      return alg->cra_u.ablkcipher.max_keysize;
    default:
      return container_of(alg, skcipher_algorithm, base)->max_keysize;
  }
}

}  // namespace varnu
