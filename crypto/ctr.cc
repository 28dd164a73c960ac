// The "ctr" template (counter mode, SP 800-38A) over a single-block
// cipher, and "rfc3686", which lays out the IPsec counter block (nonce
// from the key, per-request IV, 32-bit block counter from 1) for a counter
// mode.
#include "bytes.h"

#include <varnu/crypto/skcipher.h>
#include <varnu/crypto/templates.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Taken from the last 4 bytes of the rfc3686 key.
constexpr unsigned CTR_RFC3686_NONCE_SIZE = 4;
// Bytes of IV supplied with each request.
constexpr unsigned CTR_RFC3686_IV_SIZE = 8;
// Counter block layout: 4-byte nonce, then the 8-byte IV, then a 4-byte counter (4 + 8 + 4 = 16).
constexpr unsigned CTR_RFC3686_BLOCK_SIZE = 16;

// a must be a power of two; e.g. align_up(13, 8) = 16.
constexpr unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

// The single-block cipher that produces the keystream.
struct crypto_ctr_ctx {
  crypto_cipher *child;
};

// Passes the parent's request flags to the child, keys the child, and then adds the child's result
// flags to the parent without clearing the parent's earlier result flags.
int crypto_ctr_setkey(crypto_tfm *parent, const u8 *key, unsigned int keylen) {
  crypto_ctr_ctx *ctx = static_cast<crypto_ctr_ctx *>(crypto_tfm_ctx(parent));
  crypto_tfm *child = crypto_cipher_tfm(ctx->child);
  crypto_tfm_clear_flags(child, TFM_REQ_MASK);
  crypto_tfm_set_flags(child, crypto_tfm_get_flags(parent) & TFM_REQ_MASK);
  int err = crypto_cipher_setkey(ctx->child, key, keylen);
  crypto_tfm_set_flags(parent, crypto_tfm_get_flags(child) & TFM_RES_MASK);
  return err;
}

// The last, partial block: keystream XOR the remaining bytes.
void crypto_ctr_crypt_final(blkcipher_walk *walk, crypto_cipher *tfm) {
  // Handles a tail shorter than one block. A whole block of keystream is made in an aligned
  // temporary, only nbytes of it are used, and the counter is still advanced.
  unsigned int bsize = crypto_cipher_blocksize(tfm);
  unsigned long alignmask = crypto_tfm_alg_alignmask(crypto_cipher_tfm(tfm));
  u8 *ctrblk = walk->iv;
  u8 tmp[CRYPTO_MAX_SIZE + 8];
  u8 *keystream = reinterpret_cast<u8 *>(align_up(reinterpret_cast<unsigned long>(tmp), alignmask + 1));
  u8 *src = walk->src.virt.addr;
  u8 *dst = walk->dst.virt.addr;
  unsigned int nbytes = walk->nbytes;
  crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
  crypto_xor(keystream, src, nbytes);
  memcpy(dst, keystream, nbytes);
  crypto_inc(ctrblk, bsize);
  // Keystream bytes are wiped before returning.
  memzero_explicit(tmp, sizeof(tmp));
}

// Out-of-place whole blocks: each E(counter) is written straight into dst and then XORed with src.
// The do-while assumes at least one full block. Bytes left below bsize are returned; e.g. bsize 16
// and nbytes 40 process two blocks and return 8.
unsigned int crypto_ctr_crypt_segment(blkcipher_walk *walk, crypto_cipher *tfm) {
  // The cipher's encrypt routine is called directly through its algorithm entry.
  void (*fn)(crypto_tfm *, u8 *, const u8 *) = crypto_cipher_tfm(tfm)->__crt_alg->cra_u.cipher.cia_encrypt;
  unsigned int bsize = crypto_cipher_blocksize(tfm);
  u8 *ctrblk = walk->iv;
  u8 *src = walk->src.virt.addr;
  u8 *dst = walk->dst.virt.addr;
  unsigned int nbytes = walk->nbytes;
  do {
    fn(crypto_cipher_tfm(tfm), dst, ctrblk);
    crypto_xor(dst, src, bsize);
    crypto_inc(ctrblk, bsize);
    src += bsize;
    dst += bsize;
  } while ((nbytes -= bsize) >= bsize);
  return nbytes;
}

