// The synchronous hash interface: registration with its limits and
// defaults, the alignment handling that lets algorithms assume aligned
// buffers, and the shash handle.
#include "internal.h"
#include "report.h"

#include <varnu/crypto/hash.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// mask must be one less than a power of two. The pointer is rounded up to the next multiple of
// mask+1. For example, p=0x1003 with mask 7 becomes 0x100A & ~7 = 0x1008. A mask of 0 returns p
// unchanged.
u8 *align_ptr(u8 *p, unsigned long mask) {
  return reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(p) + mask) & ~mask);
}

// prepare_alg installs this as a marker for unkeyed algorithms. crypto_shash_alg_has_setkey
// detects them by comparing against this exact function pointer.
int shash_no_setkey(crypto_shash *, const u8 *, unsigned int) { return -ENOSYS; }

// The misaligned key is copied into a heap buffer at an aligned position, and the algorithm's
// setkey runs on that copy. The whole buffer, including the key copy, is wiped and freed before
// setkey's result is returned. This happens on both success and error.
int shash_setkey_unaligned(crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  shash_algorithm *shash = crypto_shash_alg(tfm);
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  // This adds the part of alignmask above CRYPTO_MINALIGN. For example, with keylen 16, alignmask
  // 15 and CRYPTO_MINALIGN 8: 16 + (15 & ~7 = 8) + 15 = 39 bytes.
  unsigned long absize = keylen + (alignmask & ~(CRYPTO_MINALIGN - 1));
  // The copy needs alignmask spare bytes to find its aligned position.
  absize += alignmask;
  u8 *buffer = static_cast<u8 *>(kmalloc(absize, GFP_KERNEL));
  if (!buffer) return -ENOMEM;
  u8 *alignbuffer = align_ptr(buffer, alignmask);
  memcpy(alignbuffer, key, keylen);
  int err = shash->setkey(tfm, alignbuffer, keylen);
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return err;
}

// First, the bytes before the next aligned address go through an aligned stack buffer. The rest of
// data then starts aligned and goes directly to the algorithm. For example, with alignmask 7 and
// an address ending in 3, 8-3 = 5 bytes are bounced and update continues at data+5.
int shash_update_unaligned(shash_req *desc, const u8 *data, unsigned int len) {
  crypto_shash *tfm = desc->tfm;
  shash_algorithm *shash = crypto_shash_alg(tfm);
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  unsigned int unaligned_len = alignmask + 1 - (reinterpret_cast<unsigned long>(data) & alignmask);
  u8 ubuf[CRYPTO_MINALIGN * 2];
  u8 *buf = align_ptr(ubuf, alignmask);
  // This clamp covers short inputs that end before the next aligned address.
  if (unaligned_len > len) unaligned_len = len;
  memcpy(buf, data, unaligned_len);
  int err = shash->update(desc, buf, unaligned_len);
  memset(buf, 0, unaligned_len);
  // The second update runs only if the first returned 0. Otherwise the first error is returned.
  return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

// The digest is produced into an aligned stack buffer and then copied to out, but only on success.
// The buffer is sized from CRYPTO_MAX_SIZE, which prepare_alg enforces as the upper bound on
// digestsize.
int shash_final_unaligned(shash_req *desc, u8 *out) {
  crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  shash_algorithm *shash = crypto_shash_alg(tfm);
  unsigned int ds = crypto_shash_digestsize(tfm);
  u8 ubuf[CRYPTO_MAX_SIZE + CRYPTO_MINALIGN];
  u8 *buf = align_ptr(ubuf, alignmask);
  int err = shash->final(desc, buf);
  if (!err) memcpy(out, buf, ds);
  // The digest bytes are cleared on failure too, since final may have written part of them.
  memset(buf, 0, ds);
  return err;
}

// This default goes through the public entry points, so each step does its own alignment check.
int shash_finup_unaligned(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

// An algorithm without digest gets init followed by finup. This finup is itself defaulted when
// missing.
int shash_digest_unaligned(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

// The default export and import copy the raw descriptor context, descsize bytes each way.
// prepare_alg pairs them with statesize = descsize.
int shash_default_export(shash_req *desc, void *out) {
  memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
  return 0;
}

int shash_default_import(shash_req *desc, const void *in) {
  memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
  return 0;
}

// The handle keeps its own copy of descsize, taken from the algorithm. Export, import and callers
// that size descriptors read this copy.
int crypto_shash_init_tfm(crypto_tfm *tfm) {
  crypto_shash *hash = __crypto_shash_cast(tfm);
  hash->descsize = crypto_shash_alg(hash)->descsize;
  return 0;
}

void crypto_shash_show(seq_file *m, crypto_alg *alg) {
  shash_algorithm *salg = __crypto_shash_alg(alg);
  seq_printf(m, "type         : shash\n");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

int crypto_shash_report(skbuff *skb, crypto_alg *alg) {
  crypto_report_hash rhash;
  // Zeroing first means unused text bytes and padding reach the report as zeros.
  memset(&rhash, 0, sizeof(rhash));
  crypto_report_copy_text(rhash.type, "shash");
  rhash.blocksize = alg->cra_blocksize;
  rhash.digestsize = __crypto_shash_alg(alg)->digestsize;
  return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, rhash);
}

// This runs before each registration and changes the record in place. It rejects oversized digest,
// descriptor or state sizes and forces the shash type bits. It fills in finup, digest,
// export/import and setkey when they are missing. An algorithm that supplies export_ keeps its own
// import and statesize.
int shash_prepare_alg(shash_algorithm *alg) {
  crypto_alg *base = &alg->base;
  if (alg->digestsize > CRYPTO_MAX_SIZE || alg->descsize > CRYPTO_MAX_SIZE || alg->statesize > CRYPTO_MAX_SIZE)
    return -EINVAL;
  base->cra_type = &crypto_shash_type;
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_SHASH;
  if (!alg->finup) alg->finup = shash_finup_unaligned;
  if (!alg->digest) alg->digest = shash_digest_unaligned;
  if (!alg->export_) {
    alg->export_ = shash_default_export;
    alg->import = shash_default_import;
    alg->statesize = alg->descsize;
  }
  if (!alg->setkey) alg->setkey = shash_no_setkey;
  return 0;
}

}  // namespace

// The result is true only when the algorithm had its own setkey at registration time.
bool crypto_shash_alg_has_setkey(shash_algorithm *alg) { return alg->setkey != shash_no_setkey; }

// A key whose address fails the alignment mask is routed through an aligned heap copy. An aligned
// key goes straight to the algorithm.
int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  shash_algorithm *shash = crypto_shash_alg(tfm);
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if (reinterpret_cast<unsigned long>(key) & alignmask) return shash_setkey_unaligned(tfm, key, keylen);
  return shash->setkey(tfm, key, keylen);
}

// Misaligned data takes the bounce path. Aligned data calls the algorithm's update directly.
int crypto_shash_update(shash_req *desc, const u8 *data, unsigned int len) {
  crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if (reinterpret_cast<unsigned long>(data) & alignmask) return shash_update_unaligned(desc, data, len);
  return crypto_shash_alg(tfm)->update(desc, data, len);
}

int crypto_shash_final(shash_req *desc, u8 *out) {
  crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if (reinterpret_cast<unsigned long>(out) & alignmask) return shash_final_unaligned(desc, out);
  return crypto_shash_alg(tfm)->final(desc, out);
}

// If either pointer is misaligned, the work is split into update then final, each with bounce
// handling. When only out is misaligned, data is aligned, so the update step bounces its first
// alignmask+1 bytes and hands the rest over directly. The digest is still correct.
int crypto_shash_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if ((reinterpret_cast<unsigned long>(data) | reinterpret_cast<unsigned long>(out)) & alignmask)
    return shash_update_unaligned(desc, data, len) ?: shash_final_unaligned(desc, out);
  return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}

