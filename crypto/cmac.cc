// The "cmac" template: the cipher-based MAC (SP 800-38B; RFC 4493 for AES)
// over a single-block cipher of 8- or 16-byte blocks, as a synchronous
// hash.
#include <varnu/crypto/hash.h>
#include <varnu/crypto/templates.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Rounds n up to the next multiple of a using integer division, so a need not be a power of two;
// e.g. align_to(5, 8) = 8 and align_to(17, 8) = 24.
constexpr unsigned align_to(unsigned n, unsigned a) { return (n + a - 1) / a * a; }

// Transform context: the cipher handle, then K1 and K2 at an 8-byte
// aligned place (and at the instance's alignment).
struct cmac_tfm_ctx {
  // The single-block cipher behind every block operation; cmac_init_tfm sets it and cmac_exit_tfm
  // frees it.
  crypto_cipher *child;
};
// Operation state: bytes buffered, then (aligned) the block and the
// chaining value.
struct cmac_desc_ctx {
  // Number of bytes waiting in the block buffer, from 0 to the block size. Once update has chained
  // anything, at least one byte stays buffered, so final always has a last block to pad or to mix
  // with K1.
  unsigned int len;
};

// Alignment for the K1/K2 area: the alignmask plus one, but never below 8. cmac_create uses the
// same rule when it sizes cra_ctxsize, so the two must change together.
__always_inline unsigned int cmac_align(crypto_shash *tfm) {
  unsigned int a = crypto_shash_alignmask(tfm) + 1;
  return a < 8 ? 8 : a;
}
// Returns K1; K2 follows it at consts + block size. Both are written only by
// crypto_cmac_digest_setkey.
__always_inline u8 *cmac_consts(crypto_shash *tfm) {
  return static_cast<u8 *>(crypto_shash_ctx(tfm)) + align_to(sizeof(cmac_tfm_ctx), cmac_align(tfm));
}
// Returns the per-operation block buffer; the chaining value follows at odds + bs. Only alignmask
// + 1 is used here, with no minimum of 8, which matches how cmac_create computes descsize.
__always_inline u8 *cmac_odds(shash_req *desc) {
  return static_cast<u8 *>(shash_desc_ctx(desc)) +
         align_to(sizeof(cmac_desc_ctx), crypto_shash_alignmask(desc->tfm) + 1);
}

// Doubling in GF(2^n): shift the big-endian value left by one bit and
// reduce with the block size's constant.
void cmac_double(u8 *out, const u8 *in, unsigned int bs) {
  // The bit shifted out of the top byte decides the reduction. For bs = 16 and in = 80 00 … 00,
  // the carry is 1 and the shifted value is all zero, so out ends in 0x87.
  u8 carry = in[0] >> 7;
  for (unsigned int i = 0; i < bs - 1; i++) out[i] = static_cast<u8>(in[i] << 1 | in[i + 1] >> 7);
  out[bs - 1] = static_cast<u8>(in[bs - 1] << 1);
  if (carry) out[bs - 1] ^= bs == 16 ? 0x87 : 0x1b;
}

// Sets the key and derives the subkeys: L = E_K(0), K1 = double(L), K2 = double(K1). The 16-byte l
// covers both the 8-byte and the 16-byte block size.
int crypto_cmac_digest_setkey(crypto_shash *parent, const u8 *inkey, unsigned int keylen) {
  cmac_tfm_ctx *ctx = static_cast<cmac_tfm_ctx *>(crypto_shash_ctx(parent));
  unsigned int bs = crypto_shash_blocksize(parent);
  crypto_tfm *child = crypto_cipher_tfm(ctx->child);
  crypto_tfm_clear_flags(child, TFM_REQ_MASK);
  // Only the request flags of the parent reach the child, and the child's previous request flags
  // are cleared first.
  crypto_tfm_set_flags(child, crypto_shash_get_flags(parent) & TFM_REQ_MASK);
  int err = crypto_cipher_setkey(ctx->child, inkey, keylen);
  // The child's result flags replace the parent's result flags rather than adding to them. This
  // happens even when setkey fails, so the caller sees why.
  crypto_shash_tfm(parent)->crt_flags &= ~TFM_RES_MASK;
  crypto_shash_tfm(parent)->crt_flags |= crypto_tfm_get_flags(child) & TFM_RES_MASK;
  // On failure K1 and K2 keep whatever values they had before.
  if (err) return err;
  u8 l[16] = {};
  crypto_cipher_encrypt_one(ctx->child, l, l);
  u8 *consts = cmac_consts(parent);
  cmac_double(consts, l, bs);
  cmac_double(consts + bs, consts, bs);
  // L is wiped because both subkeys can be derived from it.
  memzero_explicit(l, sizeof(l));
  return 0;
}