// In-place whole blocks: the keystream goes to an aligned temporary because dst is src, then it is
// XORed into the data. The return value is the same as for the out-of-place path.
unsigned int crypto_ctr_crypt_inplace(blkcipher_walk *walk, crypto_cipher *tfm) {
  void (*fn)(crypto_tfm *, u8 *, const u8 *) = crypto_cipher_tfm(tfm)->__crt_alg->cra_u.cipher.cia_encrypt;
  unsigned int bsize = crypto_cipher_blocksize(tfm);
  unsigned long alignmask = crypto_tfm_alg_alignmask(crypto_cipher_tfm(tfm));
  unsigned int nbytes = walk->nbytes;
  u8 *ctrblk = walk->iv;
  u8 *src = walk->src.virt.addr;
  u8 tmp[CRYPTO_MAX_SIZE + 8];
  u8 *keystream = reinterpret_cast<u8 *>(align_up(reinterpret_cast<unsigned long>(tmp), alignmask + 1));
  do {
    fn(crypto_cipher_tfm(tfm), keystream, ctrblk);
    crypto_xor(src, keystream, bsize);
    crypto_inc(ctrblk, bsize);
    src += bsize;
  } while ((nbytes -= bsize) >= bsize);
  memzero_explicit(tmp, sizeof(tmp));
  return nbytes;
}

