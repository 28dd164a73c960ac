// HMAC_DRBG (SP 800-90A 10.1.2) as the "stdrng" generators: four cores
// (HMAC over SHA-1, SHA-384, SHA-512, SHA-256), each with and without
// prediction resistance.  Seed material comes from the kernel's random
// core, or from test entropy installed through set_ent.
#include <varnu/bug.h>
#include <varnu/random.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/rng.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/init.h>


namespace varnu {

namespace {

constexpr u32 DRBG_TYPE_HMAC = 0x2;
constexpr u32 DRBG_TYPE_MASK = 0x7;
constexpr u32 DRBG_STRENGTH128 = 0x08;
constexpr u32 DRBG_STRENGTH192 = 0x10;
constexpr u32 DRBG_STRENGTH_MASK = 0x38;
constexpr u32 DRBG_MAX_REQUEST_BYTES = 1u << 16;
constexpr unsigned DRBG_SEED_BUF = 96;

struct drbg_core {
  u32 flags;
  u8 statelen;
  u8 blocklen_bytes;
  char cra_name[CRYPTO_MAX_ALG_NAME];
  char backend_cra_name[CRYPTO_MAX_ALG_NAME];
};

constexpr drbg_core drbg_cores[4] = {
    {0x0a, 20, 20, "hmac_sha1", "hmac(sha1)"},
    {0x22, 48, 48, "hmac_sha384", "hmac(sha384)"},
    {0x22, 64, 64, "hmac_sha512", "hmac(sha512)"},
    {0x22, 32, 32, "hmac_sha256", "hmac(sha256)"},
};

// One piece of input; lists of them are hashed as their concatenation.
struct drbg_string {
  const u8 *buf;
  size_t len;
  list_link list;
};

void drbg_string_fill(drbg_string *s, const u8 *buf, size_t len) {
  s->buf = buf;
  s->len = len;
  list_init(&s->list);
}

struct drbg_context;

struct drbg_state_ops {
  int (*update)(drbg_context *drbg, list_link *seed, int reseed);
  int (*generate)(drbg_context *drbg, u8 *buf, unsigned int buflen, list_link *addtl);
  int (*crypto_init)(drbg_context *drbg);
  int (*crypto_fini)(drbg_context *drbg);
};

struct drbg_context {
  mutex drbg_mutex;
  u8 *V;
  u8 *Vbuf;
  u8 *C;
  u8 *Cbuf;
  u32 reseed_ctr;
  u32 reseed_threshold;
  shash_req *hash;
  bool seeded;
  bool pr;
  crypto_rng *jent;
  const drbg_state_ops *d_ops;
  const drbg_core *core;
  drbg_string test_data;
};

__always_inline unsigned int drbg_statelen(drbg_context *drbg) { return drbg->core ? drbg->core->statelen : 0; }
__always_inline unsigned int drbg_blocklen(drbg_context *drbg) { return drbg->core ? drbg->core->blocklen_bytes : 0; }

unsigned int drbg_sec_strength(u32 flags) {
  switch (flags & DRBG_STRENGTH_MASK) {
    case DRBG_STRENGTH128:
      return 16;
    case DRBG_STRENGTH192:
      return 24;
    default:
      return 32;
  }
}

__always_inline bool drbg_test_mode(drbg_context *drbg) { return drbg->test_data.list.next != nullptr; }

// --- HMAC backend ---------------------------------------------------------------

int drbg_kcapi_hmacsetkey(drbg_context *drbg, const u8 *key) {
  return crypto_shash_setkey(drbg->hash->tfm, key, drbg_statelen(drbg));
}

int drbg_kcapi_hash(drbg_context *drbg, u8 *outval, list_link *in) {
  shash_req *desc = drbg->hash;
  int err = crypto_shash_init(desc);
  for (drbg_string *s : list_entries(in, drbg_string, list))
    if (!err) err = crypto_shash_update(desc, s->buf, s->len);
  return err ?: crypto_shash_final(desc, outval);
}

int drbg_init_hash_kernel(drbg_context *drbg) {
  crypto_shash *tfm = crypto_alloc_shash(drbg->core->backend_cra_name, 0, 0);
  if (IS_ERR(tfm)) {
    pr_info("DRBG: could not allocate digest TFM handle: %s\n", drbg->core->backend_cra_name);
    return PTR_ERR(tfm);
  }
  BUG_ON(drbg_blocklen(drbg) != crypto_shash_digestsize(tfm));
  shash_req *desc = static_cast<shash_req *>(kzalloc(shash_req_size(tfm), GFP_KERNEL));
  if (!desc) {
    crypto_free_shash(tfm);
    return -ENOMEM;
  }
  desc->tfm = tfm;
  desc->flags = 0;
  drbg->hash = desc;
  return crypto_shash_alignmask(tfm);
}

int drbg_fini_hash_kernel(drbg_context *drbg) {
  shash_req *desc = drbg->hash;
  if (desc) {
    crypto_shash *tfm = desc->tfm;
    memzero_explicit(desc, shash_req_size(tfm));
    kfree(desc);
    crypto_free_shash(tfm);
  }
  drbg->hash = nullptr;
  return 0;
}

// --- HMAC_DRBG (10.1.2.2 update, 10.1.2.5 generate) --------------------------------

int drbg_hmac_update(drbg_context *drbg, list_link *seed, int reseed) {
  unsigned int sl = drbg_statelen(drbg);
  int ret;
  if (!reseed) {
    // V = 0x01 0x01 ...; the key C is all zero.
    memset(drbg->V, 1, sl);
    ret = drbg_kcapi_hmacsetkey(drbg, drbg->C);
    if (ret) return ret;
  }
  bool has_seed = seed && !list_empty(seed);
  for (u8 prefix = 0; prefix < 2; prefix++) {
    // C = HMAC(C; V || prefix || seed), then V = HMAC(C; V).
    shash_req *desc = drbg->hash;
    ret = crypto_shash_init(desc);
    if (!ret) ret = crypto_shash_update(desc, drbg->V, sl);
    if (!ret) ret = crypto_shash_update(desc, &prefix, 1);
    if (has_seed)
      for (drbg_string *s : list_entries(seed, drbg_string, list))
        if (!ret) ret = crypto_shash_update(desc, s->buf, s->len);
    if (!ret) ret = crypto_shash_final(desc, drbg->C);
    if (!ret) ret = drbg_kcapi_hmacsetkey(drbg, drbg->C);
    if (!ret) ret = crypto_shash_digest(desc, drbg->V, sl, drbg->V);
    if (ret) return ret;
    if (!has_seed) break;
  }
  return 0;
}

int drbg_hmac_generate(drbg_context *drbg, u8 *buf, unsigned int buflen, list_link *addtl) {
  int ret;
  if (addtl && !list_empty(addtl)) {
    ret = drbg_hmac_update(drbg, addtl, 1);
    if (ret) return ret;
  }
  list_link datalist;
  list_init(&datalist);
  drbg_string data;
  drbg_string_fill(&data, drbg->V, drbg_statelen(drbg));
  list_add_tail(&data.list, &datalist);
  unsigned int len = 0;
  while (len < buflen) {
    ret = drbg_kcapi_hash(drbg, drbg->V, &datalist);
    if (ret) return ret;
    unsigned int outlen = drbg_blocklen(drbg) < buflen - len ? drbg_blocklen(drbg) : buflen - len;
    memcpy(buf + len, drbg->V, outlen);
    len += outlen;
  }
  ret = drbg_hmac_update(drbg, addtl, 1);
  return ret ? ret : static_cast<int>(len);
}

constexpr drbg_state_ops drbg_hmac_ops = {
    .update = drbg_hmac_update,
    .generate = drbg_hmac_generate,
    .crypto_init = drbg_init_hash_kernel,
    .crypto_fini = drbg_fini_hash_kernel,
};

// --- seeding ----------------------------------------------------------------------

int drbg_seed(drbg_context *drbg, drbg_string *pers, bool reseed) {
  unsigned int strength = drbg_sec_strength(drbg->core->flags);
  if (pers && pers->len == ~static_cast<size_t>(0) >> (sizeof(size_t) * 8 - 32)) return -EINVAL;
  u8 entropy[DRBG_SEED_BUF];
  unsigned int entropylen = 0;
  drbg_string data1;
  list_link seedlist;
  list_init(&seedlist);
  if (drbg_test_mode(drbg)) {
    drbg_string_fill(&data1, drbg->test_data.buf, drbg->test_data.len);
  } else {
    entropylen = reseed ? strength : ((strength + 1) / 2) * 3;
    get_random_bytes(entropy, entropylen);
    if (drbg->jent) {
      int ret = crypto_rng_get_bytes(drbg->jent, entropy + entropylen, entropylen);
      if (ret) {
        memzero_explicit(entropy, sizeof(entropy));
        return ret;
      }
      entropylen *= 2;
    }
    drbg_string_fill(&data1, entropy, entropylen);
  }
  list_add_tail(&data1.list, &seedlist);
  if (pers && pers->buf && pers->len > 0) list_add_tail(&pers->list, &seedlist);
  if (!reseed) {
    memset(drbg->V, 0, drbg_statelen(drbg));
    memset(drbg->C, 0, drbg_statelen(drbg));
  }
  int ret = drbg->d_ops->update(drbg, &seedlist, reseed);
  if (!ret) {
    drbg->seeded = true;
    drbg->reseed_ctr = 1;
  }
  memzero_explicit(entropy, sizeof(entropy));
  return ret;
}

void drbg_dealloc_state(drbg_context *drbg) {
  unsigned int sl = drbg_statelen(drbg);
  unsigned int extra = drbg->hash ? crypto_shash_alignmask(drbg->hash->tfm) : 0;
  if (drbg->Vbuf) {
    memzero_explicit(drbg->Vbuf, sl + extra);
    kfree(drbg->Vbuf);
  }
  if (drbg->Cbuf) {
    memzero_explicit(drbg->Cbuf, sl + extra);
    kfree(drbg->Cbuf);
  }
  drbg->Vbuf = drbg->V = nullptr;
  drbg->Cbuf = drbg->C = nullptr;
  drbg->reseed_ctr = 0;
}

int drbg_alloc_state(drbg_context *drbg) {
  if ((drbg->core->flags & DRBG_TYPE_MASK) != DRBG_TYPE_HMAC) return -EOPNOTSUPP;
  drbg->d_ops = &drbg_hmac_ops;
  int ret = drbg->d_ops->crypto_init(drbg);
  if (ret < 0) {
    drbg->d_ops = nullptr;
    return ret;
  }
  unsigned int m = static_cast<unsigned int>(ret);
  unsigned int sl = drbg_statelen(drbg);
  drbg->Vbuf = static_cast<u8 *>(kzalloc(sl + m, GFP_KERNEL));
  drbg->Cbuf = static_cast<u8 *>(kzalloc(sl + m, GFP_KERNEL));
  if (!drbg->Vbuf || !drbg->Cbuf) {
    // Free while the hash handle still gives the buffers' size.
    drbg_dealloc_state(drbg);
    drbg->d_ops->crypto_fini(drbg);
    drbg->d_ops = nullptr;
    return -ENOMEM;
  }
  drbg->V = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(drbg->Vbuf) + m) & ~static_cast<unsigned long>(m));
  drbg->C = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(drbg->Cbuf) + m) & ~static_cast<unsigned long>(m));
  return 0;
}