// Only the chaining value is zeroed. The old buffer contents do not matter because len = 0 marks
// them as unused.
int crypto_cmac_digest_init(shash_req *desc) {
  cmac_desc_ctx *ctx = static_cast<cmac_desc_ctx *>(shash_desc_ctx(desc));
  unsigned int bs = crypto_shash_blocksize(desc->tfm);
  ctx->len = 0;
  memset(cmac_odds(desc) + bs, 0, bs);
  return 0;
}

int crypto_cmac_digest_update(shash_req *desc, const u8 *p, unsigned int len) {
  crypto_shash *parent = desc->tfm;
  crypto_cipher *tfm = static_cast<cmac_tfm_ctx *>(crypto_shash_ctx(parent))->child;
  cmac_desc_ctx *ctx = static_cast<cmac_desc_ctx *>(shash_desc_ctx(desc));
  unsigned int bs = crypto_shash_blocksize(parent);
  u8 *odds = cmac_odds(desc);
  u8 *prev = odds + bs;
  // Input that fits, including input that exactly fills the buffer, is only stored. A full block
  // cannot be chained yet because final must know whether it is the last block, which takes K1
  // instead of padding.
  if (ctx->len + len <= bs) {
    memcpy(odds + ctx->len, p, len);
    ctx->len += len;
    return 0;
  }
  // Top the buffer up to a whole block and chain it: prev = E(prev XOR block).
  unsigned int fill = bs - ctx->len;
  memcpy(odds + ctx->len, p, fill);
  p += fill;
  len -= fill;
  crypto_xor(prev, odds, bs);
  crypto_cipher_encrypt_one(tfm, prev, prev);
  ctx->len = 0;
  // Strictly greater keeps the final block, even a full one, buffered. For bs = 16 with 32 bytes
  // left, one block is chained here and 16 bytes are copied to the buffer.
  while (len > bs) {
    crypto_xor(prev, p, bs);
    crypto_cipher_encrypt_one(tfm, prev, prev);
    p += bs;
    len -= bs;
  }
  // len is now between 1 and bs.
  memcpy(odds, p, len);
  ctx->len = len;
  return 0;
}

int crypto_cmac_digest_final(shash_req *desc, u8 *out) {
  crypto_shash *parent = desc->tfm;
  crypto_cipher *tfm = static_cast<cmac_tfm_ctx *>(crypto_shash_ctx(parent))->child;
  cmac_desc_ctx *ctx = static_cast<cmac_desc_ctx *>(shash_desc_ctx(desc));
  unsigned int bs = crypto_shash_blocksize(parent);
  u8 *consts = cmac_consts(parent);
  u8 *odds = cmac_odds(desc);
  u8 *prev = odds + bs;
  unsigned int offset = 0;
  // A partial or empty last block gets 0x80 and then zeros, and uses K2. For bs = 16 and len = 5,
  // odds[5] = 0x80 and bytes 6–15 are zero. A full block is used as is, with K1 at offset 0.
  if (ctx->len != bs) {
    odds[ctx->len] = 0x80;
    memset(odds + ctx->len + 1, 0, bs - ctx->len - 1);
    offset = bs;  // K2
  }
  // Tag = E(prev XOR last block XOR K1 or K2), written straight to out. The tag is bs bytes long,
  // matching digestsize.
  crypto_xor(prev, odds, bs);
  crypto_xor(prev, consts + offset, bs);
  crypto_cipher_encrypt_one(tfm, out, prev);
  return 0;
}

