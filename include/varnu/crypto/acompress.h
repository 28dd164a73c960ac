// Compression through the newer kinds: scomp (synchronous, flat buffers,
// per-request context) and acomp (requests on scatterlists), which also
// serves every scomp algorithm through per-processor scratch buffers.
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>

namespace varnu {

struct crypto_acomp;
struct acomp_req;
struct crypto_scomp;

// Request flag bit. acomp_request_set_params ORs it into req->flags whenever the destination
// scatterlist is null, so a request built without a dst carries this bit.
constexpr u32 CRYPTO_ACOMP_ALLOC_OUTPUT = 0x00000001;
// Bytes of each scratch buffer: the largest input and output of one
// request through the acomp glue.
constexpr unsigned SCOMP_SCRATCH_SIZE = 131072;

// Operation table of an acomp algorithm. reqsize is the number of bytes of driver context each
// request reserves after ACOMP_REQ_HEADER.
struct acomp_algorithm {
  int (*compress)(acomp_req *req);
  int (*decompress)(acomp_req *req);
  void (*dst_free)(scatterlist *dst);
  int (*init)(crypto_acomp *tfm);
  void (*exit)(crypto_acomp *tfm);
  unsigned int reqsize;
  crypto_alg base;
};
using acomp_alg = acomp_algorithm;

// The union places the handle's own compress, decompress, dst_free and reqsize in front of base
// and pads that front part to at least CRYPTO_MINALIGN bytes. __crypto_acomp_tfm steps back from
// &base to reach these fields.
struct crypto_acomp {
  union {
    struct {
      int (*compress)(acomp_req *req);
      int (*decompress)(acomp_req *req);
      void (*dst_free)(scatterlist *dst);
      unsigned int reqsize;
    };
    u8 __front[CRYPTO_MINALIGN];
  };
  crypto_tfm base;
};

struct acomp_req {
  crypto_async_request base;
  scatterlist *src;
  scatterlist *dst;
  unsigned int slen;
  unsigned int dlen;
  u32 flags;
};
// Request header size, rounded by crypto_align_up. acomp_request_ctx returns the driver context
// starting at this offset, so one request needs ACOMP_REQ_HEADER plus reqsize bytes.
constexpr unsigned ACOMP_REQ_HEADER = crypto_align_up(sizeof(acomp_req));
__always_inline void *acomp_request_ctx(acomp_req *req) { return reinterpret_cast<u8 *>(req) + ACOMP_REQ_HEADER; }

struct scomp_algorithm {
  void *(*alloc_ctx)(crypto_scomp *tfm);
  void (*free_ctx)(crypto_scomp *tfm, void *ctx);
  int (*compress)(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx);
  int (*decompress)(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx);
  crypto_alg base;
};
using scomp_alg = scomp_algorithm;

struct crypto_scomp {
  crypto_tfm base;
};

extern const crypto_type crypto_acomp_type;
extern const crypto_type crypto_scomp_type;

__always_inline crypto_acomp *__crypto_acomp_tfm(crypto_tfm *tfm) { return container_of(tfm, crypto_acomp, base); }
// Valid only when req->base.tfm is the base member of a crypto_acomp. container_of only subtracts
// the member offset and checks nothing.
__always_inline crypto_acomp *crypto_acomp_reqtfm(acomp_req *req) { return __crypto_acomp_tfm(req->base.tfm); }
__always_inline crypto_scomp *__crypto_scomp_tfm(crypto_tfm *tfm) { return container_of(tfm, crypto_scomp, base); }
// Meaningful only for handles whose crypto_alg is embedded as base in a scomp_algorithm. Any other
// handle yields a pointer into unrelated memory.
__always_inline scomp_algorithm *crypto_scomp_alg(crypto_scomp *tfm) {
  return container_of(tfm->base.__crt_alg, scomp_algorithm, base);
}

crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_acomp(crypto_acomp *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
acomp_req *acomp_request_alloc(crypto_acomp *tfm);
void acomp_request_free(acomp_req *req);
__always_inline void acomp_request_set_callback(acomp_req *req, u32 flgs, crypto_completion_t cmpl, void *data) {
  req->base.complete = cmpl;
  req->base.data = data;
  req->base.flags = flgs;
}
__always_inline void acomp_request_set_params(acomp_req *req, scatterlist *src, scatterlist *dst, unsigned int slen,
                                              unsigned int dlen) {
  req->src = src;
  req->dst = dst;
  req->slen = slen;
  req->dlen = dlen;
  // A null dst is recorded in flags. The bit is only ORed in, so a call with a non-null dst leaves
  // the request's existing flags as they were.
  if (!req->dst) req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT;
}
// Both calls go through the function pointers stored in the handle rather than through
// acomp_algorithm, so the handle's copies decide which routine runs.
__always_inline int crypto_acomp_compress(acomp_req *req) { return crypto_acomp_reqtfm(req)->compress(req); }
__always_inline int crypto_acomp_decompress(acomp_req *req) { return crypto_acomp_reqtfm(req)->decompress(req); }

int crypto_register_acomp(acomp_algorithm *alg);
int crypto_unregister_acomp(acomp_algorithm *alg);
int crypto_register_scomp(scomp_algorithm *alg);
int crypto_unregister_scomp(scomp_algorithm *alg);

// The acomp glue over scomp (scompress.cc).
int crypto_init_scomp_ops_async(crypto_tfm *tfm);
acomp_req *crypto_acomp_scomp_alloc_ctx(acomp_req *req);
void crypto_acomp_scomp_free_ctx(acomp_req *req);

}  // namespace varnu
