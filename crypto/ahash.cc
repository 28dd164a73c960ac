// The asynchronous hash interface: handles for native ahash algorithms and
// for shash algorithms (run synchronously chunk by chunk), the result
// alignment, the default finup, and the walk over a request's scatterlist.
#include "internal.h"
#include "report.h"

#include <mips/page.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Extra walk flag that crypto_ahash_walk_first ORs into walk->flags beside the request's own
// flags.
constexpr unsigned CRYPTO_ALG_ASYNC_WALK = 0x80;

// Holds the caller's completion, data and result pointer while a request is redirected to an
// aligned digest buffer; ubuf is sized in ahash_save_req to take the digest plus alignment slack.
struct ahash_request_priv {
  crypto_completion_t complete;
  void *data;
  u8 *result;
  alignas(8) u8 ubuf[];
};

// Recovers the common hash description from the tfm's algorithm; crypto_ahash_alg then steps out
// to the enclosing ahash_algorithm.
hash_alg_common *crypto_hash_alg_common(crypto_ahash *tfm) { return __crypto_hash_alg_common(tfm->base.__crt_alg); }
ahash_algorithm *crypto_ahash_alg(crypto_ahash *tfm) {
  return container_of(crypto_hash_alg_common(tfm), ahash_algorithm, halg);
}

// Hands out the next chunk: at most the rest of the entry and the rest of the current page. An
// unaligned offset is cut short at the next boundary. Example: alignmask 3 and offset 5 give
// unaligned = 3, so the chunk ends at offset 8 and crypto_hash_walk_done continues from an aligned
// address.
int hash_walk_next(crypto_hash_walk *walk) {
  unsigned int alignmask = walk->alignmask;
  unsigned int offset = walk->offset;
  unsigned int nbytes = min(walk->entrylen, static_cast<unsigned int>(PAGE_SIZE) - offset);
  walk->data = static_cast<char *>(page_address(walk->pg)) + offset;
  if (offset & alignmask) {
    unsigned int unaligned = alignmask + 1 - (offset & alignmask);
    if (nbytes > unaligned) nbytes = unaligned;
  }
  walk->entrylen -= nbytes;
  return nbytes;
}

int hash_walk_new_entry(crypto_hash_walk *walk) {
  // An empty entry in the middle of a list would hand out a chunk of 0
  // bytes, which callers take for the end of the data: skip it.
  while (walk->sg->length == 0 && walk->total) walk->sg = sg_next(walk->sg);
  scatterlist *sg = walk->sg;
  walk->offset = sg->offset;
  // The entry's offset may lie beyond its first page. pg becomes the page that holds it, and
  // offset is reduced to a position inside that page. Example with 4096-byte pages: offset 5000
  // selects the second page at offset 904.
  walk->pg = virt_to_page(static_cast<u8 *>(page_address(sg_page(sg))) + (walk->offset >> PAGE_SHIFT) * PAGE_SIZE);
  walk->offset = offset_in_page(reinterpret_cast<void *>(static_cast<unsigned long>(walk->offset)));
  walk->entrylen = sg->length;
  // The entry is clamped to the bytes the request still has, and total keeps only what lies in
  // later entries.
  if (walk->entrylen > walk->total) walk->entrylen = walk->total;
  walk->total -= walk->entrylen;
  return hash_walk_next(walk);
}

int crypto_hash_walk_first_common(ahash_req *req, crypto_hash_walk *walk, unsigned extra) {
  walk->total = req->nbytes;
  // An empty request yields a first chunk of 0, which ends every caller's loop before any data or
  // scatterlist is touched.
  if (!walk->total) {
    walk->entrylen = 0;
    return 0;
  }
  walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
  walk->sg = req->src;
  // Only the request flags within TFM_REQ_MASK are carried, plus the extra bit the caller passes.
  walk->flags = (req->base.flags & TFM_REQ_MASK) | extra;
  return hash_walk_new_entry(walk);
}

}  // namespace