void drbg_uninstantiate(drbg_context *drbg) {
  if (drbg->jent) {
    crypto_free_rng(drbg->jent);
    drbg->jent = nullptr;
  }
  drbg_dealloc_state(drbg);
  if (drbg->d_ops) drbg->d_ops->crypto_fini(drbg);
  drbg->d_ops = nullptr;
  drbg->core = nullptr;
}

int drbg_instantiate(drbg_context *drbg, drbg_string *pers, int coreref, bool pr) {
  mutex_lock(&drbg->drbg_mutex);
  drbg->core = &drbg_cores[coreref];
  drbg->pr = pr;
  drbg->seeded = false;
  drbg->reseed_threshold = 0xffffffffu;
  int ret = drbg_alloc_state(drbg);
  if (ret) goto free_everything;
  // PLACEHOLDER for the random core's ready callback (character devices
  // issue: the random core): until it exists the core counts as
  // initialised (its registration would answer -EALREADY), so no callback,
  // no jitter source, and no reseed threshold are set up.
  ret = drbg_seed(drbg, pers, false);
  if (ret) goto free_everything;
  mutex_unlock(&drbg->drbg_mutex);
  return 0;
free_everything:
  mutex_unlock(&drbg->drbg_mutex);
  drbg_uninstantiate(drbg);
  return ret;
}

