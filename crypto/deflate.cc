// "deflate": raw deflate streams (no zlib header or checksum, 2 KiB
// window) through the zlib library, as a one-shot compressor and as a
// synchronous compression algorithm.
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/compress.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>
#include <varnu/init.h>

#include <zlib.h>

namespace varnu {

namespace {

constexpr int DEFLATE_DEF_LEVEL = Z_DEFAULT_COMPRESSION;
constexpr int DEFLATE_DEF_WINBITS = 11;
constexpr int DEFLATE_DEF_MEMLEVEL = MAX_MEM_LEVEL;

struct deflate_ctx {
  z_stream comp_stream;
  z_stream decomp_stream;
};

// The library's work areas come from virtually contiguous, zeroed memory.
voidpf deflate_zalloc(voidpf, uInt items, uInt size) {
  if (size && items > 0xffffffffu / size) return Z_NULL;
  void *p = vzalloc(static_cast<unsigned long>(items) * size);
  return p ? p : Z_NULL;
}

void deflate_zfree(voidpf, voidpf address) { vfree(address); }

int deflate_comp_init(deflate_ctx *ctx) {
  z_stream *stream = &ctx->comp_stream;
  stream->zalloc = deflate_zalloc;
  stream->zfree = deflate_zfree;
  stream->opaque = Z_NULL;
  int ret = deflateInit2(stream, DEFLATE_DEF_LEVEL, Z_DEFLATED, -DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL,
                         Z_DEFAULT_STRATEGY);
  if (ret == Z_MEM_ERROR) return -ENOMEM;
  return ret == Z_OK ? 0 : -EINVAL;
}

int deflate_decomp_init(deflate_ctx *ctx) {
  z_stream *stream = &ctx->decomp_stream;
  stream->zalloc = deflate_zalloc;
  stream->zfree = deflate_zfree;
  stream->opaque = Z_NULL;
  int ret = inflateInit2(stream, -DEFLATE_DEF_WINBITS);
  if (ret == Z_MEM_ERROR) return -ENOMEM;
  return ret == Z_OK ? 0 : -EINVAL;
}

void deflate_comp_exit(deflate_ctx *ctx) { deflateEnd(&ctx->comp_stream); }
void deflate_decomp_exit(deflate_ctx *ctx) { inflateEnd(&ctx->decomp_stream); }

int __deflate_init(deflate_ctx *ctx) {
  int ret = deflate_comp_init(ctx);
  if (ret) return ret;
  ret = deflate_decomp_init(ctx);
  if (ret) deflate_comp_exit(ctx);
  return ret;
}

void __deflate_exit(deflate_ctx *ctx) {
  deflate_comp_exit(ctx);
  deflate_decomp_exit(ctx);
}

int deflate_init(crypto_tfm *tfm) { return __deflate_init(static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm))); }
void deflate_exit(crypto_tfm *tfm) { __deflate_exit(static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm))); }

void *deflate_alloc_ctx(crypto_scomp *) {
  deflate_ctx *ctx = static_cast<deflate_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
  if (!ctx) return ERR_PTR<void>(-ENOMEM);
  int ret = __deflate_init(ctx);
  if (ret) {
    kfree(ctx);
    return ERR_PTR<void>(ret);
  }
  return ctx;
}

void deflate_free_ctx(crypto_scomp *, void *ctx) {
  __deflate_exit(static_cast<deflate_ctx *>(ctx));
  memzero_explicit(ctx, sizeof(deflate_ctx));
  kfree(ctx);
}

int __deflate_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, deflate_ctx *dctx) {
  z_stream *stream = &dctx->comp_stream;
  if (deflateReset(stream) != Z_OK) return -EINVAL;
  stream->next_in = const_cast<Bytef *>(src);
  stream->avail_in = slen;
  stream->next_out = dst;
  stream->avail_out = *dlen;
  if (deflate(stream, Z_FINISH) != Z_STREAM_END) return -EINVAL;
  *dlen = stream->total_out;
  return 0;
}

int __deflate_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, deflate_ctx *dctx) {
  z_stream *stream = &dctx->decomp_stream;
  if (inflateReset(stream) != Z_OK) return -EINVAL;
  stream->next_in = const_cast<Bytef *>(src);
  stream->avail_in = slen;
  stream->next_out = dst;
  stream->avail_out = *dlen;
  int ret = inflate(stream, Z_SYNC_FLUSH);
  // A raw stream may need one more input byte before its end is seen.
  if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
    Bytef zerostuff = 0;
    stream->next_in = &zerostuff;
    stream->avail_in = 1;
    ret = inflate(stream, Z_FINISH);
  }
  if (ret != Z_STREAM_END) return -EINVAL;
  *dlen = stream->total_out;
  return 0;
}

int deflate_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return __deflate_compress(src, slen, dst, dlen, static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm)));
}
int deflate_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return __deflate_decompress(src, slen, dst, dlen, static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm)));
}
int deflate_scompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
  return __deflate_compress(src, slen, dst, dlen, static_cast<deflate_ctx *>(ctx));
}
int deflate_sdecompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
  return __deflate_decompress(src, slen, dst, dlen, static_cast<deflate_ctx *>(ctx));
}

crypto_alg deflate_alg = {
    .cra_flags = ALG_TYPE_COMPRESS,
    .cra_ctxsize = sizeof(deflate_ctx),
    .cra_name = "deflate",
    .cra_u = {.compress = {.coa_compress = deflate_compress, .coa_decompress = deflate_decompress}},
    .cra_init = deflate_init,
    .cra_exit = deflate_exit,
};

scomp_algorithm scomp = {
    .alloc_ctx = deflate_alloc_ctx,
    .free_ctx = deflate_free_ctx,
    .compress = deflate_scompress,
    .decompress = deflate_sdecompress,
    .base = {.cra_name = "deflate", .cra_driver_name = "deflate-scomp"},
};

}  // namespace

int deflate_mod_init() {
  int ret = crypto_register_alg(&deflate_alg);
  if (ret) return ret;
  ret = crypto_register_scomp(&scomp);
  if (ret) crypto_unregister_alg(&deflate_alg);
  return ret;
}

void deflate_mod_fini() {
  crypto_unregister_alg(&deflate_alg);
  crypto_unregister_scomp(&scomp);
}

device_initcall(deflate_mod_init);

}  // namespace varnu
