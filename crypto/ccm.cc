// CCM authenticated encryption (SP 800-38C, RFC 3610) over a 16-byte
// block cipher and a counter mode: templates "ccm" (the cipher; the
// counter mode is "ctr" of it), "ccm_base" (both given) and "rfc4309"
// (the IPsec ESP form: 3-byte salt from the key, 8-byte IV per packet).
#include "bytes.h"
#include "template_helpers.h"

#include <varnu/crypto/aead.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/crypto/templates.h>
#include <varnu/errno.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Rounds x up to a multiple of a, which must be a power of two: align_up(13, 8) is 16, and
// align_up(16, 8) stays 16.
constexpr unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

// The MAC loops yield between scatterlist entries when the request may
// sleep.
inline void ccm_maybe_yield(u32 flags) {
  if (flags & TFM_REQ_MAY_SLEEP) cond_resched();
}

// Per-instance spawns: the counter-mode skcipher and the raw 16-byte block cipher used for the
// CBC-MAC. crypto_ccm_init_tfm turns each into a transform.
struct ccm_instance_ctx {
  crypto_spawn ctr;
  crypto_spawn cipher;
};

// Per-transform children, created in crypto_ccm_init_tfm and freed in crypto_ccm_exit_tfm.
// crypto_ccm_setkey gives both the same key.
struct crypto_ccm_ctx {
  crypto_cipher *cipher;
  crypto_skcipher *ctr;
};

struct crypto_rfc4309_ctx {
  crypto_aead *child;
  // Salt taken from the last three key bytes by crypto_rfc4309_setkey and copied into every IV
  // block.
  u8 nonce[3];
};

struct crypto_rfc4309_req_ctx {
  // Scratch lists: entry 0 is the copied associated data, followed by the payload past
  // req->assoclen, which skips the 8-byte IV carried in the message.
  scatterlist src[3];
  scatterlist dst[3];
  // then the request of the inner AEAD, then (aligned) the IV block and
  // the copy of the associated data
};

struct crypto_ccm_req_priv_ctx {
  // Running CBC-MAC state. Before counter mode runs it holds the MAC; after encryption its first
  // bytes hold the encrypted tag, because it is the first entry of the destination list.
  u8 odata[16];
  // Partial block waiting to be MACed, holding ilen bytes. compute_mac fills it up to 16 bytes
  // before encrypting it.
  u8 idata[16];
  // Received tag on decryption. It is the first list entry, so counter block 0 decrypts it in
  // place.
  u8 auth_tag[16];
  u32 ilen;
  // Request flags copied here so the MAC loops know whether they may sleep.
  u32 flags;
  // Entry 0 is the 16-byte tag buffer, followed by the payload past the associated data. Counter
  // mode walks them as one stream, so counter 0 covers the tag.
  scatterlist src[3];
  scatterlist dst[3];
  // then the counter-mode request
};

// crypto_ccm_init_tfm over-allocates the request context so the private part can be moved up to
// the transform's alignment. With alignmask 15, a context at an address ending in 08 is used from
// the next address ending in 10.
__always_inline crypto_ccm_req_priv_ctx *crypto_ccm_reqctx(aead_req *req) {
  unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
  return reinterpret_cast<crypto_ccm_req_priv_ctx *>(
      align_up(reinterpret_cast<unsigned long>(aead_request_ctx(req)), align + 1));
}
// The counter-mode request sits right after the private context, aligned to 8 bytes.
__always_inline skcipher_req *ccm_subreq(crypto_ccm_req_priv_ctx *pctx) {
  return reinterpret_cast<skcipher_req *>(align_up(reinterpret_cast<unsigned long>(pctx + 1), 8));
}

// Writes msglen big-endian into the last bytes of a csize-byte field and zeroes the rest. A field
// of 4 or more bytes always fits a u32. Smaller fields are checked: with csize 2, msglen 70000
// exceeds 65535 and gives -EOVERFLOW, while 300 becomes 01 2C.
int ccm_set_msg_len(u8 *block, unsigned int msglen, int csize) {
  memset(block, 0, csize);
  block += csize;
  if (csize >= 4)
    csize = 4;
  else if (msglen > (1u << (8 * csize)) - 1)
    return -EOVERFLOW;
  u8 be[4];
  cryptobytes::put_be32(be, msglen);
  // Copies the low csize bytes of the 4-byte encoding to the end of the field. For csize 8, the
  // first 4 bytes stay zero from the memset.
  memcpy(block - csize, be + 4 - csize, csize);
  return 0;
}