// Takes the result of processing the last chunk. It returns the next chunk's length, 0 when the
// data is done, or a negative error. data is first rewound to the page start so that each branch
// can re-add the new offset.
int crypto_hash_walk_done(crypto_hash_walk *walk, int err) {
  unsigned int alignmask = walk->alignmask;
  walk->data -= walk->offset;
  // After the short fragment that led up to an alignment boundary, the same page continues from
  // that boundary. Example: offset 5 with alignmask 3 rounds up to 8, and the chunk runs to the
  // end of the page or the end of the entry.
  if (walk->entrylen && (walk->offset & alignmask) && !err) {
    walk->offset = (walk->offset + alignmask) & ~alignmask;
    walk->data += walk->offset;
    unsigned int nbytes = min(walk->entrylen, static_cast<unsigned int>(PAGE_SIZE) - walk->offset);
    walk->entrylen -= nbytes;
    return nbytes;
  }
  // Unmapping is a no-op (permanent addresses); a synchronous walk that
  // may sleep would yield here.
  if (err) return err;
  // Bytes of this entry are left past the page end, so the walk goes on at offset 0 of the next
  // page.
  if (walk->entrylen) {
    walk->offset = 0;
    walk->pg = virt_to_page(static_cast<u8 *>(page_address(walk->pg)) + PAGE_SIZE);
    return hash_walk_next(walk);
  }
  if (!walk->total) return 0;
  // The entry is used up but total is not, so the walk moves to the next scatterlist entry.
  walk->sg = sg_next(walk->sg);
  return hash_walk_new_entry(walk);
}

int crypto_hash_walk_first(ahash_req *req, crypto_hash_walk *walk) {
  return crypto_hash_walk_first_common(req, walk, 0);
}

int crypto_ahash_walk_first(ahash_req *req, crypto_hash_walk *walk) {
  return crypto_hash_walk_first_common(req, walk, CRYPTO_ALG_ASYNC_WALK);
}

// --- shash over ahash -------------------------------------------------------

int shash_ahash_update(ahash_req *req, shash_req *desc) {
  crypto_hash_walk walk;
  int nbytes;
  // Each chunk is fed to crypto_shash_update, and its 0 or error goes to crypto_hash_walk_done as
  // err. The loop therefore ends with 0 after the last chunk, or with the first error.
  for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
       nbytes = crypto_hash_walk_done(&walk, nbytes))
    nbytes = crypto_shash_update(desc, reinterpret_cast<const u8 *>(walk.data), nbytes);
  return nbytes;
}

int shash_ahash_finup(ahash_req *req, shash_req *desc) {
  crypto_hash_walk walk;
  int nbytes = crypto_hash_walk_first(req, &walk);
  // With no data, only final runs, so an empty request still gets a digest.
  if (!nbytes) return crypto_shash_final(desc, req->result);
  do {
    // The chunk that the walk reports as last goes through finup, which writes req->result;
    // earlier chunks are plain updates.
    nbytes = crypto_hash_walk_last(&walk)
                 ? crypto_shash_finup(desc, reinterpret_cast<const u8 *>(walk.data), nbytes, req->result)
                 : crypto_shash_update(desc, reinterpret_cast<const u8 *>(walk.data), nbytes);
    nbytes = crypto_hash_walk_done(&walk, nbytes);
  } while (nbytes > 0);
  return nbytes;
}

int shash_ahash_digest(ahash_req *req, shash_req *desc) {
  unsigned int nbytes = req->nbytes;
  scatterlist *sg = req->src;
  unsigned int offset = sg->offset;
  // Fast path when all the data lies in the first entry and on one page, so one digest call covers
  // it. Example: offset 4000, 4096-byte pages, length 200 leave 96 bytes on the page; nbytes 50
  // takes this path, nbytes 150 the walk.
  if (nbytes < min(sg->length, static_cast<unsigned int>(PAGE_SIZE - (offset & (PAGE_SIZE - 1))))) {
    u8 *data = static_cast<u8 *>(page_address(sg_page(sg))) + offset;
    return crypto_shash_digest(desc, data, nbytes, req->result);
  }
  // Returns init's error if there is one; otherwise finup does the walk and the digest.
  return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}