// Builds the cipher handle from the spawn stored in the instance context and keeps it in the
// transform context.
int cmac_init_tfm(crypto_tfm *tfm) {
  crypto_instance *inst = crypto_tfm_alg_instance(tfm);
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  crypto_tfm *cipher = crypto_spawn_tfm(spawn, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return PTR_ERR(cipher);
  static_cast<cmac_tfm_ctx *>(crypto_tfm_ctx(tfm))->child = reinterpret_cast<crypto_cipher *>(cipher);
  return 0;
}

void cmac_exit_tfm(crypto_tfm *tfm) { crypto_free_cipher(static_cast<cmac_tfm_ctx *>(crypto_tfm_ctx(tfm))->child); }

// Builds a cmac instance around a named cipher. Only block sizes of 8 or 16 are accepted, because
// cmac_double only has reduction constants for those two sizes.
int cmac_create(crypto_template *tmpl, rtattr **tb) {
  int err = crypto_check_attr_type(tb, ALG_TYPE_SHASH);
  if (err) return err;
  crypto_alg *alg = crypto_attr_alg2(tb[1], nullptr, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(alg)) return PTR_ERR(alg);
  shash_inst *inst = nullptr;
  unsigned int alignmask, bs = alg->cra_blocksize;
  // Any check below that jumps to out_put_alg returns -EINVAL unless err has been overwritten.
  err = -EINVAL;
  if (bs != 16 && bs != 8) goto out_put_alg;
  inst = static_cast<shash_inst *>(crypto_alloc_instance2("cmac", alg, offsetof(shash_inst, alg.base)));
  err = PTR_ERR(inst);
  if (IS_ERR(inst)) goto out_put_alg;
  err = crypto_init_spawn(static_cast<crypto_spawn *>(shash_instance_ctx(inst)), alg, shash_crypto_instance(inst),
                          ALG_TYPE_MASK);
  if (err) {
    // The spawn was never initialised, so a plain kfree is enough here. After a registration
    // failure, shash_free_instance is used instead.
    kfree(inst);
    goto out_put_alg;
  }
  // OR-ing in 3 forces at least 4-byte alignment for the contexts.
  alignmask = alg->cra_alignmask | 3;
  inst->alg.base.cra_alignmask = alignmask;
  inst->alg.base.cra_priority = alg->cra_priority;
  inst->alg.base.cra_blocksize = bs;
  inst->alg.digestsize = bs;
  // Header padded to the alignment, then the buffer and the chaining value. With alignmask 3, bs =
  // 16 and a 4-byte unsigned int, this gives 4 + 32 = 36.
  inst->alg.descsize = align_to(sizeof(cmac_desc_ctx), alignmask + 1) + 2 * bs;
  // Header padded to max(alignmask + 1, 8), then K1 and K2. This must agree with cmac_consts.
  inst->alg.base.cra_ctxsize = align_to(sizeof(cmac_tfm_ctx), alignmask + 1 < 8 ? 8 : alignmask + 1) + 2 * bs;
  inst->alg.base.cra_init = cmac_init_tfm;
  inst->alg.base.cra_exit = cmac_exit_tfm;
  inst->alg.init = crypto_cmac_digest_init;
  inst->alg.update = crypto_cmac_digest_update;
  inst->alg.final = crypto_cmac_digest_final;
  inst->alg.setkey = crypto_cmac_digest_setkey;
  err = shash_register_instance(tmpl, inst);
  if (err) shash_free_instance(shash_crypto_instance(inst));
// Reached on success as well as failure: the reference returned by crypto_attr_alg2 is always
// dropped here.
out_put_alg:
  crypto_mod_put(alg);
  return err;
}

// The template only defines create; instances are released through shash_free_instance.
crypto_template crypto_cmac_tmpl = {
    .list = LIST_LINK_INIT(crypto_cmac_tmpl.list),
    .instances = HLIST_ANCHOR_INIT,
    .module_ = nullptr,
    .alloc = nullptr,
    .free = shash_free_instance,
    .create = cmac_create,
    .name = "cmac",
};

}  // namespace

// Runs as a device initcall; the exit function undoes the registration.
int crypto_cmac_module_init() { return crypto_register_template(&crypto_cmac_tmpl); }
void crypto_cmac_module_exit() { crypto_unregister_template(&crypto_cmac_tmpl); }

device_initcall(crypto_cmac_module_init);

}  // namespace varnu