// Keys both children with the same key. The outer transform's request flags are pushed down first,
// and each child's result flags are copied back up, so the caller can see why setkey failed.
int crypto_ccm_setkey(crypto_aead *aead, const u8 *key, unsigned int keylen) {
  crypto_ccm_ctx *ctx = static_cast<crypto_ccm_ctx *>(crypto_aead_ctx(aead));
  crypto_tfm *outer = &aead->base;
  crypto_skcipher *ctr = ctx->ctr;
  crypto_skcipher_clear_flags(ctr, TFM_REQ_MASK);
  crypto_skcipher_set_flags(ctr, crypto_tfm_get_flags(outer) & TFM_REQ_MASK);
  int err = crypto_skcipher_setkey(ctr, key, keylen);
  crypto_tfm_set_flags(outer, crypto_skcipher_get_flags(ctr) & TFM_RES_MASK);
  // The block cipher is left unkeyed when the counter mode rejects the key.
  if (err) return err;
  crypto_tfm *tfm = crypto_cipher_tfm(ctx->cipher);
  crypto_tfm_clear_flags(tfm, TFM_REQ_MASK);
  crypto_tfm_set_flags(tfm, crypto_tfm_get_flags(outer) & TFM_REQ_MASK);
  err = crypto_cipher_setkey(ctx->cipher, key, keylen);
  crypto_tfm_set_flags(outer, crypto_tfm_get_flags(tfm) & TFM_RES_MASK);
  return err;
}

// Accepts only the even tag lengths 4 to 16, which the flags byte of B0 can encode. Any other
// length gives -EINVAL.
int crypto_ccm_setauthsize(crypto_aead *, unsigned int authsize) {
  switch (authsize) {
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
      return 0;
    default:
      return -EINVAL;
  }
}

// Builds block B0 in info. The caller's IV supplies L' in the flags byte and the nonce. The flags
// are then ORed with the tag length and the Adata bit, and the last L bytes are overwritten with
// the message length. Example: iv[0] = 3 with a 16-byte tag gives flags 3 | 56 = 59, plus 64 if
// there is associated data, and cryptlen goes in the last 4 bytes.
int format_input(u8 *info, aead_req *req, unsigned int cryptlen) {
  crypto_aead *aead = crypto_aead_reqtfm(req);
  unsigned int lp = req->iv[0];
  unsigned int l = lp + 1;
  unsigned int m = crypto_aead_authsize(aead);
  memcpy(info, req->iv, 16);
  // Flags: Adata, M' = (M - 2) / 2 in bits 3-5, L' in bits 0-2.
  *info |= static_cast<u8>(8 * ((m - 2) / 2));
  if (req->assoclen) *info |= 64;
  return ccm_set_msg_len(info + 16 - l, cryptlen, l);
}

// Encodes the associated-data length prefix and returns its size. Lengths below 65280 take two
// bytes (1000 gives 03 E8). Larger lengths take the marker FF FE followed by a 4-byte big-endian
// length, six bytes in all.
int format_adata(u8 *adata, unsigned int a) {
  if (a < 65280) {
    adata[0] = static_cast<u8>(a >> 8);
    adata[1] = static_cast<u8>(a);
    return 2;
  }
  adata[0] = 0xff;
  adata[1] = 0xfe;
  cryptobytes::put_be32(adata + 2, a);
  return 6;
}

// CBC-MAC over bytes: completes the held partial block first, then whole
// blocks, and keeps the tail.
void compute_mac(crypto_cipher *tfm, crypto_ccm_req_priv_ctx *pctx, const u8 *data, unsigned int n) {
  unsigned int bs = 16;
  u8 *odata = pctx->odata;
  u8 *idata = pctx->idata;
  // A held partial block, left by the length prefix or an earlier scatterlist entry, is topped up
  // first. If this input cannot fill it, the bytes are only appended and nothing is encrypted.
  // Example: ilen 2 and n 20 take 14 bytes, MAC the full block, then keep the last 6 bytes.
  if (pctx->ilen) {
    unsigned int take = bs - pctx->ilen;
    if (take > n) take = n;
    memcpy(idata + pctx->ilen, data, take);
    pctx->ilen += take;
    data += take;
    n -= take;
    if (pctx->ilen < bs) return;
    crypto_xor(odata, idata, bs);
    crypto_cipher_encrypt_one(tfm, odata, odata);
    pctx->ilen = 0;
  }
  while (n >= bs) {
    crypto_xor(odata, data, bs);
    crypto_cipher_encrypt_one(tfm, odata, odata);
    data += bs;
    n -= bs;
  }
  // Fewer than 16 bytes remain. They wait in idata so the next entry continues the same block.
  if (n) {
    memcpy(idata, data, n);
    pctx->ilen = n;
  }
}

// A range ends zero-padded to a whole block.
void mac_pad(crypto_cipher *tfm, crypto_ccm_req_priv_ctx *pctx) {
  // Nothing held means the range already ended on a block boundary and needs no padding block.
  if (!pctx->ilen) return;
  memset(pctx->idata + pctx->ilen, 0, 16 - pctx->ilen);
  crypto_xor(pctx->odata, pctx->idata, 16);
  crypto_cipher_encrypt_one(tfm, pctx->odata, pctx->odata);
  pctx->ilen = 0;
}