namespace {

// For an shash-backed tfm, the context holds only the inner crypto_shash pointer;
// crypto_ahash_extsize reserves exactly that much.
crypto_shash **shash_of(crypto_ahash *tfm) { return static_cast<crypto_shash **>(crypto_ahash_ctx(tfm)); }

// Binds the request's descriptor to the inner shash and copies the request flags. init, finup,
// digest and import call it; update, final and export use a descriptor that one of those has
// already prepared.
void shash_async_prep(ahash_req *req, shash_req *desc) {
  desc->tfm = *shash_of(crypto_ahash_reqtfm(req));
  desc->flags = req->base.flags;
}

int shash_async_init(ahash_req *req) {
  shash_req *desc = static_cast<shash_req *>(ahash_request_ctx(req));
  shash_async_prep(req, desc);
  return crypto_shash_init(desc);
}
int shash_async_update(ahash_req *req) {
  return shash_ahash_update(req, static_cast<shash_req *>(ahash_request_ctx(req)));
}
int shash_async_final(ahash_req *req) {
  return crypto_shash_final(static_cast<shash_req *>(ahash_request_ctx(req)), req->result);
}
int shash_async_finup(ahash_req *req) {
  shash_req *desc = static_cast<shash_req *>(ahash_request_ctx(req));
  shash_async_prep(req, desc);
  return shash_ahash_finup(req, desc);
}
int shash_async_digest(ahash_req *req) {
  shash_req *desc = static_cast<shash_req *>(ahash_request_ctx(req));
  shash_async_prep(req, desc);
  return shash_ahash_digest(req, desc);
}
int shash_async_export(ahash_req *req, void *out) {
  return crypto_shash_export(static_cast<shash_req *>(ahash_request_ctx(req)), out);
}
int shash_async_import(ahash_req *req, const void *in) {
  shash_req *desc = static_cast<shash_req *>(ahash_request_ctx(req));
  shash_async_prep(req, desc);
  return crypto_shash_import(desc, in);
}
int shash_async_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
  return crypto_shash_setkey(*shash_of(tfm), key, keylen);
}

// Installed as tfm->exit, so the inner shash is freed with the outer tfm.
void crypto_exit_shash_ops_async(crypto_tfm *tfm) {
  crypto_free_shash(*shash_of(__crypto_ahash_cast(tfm)));
}


int crypto_init_shash_ops_async(crypto_tfm *tfm) {
  crypto_alg *calg = tfm->__crt_alg;
  crypto_ahash *crt = __crypto_ahash_cast(tfm);
  // A reference on the algorithm is taken before the inner shash tfm is built from it, and it is
  // dropped again if that creation fails.
  if (!crypto_mod_get(calg)) return -EAGAIN;
  crypto_shash *shash = static_cast<crypto_shash *>(crypto_create_tfm(calg, &crypto_shash_type));
  if (IS_ERR(shash)) {
    crypto_mod_put(calg);
    return PTR_ERR(shash);
  }
  *shash_of(crt) = shash;
  tfm->exit = crypto_exit_shash_ops_async;
  crt->init = shash_async_init;
  crt->update = shash_async_update;
  crt->final = shash_async_final;
  crt->finup = shash_async_finup;
  crt->digest = shash_async_digest;
  crt->setkey = shash_async_setkey;
  crt->has_setkey = crypto_shash_alg_has_setkey(crypto_shash_alg(shash));
  crt->export_ = shash_async_export;
  crt->import = shash_async_import;
  // Each request's context holds an shash_req header followed by the shash's descriptor state.
  crt->reqsize = SHASH_REQ_HEADER + crypto_shash_descsize(shash);
  return 0;
}

// --- Native ahash ---------------------------------------------------------------

int ahash_nosetkey(crypto_ahash *, const u8 *, unsigned int) { return -ENOSYS; }
// Defaults installed by crypto_ahash_init_tfm, which keeps them unless the algorithm supplies its
// own.
int ahash_no_export(ahash_req *, void *) { return -ENOSYS; }
int ahash_no_import(ahash_req *, const void *) { return -ENOSYS; }

// Redirects req->result to an aligned buffer inside a fresh allocation and routes completion to
// cplt with the request itself as data, saving the caller's three values. Example: alignmask 15
// and ubuf ending in 0x8 give a result that ends in 0x10. The allocation may sleep only when the
// request allows it.
int ahash_save_req(ahash_req *req, crypto_completion_t cplt) {
  crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  unsigned long alignmask = crypto_ahash_alignmask(tfm);
  unsigned int ds = crypto_ahash_digestsize(tfm);
  unsigned int len = sizeof(ahash_request_priv) + ds + alignmask + (alignmask & ~(CRYPTO_MINALIGN - 1));
  gfp_t gfp = (req->base.flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
  ahash_request_priv *priv = static_cast<ahash_request_priv *>(kmalloc(len, gfp));
  if (!priv) return -ENOMEM;
  priv->result = req->result;
  priv->complete = req->base.complete;
  priv->data = req->base.data;
  req->result = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(priv->ubuf) + alignmask) & ~alignmask);
  req->base.complete = cplt;
  req->base.data = req;
  req->priv = priv;
  return 0;
}

