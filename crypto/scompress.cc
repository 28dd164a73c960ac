// The scomp kind and the acomp glue over it: per-processor scratch
// buffers of 128 KiB for the source and the destination, shared by every
// registered scomp algorithm.
#include "internal.h"
#include "report.h"

#include <mips/page.h>
#include <mips/smp.h>
#include <varnu/cpumask.h>
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/lib_service_placeholders.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// Per-processor scratches (one slot per possible processor), the number
// of registered scomp algorithms, and the lock over the three.
u8 **scomp_src_scratches;
u8 **scomp_dst_scratches;
// Incremented on every registration attempt and decremented on a failed registration or an
// unregistration. Both scratch sets are freed when it returns to zero.
unsigned int scomp_scratch_users;
DEFINE_MUTEX(scomp_lock);

// Nulls the caller's pointer after freeing, so a repeated free or a later allocation sees it gone.
// A null array does nothing.
void crypto_scomp_free_scratches(u8 ***scratches) {
  if (!*scratches) return;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) vfree((*scratches)[cpu]);
  kfree(*scratches);
  *scratches = nullptr;
}

u8 **crypto_scomp_alloc_scratches() {
  // The array is zeroed so that slots not yet filled are null when a partial array is freed.
  u8 **scratches = static_cast<u8 **>(kzalloc(NR_CPUS * sizeof(u8 *), GFP_KERNEL));
  if (!scratches) return nullptr;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    scratches[cpu] = static_cast<u8 *>(vmalloc(SCOMP_SCRATCH_SIZE));
    if (!scratches[cpu]) {
      crypto_scomp_free_scratches(&scratches);
      return nullptr;
    }
  }
  return scratches;
}

void crypto_scomp_free_all_scratches() {
  crypto_scomp_free_scratches(&scomp_src_scratches);
  crypto_scomp_free_scratches(&scomp_dst_scratches);
}

// Allocates only the set that is missing, so one set may remain after a failure; the error path of
// crypto_register_scomp frees it.
int crypto_scomp_alloc_all_scratches() {
  if (!scomp_src_scratches) {
    scomp_src_scratches = crypto_scomp_alloc_scratches();
    if (!scomp_src_scratches) return -ENOMEM;
  }
  if (!scomp_dst_scratches) {
    scomp_dst_scratches = crypto_scomp_alloc_scratches();
    if (!scomp_dst_scratches) return -ENOMEM;
  }
  return 0;
}

int crypto_scomp_init_tfm(crypto_tfm *) { return 0; }

void crypto_scomp_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : scomp\n"); }
int crypto_scomp_report(skbuff *skb, crypto_alg *) {
  return crypto_report_type_only(skb, CRYPTOCFGA_REPORT_COMPRESS, "scomp");
}

// The acomp handle's context holds a single pointer: the inner scomp handle stored by
// crypto_init_scomp_ops_async.
crypto_scomp **scomp_of(crypto_acomp *tfm) {
  return static_cast<crypto_scomp **>(crypto_tfm_ctx(&tfm->base));
}

void crypto_scomp_sg_free(scatterlist *sgl) {
  if (!sgl) return;
  for (scatterlist *sg = sgl; sg; sg = sg_next(sg))
    if (sg_page(sg)) free_page(reinterpret_cast<unsigned long>(page_address(sg_page(sg))));
  kfree(sgl);
}

// Allocates one page per PAGE_SIZE of size, rounded up, with at least one. For example, with
// 4096-byte pages a size of 5000 gives 2 entries.
scatterlist *crypto_scomp_sg_alloc(unsigned int size, gfp_t gfp) {
  unsigned int n = (size + PAGE_SIZE - 1) / PAGE_SIZE;
  if (!n) n = 1;
  scatterlist *sgl = static_cast<scatterlist *>(kmalloc(n * sizeof(scatterlist), gfp));
  if (!sgl) return nullptr;
  sg_init_table(sgl, n);
  for (unsigned i = 0; i < n; i++) {
    unsigned long addr = __get_free_page(gfp);
    if (!addr) {
      // On failure, the list is ended at the last filled entry, or the first entry is emptied, so
      // crypto_scomp_sg_free frees only the pages obtained.
      sg_mark_end(&sgl[i ? i - 1 : 0]);
      if (!i) sg_assign_page(&sgl[0], nullptr);
      crypto_scomp_sg_free(sgl);
      return nullptr;
    }
    sg_set_page(&sgl[i], virt_to_page(reinterpret_cast<void *>(addr)), PAGE_SIZE, 0);
  }
  return sgl;
}

// Copies the source into this processor's scratch and runs the algorithm flat into the destination
// scratch. It then copies the result into req->dst, allocating that list when the caller gave
// none.
int scomp_acomp_comp_decomp(acomp_req *req, int dir) {
  crypto_acomp *tfm = crypto_acomp_reqtfm(req);
  crypto_scomp *scomp = *scomp_of(tfm);
  void **ctx = static_cast<void **>(acomp_request_ctx(req));
  unsigned cpu = raw_smp_processor_id();
  u8 *scratch_src = scomp_src_scratches[cpu];
  u8 *scratch_dst = scomp_dst_scratches[cpu];
  // The source must be non-empty and fit the scratch, and a caller-supplied destination needs a
  // nonzero dlen.
  if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE) return -EINVAL;
  if (req->dst && !req->dlen) return -EINVAL;
  // A dlen of 0 (possible only without dst), or one above the scratch size, becomes the scratch
  // size. That value is the room the algorithm may write.
  if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE) req->dlen = SCOMP_SCRATCH_SIZE;
  unsigned int room = req->dlen;
  scatterwalk_map_and_copy(scratch_src, req->src, 0, req->slen, 0);
  int ret;
  if (dir)
    ret = crypto_scomp_alg(scomp)->compress(scomp, scratch_src, req->slen, scratch_dst, &req->dlen, *ctx);
  else
    ret = crypto_scomp_alg(scomp)->decompress(scomp, scratch_src, req->slen, scratch_dst, &req->dlen, *ctx);
  // An algorithm that wrote more than it was given room for must not
  // have its output copied past the caller's list.
  if (!ret && req->dlen > room) ret = -EINVAL;
  if (!ret) {
    if (!req->dst) {
      // The allocation may sleep only when the request allows it.
      req->dst = crypto_scomp_sg_alloc(req->dlen, (req->base.flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC);
      if (!req->dst) return -ENOMEM;
    }
    scatterwalk_map_and_copy(scratch_dst, req->dst, 0, req->dlen, 1);
  }
  return ret;
}

