// "lzo": LZO1X-1 through the LZO library, as a one-shot compressor and as
// a synchronous compression algorithm.  The library does not bound its
// output by the room given, so output that might not fit goes through a
// bounce buffer of the worst-case size and is refused when too large.
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/compress.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>
#include <varnu/init.h>

// The library's header wants <limits.h>: the compiler's own one serves,
// without looking for a C library's behind it.
#ifndef _LIBC_LIMITS_H_
#define _LIBC_LIMITS_H_ 1
#endif
#include <minilzo.h>

namespace varnu {

namespace {

// The library's own start-up check, made once before the first use.
int lzo_library_ready = 0;
int lzo_library_init() {
  if (!lzo_library_ready) lzo_library_ready = lzo_init() == LZO_E_OK ? 1 : -1;
  return lzo_library_ready > 0 ? 0 : -EINVAL;
}

}  // namespace
}  // namespace varnu

// The transform initialiser below has the library's macro name.
#undef lzo_init

namespace varnu {

namespace {

// The dictionary the library needs, sized from the library itself (it
// depends on the pointer size).
constexpr unsigned int LZO_WORK_SIZE = LZO1X_1_MEM_COMPRESS;

// Largest output of LZO1X-1 for n input bytes.
constexpr unsigned long lzo1x_worst_compress(unsigned long n) { return n + n / 16 + 64 + 3; }

struct lzo_ctx {
  void *lzo_comp_mem;
};

void *lzo_alloc_ctx(crypto_scomp *) {
  if (lzo_library_init()) return ERR_PTR<void>(-EINVAL);
  void *ctx = kmalloc(LZO_WORK_SIZE, GFP_KERNEL | __GFP_NOWARN);
  if (!ctx) ctx = vmalloc(LZO_WORK_SIZE);
  if (!ctx) return ERR_PTR<void>(-ENOMEM);
  return ctx;
}

void lzo_free_ctx(crypto_scomp *, void *ctx) { kvfree(ctx); }

int lzo_init(crypto_tfm *tfm) {
  lzo_ctx *ctx = static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm));
  void *mem = lzo_alloc_ctx(nullptr);
  if (IS_ERR(mem)) return PTR_ERR(mem);
  ctx->lzo_comp_mem = mem;
  return 0;
}

void lzo_exit(crypto_tfm *tfm) { lzo_free_ctx(nullptr, static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm))->lzo_comp_mem); }

int __lzo_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
  unsigned long worst = lzo1x_worst_compress(slen);
  u8 *out = dst;
  if (*dlen < worst) {
    out = static_cast<u8 *>(vmalloc(worst));
    if (!out) return -ENOMEM;
  }
  lzo_uint tmp_len = worst;
  int err = lzo1x_1_compress(src, slen, out, &tmp_len, ctx);
  int ret = 0;
  if (err != LZO_E_OK || tmp_len > *dlen) {
    ret = -EINVAL;
  } else {
    if (out != dst) memcpy(dst, out, tmp_len);
    *dlen = tmp_len;
  }
  if (out != dst) vfree(out);
  return ret;
}

int __lzo_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  lzo_uint tmp_len = *dlen;
  int err = lzo1x_decompress_safe(src, slen, dst, &tmp_len, nullptr);
  if (err != LZO_E_OK) return -EINVAL;
  *dlen = tmp_len;
  return 0;
}

int lzo_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return __lzo_compress(src, slen, dst, dlen, static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm))->lzo_comp_mem);
}
int lzo_decompress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return __lzo_decompress(src, slen, dst, dlen);
}
int lzo_scompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
  return __lzo_compress(src, slen, dst, dlen, ctx);
}
int lzo_sdecompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *) {
  return __lzo_decompress(src, slen, dst, dlen);
}

crypto_alg alg = {
    .cra_flags = ALG_TYPE_COMPRESS,
    .cra_ctxsize = sizeof(lzo_ctx),
    .cra_name = "lzo",
    .cra_u = {.compress = {.coa_compress = lzo_compress, .coa_decompress = lzo_decompress}},
    .cra_init = lzo_init,
    .cra_exit = lzo_exit,
};

scomp_algorithm scomp = {
    .alloc_ctx = lzo_alloc_ctx,
    .free_ctx = lzo_free_ctx,
    .compress = lzo_scompress,
    .decompress = lzo_sdecompress,
    .base = {.cra_name = "lzo", .cra_driver_name = "lzo-scomp"},
};

}  // namespace

unsigned int lzo_work_area_size() { return LZO_WORK_SIZE; }

int lzo_mod_init() {
  int ret = crypto_register_alg(&alg);
  if (ret) return ret;
  ret = crypto_register_scomp(&scomp);
  if (ret) crypto_unregister_alg(&alg);
  return ret;
}

void lzo_mod_fini() {
  crypto_unregister_alg(&alg);
  crypto_unregister_scomp(&scomp);
}

device_initcall(lzo_mod_init);

}  // namespace varnu