// MACs len bytes of a scatterlist, mapping one piece at a time. Partial blocks carry across
// entries through pctx, and the range is padded at the end, so the associated data and the payload
// each start a fresh block.
void get_data_to_compute(crypto_cipher *tfm, crypto_ccm_req_priv_ctx *pctx, scatterlist *sg, unsigned int len) {
  scatter_walk walk;
  scatterwalk_start(&walk, sg);
  while (len) {
    unsigned int n = scatterwalk_clamp(&walk, len);
    u8 *p = static_cast<u8 *>(scatterwalk_map(&walk));
    compute_mac(tfm, pctx, p, n);
    scatterwalk_unmap(p);
    scatterwalk_advance(&walk, n);
    len -= n;
    // Moves to the next entry only while bytes remain, and may yield between entries.
    if (len) {
      scatterwalk_pagedone(&walk, 0, 1);
      ccm_maybe_yield(pctx->flags);
    }
  }
  mac_pad(tfm, pctx);
}

// Computes the CBC-MAC into pctx->odata: E(B0), then the length-prefixed associated data, then
// cryptlen bytes of plaintext from plain, each range padded. It must see plaintext, so encryption
// calls it before counter mode and decryption calls it after.
int crypto_ccm_auth(aead_req *req, scatterlist *plain, unsigned int cryptlen) {
  crypto_aead *aead = crypto_aead_reqtfm(req);
  crypto_ccm_ctx *ctx = static_cast<crypto_ccm_ctx *>(crypto_aead_ctx(aead));
  crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  crypto_cipher *cipher = ctx->cipher;
  unsigned int assoclen = req->assoclen;
  u8 *odata = pctx->odata;
  u8 *idata = pctx->idata;
  int err = format_input(odata, req, cryptlen);
  if (err) return err;
  crypto_cipher_encrypt_one(cipher, odata, odata);
  pctx->ilen = 0;
  if (assoclen) {
    // The 2- or 6-byte length prefix stays in idata as a partial block, so the associated data
    // follows it with no gap.
    pctx->ilen = format_adata(idata, assoclen);
    // req->src begins with the associated data, so its first assoclen bytes are exactly that data.
    get_data_to_compute(cipher, pctx, req->src, assoclen);
  }
  if (cryptlen) get_data_to_compute(cipher, pctx, plain, cryptlen);
  return 0;
}

// Completion for asynchronous counter-mode encryption. Only when counter mode succeeded is the
// encrypted tag in odata written after the ciphertext, at offset assoclen + cryptlen in req->dst.
void crypto_ccm_encrypt_done(crypto_async_request *areq, int err) {
  aead_req *req = static_cast<aead_req *>(areq->data);
  crypto_aead *aead = crypto_aead_reqtfm(req);
  crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  if (!err) scatterwalk_map_and_copy(pctx->odata, req->dst, req->assoclen + req->cryptlen, crypto_aead_authsize(aead), 1);
  req->base.complete(&req->base, err);
}

int crypto_ccm_check_iv(const u8 *iv) {
  // L' = L - 1 must be 1 to 7 (a length field of 2 to 8 bytes).
  if (iv[0] < 1 || iv[0] > 7) return -EINVAL;
  return 0;
}

int crypto_ccm_init_crypt(aead_req *req, u8 *tag) {
  crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  u8 *iv = req->iv;
  int err = crypto_ccm_check_iv(iv);
  if (err) return err;
  pctx->flags = req->base.flags;
  // The counter starts at 0.
  memset(iv + 15 - iv[0], 0, iv[0] + 1);
  // The memset above clears the last L = iv[0] + 1 bytes; for iv[0] = 3 that is bytes 12 to 15.
  // The list starts with the 16-byte tag buffer, so counter 0 is spent on the tag, and the
  // payload, reached by skipping assoclen bytes of req->src, gets counters 1 onward.
  sg_init_table(pctx->src, 3);
  sg_set_buf(pctx->src, tag, 16);
  scatterlist *sg = scatterwalk_ffwd(pctx->src + 1, req->src, req->assoclen);
  // When the returned list is not the scratch entry itself, entry 0 is chained to the returned
  // list instead.
  if (sg != pctx->src + 1) scatterwalk_crypto_chain(pctx->src, sg, 2);
  // A separate destination gets its own list with the same tag buffer first, so the processed tag
  // lands in that buffer as well.
  if (req->src != req->dst) {
    sg_init_table(pctx->dst, 3);
    sg_set_buf(pctx->dst, tag, 16);
    sg = scatterwalk_ffwd(pctx->dst + 1, req->dst, req->assoclen);
    if (sg != pctx->dst + 1) scatterwalk_crypto_chain(pctx->dst, sg, 2);
  }
  return 0;
}

