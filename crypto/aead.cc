// The AEAD frontend, its registration, and the IV-generator support.
#include "internal.h"
#include "report.h"

#include <varnu/crypto/aead.h>
#include <varnu/crypto/ciphers.h>
#include <varnu/crypto/rng.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// A key at a misaligned address is copied into a kmalloc buffer with alignmask spare bytes, and
// the copy starts at the buffer address rounded up. Example: alignmask 15 and a buffer at 0x1004
// give alignbuffer 0x1010, which uses 12 of the 15 spare bytes; GFP_ATOMIC means the allocation
// does not sleep.
int aead_setkey_unaligned(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
  unsigned long alignmask = crypto_aead_alignmask(tfm);
  unsigned int absize = keylen + alignmask;
  u8 *buffer = static_cast<u8 *>(kmalloc(absize, GFP_ATOMIC));
  if (!buffer) return -ENOMEM;
  u8 *alignbuffer = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(buffer) + alignmask) & ~alignmask);
  memcpy(alignbuffer, key, keylen);
  int ret = crypto_aead_alg(tfm)->setkey(tfm, alignbuffer, keylen);
  // The whole buffer, not only the key bytes, is wiped before it is freed, whatever setkey
  // returned.
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return ret;
}

// Installed as tfm->exit only when the algorithm has an exit hook.
void crypto_aead_exit_tfm(crypto_tfm *tfm) {
  crypto_aead *aead = __crypto_aead_cast(tfm);
  crypto_aead_alg(aead)->exit(aead);
}

int crypto_aead_init_tfm(crypto_tfm *tfm) {
  crypto_aead *aead = __crypto_aead_cast(tfm);
  aead_algorithm *alg = crypto_aead_alg(aead);
  // Every new tfm starts with the algorithm's largest tag size; crypto_aead_setauthsize may lower
  // it later.
  aead->authsize = alg->maxauthsize;
  if (alg->exit) tfm->exit = crypto_aead_exit_tfm;
  if (alg->init) return alg->init(aead);
  return 0;
}

void crypto_aead_show(seq_file *m, crypto_alg *alg) {
  aead_algorithm *aead = container_of(alg, aead_algorithm, base);
  seq_printf(m, "type         : aead\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "ivsize       : %u\n", aead->ivsize);
  seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
  // The IV generator is always reported as none, in this listing and in the netlink report below.
  seq_printf(m, "geniv        : <none>\n");
}

int crypto_aead_report(skbuff *skb, crypto_alg *alg) {
  aead_algorithm *aead = container_of(alg, aead_algorithm, base);
  crypto_report_aead raead;
  // Zeroing first means unused bytes of the text fields hold no leftover stack contents in the
  // report.
  memset(&raead, 0, sizeof(raead));
  crypto_report_copy_text(raead.type, "aead");
  crypto_report_copy_text(raead.geniv, "<none>");
  raead.blocksize = alg->cra_blocksize;
  raead.maxauthsize = aead->maxauthsize;
  raead.ivsize = aead->ivsize;
  return crypto_report_put(skb, CRYPTOCFGA_REPORT_AEAD, raead);
}

void crypto_aead_free_instance_slot(crypto_instance *inst) { crypto_aead_free_instance(inst); }

int aead_prepare_alg(aead_algorithm *alg) {
  crypto_alg *base = &alg->base;
  // An algorithm is rejected when any of maxauthsize, ivsize or chunksize exceeds CRYPTO_MAX_SIZE;
  // the check runs before chunksize takes its default.
  if (max(alg->maxauthsize, max(alg->ivsize, alg->chunksize)) > CRYPTO_MAX_SIZE) return -EINVAL;
  // A chunksize of 0 falls back to the block size, e.g. 16 for a cipher with 16-byte blocks.
  if (!alg->chunksize) alg->chunksize = base->cra_blocksize;
  base->cra_type = &crypto_aead_type;
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_AEAD;
  return 0;
}

// The generator's key and tag size go straight to the child AEAD that aead_init_geniv placed in
// the context.
int aead_geniv_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
  aead_geniv_ctx *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(tfm));
  return crypto_aead_setkey(ctx->child, key, keylen);
}

int aead_geniv_setauthsize(crypto_aead *tfm, unsigned int authsize) {
  aead_geniv_ctx *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(tfm));
  return crypto_aead_setauthsize(ctx->child, authsize);
}

}  // namespace

