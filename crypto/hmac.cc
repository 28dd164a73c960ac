// The "hmac" template (RFC 2104) over any synchronous hash.  The key is
// absorbed once at setkey into two saved hash states (inner and outer
// pad); each message then costs its own hash plus one short outer hash.
#include <varnu/crypto/hash.h>
#include <varnu/crypto/templates.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Rounds n up to a multiple of a: align_to(90, 8) is 96.
constexpr unsigned align_to(unsigned n, unsigned a) { return (n + a - 1) / a * a; }

struct hmac_ctx {
  crypto_shash *hash;
};

// Size of one saved-state slot: the inner hash's state size rounded up to its alignment, so the
// opad slot that follows stays aligned.
__always_inline unsigned int hmac_ss(crypto_shash *tfm) {
  return align_to(crypto_shash_statesize(tfm), crypto_shash_alignmask(tfm) + 1);
}
__always_inline u8 *hmac_ipad(crypto_shash *tfm) { return static_cast<u8 *>(crypto_shash_ctx(tfm)); }
__always_inline u8 *hmac_opad(crypto_shash *tfm) { return hmac_ipad(tfm) + hmac_ss(tfm); }
// The hmac_ctx comes after both slots; this layout must agree with the cra_ctxsize set in
// hmac_create.
__always_inline hmac_ctx *hmac_ctx_of(crypto_shash *tfm) {
  return reinterpret_cast<hmac_ctx *>(hmac_ipad(tfm) + align_to(2 * hmac_ss(tfm), CRYPTO_MINALIGN));
}

// The inner state inside an HMAC operation state, bound to the inner hash.
shash_req *hmac_inner(shash_req *pdesc) {
  // The inner request lives inside the outer operation state, whose descsize reserves room for it.
  // tfm and the sleep flag are set on every call, so the request works in fresh or imported memory
  // too.
  shash_req *desc = static_cast<shash_req *>(shash_desc_ctx(pdesc));
  desc->tfm = hmac_ctx_of(pdesc->tfm)->hash;
  desc->flags = pdesc->flags & TFM_REQ_MAY_SLEEP;
  return desc;
}

