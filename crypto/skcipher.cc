// The symmetric cipher frontend (skcipher) and the legacy classes
// blkcipher, ablkcipher and givcipher it serves.
#include "internal.h"
#include "report.h"

#include <varnu/seq_file.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// a must be a power of two. For example, x=20 and a=16 give 32. Inputs already aligned are
// returned unchanged.
constexpr unsigned long ALIGN_UP(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

// The setkey of the legacy kinds: length limits, then an aligned copy of
// a misaligned key.
int legacy_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen, unsigned min, unsigned max,
                  int (*fn)(crypto_tfm *, const u8 *, unsigned int)) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  // The result bits are cleared first, so a bad-key-length flag from an earlier call does not
  // survive a good key.
  tfm->crt_flags &= ~TFM_RES_MASK;
  // Both bounds are inclusive. A key of exactly min or max bytes is accepted.
  if (keylen < min || keylen > max) {
    tfm->crt_flags |= TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if (!(reinterpret_cast<unsigned long>(key) & alignmask)) return fn(tfm, key, keylen);
  // Adding alignmask spare bytes guarantees that an aligned start with keylen bytes after it fits
  // inside the allocation.
  unsigned int absize = keylen + alignmask;
  u8 *buffer = static_cast<u8 *>(kmalloc(absize, GFP_ATOMIC));
  if (!buffer) return -ENOMEM;
  // For example, with alignmask 3 and a buffer ending in 1, the copy starts 3 bytes later at the
  // next multiple of 4.
  u8 *alignbuffer = reinterpret_cast<u8 *>(ALIGN_UP(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
  memcpy(alignbuffer, key, keylen);
  int ret = fn(tfm, alignbuffer, keylen);
  // The aligned copy holds the key, so the whole buffer is wiped before it is freed, whatever fn
  // returned.
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return ret;
}

// --- blkcipher ---------------------------------------------------------------

int blkcipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
  return legacy_setkey(tfm, key, keylen, cipher->min_keysize, cipher->max_keysize, cipher->setkey);
}

// An ablkcipher-style request is served by the synchronous cipher in the caller's context. The
// request's IV and flags go into a stack descriptor, and the cipher's result is returned directly.
int async_encrypt(ablkcipher_req *req) {
  crypto_tfm *tfm = req->base.tfm;
  blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
  blkcipher_req desc = {tfm, req->info, req->base.flags};
  return alg->encrypt(&desc, req->dst, req->src, req->nbytes);
}

int async_decrypt(ablkcipher_req *req) {
  crypto_tfm *tfm = req->base.tfm;
  blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
  blkcipher_req desc = {tfm, req->info, req->base.flags};
  return alg->decrypt(&desc, req->dst, req->src, req->nbytes);
}

// Only a handle used directly as a blkcipher, selected by a full type mask and a nonzero IV size,
// gets room for an IV after the context. For example, with ctxsize 100, alignmask 15 and ivsize
// 16: ALIGN_UP to 112, plus 16 is 128, plus 15 is 143. The last 15 bytes cover a context start
// that may itself be misaligned.
unsigned int crypto_blkcipher_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
  blkcipher_alg *cipher = &alg->cra_u.blkcipher;
  unsigned int len = alg->cra_ctxsize;
  if ((mask & ALG_TYPE_MASK) == ALG_TYPE_MASK && cipher->ivsize) {
    len = ALIGN_UP(len, alg->cra_alignmask + 1);
    len += cipher->ivsize;
    // Room to align the context start.
    len += alg->cra_alignmask;
  }
  return len;
}

// The handle takes one of two shapes. With a full type mask, it is a synchronous blkcipher whose
// IV sits inside the context. Otherwise it is presented as an ablkcipher whose calls are wrapped
// by async_encrypt and async_decrypt.
int crypto_init_blkcipher_ops(crypto_tfm *tfm, u32 type, u32 mask) {
  blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
  if (alg->ivsize > CRYPTO_MAX_SIZE) return -EINVAL;
  if ((mask & ALG_TYPE_MASK) == ALG_TYPE_MASK) {
    blkcipher_tfm *crt = &tfm->crt_u.blkcipher;
    unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
    crt->setkey = blkcipher_setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    // This matches the layout sized by crypto_blkcipher_ctxsize: align the context start, then
    // skip the aligned context size. With alignment 16 and ctxsize 100, the IV starts 112 bytes
    // past the aligned start.
    unsigned long addr = ALIGN_UP(reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm)), align);
    addr += ALIGN_UP(tfm->__crt_alg->cra_ctxsize, align);
    crt->iv = reinterpret_cast<void *>(addr);
    return 0;
  }
  ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
  crt->setkey = blkcipher_setkey;
  crt->encrypt = async_encrypt;
  crt->decrypt = async_decrypt;
  crt->base = tfm;
  crt->ivsize = alg->ivsize;
  return 0;
}