const crypto_type crypto_aead_type = {
    .ctxsize = nullptr, .extsize = crypto_alg_extsize, .init = nullptr, .init_tfm = crypto_aead_init_tfm,
    .show = crypto_aead_show, .report = crypto_aead_report, .lookup = nullptr, .free = crypto_aead_free_instance_slot,
    .type = ALG_TYPE_AEAD, .maskclear = ~ALG_TYPE_MASK, .maskset = ALG_TYPE_MASK, .tfmsize = CRYPTO_MINALIGN,
};

int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
  unsigned long alignmask = crypto_aead_alignmask(tfm);
  // Only a key whose address has bits in the alignment mask takes the copy path; aligned keys
  // reach the algorithm directly.
  if (reinterpret_cast<unsigned long>(key) & alignmask) return aead_setkey_unaligned(tfm, key, keylen);
  return crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
}

int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize) {
  // A size above the maximum is refused; the algorithm's own hook may refuse more, and
  // tfm->authsize changes only when every check passes.
  if (authsize > crypto_aead_maxauthsize(tfm)) return -EINVAL;
  if (crypto_aead_alg(tfm)->setauthsize) {
    int err = crypto_aead_alg(tfm)->setauthsize(tfm, authsize);
    if (err) return err;
  }
  tfm->authsize = authsize;
  return 0;
}

int crypto_aead_decrypt(aead_req *req) {
  crypto_aead *aead = crypto_aead_reqtfm(req);
  // Input shorter than the tag cannot hold one: with authsize 16 and cryptlen 10, -EINVAL is
  // returned before the algorithm runs.
  if (req->cryptlen < crypto_aead_authsize(aead)) return -EINVAL;
  return crypto_aead_alg(aead)->decrypt(req);
}

crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_aead *>(crypto_alloc_tfm(alg_name, &crypto_aead_type, type, mask));
}