int crypto_shash_digest(shash_req *desc, const u8 *data, unsigned int len, u8 *out) {
  crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if ((reinterpret_cast<unsigned long>(data) | reinterpret_cast<unsigned long>(out)) & alignmask)
    return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
  return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

namespace {
unsigned int shash_extsize(crypto_alg *alg) { return crypto_alg_extsize(alg); }
}  // namespace

// The report slot stays empty: no netlink interface of this kernel asks
// for report records.
const crypto_type crypto_shash_type = {
    .ctxsize = nullptr,
    .extsize = shash_extsize,
    .init = nullptr,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = ALG_TYPE_SHASH,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = CRYPTO_MINALIGN,
};

crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_shash *>(crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask));
}

// Registration fails without touching the registry when prepare_alg rejects the sizes.
int crypto_register_shash(shash_algorithm *alg) {
  int err = shash_prepare_alg(alg);
  if (err) return err;
  return crypto_register_alg(&alg->base);
}

int crypto_unregister_shash(shash_algorithm *alg) { return crypto_unregister_alg(&alg->base); }

// If registration fails at index i, entries i-1 down to 0 are unregistered and the error is
// returned. For example, with count 2 and a failure at i=1, only algs[0] is unregistered.
int crypto_register_shashes(shash_algorithm *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_shash(&algs[i]);
    if (ret) goto err;
  }
  return 0;
err:
  for (--i; i >= 0; --i) crypto_unregister_shash(&algs[i]);
  return ret;
}

// Entries are removed in reverse order. A failure is logged but does not stop the loop, and the
// function still returns 0.
int crypto_unregister_shashes(shash_algorithm *algs, int count) {
  for (int i = count - 1; i >= 0; --i) {
    int ret = crypto_unregister_shash(&algs[i]);
    if (ret) pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name, algs[i].base.cra_name, ret);
  }
  return 0;
}

int shash_register_instance(crypto_template *tmpl, shash_inst *inst) {
  int err = shash_prepare_alg(&inst->alg);
  if (err) return err;
  return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

// This drops the spawn held in the instance context, then frees the shash_inst that contains the
// instance's algorithm. It walks from crypto_alg to shash_algorithm to shash_inst.
void shash_free_instance(crypto_instance *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  kfree(container_of(reinterpret_cast<shash_algorithm *>(container_of(&inst->alg, shash_algorithm, base)), shash_inst,
                     alg));
}

int crypto_init_shash_spawn(crypto_spawn *spawn, shash_algorithm *alg, crypto_instance *inst) {
  return crypto_init_spawn2(spawn, &alg->base, inst, &crypto_shash_type);
}

// An error from the lookup is passed on as an error pointer of the shash type. Otherwise the base
// algorithm is converted to its shash record.
shash_algorithm *shash_attr_alg(rtattr *rta, u32 type, u32 mask) {
  crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
  return IS_ERR(alg) ? ERR_CAST<shash_algorithm>(alg) : __crypto_shash_alg(alg);
}

}  // namespace varnu
