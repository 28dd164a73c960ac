// The acomp frontend: handles for native acomp algorithms and, through
// the glue of scompress.cc, for every scomp algorithm.
#include "internal.h"
#include "report.h"

#include <varnu/crypto/acompress.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The tfm's algorithm pointer is the base member of an acomp_algorithm; container_of gives the
// enclosing struct, which holds only for algorithms whose cra_type is crypto_acomp_type.
acomp_algorithm *crypto_acomp_alg(crypto_acomp *tfm) {
  return container_of(tfm->base.__crt_alg, acomp_algorithm, base);
}

// Installed as tfm->exit by crypto_acomp_init_tfm only when the algorithm has an exit hook, so the
// call here always has one.
void crypto_acomp_exit_tfm(crypto_tfm *tfm) {
  crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
  crypto_acomp_alg(acomp)->exit(acomp);
}

int crypto_acomp_init_tfm(crypto_tfm *tfm) {
  crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
  // Any algorithm not of the acomp type is handed to the scomp glue for its operations; the
  // copying of native hooks below runs only for acomp algorithms.
  if (tfm->__crt_alg->cra_type != &crypto_acomp_type) return crypto_init_scomp_ops_async(tfm);
  acomp_algorithm *alg = crypto_acomp_alg(acomp);
  acomp->compress = alg->compress;
  acomp->decompress = alg->decompress;
  acomp->dst_free = alg->dst_free;
  acomp->reqsize = alg->reqsize;
  if (alg->exit) tfm->exit = crypto_acomp_exit_tfm;
  if (alg->init) return alg->init(acomp);
  return 0;
}

unsigned int crypto_acomp_extsize(crypto_alg *alg) {
  unsigned int extsize = crypto_alg_extsize(alg);
  // A tfm backed by a non-acomp algorithm reserves room for one crypto_scomp pointer beyond the
  // usual extension size.
  if (alg->cra_type != &crypto_acomp_type) extsize += sizeof(crypto_scomp *);
  return extsize;
}

void crypto_acomp_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : acomp\n"); }
int crypto_acomp_report(skbuff *skb, crypto_alg *) {
  return crypto_report_type_only(skb, CRYPTOCFGA_REPORT_ACOMP, "acomp");
}

}  // namespace

// The acomp type descriptor: extsize adds the scomp pointer room, and init_tfm chooses between
// native hooks and the scomp glue.
const crypto_type crypto_acomp_type = {
    .ctxsize = nullptr, .extsize = crypto_acomp_extsize, .init = nullptr, .init_tfm = crypto_acomp_init_tfm,
    .show = crypto_acomp_show, .report = crypto_acomp_report, .lookup = nullptr, .free = nullptr,
    .type = ALG_TYPE_ACOMPRESS, .maskclear = ~ALG_TYPE_MASK, .maskset = ALG_TYPE_ACOMPRESS_MASK,
    .tfmsize = CRYPTO_MINALIGN,
};

crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_acomp *>(crypto_alloc_tfm(alg_name, &crypto_acomp_type, type, mask));
}

acomp_req *acomp_request_alloc(crypto_acomp *acomp) {
  crypto_tfm *tfm = &acomp->base;
  // An scomp-backed request is zeroed, tied to its tfm, then passed to the glue, whose result is
  // returned in place of the request.
  if (tfm->__crt_alg->cra_type != &crypto_acomp_type) {
    acomp_req *req = static_cast<acomp_req *>(kzalloc(ACOMP_REQ_HEADER + acomp->reqsize, GFP_KERNEL));
    if (!req) return nullptr;
    req->base.tfm = tfm;
    return crypto_acomp_scomp_alloc_ctx(req);
  }
  acomp_req *req = static_cast<acomp_req *>(kzalloc(ACOMP_REQ_HEADER + acomp->reqsize, GFP_KERNEL));
  if (req) req->base.tfm = tfm;
  return req;
}

void acomp_request_free(acomp_req *req) {
  crypto_acomp *acomp = crypto_acomp_reqtfm(req);
  crypto_tfm *tfm = &acomp->base;
  // The glue's per-request context is released first, only for scomp-backed tfms.
  if (tfm->__crt_alg->cra_type != &crypto_acomp_type) crypto_acomp_scomp_free_ctx(req);
  // With CRYPTO_ACOMP_ALLOC_OUTPUT set, the destination belongs to the request and is released
  // through the tfm's dst_free.
  if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
    acomp->dst_free(req->dst);
    req->dst = nullptr;
  }
  // The header plus reqsize bytes are wiped with memzero_explicit, which is not optimised away,
  // before the memory is freed.
  memzero_explicit(req, ACOMP_REQ_HEADER + acomp->reqsize);
  kfree(req);
}

int crypto_register_acomp(acomp_algorithm *alg) {
  crypto_alg *base = &alg->base;
  // Registration stamps the acomp type and swaps only the type bits of cra_flags for
  // ALG_TYPE_ACOMPRESS; other flag bits are kept.
  base->cra_type = &crypto_acomp_type;
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_ACOMPRESS;
  return crypto_register_alg(base);
}

int crypto_unregister_acomp(acomp_algorithm *alg) { return crypto_unregister_alg(&alg->base); }

}  // namespace varnu