void ahash_restore_req(ahash_req *req, int err) {
  ahash_request_priv *priv = static_cast<ahash_request_priv *>(req->priv);
  crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  unsigned int ds = crypto_ahash_digestsize(tfm);
  // The digest reaches the caller's buffer only on success. The aligned buffer is wiped with
  // memzero_explicit in either case before the saved values are put back and it is freed.
  if (!err) memcpy(priv->result, req->result, ds);
  memzero_explicit(req->result, ds);
  req->result = priv->result;
  req->base.complete = priv->complete;
  req->base.data = priv->data;
  req->priv = nullptr;
  kfree(priv);
}

// These two results mean the request was queued and will finish through its completion callback,
// which then does the restore.
bool still_pending(ahash_req *req, int err) {
  return err == -EINPROGRESS || (err == -EBUSY && (req->base.flags & TFM_REQ_MAY_BACKLOG));
}

void ahash_op_unaligned_done(crypto_async_request *req, int err) {
  ahash_req *areq = static_cast<ahash_req *>(req->data);
  // -EINPROGRESS only reports that a backlogged request has started; the real result comes in a
  // later call.
  if (err == -EINPROGRESS) return;
  ahash_restore_req(areq, err);
  areq->base.complete(&areq->base, err);
}

int crypto_ahash_op(ahash_req *req, int (*op)(ahash_req *)) {
  crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  unsigned long alignmask = crypto_ahash_alignmask(tfm);
  // An aligned result buffer needs no copy, so op runs directly on the caller's request.
  if (!(reinterpret_cast<unsigned long>(req->result) & alignmask)) return op(req);
  int err = ahash_save_req(req, ahash_op_unaligned_done);
  if (err) return err;
  err = op(req);
  // A pending request is restored in ahash_op_unaligned_done instead.
  if (still_pending(req, err)) return err;
  ahash_restore_req(req, err);
  return err;
}

int ahash_def_finup_finish1(ahash_req *req, int err);

void ahash_def_finup_done2(crypto_async_request *req, int err) {
  ahash_req *areq = static_cast<ahash_req *>(req->data);
  if (err == -EINPROGRESS) return;
  ahash_restore_req(areq, err);
  areq->base.complete(&areq->base, err);
}

int ahash_def_finup_finish1(ahash_req *req, int err) {
  if (err) goto out;
  // final is started with done2 as its completion and with MAY_SLEEP cleared, whichever path
  // reached this step.
  req->base.complete = ahash_def_finup_done2;
  req->base.flags &= ~TFM_REQ_MAY_SLEEP;
  err = crypto_ahash_reqtfm(req)->final(req);
  if (still_pending(req, err)) return err;
out:
  ahash_restore_req(req, err);
  return err;
}

void ahash_def_finup_done1(crypto_async_request *req, int err) {
  ahash_req *areq = static_cast<ahash_req *>(req->data);
  if (err == -EINPROGRESS) return;
  // After ahash_def_finup_finish1 the request is restored unless final is still pending, so
  // base.complete is the caller's own callback again when it is called below.
  areq->base.flags &= ~TFM_REQ_MAY_SLEEP;
  err = ahash_def_finup_finish1(areq, err);
  if (err == -EINPROGRESS || err == -EBUSY) return;
  areq->base.complete(&areq->base, err);
}

// Default finup for algorithms without one: update, then final into an aligned buffer. Each step
// can complete later, through done1 and then done2.
int ahash_def_finup(ahash_req *req) {
  int err = ahash_save_req(req, ahash_def_finup_done1);
  if (err) return err;
  err = crypto_ahash_reqtfm(req)->update(req);
  if (still_pending(req, err)) return err;
  return ahash_def_finup_finish1(req, err);
}

int crypto_ahash_init_tfm(crypto_tfm *tfm) {
  crypto_ahash *hash = __crypto_ahash_cast(tfm);
  hash->setkey = ahash_nosetkey;
  hash->has_setkey = false;
  hash->export_ = ahash_no_export;
  hash->import = ahash_no_import;
  // Algorithms of any other type are driven through the shash glue.
  if (tfm->__crt_alg->cra_type != &crypto_ahash_type) return crypto_init_shash_ops_async(tfm);
  ahash_algorithm *alg = crypto_ahash_alg(hash);
  hash->init = alg->init;
  hash->update = alg->update;
  hash->final = alg->final;
  // A missing finup falls back to ahash_def_finup, which runs update then final.
  hash->finup = alg->finup ?: ahash_def_finup;
  hash->digest = alg->digest;
  if (alg->setkey) {
    hash->setkey = alg->setkey;
    hash->has_setkey = true;
  }
  if (alg->export_) hash->export_ = alg->export_;
  if (alg->import) hash->import = alg->import;
  return 0;
}