int crypto_register_aead(aead_algorithm *alg) {
  int err = aead_prepare_alg(alg);
  // The ?: form returns a nonzero preparation error as it is, else the result of registering.
  return err ?: crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(aead_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_aeads(aead_algorithm *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_aead(&algs[i]);
    if (ret) goto err;
  }
  return 0;
err:
  // The pre-decrement skips the entry that failed, which never registered, and unregisters the
  // earlier ones newest first.
  for (--i; i >= 0; --i) crypto_unregister_aead(&algs[i]);
  return ret;
}

void crypto_unregister_aeads(aead_algorithm *algs, int count) {
  // Unregistered in the reverse of registration order.
  for (int i = count - 1; i >= 0; --i) crypto_unregister_aead(&algs[i]);
}

int aead_register_instance(crypto_template *tmpl, aead_inst *inst) {
  int err = aead_prepare_alg(&inst->alg);
  return err ?: crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

void crypto_aead_free_instance(crypto_instance *inst) {
  // inst->alg is the base of the aead_algorithm inside an aead_inst, so two container_of steps
  // reach the instance.
  aead_inst *ai = container_of(container_of(&inst->alg, aead_algorithm, base), aead_inst, alg);
  // Without an instance free hook, freeing falls back to the template's free.
  if (!ai->free) {
    inst->tmpl->free(inst);
    return;
  }
  ai->free(ai);
}

int crypto_grab_aead(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  // The frontend is set before the grab so that the lookup resolves the name as an AEAD.
  spawn->frontend = &crypto_aead_type;
  return crypto_grab_spawn(spawn, name, type, mask);
}

// --- IV generators ---------------------------------------------------------------

aead_inst *aead_geniv_alloc(crypto_template *tmpl, rtattr **tb, u32 type, u32 mask) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return ERR_CAST<aead_inst>(algt);
  // The requested type must match AEAD in every bit the mask selects; otherwise -EINVAL.
  if ((algt->type ^ ALG_TYPE_AEAD) & algt->mask) return ERR_PTR<aead_inst>(-EINVAL);
  const char *name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(name)) return ERR_CAST<aead_inst>(name);
  // One zeroed allocation covers an instance header, a spawn and the aead_inst itself.
  aead_inst *inst =
      static_cast<aead_inst *>(kzalloc(CRYPTO_INST_HEADER + sizeof(crypto_spawn) + sizeof(aead_inst), GFP_KERNEL));
  if (!inst) return ERR_PTR<aead_inst>(-ENOMEM);
  // The instance (a crypto_instance) starts at alg.base; its context, which
  // holds the spawn, follows a full instance header from there.
  crypto_instance *cinst = aead_crypto_instance(inst);
  hlist_link_init(&cinst->list);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(aead_instance_ctx(inst));
  crypto_set_spawn(spawn, cinst);
  // When the mask selects ALG_ASYNC and the requested type leaves it clear, the underlying
  // algorithm is required to be synchronous too.
  if ((algt->type ^ ALG_ASYNC) & algt->mask & ALG_ASYNC) mask |= ALG_ASYNC;
  int err = crypto_grab_aead(spawn, name, type, mask);
  if (err) goto err_free_inst;
  {
    aead_algorithm *alg = container_of(spawn->alg, aead_algorithm, base);
    unsigned int ivsize = alg->ivsize;
    unsigned int maxauthsize = alg->maxauthsize;
    err = -EINVAL;
    // An IV shorter than a u64 (8 bytes) is refused with -EINVAL.
    if (ivsize < sizeof(u64)) goto err_drop_alg;
    err = -ENAMETOOLONG;
    // snprintf returns the length it would have written, so a result of CRYPTO_MAX_ALG_NAME or
    // more means truncation and -ENAMETOOLONG; the name reads "template(inner)".
    if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.cra_name) >=
        static_cast<int>(CRYPTO_MAX_ALG_NAME))
      goto err_drop_alg;
    if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                 alg->base.cra_driver_name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME))
      goto err_drop_alg;
    // ALG_ASYNC is the only flag inherited; the priority, block size and alignment mask are copied
    // as they stand.
    inst->alg.base.cra_flags = alg->base.cra_flags & ALG_ASYNC;
    inst->alg.base.cra_priority = alg->base.cra_priority;
    inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
    inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
    // The instance's context is an aead_geniv_ctx, holding the lock, the salt, the null skcipher
    // and the child.
    inst->alg.base.cra_ctxsize = sizeof(aead_geniv_ctx);
    inst->alg.setkey = aead_geniv_setkey;
    inst->alg.setauthsize = aead_geniv_setauthsize;
    inst->alg.ivsize = ivsize;
    inst->alg.maxauthsize = maxauthsize;
    list_init(&inst->alg.base.cra_list);
    list_init(&inst->alg.base.cra_users);
  }
  return inst;

// Reached only after the grab succeeded, so the spawn is dropped before the memory it sits in is
// freed.
err_drop_alg:
  crypto_drop_spawn(spawn);
err_free_inst:
  kfree(inst);
  return ERR_PTR<aead_inst>(err);
}

void aead_geniv_free(aead_inst *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(aead_instance_ctx(inst)));
  kfree(inst);
}

int aead_init_geniv(crypto_aead *aead) {
  aead_geniv_ctx *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(aead));
  aead_inst *inst = aead_alg_instance(aead);
  spin_lock_init(&ctx->lock);
  // The salt comes from the shared default generator, taken for the draw.
  int err = crypto_get_default_rng();
  if (err) return err;
  err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(aead));
  crypto_put_default_rng();
  if (err) return err;
  crypto_skcipher *sknull = crypto_get_default_null_skcipher();
  if (IS_ERR(sknull)) return PTR_ERR(sknull);
  ctx->sknull = sknull;
  crypto_aead *child = static_cast<crypto_aead *>(crypto_spawn_tfm2(static_cast<crypto_spawn *>(aead_instance_ctx(inst))));
  // On a failed child, the null skcipher reference taken above is released; the generator was
  // already put.
  if (IS_ERR(child)) {
    crypto_put_default_null_skcipher();
    return PTR_ERR(child);
  }
  ctx->child = child;
  // The request size is the child's plus an AEAD request header, leaving room to nest a request
  // for the child inside ours.
  aead->reqsize = crypto_aead_reqsize(child) + AEAD_REQ_HEADER;
  return 0;
}

void aead_exit_geniv(crypto_aead *tfm) {
  aead_geniv_ctx *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(tfm));
  // The child is freed before the null skcipher reference is released, the reverse of
  // aead_init_geniv.
  crypto_free_aead(ctx->child);
  crypto_put_default_null_skcipher();
}

}  // namespace varnu
