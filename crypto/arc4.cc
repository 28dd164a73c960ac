// The RC4 stream cipher, as a one-byte single-block cipher and as a
// whole-buffer synchronous block-cipher mode.  The key stream continues
// from call to call; only setkey restarts it.
#include <varnu/crypto/ciphers.h>
#include <varnu/errno.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Runs the RC4 key schedule. S starts as the identity permutation 0..255, and then each step i
// swaps S[i] with S[j], where j accumulates S[i] plus the next key byte. The key index k wraps at
// key_len, so a 5-byte key is read as bytes 0,1,2,3,4,0,1,... across the 256 steps.
int arc4_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len) {
  arc4_ctx *ctx = static_cast<arc4_ctx *>(crypto_tfm_ctx(tfm));
  for (int i = 0; i < 256; i++) ctx->S[i] = i;
  u32 j = 0, k = 0;
  for (int i = 0; i < 256; i++) {
    u32 a = ctx->S[i];
    j = (j + a + in_key[k]) & 0xff;
    ctx->S[i] = ctx->S[j];
    ctx->S[j] = a;
    if (++k >= key_len) k = 0;
  }
  // x starts at 1 because arc4_crypt uses S[x] before advancing x, which gives the generator's
  // increment-then-use order. Resetting x and y here is the only thing that restarts the stream.
  ctx->x = 1;
  ctx->y = 0;
  return 0;
}

// Generates keystream. Each byte swaps S[x] and S[y] and XORs the input with S[(S[x] + S[y]) mod
// 256]. x and y are written back, so the next call continues the same stream. Encryption and
// decryption are the same operation.
void arc4_crypt(arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len) {
  if (len == 0) return;
  u32 *S = ctx->S;
  u32 x = ctx->x, y = ctx->y;
  while (len--) {
    u32 a = S[x];
    y = (y + a) & 0xff;
    u32 b = S[y];
    S[y] = a;
    S[x] = b;
    *out++ = *in++ ^ static_cast<u8>(S[(a + b) & 0xff]);
    x = (x + 1) & 0xff;
  }
  ctx->x = x;
  ctx->y = y;
}

void arc4_crypt_one(crypto_tfm *tfm, u8 *out, const u8 *in) {
  arc4_crypt(static_cast<arc4_ctx *>(crypto_tfm_ctx(tfm)), out, in, 1);
}

int ecb_arc4_crypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  arc4_ctx *ctx = static_cast<arc4_ctx *>(crypto_blkcipher_ctx(desc->tfm));
  blkcipher_walk walk{};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  // Each mapped chunk draws the next keystream bytes in turn, so where the chunks split the buffer
  // does not change the output.
  while (walk.nbytes > 0) {
    arc4_crypt(ctx, walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

crypto_alg arc4_algs[2] = {
    {
        .cra_flags = ALG_TYPE_CIPHER,
        .cra_blocksize = ARC4_BLOCK_SIZE,
        .cra_ctxsize = sizeof(arc4_ctx),
        .cra_name = "arc4",
        .cra_u = {.cipher = {.cia_min_keysize = ARC4_MIN_KEY_SIZE,
                             .cia_max_keysize = ARC4_MAX_KEY_SIZE,
                             .cia_setkey = arc4_set_key,
                             .cia_encrypt = arc4_crypt_one,
                             .cia_decrypt = arc4_crypt_one}},
    },
    {
        .cra_flags = ALG_TYPE_BLKCIPHER,
        .cra_blocksize = ARC4_BLOCK_SIZE,
        .cra_ctxsize = sizeof(arc4_ctx),
        .cra_priority = 100,
        .cra_name = "ecb(arc4)",
        .cra_type = &crypto_blkcipher_type,
        .cra_u = {.blkcipher = {.setkey = arc4_set_key,
                                .encrypt = ecb_arc4_crypt,
                                .decrypt = ecb_arc4_crypt,
                                .min_keysize = ARC4_MIN_KEY_SIZE,
                                .max_keysize = ARC4_MAX_KEY_SIZE}},
    },
};

}  // namespace

int arc4_init() { return crypto_register_algs(arc4_algs, 2); }
void arc4_exit() { crypto_unregister_algs(arc4_algs, 2); }

device_initcall(arc4_init);

}  // namespace varnu
