// The sequence-number IV generator "seqiv": the IV of each request is the
// caller's 64-bit sequence number XOR a per-handle salt; it is placed in
// the output between the associated data and the ciphertext.
#include "internal.h"

#include <varnu/init.h>

#include <varnu/crypto/aead.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Copies len bytes from one list to another with the shared null cipher:
// a sub-request on the stack (the null cipher's request context is small)
// with the request's flags and no callback.
int seqiv_copy_lists(crypto_skcipher *sknull, scatterlist *dst, scatterlist *src, unsigned int len, u32 flags) {
  // The stack buffer covers small request sizes; a larger null-cipher request falls back to a
  // zeroed heap buffer that is freed after the call.
  alignas(8) u8 mem[SKCIPHER_REQ_HEADER + 64];
  u8 *buf = mem;
  if (skcipher_request_size(sknull) > sizeof(mem)) {
    buf = static_cast<u8 *>(kzalloc(skcipher_request_size(sknull), (flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
    if (!buf) return -ENOMEM;
  }
  skcipher_req *nreq = reinterpret_cast<skcipher_req *>(buf);
  skcipher_request_set_tfm(nreq, sknull);
  skcipher_request_set_callback(nreq, flags, nullptr, nullptr);
  skcipher_request_set_crypt(nreq, src, dst, len, nullptr);
  // Encrypting with the null cipher copies src into dst.
  int err = crypto_skcipher_encrypt(nreq);
  if (buf != mem) kfree(buf);
  return err;
}

// Runs when the sub-request finishes and ignores -EINPROGRESS notices. On success it copies the IV
// back to the caller's buffer, then wipes and frees the aligned 8-byte copy.
void seqiv_aead_encrypt_complete2(aead_req *req, int err) {
  aead_req *subreq = static_cast<aead_req *>(aead_request_ctx(req));
  if (err == -EINPROGRESS) return;
  if (!err) memcpy(req->iv, subreq->iv, crypto_aead_ivsize(crypto_aead_reqtfm(req)));
  memzero_explicit(subreq->iv, 8);
  kfree(subreq->iv);
}

// Asynchronous path: cleans up the IV copy, then calls the caller's own completion saved in
// req->base.
void seqiv_aead_encrypt_complete(crypto_async_request *base, int err) {
  aead_req *req = static_cast<aead_req *>(base->data);
  seqiv_aead_encrypt_complete2(req, err);
  req->base.complete(&req->base, err);
}

int seqiv_aead_encrypt(aead_req *req) {
  crypto_aead *geniv = crypto_aead_reqtfm(req);
  aead_geniv_ctx *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(geniv));
  aead_req *subreq = static_cast<aead_req *>(aead_request_ctx(req));
  // cryptlen includes the 8-byte IV placed in the output, so anything shorter is invalid.
  if (req->cryptlen < 8) return -EINVAL;
  aead_request_set_tfm(subreq, ctx->child);
  crypto_completion_t compl_fn = req->base.complete;
  void *data = req->base.data;
  u8 *info = req->iv;
  // For out-of-place requests, the associated data and plaintext are copied to dst first, so the
  // child runs in place on dst.
  if (req->src != req->dst) {
    int err = seqiv_copy_lists(ctx->sknull, req->dst, req->src, req->assoclen + req->cryptlen, req->base.flags);
    if (err) return err;
  }
  // An IV that is misaligned for the child is replaced by an aligned heap copy. Completion is
  // routed through seqiv_aead_encrypt_complete, which copies it back and frees it.
  if (reinterpret_cast<unsigned long>(info) & crypto_aead_alignmask(geniv)) {
    info = static_cast<u8 *>(kmalloc(8, (req->base.flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
    if (!info) return -ENOMEM;
    memcpy(info, req->iv, 8);
    compl_fn = seqiv_aead_encrypt_complete;
    data = req;
  }
  aead_request_set_callback(subreq, req->base.flags, compl_fn, data);
  // The child encrypts cryptlen - 8 bytes behind assoclen + 8 bytes of associated data, so the IV
  // slot is authenticated. Example: with assoclen 16 and cryptlen 40, the IV sits at offsets 16 to
  // 23 and 32 bytes are encrypted from offset 24.
  aead_request_set_crypt(subreq, req->dst, req->dst, req->cryptlen - 8, info);
  aead_request_set_ad(subreq, req->assoclen + 8);
  // Sequence number XOR salt becomes the IV, which is also written into dst at offset assoclen.
  crypto_xor(info, ctx->salt, 8);
  scatterwalk_map_and_copy(info, req->dst, req->assoclen, 8, 1);
  int err = crypto_aead_encrypt(subreq);
  // When the child finished synchronously (neither in progress nor backlogged), no callback will
  // follow, so the IV copy is cleaned up here.
  if (unlikely(info != req->iv)) {
    bool pending = err == -EINPROGRESS || (err == -EBUSY && (req->base.flags & TFM_REQ_MAY_BACKLOG));
    if (!pending) seqiv_aead_encrypt_complete2(req, err);
  }
  return err;
}

int seqiv_aead_decrypt(aead_req *req) {
  crypto_aead *geniv = crypto_aead_reqtfm(req);
  aead_geniv_ctx *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(geniv));
  aead_req *subreq = static_cast<aead_req *>(aead_request_ctx(req));
  // The input must hold at least the IV and the authentication tag.
  if (req->cryptlen < 8 + crypto_aead_authsize(geniv)) return -EINVAL;
  aead_request_set_tfm(subreq, ctx->child);
  aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen - 8, req->iv);
  aead_request_set_ad(subreq, req->assoclen + 8);
  // The IV is read from the input at offset assoclen; the child also authenticates it as part of
  // the associated data.
  scatterwalk_map_and_copy(req->iv, req->src, req->assoclen, 8, 0);
  return crypto_aead_decrypt(subreq);
}

int seqiv_aead_create(crypto_template *tmpl, rtattr **tb) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return PTR_ERR(algt);
  // Only AEAD instances can be requested from this template.
  if ((algt->type ^ ALG_TYPE_AEAD) & ALG_TYPE_MASK) return -EINVAL;
  aead_inst *inst = aead_geniv_alloc(tmpl, tb, 0, 0);
  if (IS_ERR(inst)) return PTR_ERR(inst);
  // Requires at least 4-byte alignment of the buffers.
  inst->alg.base.cra_alignmask |= 3;
  int err = -EINVAL;
  // Only children with an 8-byte IV are accepted, matching the 64-bit sequence number.
  if (inst->alg.ivsize != 8) goto free_inst;
  inst->alg.encrypt = seqiv_aead_encrypt;
  inst->alg.decrypt = seqiv_aead_decrypt;
  inst->alg.init = aead_init_geniv;
  inst->alg.exit = aead_exit_geniv;
  inst->alg.base.cra_ctxsize += inst->alg.ivsize;
  inst->free = aead_geniv_free;
  err = aead_register_instance(tmpl, inst);
  if (err) goto free_inst;
  return 0;
free_inst:
  aead_geniv_free(inst);
  return err;
}

void seqiv_free(crypto_instance *inst) {
  // Recovers the aead_inst from its crypto_instance through the two nested base members.
  aead_geniv_free(container_of(container_of(&inst->alg, aead_algorithm, base), aead_inst, alg));
}

crypto_template seqiv_tmpl = {
    .list = LIST_LINK_INIT(seqiv_tmpl.list),
    .instances = HLIST_ANCHOR_INIT,
    .module_ = nullptr,
    .alloc = nullptr,
    .free = seqiv_free,
    .create = seqiv_aead_create,
    .name = "seqiv",
};

}  // namespace

int seqiv_module_init() { return crypto_register_template(&seqiv_tmpl); }
void seqiv_module_exit() { crypto_unregister_template(&seqiv_tmpl); }

device_initcall(seqiv_module_init);

}  // namespace varnu