int scomp_acomp_compress(acomp_req *req) { return scomp_acomp_comp_decomp(req, 1); }
int scomp_acomp_decompress(acomp_req *req) { return scomp_acomp_comp_decomp(req, 0); }

// Frees the inner scomp handle created in crypto_init_scomp_ops_async.
void crypto_exit_scomp_ops_async(crypto_tfm *tfm) {
  crypto_scomp **ctx = static_cast<crypto_scomp **>(crypto_tfm_ctx(tfm));
  crypto_destroy_tfm(*ctx, &(*ctx)->base);
}

}  // namespace

const crypto_type crypto_scomp_type = {
    .ctxsize = nullptr, .extsize = crypto_alg_extsize, .init = nullptr, .init_tfm = crypto_scomp_init_tfm,
    .show = crypto_scomp_show, .report = crypto_scomp_report, .lookup = nullptr, .free = nullptr,
    .type = ALG_TYPE_SCOMPRESS, .maskclear = ~ALG_TYPE_MASK, .maskset = ALG_TYPE_MASK, .tfmsize = 0,
};

int crypto_init_scomp_ops_async(crypto_tfm *tfm) {
  crypto_alg *calg = tfm->__crt_alg;
  crypto_acomp *crt = __crypto_acomp_tfm(tfm);
  // Takes a reference on the algorithm for the inner handle; it is dropped again if creating that
  // handle fails.
  if (!crypto_mod_get(calg)) return -EAGAIN;
  crypto_scomp *scomp = static_cast<crypto_scomp *>(crypto_create_tfm(calg, &crypto_scomp_type));
  if (IS_ERR(scomp)) {
    crypto_mod_put(calg);
    return PTR_ERR(scomp);
  }
  *scomp_of(crt) = scomp;
  tfm->exit = crypto_exit_scomp_ops_async;
  crt->compress = scomp_acomp_compress;
  crt->decompress = scomp_acomp_decompress;
  crt->dst_free = crypto_scomp_sg_free;
  // Each request carries one pointer, which holds the algorithm context from
  // crypto_acomp_scomp_alloc_ctx.
  crt->reqsize = sizeof(void *);
  return 0;
}

// When alloc_ctx fails, the request itself is freed and null is returned, so the caller must not
// use req afterwards.
acomp_req *crypto_acomp_scomp_alloc_ctx(acomp_req *req) {
  crypto_acomp *acomp = crypto_acomp_reqtfm(req);
  crypto_scomp *scomp = *scomp_of(acomp);
  void *ctx = crypto_scomp_alg(scomp)->alloc_ctx(scomp);
  if (IS_ERR(ctx)) {
    kfree(req);
    return nullptr;
  }
  *static_cast<void **>(acomp_request_ctx(req)) = ctx;
  return req;
}

void crypto_acomp_scomp_free_ctx(acomp_req *req) {
  crypto_acomp *acomp = crypto_acomp_reqtfm(req);
  crypto_scomp *scomp = *scomp_of(acomp);
  void *ctx = *static_cast<void **>(acomp_request_ctx(req));
  if (ctx) crypto_scomp_alg(scomp)->free_ctx(scomp, ctx);
}

int crypto_register_scomp(scomp_algorithm *alg) {
  crypto_alg *base = &alg->base;
  int ret = -ENOMEM;
  mutex_lock(&scomp_lock);
  // The first registration allocates the scratches. The counter is incremented even if that fails,
  // and the error path takes it back down, freeing any partial allocation at zero.
  if (scomp_scratch_users++ == 0 && crypto_scomp_alloc_all_scratches()) goto error;
  base->cra_type = &crypto_scomp_type;
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_SCOMPRESS;
  // Registration may wait for the manager; the lock sleeps, so it stays
  // held.
  ret = crypto_register_alg(base);
  if (ret) goto error;
  mutex_unlock(&scomp_lock);
  return ret;
error:
  if (--scomp_scratch_users == 0) crypto_scomp_free_all_scratches();
  mutex_unlock(&scomp_lock);
  return ret;
}

int crypto_unregister_scomp(scomp_algorithm *alg) {
  mutex_lock(&scomp_lock);
  int ret = crypto_unregister_alg(&alg->base);
  // The last unregistration frees both scratch sets.
  if (--scomp_scratch_users == 0) crypto_scomp_free_all_scratches();
  mutex_unlock(&scomp_lock);
  return ret;
}

// For tests: whether the scratch buffers exist.
bool crypto_scomp_scratches_present() { return scomp_src_scratches && scomp_dst_scratches; }

}  // namespace varnu