// Encrypts in order: check the IV and build the lists, MAC the plaintext, make one counter-mode
// pass over the tag buffer plus the payload, then append the first authsize bytes of the encrypted
// tag.
int crypto_ccm_encrypt(aead_req *req) {
  crypto_aead *aead = crypto_aead_reqtfm(req);
  crypto_ccm_ctx *ctx = static_cast<crypto_ccm_ctx *>(crypto_aead_ctx(aead));
  crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  skcipher_req *skreq = ccm_subreq(pctx);
  unsigned int cryptlen = req->cryptlen;
  u8 *odata = pctx->odata;
  u8 *iv = req->iv;
  int err = crypto_ccm_init_crypt(req, odata);
  if (err) return err;
  // sg_next(pctx->src) is the plaintext that follows the tag entry.
  err = crypto_ccm_auth(req, sg_next(pctx->src), cryptlen);
  if (err) return err;
  scatterlist *dst = pctx->src;
  if (req->src != req->dst) dst = pctx->dst;
  skcipher_request_set_tfm(skreq, ctx->ctr);
  skcipher_request_set_callback(skreq, pctx->flags, crypto_ccm_encrypt_done, req);
  // cryptlen + 16 covers the tag block and the payload; iv now holds the counter-0 block.
  skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + 16, iv);
  err = crypto_skcipher_encrypt(skreq);
  // Any nonzero result returns here. When counter mode completes later instead,
  // crypto_ccm_encrypt_done writes the tag.
  if (err) return err;
  // The encrypted tag goes after the ciphertext.
  scatterwalk_map_and_copy(odata, sg_next(dst), cryptlen, crypto_aead_authsize(aead), 1);
  return err;
}

// Completion for asynchronous counter-mode decryption. It MACs the decrypted payload in the
// destination and compares the MAC with the decrypted received tag, giving -EBADMSG on a mismatch.
void crypto_ccm_decrypt_done(crypto_async_request *areq, int err) {
  aead_req *req = static_cast<aead_req *>(areq->data);
  crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  crypto_aead *aead = crypto_aead_reqtfm(req);
  unsigned int authsize = crypto_aead_authsize(aead);
  unsigned int cryptlen = req->cryptlen - authsize;
  // No sleeping in completion context.
  pctx->flags = 0;
  scatterlist *dst = sg_next(req->src == req->dst ? pctx->src : pctx->dst);
  if (!err) {
    err = crypto_ccm_auth(req, dst, cryptlen);
    if (!err && crypto_memneq(pctx->auth_tag, pctx->odata, authsize)) err = -EBADMSG;
  }
  req->base.complete(&req->base, err);
}

// Decrypts in order: take the last authsize bytes of the input as the received tag, decrypt the
// tag buffer and payload with counter mode, restore B0's IV, then MAC the plaintext and compare.
int crypto_ccm_decrypt(aead_req *req) {
  crypto_aead *aead = crypto_aead_reqtfm(req);
  crypto_ccm_ctx *ctx = static_cast<crypto_ccm_ctx *>(crypto_aead_ctx(aead));
  crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  skcipher_req *skreq = ccm_subreq(pctx);
  unsigned int authsize = crypto_aead_authsize(aead);
  unsigned int cryptlen = req->cryptlen;
  u8 *authtag = pctx->auth_tag;
  u8 *odata = pctx->odata;
  u8 *iv = req->iv;
  // On decryption, req->cryptlen includes the tag, so the payload is authsize bytes shorter. A
  // 48-byte input with an 8-byte tag has 40 bytes of payload.
  cryptlen -= authsize;
  int err = crypto_ccm_init_crypt(req, authtag);
  if (err) return err;
  // Copies the received tag from just past the ciphertext into auth_tag, the first list entry, so
  // counter 0 decrypts it in place. Bytes past authsize are never compared.
  scatterwalk_map_and_copy(authtag, sg_next(pctx->src), cryptlen, authsize, 0);
  scatterlist *dst = pctx->src;
  if (req->src != req->dst) dst = pctx->dst;
  // The counter block is consumed by the counter mode: keep B0's copy.
  u8 b0iv[16];
  memcpy(b0iv, iv, 16);
  skcipher_request_set_tfm(skreq, ctx->ctr);
  skcipher_request_set_callback(skreq, pctx->flags, crypto_ccm_decrypt_done, req);
  skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + 16, iv);
  err = crypto_skcipher_decrypt(skreq);
  if (err) return err;
  memcpy(iv, b0iv, 16);
  // The MAC reads the decrypted payload from the destination, after the tag entry.
  err = crypto_ccm_auth(req, sg_next(dst), cryptlen);
  if (err) return err;
  // Only the first authsize bytes are compared, and crypto_memneq does not stop at the first
  // difference.
  if (crypto_memneq(authtag, odata, authsize)) return -EBADMSG;
  return 0;
}