void crypto_blkcipher_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : blkcipher\n");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", alg->cra_u.blkcipher.min_keysize);
  seq_printf(m, "max keysize  : %u\n", alg->cra_u.blkcipher.max_keysize);
  seq_printf(m, "ivsize       : %u\n", alg->cra_u.blkcipher.ivsize);
  seq_printf(m, "geniv        : %s\n", alg->cra_u.blkcipher.geniv ?: "<default>");
}

// The cipher record shared by the four symmetric cipher classes.
int cipher_report(skbuff *skb, const char *type, const char *geniv, u32 blocksize, u32 min_keysize,
                  u32 max_keysize, u32 ivsize) {
  crypto_report_blkcipher rblkcipher;
  memset(&rblkcipher, 0, sizeof(rblkcipher));
  crypto_report_copy_text(rblkcipher.type, type);
  crypto_report_copy_text(rblkcipher.geniv, geniv);
  rblkcipher.blocksize = blocksize;
  rblkcipher.min_keysize = min_keysize;
  rblkcipher.max_keysize = max_keysize;
  rblkcipher.ivsize = ivsize;
  return crypto_report_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, rblkcipher);
}

int crypto_blkcipher_report(skbuff *skb, crypto_alg *alg) {
  blkcipher_alg *a = &alg->cra_u.blkcipher;
  return cipher_report(skb, "blkcipher", a->geniv ?: "<default>", alg->cra_blocksize, a->min_keysize,
                       a->max_keysize, a->ivsize);
}

// --- ablkcipher / givcipher ---------------------------------------------------

int ablkcipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  ablkcipher_alg *cipher = &tfm->__crt_alg->cra_u.ablkcipher;
  return legacy_setkey(tfm, key, keylen, cipher->min_keysize, cipher->max_keysize, cipher->setkey);
}

// Unlike blkcipher, this reserves no IV room, since requests bring their own IV.
unsigned int crypto_ablkcipher_ctxsize(crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

int crypto_init_ablkcipher_common(crypto_tfm *tfm, bool giv) {
  ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
  ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
  if (alg->ivsize > CRYPTO_MAX_SIZE) return -EINVAL;
  // Only a givcipher handle whose algorithm has ALG_GENIV calls the algorithm's setkey directly.
  // Every other handle goes through ablkcipher_setkey, with its length check and aligned copy.
  crt->setkey = (giv && (tfm->__crt_alg->cra_flags & ALG_GENIV)) ? alg->setkey : ablkcipher_setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  crt->base = tfm;
  crt->ivsize = alg->ivsize;
  return 0;
}
int crypto_init_ablkcipher_ops(crypto_tfm *tfm, u32, u32) { return crypto_init_ablkcipher_common(tfm, false); }
int crypto_init_givcipher_ops(crypto_tfm *tfm, u32, u32) { return crypto_init_ablkcipher_common(tfm, true); }

// Only the type label and the text shown when geniv is null differ between the ablkcipher and
// givcipher views.
void ablk_show_common(seq_file *m, crypto_alg *alg, const char *type, const char *nogeniv) {
  ablkcipher_alg *a = &alg->cra_u.ablkcipher;
  seq_printf(m, "type         : %s\n", type);
  seq_printf(m, "async        : %s\n", (alg->cra_flags & ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", a->min_keysize);
  seq_printf(m, "max keysize  : %u\n", a->max_keysize);
  seq_printf(m, "ivsize       : %u\n", a->ivsize);
  seq_printf(m, "geniv        : %s\n", a->geniv ?: nogeniv);
}
void crypto_ablkcipher_show(seq_file *m, crypto_alg *alg) { ablk_show_common(m, alg, "ablkcipher", "<default>"); }
void crypto_givcipher_show(seq_file *m, crypto_alg *alg) { ablk_show_common(m, alg, "givcipher", "<built-in>"); }

int ablk_report_common(skbuff *skb, crypto_alg *alg, const char *type, const char *nogeniv) {
  ablkcipher_alg *a = &alg->cra_u.ablkcipher;
  return cipher_report(skb, type, a->geniv ?: nogeniv, alg->cra_blocksize, a->min_keysize, a->max_keysize,
                       a->ivsize);
}
int crypto_ablkcipher_report(skbuff *skb, crypto_alg *alg) {
  return ablk_report_common(skb, alg, "ablkcipher", "<default>");
}
int crypto_givcipher_report(skbuff *skb, crypto_alg *alg) {
  return ablk_report_common(skb, alg, "givcipher", "<built-in>");
}

}  // namespace

// Zero type and masks leave lookups for these legacy classes to the caller's type and mask.
const crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize, .extsize = nullptr, .init = crypto_init_blkcipher_ops,
    .init_tfm = nullptr, .show = crypto_blkcipher_show, .report = crypto_blkcipher_report,
    .lookup = nullptr, .free = nullptr,
    .type = 0, .maskclear = 0, .maskset = 0, .tfmsize = 0,
};
const crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize, .extsize = nullptr, .init = crypto_init_ablkcipher_ops,
    .init_tfm = nullptr, .show = crypto_ablkcipher_show, .report = crypto_ablkcipher_report,
    .lookup = nullptr, .free = nullptr,
    .type = 0, .maskclear = 0, .maskset = 0, .tfmsize = 0,
};
const crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize, .extsize = nullptr, .init = crypto_init_givcipher_ops,
    .init_tfm = nullptr, .show = crypto_givcipher_show, .report = crypto_givcipher_report,
    .lookup = nullptr, .free = nullptr,
    .type = 0, .maskclear = 0, .maskset = 0, .tfmsize = 0,
};