// Encryption and decryption are the same operation. The counter lives in walk.iv and advances once
// per block. Leftover bytes are handed back to blkcipher_walk_done as unprocessed, and a final
// tail shorter than a block goes to crypto_ctr_crypt_final.
int crypto_ctr_crypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  crypto_cipher *child = static_cast<crypto_ctr_ctx *>(crypto_tfm_ctx(desc->tfm))->child;
  unsigned int bsize = crypto_cipher_blocksize(child);
  blkcipher_walk walk{};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt_block(desc, &walk, bsize);
  while (walk.nbytes >= bsize) {
    if (walk.src.virt.addr == walk.dst.virt.addr)
      nbytes = crypto_ctr_crypt_inplace(&walk, child);
    else
      nbytes = crypto_ctr_crypt_segment(&walk, child);
    err = blkcipher_walk_done(desc, &walk, nbytes);
  }
  if (walk.nbytes) {
    crypto_ctr_crypt_final(&walk, child);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

int crypto_ctr_init_tfm(crypto_tfm *tfm) {
  crypto_instance *inst = crypto_tfm_alg_instance(tfm);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  crypto_tfm *cipher = crypto_spawn_tfm(spawn, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  static_cast<crypto_ctr_ctx *>(crypto_tfm_ctx(tfm))->child = reinterpret_cast<crypto_cipher *>(cipher);
  return 0;
}

void crypto_ctr_exit_tfm(crypto_tfm *tfm) {
  crypto_free_cipher(static_cast<crypto_ctr_ctx *>(crypto_tfm_ctx(tfm))->child);
}

crypto_instance *crypto_ctr_alloc(rtattr **tb) {
  // Only a request for a block cipher type is accepted.
  int err = crypto_check_attr_type(tb, ALG_TYPE_BLKCIPHER);
  if (err) return ERR_PTR<crypto_instance>(err);
  crypto_alg *alg = crypto_attr_alg2(tb[1], nullptr, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(alg)) return ERR_CAST<crypto_instance>(alg);
  // This stays the result when the block size check fails.
  crypto_instance *inst = ERR_PTR<crypto_instance>(-EINVAL);
  // The counter block is incremented in whole words.
  if (alg->cra_blocksize < 4 || (alg->cra_blocksize % 4)) goto out;
  inst = crypto_alloc_instance("ctr", alg);
  if (IS_ERR(inst)) goto out;
  inst->alg.cra_flags = ALG_TYPE_BLKCIPHER;
  inst->alg.cra_priority = alg->cra_priority;
  // Block size 1 makes the mode accept any length. The IV is one cipher block, and the key sizes
  // come from the cipher.
  inst->alg.cra_blocksize = 1;
  inst->alg.cra_alignmask = alg->cra_alignmask | 3;
  inst->alg.cra_type = &crypto_blkcipher_type;
  inst->alg.cra_u.blkcipher.min_keysize = alg->cra_u.cipher.cia_min_keysize;
  inst->alg.cra_u.blkcipher.max_keysize = alg->cra_u.cipher.cia_max_keysize;
  inst->alg.cra_u.blkcipher.ivsize = alg->cra_blocksize;
  inst->alg.cra_u.blkcipher.geniv = "chainiv";
  inst->alg.cra_ctxsize = sizeof(crypto_ctr_ctx);
  inst->alg.cra_init = crypto_ctr_init_tfm;
  inst->alg.cra_exit = crypto_ctr_exit_tfm;
  inst->alg.cra_u.blkcipher.setkey = crypto_ctr_setkey;
  inst->alg.cra_u.blkcipher.encrypt = crypto_ctr_crypt;
  inst->alg.cra_u.blkcipher.decrypt = crypto_ctr_crypt;
out:
  // The reference on the cipher algorithm is dropped whether or not the instance was built.
  crypto_mod_put(alg);
  return inst;
}

// Releases the spawn that crypto_ctr_init_tfm draws its cipher from, then frees the instance.
void crypto_ctr_free(crypto_instance *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  kfree(inst);
}

// --- RFC 3686 -----------------------------------------------------------------

struct crypto_rfc3686_ctx {
  // The inner counter-mode skcipher, fed a full counter block as its IV.
  crypto_skcipher *child;
  // Set by setkey from the last 4 bytes of the key.
  u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

struct crypto_rfc3686_req_ctx {
  // Counter block built for each request; the inner request reads it as its IV.
  u8 iv[CTR_RFC3686_BLOCK_SIZE];
  // then, at the request alignment, the inner request
};

// The IV size of a symmetric-cipher algorithm of any of the kinds the
// skcipher frontend serves.
unsigned int skcipher_alg_ivsize(crypto_alg *alg) {
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_BLKCIPHER:
      return alg->cra_u.blkcipher.ivsize;
    case ALG_TYPE_ABLKCIPHER:
    case ALG_TYPE_GIVCIPHER:
      return alg->cra_u.ablkcipher.ivsize;
    default:
      return container_of(alg, skcipher_algorithm, base)->ivsize;
  }
}

// The older types report their block size as their chunk size.
unsigned int skcipher_alg_chunksize(crypto_alg *alg) {
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_BLKCIPHER:
    case ALG_TYPE_ABLKCIPHER:
    case ALG_TYPE_GIVCIPHER:
      return alg->cra_blocksize;
    default:
      return container_of(alg, skcipher_algorithm, base)->chunksize;
  }
}

unsigned int skcipher_alg_min_keysize(crypto_alg *alg) {
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_BLKCIPHER:
      return alg->cra_u.blkcipher.min_keysize;
    case ALG_TYPE_ABLKCIPHER:
    case ALG_TYPE_GIVCIPHER:
      return alg->cra_u.ablkcipher.min_keysize;
    default:
      return container_of(alg, skcipher_algorithm, base)->min_keysize;
  }
}

unsigned int skcipher_alg_max_keysize(crypto_alg *alg) {
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_BLKCIPHER:
      return alg->cra_u.blkcipher.max_keysize;
    case ALG_TYPE_ABLKCIPHER:
    case ALG_TYPE_GIVCIPHER:
      return alg->cra_u.ablkcipher.max_keysize;
    default:
      return container_of(alg, skcipher_algorithm, base)->max_keysize;
  }
}

// The key must be at least 4 bytes long. The last 4 bytes become the nonce and the rest keys the
// child; e.g. a 20-byte key gives a 16-byte child key. The nonce is stored even if the child then
// rejects its key.
int crypto_rfc3686_setkey(crypto_skcipher *parent, const u8 *key, unsigned int keylen) {
  crypto_rfc3686_ctx *ctx = static_cast<crypto_rfc3686_ctx *>(crypto_skcipher_ctx(parent));
  crypto_skcipher *child = ctx->child;
  if (keylen < CTR_RFC3686_NONCE_SIZE) return -EINVAL;
  memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
  keylen -= CTR_RFC3686_NONCE_SIZE;
  crypto_skcipher_clear_flags(child, TFM_REQ_MASK);
  crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & TFM_REQ_MASK);
  int err = crypto_skcipher_setkey(child, key, keylen);
  crypto_skcipher_set_flags(parent, crypto_skcipher_get_flags(child) & TFM_RES_MASK);
  return err;
}