// The core and prediction resistance named by a driver name.
void drbg_convert_tfm_core(const char *cra_driver_name, int *coreref, bool *pr) {
  const char *rest;
  *pr = true;
  *coreref = 0;
  if (!memcmp(cra_driver_name, "drbg_nopr_", 10)) {
    rest = cra_driver_name + 10;
    *pr = false;
  } else if (!memcmp(cra_driver_name, "drbg_pr_", 8)) {
    rest = cra_driver_name + 8;
  } else {
    return;
  }
  size_t n = strlen(rest);
  for (int i = 0; i < 4; i++)
    if (!strncmp(drbg_cores[i].cra_name, rest, n)) {
      *coreref = i;
      return;
    }
}

int drbg_kcapi_init(crypto_tfm *tfm) {
  drbg_context *drbg = static_cast<drbg_context *>(crypto_tfm_ctx(tfm));
  mutex_init(&drbg->drbg_mutex);
  return 0;
}

void drbg_kcapi_cleanup(crypto_tfm *tfm) { drbg_uninstantiate(static_cast<drbg_context *>(crypto_tfm_ctx(tfm))); }

int drbg_kcapi_random(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen) {
  drbg_context *drbg = static_cast<drbg_context *>(crypto_rng_ctx(tfm));
  drbg_string addtl;
  list_link addtllist;
  list_init(&addtllist);
  if (slen) {
    drbg_string_fill(&addtl, src, slen);
    list_add_tail(&addtl.list, &addtllist);
  }
  unsigned int done = 0;
  do {
    unsigned int chunk = dlen - done < DRBG_MAX_REQUEST_BYTES ? dlen - done : DRBG_MAX_REQUEST_BYTES;
    mutex_lock(&drbg->drbg_mutex);
    int len;
    if (!drbg->core || !chunk || !dst || (slen && !src)) {
      len = -EINVAL;
    } else {
      list_link *gen_addtl = nullptr;
      if (drbg->reseed_ctr > drbg->reseed_threshold) drbg->seeded = false;
      len = 0;
      if (drbg->pr || !drbg->seeded) {
        len = drbg_seed(drbg, slen ? &addtl : nullptr, true);
        // The reseed consumed the additional input.
        if (slen) list_init(&addtl.list);
      } else if (slen) {
        gen_addtl = &addtllist;
      }
      if (!len) {
        len = drbg->d_ops->generate(drbg, dst + done, chunk, gen_addtl);
        drbg->reseed_ctr++;
        if (len > 0) len = 0;
      }
      // Rebuild the list for the next chunk.
      if (slen) {
        list_init(&addtllist);
        list_init(&addtl.list);
        list_add_tail(&addtl.list, &addtllist);
      }
    }
    mutex_unlock(&drbg->drbg_mutex);
    if (len < 0) return len;
    done += chunk;
  } while (done < dlen);
  return 0;
}