// --- skcipher frontend ------------------------------------------------------------

namespace {

// For a legacy algorithm, the skcipher context holds exactly one pointer, to the inner legacy
// handle. crypto_skcipher_extsize reserves room for that pointer.
crypto_tfm **inner_of(crypto_skcipher *tfm) { return static_cast<crypto_tfm **>(crypto_skcipher_ctx(tfm)); }

// The exit hook frees the inner handle that init_tfm allocated.
void crypto_exit_skcipher_ops_legacy(crypto_tfm *tfm) { crypto_free_tfm(*inner_of(__crypto_skcipher_cast(tfm))); }

// The outer handle's request flags are copied down before the inner setkey runs, and its result
// flags are copied back up afterward. This lets the caller see a result such as
// TFM_RES_BAD_KEY_LEN on the skcipher handle.
int skcipher_setkey_legacy(crypto_skcipher *tfm, const u8 *key, unsigned int keylen,
                           int (*setkey)(crypto_tfm *, const u8 *, unsigned int)) {
  crypto_tfm *inner = *inner_of(tfm);
  inner->crt_flags = crypto_skcipher_get_flags(tfm) & TFM_REQ_MASK;
  int err = setkey(inner, key, keylen);
  crypto_skcipher_set_flags(tfm, inner->crt_flags & TFM_RES_MASK);
  return err;
}

int skcipher_setkey_blkcipher(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *inner = *inner_of(tfm);
  return skcipher_setkey_legacy(tfm, key, keylen, inner->crt_u.blkcipher.setkey);
}

// The call runs synchronously on the inner handle, with a stack descriptor carrying the request's
// IV and flags. cryptlen becomes the byte count.
int skcipher_crypt_blkcipher(skcipher_req *req, bool enc) {
  crypto_tfm *inner = *inner_of(crypto_skcipher_reqtfm(req));
  blkcipher_req desc = {inner, req->iv, req->base.flags};
  blkcipher_tfm *crt = &inner->crt_u.blkcipher;
  return (enc ? crt->encrypt : crt->decrypt)(&desc, req->dst, req->src, req->cryptlen);
}
int skcipher_encrypt_blkcipher(skcipher_req *req) { return skcipher_crypt_blkcipher(req, true); }
int skcipher_decrypt_blkcipher(skcipher_req *req) { return skcipher_crypt_blkcipher(req, false); }

int skcipher_setkey_ablkcipher(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *inner = *inner_of(tfm);
  return skcipher_setkey_legacy(tfm, key, keylen, inner->crt_u.ablkcipher.setkey);
}

// The legacy sub-request lives in the skcipher request's context, which init_tfm sized as the
// inner reqsize plus ABLKCIPHER_REQ_HEADER. The completion callback and its data are copied
// across, so an asynchronous finish reaches the original caller.
int skcipher_crypt_ablkcipher(skcipher_req *req, bool enc) {
  crypto_tfm *inner = *inner_of(crypto_skcipher_reqtfm(req));
  ablkcipher_req *sub = static_cast<ablkcipher_req *>(skcipher_request_ctx(req));
  sub->base.tfm = inner->crt_u.ablkcipher.base;
  sub->base.flags = req->base.flags;
  sub->base.complete = req->base.complete;
  sub->base.data = req->base.data;
  sub->src = req->src;
  sub->dst = req->dst;
  sub->nbytes = req->cryptlen;
  sub->info = req->iv;
  ablkcipher_tfm *crt = &inner->crt_u.ablkcipher;
  return (enc ? crt->encrypt : crt->decrypt)(sub);
}
int skcipher_encrypt_ablkcipher(skcipher_req *req) { return skcipher_crypt_ablkcipher(req, true); }
int skcipher_decrypt_ablkcipher(skcipher_req *req) { return skcipher_crypt_ablkcipher(req, false); }

void crypto_skcipher_exit_tfm(crypto_tfm *tfm) {
  crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  crypto_skcipher_alg(skcipher)->exit(skcipher);
}

// A legacy algorithm is wrapped. A module reference is taken, then an inner handle is allocated.
// The blkcipher is allocated with a full type mask, so its init takes the synchronous branch. The
// others are allocated with no mask, so they take the ablkcipher branch. If allocation fails, the
// module reference is dropped before returning. A native algorithm copies its operations and IV
// and key sizes, hooks exit only when the algorithm has one, and returns its init result.
int crypto_skcipher_init_tfm(crypto_tfm *tfm) {
  crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  crypto_alg *calg = tfm->__crt_alg;
  if (calg->cra_type == &crypto_blkcipher_type || calg->cra_type == &crypto_ablkcipher_type ||
      calg->cra_type == &crypto_givcipher_type) {
    bool blk = calg->cra_type == &crypto_blkcipher_type;
    if (!crypto_mod_get(calg)) return -EAGAIN;
    crypto_tfm *inner = blk ? __crypto_alloc_tfm(calg, ALG_TYPE_BLKCIPHER, ALG_TYPE_MASK) : __crypto_alloc_tfm(calg, 0, 0);
    if (IS_ERR(inner)) {
      crypto_mod_put(calg);
      return PTR_ERR(inner);
    }
    *inner_of(skcipher) = inner;
    tfm->exit = crypto_exit_skcipher_ops_legacy;
    if (blk) {
      skcipher->setkey = skcipher_setkey_blkcipher;
      skcipher->encrypt = skcipher_encrypt_blkcipher;
      skcipher->decrypt = skcipher_decrypt_blkcipher;
      skcipher->ivsize = calg->cra_u.blkcipher.ivsize;
      skcipher->keysize = calg->cra_u.blkcipher.max_keysize;
      // The blkcipher path builds its descriptor on the stack, so requests need no extra context.
      skcipher->reqsize = 0;
    } else {
      skcipher->setkey = skcipher_setkey_ablkcipher;
      skcipher->encrypt = skcipher_encrypt_ablkcipher;
      skcipher->decrypt = skcipher_decrypt_ablkcipher;
      skcipher->ivsize = inner->crt_u.ablkcipher.ivsize;
      skcipher->reqsize = inner->crt_u.ablkcipher.reqsize + ABLKCIPHER_REQ_HEADER;
      skcipher->keysize = calg->cra_u.ablkcipher.max_keysize;
    }
    return 0;
  }
  skcipher_algorithm *alg = crypto_skcipher_alg(skcipher);
  skcipher->setkey = alg->setkey;
  skcipher->encrypt = alg->encrypt;
  skcipher->decrypt = alg->decrypt;
  skcipher->ivsize = alg->ivsize;
  skcipher->keysize = alg->max_keysize;
  if (alg->exit) tfm->exit = crypto_skcipher_exit_tfm;
  if (alg->init) return alg->init(skcipher);
  return 0;
}

// A legacy algorithm needs only the inner-handle pointer. A native one uses the generic size.
unsigned int crypto_skcipher_extsize(crypto_alg *alg) {
  if (alg->cra_type == &crypto_blkcipher_type || alg->cra_type == &crypto_ablkcipher_type ||
      alg->cra_type == &crypto_givcipher_type)
    return sizeof(crypto_tfm *);
  return crypto_alg_extsize(alg);
}

void crypto_skcipher_show(seq_file *m, crypto_alg *alg) {
  skcipher_algorithm *skcipher = container_of(alg, skcipher_algorithm, base);
  seq_printf(m, "type         : skcipher\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
  seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
  seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
  seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
}

// The skcipher record has no IV generator: its geniv text is always "<none>".
int crypto_skcipher_report(skbuff *skb, crypto_alg *alg) {
  skcipher_algorithm *skcipher = container_of(alg, skcipher_algorithm, base);
  return cipher_report(skb, "skcipher", "<none>", alg->cra_blocksize, skcipher->min_keysize,
                       skcipher->max_keysize, skcipher->ivsize);
}

void crypto_skcipher_free_instance_slot(crypto_instance *inst) { crypto_skcipher_free_instance(inst); }

// This rejects oversized IV or chunk sizes, forces the skcipher type bits and sets cra_type. A
// chunksize of 0 takes the block size. For example, with blocksize 16, chunksize becomes 16.
int skcipher_prepare_alg(skcipher_algorithm *alg) {
  crypto_alg *base = &alg->base;
  if (alg->ivsize > CRYPTO_MAX_SIZE || alg->chunksize > CRYPTO_MAX_SIZE) return -EINVAL;
  if (!alg->chunksize) alg->chunksize = base->cra_blocksize;
  base->cra_type = &crypto_skcipher_type2;
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_SKCIPHER;
  return 0;
}

}  // namespace

const crypto_type crypto_skcipher_type2 = {
    .ctxsize = nullptr, .extsize = crypto_skcipher_extsize, .init = nullptr,
    .init_tfm = crypto_skcipher_init_tfm, .show = crypto_skcipher_show, .report = crypto_skcipher_report,
    .lookup = nullptr, .free = crypto_skcipher_free_instance_slot, .type = ALG_TYPE_SKCIPHER,
    .maskclear = ~ALG_TYPE_MASK, .maskset = ALG_TYPE_BLKCIPHER_MASK, .tfmsize = CRYPTO_MINALIGN,
};

// All three legacy classes report their block size. A native algorithm reports its chunksize,
// which prepare_alg has made nonzero when the block size is nonzero.
unsigned int crypto_skcipher_chunksize(crypto_skcipher *tfm) {
  crypto_alg *alg = tfm->base.__crt_alg;
  if (alg->cra_type == &crypto_blkcipher_type) return alg->cra_blocksize;
  if (alg->cra_type == &crypto_ablkcipher_type || alg->cra_type == &crypto_givcipher_type)
    return alg->cra_blocksize;
  return crypto_skcipher_alg(tfm)->chunksize;
}

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_skcipher *>(crypto_alloc_tfm(alg_name, &crypto_skcipher_type2, type, mask));
}