// Each pad slot first holds bs bytes of raw pad, then is overwritten by the inner hash state after
// that pad is absorbed. hmac_create ensures each slot is at least bs bytes.
int hmac_setkey(crypto_shash *parent, const u8 *inkey, unsigned int keylen) {
  unsigned int bs = crypto_shash_blocksize(parent);
  unsigned int ds = crypto_shash_digestsize(parent);
  u8 *ipad = hmac_ipad(parent);
  u8 *opad = hmac_opad(parent);
  crypto_shash *hash = hmac_ctx_of(parent)->hash;
  // Holds key-dependent state, so it is wiped on every exit.
  alignas(8) u8 descmem[SHASH_REQ_HEADER + CRYPTO_MAX_SIZE];
  shash_req *shash = reinterpret_cast<shash_req *>(descmem);
  shash->tfm = hash;
  shash->flags = crypto_shash_get_flags(parent) & TFM_REQ_MAY_SLEEP;
  int err = 0;
  // A key longer than a block is replaced by its digest; ds <= bs keeps the zero fill below
  // non-negative.
  if (keylen > bs) {
    err = crypto_shash_digest(shash, inkey, keylen, ipad);
    if (err) goto out;
    keylen = ds;
  } else {
    memcpy(ipad, inkey, keylen);
  }
  // A 20-byte key with bs 64 gets 44 zero bytes.
  memset(ipad + keylen, 0, bs - keylen);
  // Both pads start from the same padded key, so the copy must come before the XOR.
  memcpy(opad, ipad, bs);
  for (unsigned int i = 0; i < bs; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  // update reads the raw pad before export overwrites that same slot with the resulting state.
  err = crypto_shash_init(shash);
  if (!err) err = crypto_shash_update(shash, ipad, bs);
  if (!err) err = crypto_shash_export(shash, ipad);
  if (!err) err = crypto_shash_init(shash);
  if (!err) err = crypto_shash_update(shash, opad, bs);
  if (!err) err = crypto_shash_export(shash, opad);
out:
  memzero_explicit(descmem, sizeof(descmem));
  return err;
}

// Only the inner state is exported or imported; the opad state stays in the transform.
int hmac_export(shash_req *pdesc, void *out) { return crypto_shash_export(hmac_inner(pdesc), out); }

int hmac_import(shash_req *pdesc, const void *in) { return crypto_shash_import(hmac_inner(pdesc), in); }

// Loading the ipad state is equivalent to having just hashed key^ipad.
int hmac_init(shash_req *pdesc) { return hmac_import(pdesc, hmac_ipad(pdesc->tfm)); }

int hmac_update(shash_req *pdesc, const u8 *data, unsigned int nbytes) {
  return crypto_shash_update(hmac_inner(pdesc), data, nbytes);
}

// Hashes the ds-byte inner digest already in out on top of the saved opad state, and writes the
// outer digest over it; ?: returns the first nonzero error.
int hmac_outer(shash_req *pdesc, shash_req *desc, u8 *out) {
  unsigned int ds = crypto_shash_digestsize(pdesc->tfm);
  return crypto_shash_import(desc, hmac_opad(pdesc->tfm)) ?: crypto_shash_finup(desc, out, ds, out);
}

int hmac_final(shash_req *pdesc, u8 *out) {
  shash_req *desc = hmac_inner(pdesc);
  return crypto_shash_final(desc, out) ?: hmac_outer(pdesc, desc, out);
}

int hmac_finup(shash_req *pdesc, const u8 *data, unsigned int nbytes, u8 *out) {
  shash_req *desc = hmac_inner(pdesc);
  return crypto_shash_finup(desc, data, nbytes, out) ?: hmac_outer(pdesc, desc, out);
}

int hmac_init_tfm(crypto_tfm *tfm) {
  crypto_shash *parent = __crypto_shash_cast(tfm);
  crypto_instance *inst = crypto_tfm_alg_instance(tfm);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  crypto_shash *hash = static_cast<crypto_shash *>(crypto_spawn_tfm2(spawn));
  if (IS_ERR(hash)) return PTR_ERR(hash);
  parent->descsize = SHASH_REQ_HEADER + crypto_shash_descsize(hash);
  hmac_ctx_of(parent)->hash = hash;
  return 0;
}

void hmac_exit_tfm(crypto_tfm *tfm) { crypto_free_shash(hmac_ctx_of(__crypto_shash_cast(tfm))->hash); }

// The reference on the wrapped hash is dropped at out_put_alg on every path, success included.
int hmac_create(crypto_template *tmpl, rtattr **tb) {
  int err = crypto_check_attr_type(tb, ALG_TYPE_SHASH);
  if (err) return err;
  shash_algorithm *salg = shash_attr_alg(tb[1], 0, 0);
  if (IS_ERR(salg)) return PTR_ERR(salg);
  crypto_alg *alg = &salg->base;
  unsigned int ds = salg->digestsize;
  unsigned int ss = salg->statesize;
  shash_inst *inst = nullptr;
  err = -EINVAL;
  // The hashed key must fit in a block, and each slot must hold a block of pad.
  if (ds > alg->cra_blocksize || ss < alg->cra_blocksize) goto out_put_alg;
  inst = static_cast<shash_inst *>(crypto_alloc_instance2("hmac", alg, offsetof(shash_inst, alg.base)));
  err = PTR_ERR(inst);
  if (IS_ERR(inst)) goto out_put_alg;
  err = crypto_init_shash_spawn(static_cast<crypto_spawn *>(shash_instance_ctx(inst)), salg,
                                shash_crypto_instance(inst));
  if (err) {
    kfree(inst);
    goto out_put_alg;
  }

  // Same rounding as hmac_ss, so the advertised statesize equals the slot size.
  ss = align_to(ss, alg->cra_alignmask + 1);
  inst->alg.base.cra_priority = alg->cra_priority;
  inst->alg.base.cra_blocksize = alg->cra_blocksize;
  inst->alg.base.cra_alignmask = alg->cra_alignmask;
  inst->alg.digestsize = ds;
  inst->alg.statesize = ss;
  inst->alg.base.cra_ctxsize = align_to(2 * ss, CRYPTO_MINALIGN) + sizeof(hmac_ctx);
  inst->alg.base.cra_init = hmac_init_tfm;
  inst->alg.base.cra_exit = hmac_exit_tfm;
  inst->alg.descsize = SHASH_REQ_HEADER + salg->descsize;
  inst->alg.init = hmac_init;
  inst->alg.update = hmac_update;
  inst->alg.final = hmac_final;
  inst->alg.finup = hmac_finup;
  inst->alg.export_ = hmac_export;
  inst->alg.import = hmac_import;
  inst->alg.setkey = hmac_setkey;
  // After a failed registration the instance is released through shash_free_instance.
  err = shash_register_instance(tmpl, inst);
  if (err) shash_free_instance(shash_crypto_instance(inst));
out_put_alg:
  crypto_mod_put(alg);
  return err;
}

crypto_template hmac_tmpl = {
    .list = LIST_LINK_INIT(hmac_tmpl.list),
    .instances = HLIST_ANCHOR_INIT,
    .module_ = nullptr,
    .alloc = nullptr,
    .free = shash_free_instance,
    .create = hmac_create,
    .name = "hmac",
};

}  // namespace

int hmac_module_init() { return crypto_register_template(&hmac_tmpl); }
void hmac_module_exit() { crypto_unregister_template(&hmac_tmpl); }

device_initcall(hmac_module_init);

}  // namespace varnu