// The inner request sits after the request context, which is aligned to the transform, at the next
// 8-byte boundary. crypto_rfc3686_init_tfm reserves room for this.
__always_inline skcipher_req *rfc3686_subreq(skcipher_req *req, crypto_skcipher *tfm) {
  unsigned long align = crypto_skcipher_alignmask(tfm) + 1;
  unsigned long base = align_up(reinterpret_cast<unsigned long>(skcipher_request_ctx(req)), align);
  return reinterpret_cast<skcipher_req *>(align_up(base + sizeof(crypto_rfc3686_req_ctx), 8));
}

// The same function serves encryption and decryption. It builds nonce | IV | 00 00 00 01 and runs
// the inner cipher with that block as its IV. The inner request takes the caller's callback, so
// the request context must stay valid until completion.
int crypto_rfc3686_crypt(skcipher_req *req) {
  crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  crypto_rfc3686_ctx *ctx = static_cast<crypto_rfc3686_ctx *>(crypto_skcipher_ctx(tfm));
  crypto_skcipher *child = ctx->child;
  unsigned long align = crypto_skcipher_alignmask(tfm) + 1;
  crypto_rfc3686_req_ctx *rctx = reinterpret_cast<crypto_rfc3686_req_ctx *>(
      align_up(reinterpret_cast<unsigned long>(skcipher_request_ctx(req)), align));
  skcipher_req *subreq = rfc3686_subreq(req, tfm);
  u8 *iv = rctx->iv;
  memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
  memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
  cryptobytes::put_be32(iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE, 1);
  skcipher_request_set_tfm(subreq, child);
  skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
  return crypto_skcipher_encrypt(subreq);
}

int crypto_rfc3686_init_tfm(crypto_skcipher *tfm) {
  skcipher_inst *inst = container_of(crypto_skcipher_alg(tfm), skcipher_inst, alg);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(skcipher_instance_ctx(inst));
  crypto_rfc3686_ctx *ctx = static_cast<crypto_rfc3686_ctx *>(crypto_skcipher_ctx(tfm));
  crypto_skcipher *cipher = static_cast<crypto_skcipher *>(crypto_spawn_tfm2(spawn));
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  ctx->child = cipher;
  // Room to align the counter block, the block, then the inner request.
  tfm->reqsize = crypto_skcipher_alignmask(tfm) + align_up(sizeof(crypto_rfc3686_req_ctx), 8) +
                 skcipher_request_size(cipher);
  return 0;
}

void crypto_rfc3686_exit_tfm(crypto_skcipher *tfm) {
  crypto_free_skcipher(static_cast<crypto_rfc3686_ctx *>(crypto_skcipher_ctx(tfm))->child);
}

void crypto_rfc3686_free(skcipher_inst *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(skcipher_instance_ctx(inst)));
  kfree(inst);
}