void crypto_ahash_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : ahash\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int crypto_ahash_report(skbuff *skb, crypto_alg *alg) {
  crypto_report_hash rhash;
  // Zeroed first, so the bytes the report does not set are sent as zeros.
  memset(&rhash, 0, sizeof(rhash));
  crypto_report_copy_text(rhash.type, "ahash");
  rhash.blocksize = alg->cra_blocksize;
  rhash.digestsize = __crypto_hash_alg_common(alg)->digestsize;
  return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, rhash);
}

}  // namespace

unsigned int crypto_ahash_extsize(crypto_alg *alg) {
  // A tfm backed by an shash needs room only for the inner crypto_shash pointer.
  if (alg->cra_type != &crypto_ahash_type) return sizeof(crypto_shash *);
  return crypto_alg_extsize(alg);
}

const crypto_type crypto_ahash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init = nullptr,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = ALG_TYPE_AHASH,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_AHASH_MASK,
    .tfmsize = CRYPTO_MINALIGN,
};

int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
  // The key goes to the algorithm as given; the shash glue and the
  // algorithms align it themselves.
  return tfm->setkey(tfm, key, keylen);
}

// These three write req->result, so they go through crypto_ahash_op to handle an unaligned result
// buffer.
int crypto_ahash_final(ahash_req *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
int crypto_ahash_finup(ahash_req *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }
int crypto_ahash_digest(ahash_req *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest); }

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_ahash *>(crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask));
}

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask) {
  return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}

ahash_req *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp) {
  // The allocation is zeroed and sized for the tfm's request context.
  ahash_req *req = static_cast<ahash_req *>(kzalloc(ahash_request_size(tfm), gfp));
  if (req) ahash_request_set_tfm(req, tfm);
  return req;
}

void ahash_request_free(ahash_req *req) {
  if (!req) return;
  // A null request is accepted; a real one is wiped over its full size before it is freed.
  memzero_explicit(req, ahash_request_size(crypto_ahash_reqtfm(req)));
  kfree(req);
}

namespace {
int ahash_prepare_alg(ahash_algorithm *alg) {
  crypto_alg *base = &alg->halg.base;
  // A digest or state larger than CRYPTO_MAX_SIZE is refused, and so is a zero state size.
  if (alg->halg.digestsize > CRYPTO_MAX_SIZE || alg->halg.statesize > CRYPTO_MAX_SIZE || alg->halg.statesize == 0)
    return -EINVAL;
  base->cra_type = &crypto_ahash_type;
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_AHASH;
  return 0;
}
}  // namespace

int crypto_register_ahash(ahash_algorithm *alg) {
  int err = ahash_prepare_alg(alg);
  if (err) return err;
  return crypto_register_alg(&alg->halg.base);
}

int crypto_unregister_ahash(ahash_algorithm *alg) { return crypto_unregister_alg(&alg->halg.base); }

int ahash_register_instance(crypto_template *tmpl, ahash_inst *inst) {
  int err = ahash_prepare_alg(&inst->alg);
  if (err) return err;
  return crypto_register_instance(tmpl, container_of(&inst->alg.halg.base, crypto_instance, alg));
}

void ahash_free_instance(crypto_instance *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  // inst->alg is the crypto_alg at halg.base, so two container_of steps reach the ahash_inst whose
  // allocation is freed; the spawn in the instance context is dropped first.
  ahash_algorithm *a = container_of(container_of(&inst->alg, hash_alg_common, base), ahash_algorithm, halg);
  kfree(container_of(a, ahash_inst, alg));
}

int crypto_init_ahash_spawn(crypto_spawn *spawn, hash_alg_common *alg, crypto_instance *inst) {
  return crypto_init_spawn2(spawn, &alg->base, inst, &crypto_ahash_type);
}

hash_alg_common *ahash_attr_alg(rtattr *rta, u32 type, u32 mask) {
  crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
  // An error from the lookup passes through as a hash_alg_common error pointer.
  return IS_ERR(alg) ? ERR_CAST<hash_alg_common>(alg) : __crypto_hash_alg_common(alg);
}

}  // namespace varnu