int drbg_kcapi_seed(crypto_rng *tfm, const u8 *seed, unsigned int slen) {
  drbg_context *drbg = static_cast<drbg_context *>(crypto_rng_ctx(tfm));
  drbg_string string;
  drbg_string *seed_string = nullptr;
  if (slen) {
    drbg_string_fill(&string, seed, slen);
    seed_string = &string;
  }
  if (!drbg->core) {
    int coreref;
    bool pr;
    drbg_convert_tfm_core(crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm)), &coreref, &pr);
    return drbg_instantiate(drbg, seed_string, coreref, pr);
  }
  mutex_lock(&drbg->drbg_mutex);
  int ret = drbg_seed(drbg, seed_string, true);
  mutex_unlock(&drbg->drbg_mutex);
  return ret;
}

void drbg_kcapi_set_entropy(crypto_rng *tfm, const u8 *data, unsigned int len) {
  drbg_context *drbg = static_cast<drbg_context *>(crypto_rng_ctx(tfm));
  mutex_lock(&drbg->drbg_mutex);
  drbg_string_fill(&drbg->test_data, data, len);
  mutex_unlock(&drbg->drbg_mutex);
}

rng_algorithm drbg_algs[22];

}  // namespace

int drbg_init() {
  int priority = 200;
  int j = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < 4; i++, j++) {
      rng_algorithm *alg = &drbg_algs[j];
      memset(alg, 0, sizeof(*alg));
      strcpy(alg->base.cra_name, "stdrng");
      snprintf(alg->base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s%s", pass ? "drbg_nopr_" : "drbg_pr_",
               drbg_cores[i].cra_name);
      alg->base.cra_priority = priority++;
      alg->base.cra_ctxsize = sizeof(drbg_context);
      alg->base.cra_init = drbg_kcapi_init;
      alg->base.cra_exit = drbg_kcapi_cleanup;
      alg->generate = drbg_kcapi_random;
      alg->seed = drbg_kcapi_seed;
      alg->set_ent = drbg_kcapi_set_entropy;
      alg->seedsize = 0;
    }
  }
  return crypto_register_rngs(drbg_algs, 8);
}

void drbg_exit() { crypto_unregister_rngs(drbg_algs, 8); }

device_initcall(drbg_init);

}  // namespace varnu