int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask) {
  return crypto_type_has_alg(alg_name, &crypto_skcipher_type2, type, mask);
}

int crypto_register_skcipher(skcipher_algorithm *alg) {
  int err = skcipher_prepare_alg(alg);
  return err ?: crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(skcipher_algorithm *alg) { crypto_unregister_alg(&alg->base); }

// If registration fails at index i, entries i-1 down to 0 are unregistered in reverse and the
// error is returned. Later entries were never registered.
int crypto_register_skciphers(skcipher_algorithm *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_skcipher(&algs[i]);
    if (ret) goto err;
  }
  return 0;
err:
  for (--i; i >= 0; --i) crypto_unregister_skcipher(&algs[i]);
  return ret;
}

// Entries are removed in reverse order of registration, with no error reported.
void crypto_unregister_skciphers(skcipher_algorithm *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_skcipher(&algs[i]);
}

// The instance's algorithm gets the same checks and defaults as a directly registered one before
// the template registers it.
int skcipher_register_instance(crypto_template *tmpl, skcipher_inst *inst) {
  int err = skcipher_prepare_alg(&inst->alg);
  return err ?: crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

// This walks from the base crypto_alg to its skcipher_algorithm and then to the enclosing
// skcipher_inst. That instance's own free callback releases it.
void crypto_skcipher_free_instance(crypto_instance *inst) {
  skcipher_algorithm *a = container_of(&inst->alg, skcipher_algorithm, base);
  skcipher_inst *si = container_of(a, skcipher_inst, alg);
  si->free(si);
}

// The frontend type is set on the spawn before crypto_grab_spawn runs, so the grab is made for the
// skcipher type.
int crypto_grab_skcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  spawn->frontend = &crypto_skcipher_type2;
  return crypto_grab_spawn(spawn, name, type, mask);
}

}  // namespace varnu