// Creates the two children from the instance's spawns, freeing the block cipher if the counter
// mode fails, and sizes each request's context.
int crypto_ccm_init_tfm(crypto_aead *tfm) {
  aead_inst *inst = aead_alg_instance(tfm);
  ccm_instance_ctx *ictx = static_cast<ccm_instance_ctx *>(aead_instance_ctx(inst));
  crypto_ccm_ctx *ctx = static_cast<crypto_ccm_ctx *>(crypto_aead_ctx(tfm));
  crypto_tfm *cipher = crypto_spawn_tfm(&ictx->cipher, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  crypto_skcipher *ctr = static_cast<crypto_skcipher *>(crypto_spawn_tfm2(&ictx->ctr));
  if (IS_ERR(ctr)) {
    crypto_free_tfm(cipher);
    return PTR_ERR(ctr);
  }
  ctx->cipher = reinterpret_cast<crypto_cipher *>(cipher);
  ctx->ctr = ctr;
  // reqsize leaves room for crypto_ccm_reqctx to round up to alignmask + 1, then the private
  // context rounded to 8 bytes as ccm_subreq expects, then the counter-mode request. The extra
  // align term is the alignmask with the bits below CRYPTO_MINALIGN cleared.
  unsigned long align = crypto_aead_alignmask(tfm);
  align &= ~(CRYPTO_MINALIGN - 1);
  // Room to align the private context, and the inner request after it.
  tfm->reqsize = align + crypto_aead_alignmask(tfm) + align_up(sizeof(crypto_ccm_req_priv_ctx), 8) +
                 skcipher_request_size(ctr);
  return 0;
}

// Frees both children that crypto_ccm_init_tfm created.
void crypto_ccm_exit_tfm(crypto_aead *tfm) {
  crypto_ccm_ctx *ctx = static_cast<crypto_ccm_ctx *>(crypto_aead_ctx(tfm));
  crypto_free_cipher(ctx->cipher);
  crypto_free_skcipher(ctx->ctr);
}

// Drops both spawns before freeing the instance memory that holds them.
void crypto_ccm_free(aead_inst *inst) {
  ccm_instance_ctx *ctx = static_cast<ccm_instance_ctx *>(aead_instance_ctx(inst));
  crypto_drop_spawn(&ctx->cipher);
  crypto_drop_spawn(&ctx->ctr);
  kfree(inst);
}

// Allocates a zeroed instance with ctxsize bytes of instance context and initialises its list
// links. Returns null when allocation fails.
aead_inst *alloc_aead_inst(unsigned int ctxsize) {
  aead_inst *inst =
      static_cast<aead_inst *>(kzalloc(offsetof(aead_inst, alg.base) + CRYPTO_INST_HEADER + ctxsize, GFP_KERNEL));
  if (!inst) return nullptr;
  hlist_link_init(&aead_crypto_instance(inst)->list);
  list_init(&inst->alg.base.cra_list);
  list_init(&inst->alg.base.cra_users);
  return inst;
}

// Shared by both CCM templates. It requires an AEAD type request and a cipher with a 16-byte
// block, spawns the cipher and the named counter mode, checks that the counter mode is a stream
// cipher with a 16-byte IV, then fills in the algorithm and registers it.
int crypto_ccm_create_common(crypto_template *tmpl, rtattr **tb, const char *full_name, const char *ctr_name,
                             const char *cipher_name) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return PTR_ERR(algt);
  if ((algt->type ^ ALG_TYPE_AEAD) & algt->mask) return -EINVAL;
  crypto_alg *cipher = crypto_alg_mod_lookup(cipher_name, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  aead_inst *inst = nullptr;
  ccm_instance_ctx *ictx = nullptr;
  crypto_alg *ctr = nullptr;
  // Demands a synchronous counter mode only when the request asks for a synchronous algorithm. A
  // type without ALG_ASYNC and a mask with it give ALG_ASYNC; every other combination gives 0.
  u32 mask = ((algt->type ^ ALG_ASYNC) & algt->mask) & ALG_ASYNC;
  int err = -EINVAL;
  if (cipher->cra_blocksize != 16) goto out_put_cipher;
  inst = alloc_aead_inst(sizeof(ccm_instance_ctx));
  err = -ENOMEM;
  if (!inst) goto out_put_cipher;
  ictx = static_cast<ccm_instance_ctx *>(aead_instance_ctx(inst));
  err = crypto_init_spawn(&ictx->cipher, cipher, aead_crypto_instance(inst), ALG_TYPE_MASK);
  if (err) goto err_free_inst;
  crypto_set_spawn(&ictx->ctr, aead_crypto_instance(inst));
  err = crypto_grab_skcipher(&ictx->ctr, ctr_name, 0, mask);
  if (err) goto err_drop_cipher;
  ctr = ictx->ctr.alg;
  // Not a stream cipher with a 16-byte counter block?
  err = -EINVAL;
  if (skcipher_alg_ivsize(ctr) != 16 || ctr->cra_blocksize != 1) goto err_drop_ctr;
  err = -ENAMETOOLONG;
  // The driver name always takes the ccm_base form, even for a ccm instance.
  if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr->cra_driver_name,
               cipher->cra_driver_name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME))
    goto err_drop_ctr;
  memcpy(inst->alg.base.cra_name, full_name, CRYPTO_MAX_ALG_NAME);
  inst->alg.base.cra_flags = ctr->cra_flags & ALG_ASYNC;
  // Example: a cipher priority of 300 and a counter-mode priority of 200 give 250.
  inst->alg.base.cra_priority = (cipher->cra_priority + ctr->cra_priority) / 2;
  inst->alg.base.cra_blocksize = 1;
  // The OR with 3 makes the alignment at least 4 bytes.
  inst->alg.base.cra_alignmask = cipher->cra_alignmask | ctr->cra_alignmask | 3;
  inst->alg.ivsize = 16;
  inst->alg.chunksize = skcipher_alg_chunksize(ctr);
  inst->alg.maxauthsize = 16;
  inst->alg.base.cra_ctxsize = sizeof(crypto_ccm_ctx);
  inst->alg.init = crypto_ccm_init_tfm;
  inst->alg.exit = crypto_ccm_exit_tfm;
  inst->alg.setkey = crypto_ccm_setkey;
  inst->alg.setauthsize = crypto_ccm_setauthsize;
  inst->alg.encrypt = crypto_ccm_encrypt;
  inst->alg.decrypt = crypto_ccm_decrypt;
  inst->free = crypto_ccm_free;
  err = aead_register_instance(tmpl, inst);
  if (err) goto err_drop_ctr;
