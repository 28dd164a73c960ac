// The "ecb" template: electronic codebook over a single-block cipher, as
// a synchronous block-cipher algorithm.
#include <varnu/crypto/skcipher.h>
#include <varnu/crypto/templates.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/init.h>

namespace varnu {

namespace {

struct crypto_ecb_ctx {
  crypto_cipher *child;
};

int crypto_ecb_setkey(crypto_tfm *parent, const u8 *key, unsigned int keylen) {
  crypto_ecb_ctx *ctx = static_cast<crypto_ecb_ctx *>(crypto_tfm_ctx(parent));
  crypto_tfm *child = crypto_cipher_tfm(ctx->child);
  crypto_tfm_clear_flags(child, TFM_REQ_MASK);
  crypto_tfm_set_flags(child, crypto_tfm_get_flags(parent) & TFM_REQ_MASK);
  int err = crypto_cipher_setkey(ctx->child, key, keylen);
  crypto_tfm_set_flags(parent, crypto_tfm_get_flags(child) & TFM_RES_MASK);
  return err;
}

int crypto_ecb_crypt(blkcipher_req *desc, blkcipher_walk *walk, crypto_tfm *tfm,
                     void (*fn)(crypto_tfm *, u8 *, const u8 *)) {
  unsigned int bsize = crypto_tfm_alg_blocksize(tfm);
  int err = blkcipher_walk_virt(desc, walk);
  unsigned int nbytes;
  while ((nbytes = walk->nbytes)) {
    u8 *wsrc = walk->src.virt.addr;
    u8 *wdst = walk->dst.virt.addr;
    do {
      fn(tfm, wdst, wsrc);
      wsrc += bsize;
      wdst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    err = blkcipher_walk_done(desc, walk, nbytes);
  }
  return err;
}

int crypto_ecb_encrypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  crypto_tfm *child = crypto_cipher_tfm(static_cast<crypto_ecb_ctx *>(crypto_tfm_ctx(desc->tfm))->child);
  blkcipher_walk walk{};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  return crypto_ecb_crypt(desc, &walk, child, child->__crt_alg->cra_u.cipher.cia_encrypt);
}

int crypto_ecb_decrypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  crypto_tfm *child = crypto_cipher_tfm(static_cast<crypto_ecb_ctx *>(crypto_tfm_ctx(desc->tfm))->child);
  blkcipher_walk walk{};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  return crypto_ecb_crypt(desc, &walk, child, child->__crt_alg->cra_u.cipher.cia_decrypt);
}

int crypto_ecb_init_tfm(crypto_tfm *tfm) {
  crypto_instance *inst = crypto_tfm_alg_instance(tfm);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  crypto_tfm *cipher = crypto_spawn_tfm(spawn, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  static_cast<crypto_ecb_ctx *>(crypto_tfm_ctx(tfm))->child = reinterpret_cast<crypto_cipher *>(cipher);
  return 0;
}

void crypto_ecb_exit_tfm(crypto_tfm *tfm) {
  crypto_free_cipher(static_cast<crypto_ecb_ctx *>(crypto_tfm_ctx(tfm))->child);
}

crypto_instance *crypto_ecb_alloc(rtattr **tb) {
  int err = crypto_check_attr_type(tb, ALG_TYPE_BLKCIPHER);
  if (err) return ERR_PTR<crypto_instance>(err);
  crypto_alg *alg = crypto_attr_alg2(tb[1], nullptr, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(alg)) return ERR_CAST<crypto_instance>(alg);
  crypto_instance *inst = crypto_alloc_instance("ecb", alg);
  if (!IS_ERR(inst)) {
    inst->alg.cra_flags = ALG_TYPE_BLKCIPHER;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = &crypto_blkcipher_type;
    inst->alg.cra_u.blkcipher.min_keysize = alg->cra_u.cipher.cia_min_keysize;
    inst->alg.cra_u.blkcipher.max_keysize = alg->cra_u.cipher.cia_max_keysize;
    inst->alg.cra_u.blkcipher.ivsize = 0;
    inst->alg.cra_ctxsize = sizeof(crypto_ecb_ctx);
    inst->alg.cra_init = crypto_ecb_init_tfm;
    inst->alg.cra_exit = crypto_ecb_exit_tfm;
    inst->alg.cra_u.blkcipher.setkey = crypto_ecb_setkey;
    inst->alg.cra_u.blkcipher.encrypt = crypto_ecb_encrypt;
    inst->alg.cra_u.blkcipher.decrypt = crypto_ecb_decrypt;
  }
  crypto_mod_put(alg);
  return inst;
}

void crypto_ecb_free(crypto_instance *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  kfree(inst);
}

crypto_template crypto_ecb_tmpl = {
    .list = LIST_LINK_INIT(crypto_ecb_tmpl.list),
    .instances = HLIST_ANCHOR_INIT,
    .module_ = nullptr,
    .alloc = crypto_ecb_alloc,
    .free = crypto_ecb_free,
    .create = nullptr,
    .name = "ecb",
};

}  // namespace

int crypto_ecb_module_init() { return crypto_register_template(&crypto_ecb_tmpl); }
void crypto_ecb_module_exit() { crypto_unregister_template(&crypto_ecb_tmpl); }

device_initcall(crypto_ecb_module_init);

}  // namespace varnu