// Wraps a named counter-mode skcipher. The inner algorithm must have a 16-byte IV and a block size
// of 1.
int crypto_rfc3686_create(crypto_template *tmpl, rtattr **tb) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return PTR_ERR(algt);
  // The requested type bits, masked, must equal the skcipher type.
  if ((algt->type ^ ALG_TYPE_SKCIPHER) & algt->mask) return -EINVAL;
  const char *cipher_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(cipher_name)) return PTR_ERR(cipher_name);
  // Room for the instance header plus one spawn as the instance context.
  skcipher_inst *inst = static_cast<skcipher_inst *>(
      kzalloc(offsetof(skcipher_inst, alg.base) + CRYPTO_INST_HEADER + sizeof(crypto_spawn), GFP_KERNEL));
  if (!inst) return -ENOMEM;
  crypto_spawn *spawn = static_cast<crypto_spawn *>(skcipher_instance_ctx(inst));
  crypto_set_spawn(spawn, skcipher_crypto_instance(inst));
  // A synchronous inner algorithm when the caller wants a synchronous one.
  u32 mask = ((algt->type ^ ALG_ASYNC) & algt->mask) & ALG_ASYNC;
  int err = crypto_grab_skcipher(spawn, cipher_name, 0, mask);
  if (err) {
    kfree(inst);
    return err;
  }
  crypto_alg *alg = spawn->alg;
  err = -EINVAL;
  if (skcipher_alg_ivsize(alg) != CTR_RFC3686_BLOCK_SIZE) goto err_drop_spawn;
  if (alg->cra_blocksize != 1) goto err_drop_spawn;
  // A name that would be truncated is rejected rather than registered shortened.
  err = -ENAMETOOLONG;
  if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->cra_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    goto err_drop_spawn;
  if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->cra_driver_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    goto err_drop_spawn;
  hlist_link_init(&skcipher_crypto_instance(inst)->list);
  list_init(&inst->alg.base.cra_list);
  list_init(&inst->alg.base.cra_users);
  inst->alg.base.cra_priority = alg->cra_priority;
  inst->alg.base.cra_blocksize = 1;
  inst->alg.base.cra_alignmask = alg->cra_alignmask;
  // Only the async flag is copied from the inner algorithm.
  inst->alg.base.cra_flags = alg->cra_flags & ALG_ASYNC;
  inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
  inst->alg.chunksize = skcipher_alg_chunksize(alg);
  // Each key limit grows by the 4 nonce bytes that setkey removes.
  inst->alg.min_keysize = skcipher_alg_min_keysize(alg) + CTR_RFC3686_NONCE_SIZE;
  inst->alg.max_keysize = skcipher_alg_max_keysize(alg) + CTR_RFC3686_NONCE_SIZE;
  inst->alg.setkey = crypto_rfc3686_setkey;
  inst->alg.encrypt = crypto_rfc3686_crypt;
  inst->alg.decrypt = crypto_rfc3686_crypt;
  inst->alg.base.cra_ctxsize = sizeof(crypto_rfc3686_ctx);
  inst->alg.init = crypto_rfc3686_init_tfm;
  inst->alg.exit = crypto_rfc3686_exit_tfm;
  inst->free = crypto_rfc3686_free;
  err = skcipher_register_instance(tmpl, inst);
  if (err) goto err_drop_spawn;
  return 0;
// Every failure after the grab drops the spawn and then frees the instance.
err_drop_spawn:
  crypto_drop_spawn(spawn);
  kfree(inst);
  return err;
}

// ctr uses the alloc and free hooks; rfc3686 uses create and frees through inst->free.
crypto_template crypto_ctr_tmpl = {
    .list = LIST_LINK_INIT(crypto_ctr_tmpl.list),
    .instances = HLIST_ANCHOR_INIT,
    .module_ = nullptr,
    .alloc = crypto_ctr_alloc,
    .free = crypto_ctr_free,
    .create = nullptr,
    .name = "ctr",
};

crypto_template crypto_rfc3686_tmpl = {
    .list = LIST_LINK_INIT(crypto_rfc3686_tmpl.list),
    .instances = HLIST_ANCHOR_INIT,
    .module_ = nullptr,
    .alloc = nullptr,
    .free = nullptr,
    .create = crypto_rfc3686_create,
    .name = "rfc3686",
};

}  // namespace

// Registers ctr first, then rfc3686. If the second registration fails, ctr is unregistered; module
// exit unregisters in the reverse order.
int crypto_ctr_module_init() {
  int err = crypto_register_template(&crypto_ctr_tmpl);
  if (err) return err;
  err = crypto_register_template(&crypto_rfc3686_tmpl);
  if (err) crypto_unregister_template(&crypto_ctr_tmpl);
  return err;
}

void crypto_ctr_module_exit() {
  crypto_unregister_template(&crypto_rfc3686_tmpl);
  crypto_unregister_template(&crypto_ctr_tmpl);
}

device_initcall(crypto_ctr_module_init);

}  // namespace varnu