// Success also falls through to here, so the reference from crypto_alg_mod_lookup is dropped on
// every path. The error labels below undo setup in reverse order.
out_put_cipher:
  crypto_mod_put(cipher);
  return err;
err_drop_ctr:
  crypto_drop_spawn(&ictx->ctr);
err_drop_cipher:
  crypto_drop_spawn(&ictx->cipher);
err_free_inst:
  kfree(inst);
  goto out_put_cipher;
}

// Builds both names from the single cipher argument: for aes, the counter mode is ctr(aes) and the
// algorithm name is ccm(aes).
int crypto_ccm_create(crypto_template *tmpl, rtattr **tb) {
  const char *cipher_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(cipher_name)) return PTR_ERR(cipher_name);
  char ctr_name[CRYPTO_MAX_ALG_NAME];
  char full_name[CRYPTO_MAX_ALG_NAME];
  if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  if (snprintf(full_name, CRYPTO_MAX_ALG_NAME, "ccm(%s)", cipher_name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  return crypto_ccm_create_common(tmpl, tb, full_name, ctr_name, cipher_name);
}

// Takes the counter mode and the cipher as two separate arguments; the algorithm name repeats
// both.
int crypto_ccm_base_create(crypto_template *tmpl, rtattr **tb) {
  const char *ctr_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(ctr_name)) return PTR_ERR(ctr_name);
  const char *cipher_name = crypto_attr_alg_name(tb[2]);
  if (IS_ERR(cipher_name)) return PTR_ERR(cipher_name);
  char full_name[CRYPTO_MAX_ALG_NAME];
  if (snprintf(full_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr_name, cipher_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  return crypto_ccm_create_common(tmpl, tb, full_name, ctr_name, cipher_name);
}

// --- RFC 4309 -------------------------------------------------------------------

int crypto_rfc4309_setkey(crypto_aead *parent, const u8 *key, unsigned int keylen) {
  crypto_rfc4309_ctx *ctx = static_cast<crypto_rfc4309_ctx *>(crypto_aead_ctx(parent));
  crypto_aead *child = ctx->child;
  // The last three key bytes are the salt and the rest is the CCM key: a 19-byte key gives 16
  // bytes to the child and 3 bytes of salt. Keys shorter than 3 bytes are rejected.
  if (keylen < 3) return -EINVAL;
  keylen -= 3;
  memcpy(ctx->nonce, key + keylen, 3);
  crypto_tfm_clear_flags(&child->base, TFM_REQ_MASK);
  crypto_tfm_set_flags(&child->base, crypto_aead_get_flags(parent) & TFM_REQ_MASK);
  int err = crypto_aead_setkey(child, key, keylen);
  crypto_tfm_set_flags(&parent->base, crypto_aead_get_flags(child) & TFM_RES_MASK);
  return err;
}

// Restricts the tag to 8, 12 or 16 bytes before passing it on to the child, which applies its own
// check as well.
int crypto_rfc4309_setauthsize(crypto_aead *parent, unsigned int authsize) {
  crypto_rfc4309_ctx *ctx = static_cast<crypto_rfc4309_ctx *>(crypto_aead_ctx(parent));
  switch (authsize) {
    case 8:
    case 12:
    case 16:
      break;
    default:
      return -EINVAL;
  }
  return crypto_aead_setauthsize(ctx->child, authsize);
}

// The inner request follows the lists, aligned to 8 bytes. crypto_rfc4309_init_tfm sized the
// context for it and for the IV area after it.
__always_inline aead_req *rfc4309_subreq(crypto_rfc4309_req_ctx *rctx) {
  return reinterpret_cast<aead_req *>(align_up(reinterpret_cast<unsigned long>(rctx + 1), 8));
}

// Rewrites an ESP request for the inner CCM. It builds the 16-byte IV block, copies the associated
// data that precedes the 8-byte message IV, and points the inner lists at that copy followed by
// the payload past req->assoclen.
aead_req *crypto_rfc4309_crypt(aead_req *req) {
  crypto_rfc4309_req_ctx *rctx = static_cast<crypto_rfc4309_req_ctx *>(aead_request_ctx(req));
  aead_req *subreq = rfc4309_subreq(rctx);
  crypto_aead *aead = crypto_aead_reqtfm(req);
  crypto_rfc4309_ctx *ctx = static_cast<crypto_rfc4309_ctx *>(crypto_aead_ctx(aead));
  crypto_aead *child = ctx->child;
  // The IV block sits after the inner request, aligned for the child; the copied associated data
  // starts 16 bytes after it.
  u8 *iv = reinterpret_cast<u8 *>(
      align_up(reinterpret_cast<unsigned long>(subreq) + aead_request_size(child), crypto_aead_alignmask(child) + 1));
  // L' = 3: a 4-byte length field.
  iv[0] = 3;
  // IV layout: byte 0 is the flags, bytes 1 to 3 the salt, bytes 4 to 11 the packet IV, and bytes
  // 12 to 15 the field the CCM code fills.
  memcpy(iv + 1, ctx->nonce, 3);
  memcpy(iv + 4, req->iv, 8);
  // req->assoclen counts the 8-byte IV at its end, so only assoclen - 8 bytes (8 or 12) are real
  // associated data.
  scatterwalk_map_and_copy(iv + 16, req->src, 0, req->assoclen - 8, 0);
  sg_init_table(rctx->src, 3);
  sg_set_buf(rctx->src, iv + 16, req->assoclen - 8);
  scatterlist *sg = scatterwalk_ffwd(rctx->src + 1, req->src, req->assoclen);
  if (sg != rctx->src + 1) scatterwalk_crypto_chain(rctx->src, sg, 2);
  if (req->src != req->dst) {
    sg_init_table(rctx->dst, 3);
    sg_set_buf(rctx->dst, iv + 16, req->assoclen - 8);
    sg = scatterwalk_ffwd(rctx->dst + 1, req->dst, req->assoclen);
    if (sg != rctx->dst + 1) scatterwalk_crypto_chain(rctx->dst, sg, 2);
  }
  aead_request_set_tfm(subreq, child);
  // The outer completion and its data are passed straight through, so the inner operation reports
  // directly to the caller.
  aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  aead_request_set_crypt(subreq, rctx->src, req->src == req->dst ? rctx->src : rctx->dst, req->cryptlen, iv);
  aead_request_set_ad(subreq, req->assoclen - 8);
  return subreq;
}

int crypto_rfc4309_encrypt(aead_req *req) {
  // Accepts only 16 or 20 bytes of associated data: 8 or 12 bytes plus the 8-byte IV.
  if (req->assoclen != 16 && req->assoclen != 20) return -EINVAL;
  return crypto_aead_encrypt(crypto_rfc4309_crypt(req));
}

int crypto_rfc4309_decrypt(aead_req *req) {
  if (req->assoclen != 16 && req->assoclen != 20) return -EINVAL;
  return crypto_aead_decrypt(crypto_rfc4309_crypt(req));
}

int crypto_rfc4309_init_tfm(crypto_aead *tfm) {
  aead_inst *inst = aead_alg_instance(tfm);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(aead_instance_ctx(inst));
  crypto_rfc4309_ctx *ctx = static_cast<crypto_rfc4309_ctx *>(crypto_aead_ctx(tfm));
  // The child is the CCM AEAD grabbed by crypto_rfc4309_create.
  crypto_aead *aead = static_cast<crypto_aead *>(crypto_spawn_tfm2(spawn));
  if (IS_ERR(aead)) return PTR_ERR(aead);
  ctx->child = aead;
  // Lists, the inner request, then the aligned IV block and the copy of
  // the associated data (at most 12 bytes).
  tfm->reqsize = align_up(sizeof(crypto_rfc4309_req_ctx), 8) + aead_request_size(aead) +
                 crypto_aead_alignmask(aead) + 32;
  return 0;
}

void crypto_rfc4309_exit_tfm(crypto_aead *tfm) {
  crypto_free_aead(static_cast<crypto_rfc4309_ctx *>(crypto_aead_ctx(tfm))->child);
}

void crypto_rfc4309_free(aead_inst *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(aead_instance_ctx(inst)));
  kfree(inst);
}

// Wraps a named CCM AEAD, which must have a 16-byte IV and block size 1, as rfc4309(...) with an
// 8-byte IV. If the grab fails, only the instance memory is freed.
int crypto_rfc4309_create(crypto_template *tmpl, rtattr **tb) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return PTR_ERR(algt);
  if ((algt->type ^ ALG_TYPE_AEAD) & algt->mask) return -EINVAL;
  const char *ccm_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(ccm_name)) return PTR_ERR(ccm_name);
  aead_inst *inst = alloc_aead_inst(sizeof(crypto_spawn));
  if (!inst) return -ENOMEM;
  crypto_spawn *spawn = static_cast<crypto_spawn *>(aead_instance_ctx(inst));
  crypto_set_spawn(spawn, aead_crypto_instance(inst));
  // Applies the same synchronous-only rule as crypto_ccm_create_common.
  u32 mask = ((algt->type ^ ALG_ASYNC) & algt->mask) & ALG_ASYNC;
  int err = crypto_grab_aead(spawn, ccm_name, 0, mask);
  if (err) {
    kfree(inst);
    return err;
  }
  aead_algorithm *alg = container_of(spawn->alg, aead_algorithm, base);
  err = -EINVAL;
  // A CCM with a 16-byte IV block and no block structure.
  if (alg->ivsize != 16 || alg->base.cra_blocksize != 1) goto out_drop_alg;
  err = -ENAMETOOLONG;
  if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "rfc4309(%s)", alg->base.cra_name) >=
          static_cast<int>(CRYPTO_MAX_ALG_NAME) ||
      snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "rfc4309(%s)", alg->base.cra_driver_name) >=
          static_cast<int>(CRYPTO_MAX_ALG_NAME))
    goto out_drop_alg;
  inst->alg.base.cra_flags = alg->base.cra_flags & ALG_ASYNC;
  inst->alg.base.cra_priority = alg->base.cra_priority;
  inst->alg.base.cra_blocksize = 1;
  inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
  inst->alg.ivsize = 8;
  inst->alg.chunksize = alg->chunksize;
  inst->alg.maxauthsize = 16;
  inst->alg.base.cra_ctxsize = sizeof(crypto_rfc4309_ctx);
  inst->alg.init = crypto_rfc4309_init_tfm;
  inst->alg.exit = crypto_rfc4309_exit_tfm;
  inst->alg.setkey = crypto_rfc4309_setkey;
  inst->alg.setauthsize = crypto_rfc4309_setauthsize;
  inst->alg.encrypt = crypto_rfc4309_encrypt;
  inst->alg.decrypt = crypto_rfc4309_decrypt;
  inst->free = crypto_rfc4309_free;
  err = aead_register_instance(tmpl, inst);
  if (err) goto out_drop_alg;
  return 0;
out_drop_alg:
  crypto_drop_spawn(spawn);
  kfree(inst);
  return err;
}

crypto_template crypto_ccm_tmpls[3] = {
    {
        .list = LIST_LINK_INIT(crypto_ccm_tmpls[0].list),
        .instances = HLIST_ANCHOR_INIT,
        .module_ = nullptr,
        .alloc = nullptr,
        .free = nullptr,
        .create = crypto_ccm_base_create,
        .name = "ccm_base",
    },
    {
        .list = LIST_LINK_INIT(crypto_ccm_tmpls[1].list),
        .instances = HLIST_ANCHOR_INIT,
        .module_ = nullptr,
        .alloc = nullptr,
        .free = nullptr,
        .create = crypto_ccm_create,
        .name = "ccm",
    },
    {
        .list = LIST_LINK_INIT(crypto_ccm_tmpls[2].list),
        .instances = HLIST_ANCHOR_INIT,
        .module_ = nullptr,
        .alloc = nullptr,
        .free = nullptr,
        .create = crypto_rfc4309_create,
        .name = "rfc4309",
    },
};

}  // namespace

// Registers the three templates in order. If one fails, the templates already registered are
// unregistered in reverse and the error is returned.
int crypto_ccm_module_init() {
  for (int i = 0; i < 3; i++) {
    int err = crypto_register_template(&crypto_ccm_tmpls[i]);
    if (err) {
      while (i--) crypto_unregister_template(&crypto_ccm_tmpls[i]);
      return err;
    }
  }
  return 0;
}

void crypto_ccm_module_exit() {
  // Unregisters in the reverse of registration order.
  for (int i = 2; i >= 0; i--) crypto_unregister_template(&crypto_ccm_tmpls[i]);
}

device_initcall(crypto_ccm_module_init);

}  // namespace varnu
