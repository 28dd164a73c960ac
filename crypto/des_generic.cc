// DES (FIPS 46-3) and three-key triple DES in EDE form (SP 800-67).  Bits
// are numbered as in the standard: bit 1 is the most significant bit of
// the first byte.
#include "bytes.h"

#include <varnu/crypto/des.h>
#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

constexpr u8 des_ip[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                           62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                           57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                           61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr u8 des_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                          2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr u8 des_pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                            10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                            63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                            14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr u8 des_pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                            26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                            51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr u8 des_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u8 des_s[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6, 7,  12, 0,  5,  14, 9},
    {10, 0, 9,  14, 6,  3,  15, 5,  1,  13, 12, 7, 11, 4,  2, 8,  13, 7,  0, 9,  3, 4,
     6,  10, 2, 8,  5,  14, 12, 11, 15, 1,  13, 6, 4,  9,  8, 15, 3,  0,  11, 1, 2, 12,
     5,  10, 14, 7, 1,  10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3, 11, 5,  2, 12},
    {7,  13, 14, 3,  0,  6, 9,  10, 1, 2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7, 10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2, 12, 4,  7,
     13, 1,  5,  0,  15, 10, 3, 9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1, 14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11},
};

// Every row of every S-box is a permutation of 0..15.
constexpr bool sboxes_are_permutations() {
  for (int s = 0; s < 8; s++)
    for (int r = 0; r < 4; r++) {
      unsigned seen = 0;
      for (int c = 0; c < 16; c++) seen |= 1u << des_s[s][16 * r + c];
      if (seen != 0xffff) return false;
    }
  return true;
}
static_assert(sboxes_are_permutations());

// Output bit i (1-based, most significant first) is input bit table[i].
constexpr u64 permute(u64 in, const u8 *table, int n, int inbits) {
  u64 out = 0;
  for (int i = 0; i < n; i++) out = (out << 1) | ((in >> (inbits - table[i])) & 1);
  return out;
}

struct fp_table {
  u8 t[64];
};
constexpr fp_table make_fp() {
  fp_table f{};
  for (int i = 0; i < 64; i++) f.t[des_ip[i] - 1] = static_cast<u8>(i + 1);
  return f;
}
constexpr fp_table des_fp = make_fp();

// S-box i followed by P, indexed by the six input bits of that box.
struct sp_tables {
  u32 t[8][64];
};
constexpr sp_tables make_sp() {
  sp_tables sp{};
  for (int i = 0; i < 8; i++)
    for (int b = 0; b < 64; b++) {
      int row = ((b >> 4) & 2) | (b & 1), col = (b >> 1) & 15;
      u64 s = static_cast<u64>(des_s[i][16 * row + col]) << (28 - 4 * i);
      sp.t[i][b] = static_cast<u32>(permute(s, des_p, 32, 32));
    }
  return sp;
}
constexpr sp_tables des_sp = make_sp();

u32 des_f(u32 r, u32 k_hi, u32 k_lo) {
  // E: chunk i is bits 4i .. 4i+5 of R (bit 0 standing for bit 32).
  u32 rr = (r >> 1) | (r << 31);
  u64 x = static_cast<u64>(rr) << 32 | rr;
  u32 out = 0;
  for (int i = 0; i < 8; i++) {
    u32 chunk = static_cast<u32>(x >> (58 - 4 * i)) & 0x3f;
    u32 k = i < 4 ? (k_hi >> (18 - 6 * i)) & 0x3f : (k_lo >> (18 - 6 * (i - 4))) & 0x3f;
    out |= des_sp.t[i][chunk ^ k];
  }
  return out;
}

// One block through the 16 rounds with the schedule in the given order.
void des_block(const u32 *sched, bool reverse, u8 *dst, const u8 *src) {
  u64 b = static_cast<u64>(cryptobytes::get_be32(src)) << 32 | cryptobytes::get_be32(src + 4);
  b = permute(b, des_ip, 64, 64);
  u32 l = static_cast<u32>(b >> 32), r = static_cast<u32>(b);
  for (int i = 0; i < 16; i++) {
    int k = reverse ? 15 - i : i;
    u32 t = l ^ des_f(r, sched[2 * k], sched[2 * k + 1]);
    l = r;
    r = t;
  }
  b = permute(static_cast<u64>(r) << 32 | l, des_fp.t, 64, 64);
  cryptobytes::put_be32(dst, static_cast<u32>(b >> 32));
  cryptobytes::put_be32(dst + 4, static_cast<u32>(b));
}

// The decryption schedule: the round keys in reverse order.
void des_reverse_schedule(u32 *out, const u32 *in) {
  for (int k = 0; k < 16; k++) {
    out[2 * k] = in[2 * (15 - k)];
    out[2 * k + 1] = in[2 * (15 - k) + 1];
  }
}

bool half_is_weak(u32 h) { return h == 0 || h == 0xfffffff || h == 0x5555555 || h == 0xaaaaaaa; }

int des_setkey(crypto_tfm *tfm, const u8 *key, unsigned int) {
  des_ctx *dctx = static_cast<des_ctx *>(crypto_tfm_ctx(tfm));
  u32 tmp[DES_EXPKEY_WORDS];
  unsigned long ret = des_ekey(tmp, key);
  if (unlikely(ret == 0) && (tfm->crt_flags & TFM_REQ_WEAK_KEY)) {
    tfm->crt_flags |= TFM_RES_WEAK_KEY;
    memzero_explicit(tmp, sizeof(tmp));
    return -EINVAL;
  }
  memcpy(dctx->expkey, tmp, sizeof(dctx->expkey));
  memzero_explicit(tmp, sizeof(tmp));
  return 0;
}

void des_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  des_block(static_cast<des_ctx *>(crypto_tfm_ctx(tfm))->expkey, false, dst, src);
}

void des_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  des_block(static_cast<des_ctx *>(crypto_tfm_ctx(tfm))->expkey, true, dst, src);
}

int des3_ede_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  des3_ede_ctx *dctx = static_cast<des3_ede_ctx *>(crypto_tfm_ctx(tfm));
  return __des3_ede_setkey(dctx->expkey, &tfm->crt_flags, key, keylen);
}

void des3_ede_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  const u32 *k = static_cast<des3_ede_ctx *>(crypto_tfm_ctx(tfm))->expkey;
  des_block(k, false, dst, src);
  des_block(k + DES_EXPKEY_WORDS, false, dst, dst);
  des_block(k + 2 * DES_EXPKEY_WORDS, false, dst, dst);
}

void des3_ede_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  const u32 *k = static_cast<des3_ede_ctx *>(crypto_tfm_ctx(tfm))->expkey;
  des_block(k + 2 * DES_EXPKEY_WORDS, true, dst, src);
  des_block(k + DES_EXPKEY_WORDS, true, dst, dst);
  des_block(k, true, dst, dst);
}

crypto_alg des_algs[2] = {
    {
        .cra_flags = ALG_TYPE_CIPHER,
        .cra_blocksize = DES_BLOCK_SIZE,
        .cra_ctxsize = sizeof(des_ctx),
        .cra_alignmask = 3,
        .cra_priority = 100,
        .cra_name = "des",
        .cra_driver_name = "des-generic",
        .cra_u = {.cipher = {.cia_min_keysize = DES_KEY_SIZE,
                             .cia_max_keysize = DES_KEY_SIZE,
                             .cia_setkey = des_setkey,
                             .cia_encrypt = des_encrypt,
                             .cia_decrypt = des_decrypt}},
    },
    {
        .cra_flags = ALG_TYPE_CIPHER,
        .cra_blocksize = DES3_EDE_BLOCK_SIZE,
        .cra_ctxsize = sizeof(des3_ede_ctx),
        .cra_alignmask = 3,
        .cra_priority = 100,
        .cra_name = "des3_ede",
        .cra_driver_name = "des3_ede-generic",
        .cra_u = {.cipher = {.cia_min_keysize = DES3_EDE_KEY_SIZE,
                             .cia_max_keysize = DES3_EDE_KEY_SIZE,
                             .cia_setkey = des3_ede_setkey,
                             .cia_encrypt = des3_ede_encrypt,
                             .cia_decrypt = des3_ede_decrypt}},
    },
};

}  // namespace

unsigned long des_ekey(u32 *pe, const u8 *k) {
  u64 key = static_cast<u64>(cryptobytes::get_be32(k)) << 32 | cryptobytes::get_be32(k + 4);
  u64 cd = permute(key, des_pc1, 56, 64);
  u32 c = static_cast<u32>(cd >> 28) & 0xfffffff, d = static_cast<u32>(cd) & 0xfffffff;
  bool weak = half_is_weak(c) && half_is_weak(d);
  for (int r = 0; r < 16; r++) {
    for (int s = 0; s < des_shifts[r]; s++) {
      c = ((c << 1) | (c >> 27)) & 0xfffffff;
      d = ((d << 1) | (d >> 27)) & 0xfffffff;
    }
    u64 sub = permute(static_cast<u64>(c) << 28 | d, des_pc2, 48, 56);
    pe[2 * r] = static_cast<u32>(sub >> 24) & 0xffffff;
    pe[2 * r + 1] = static_cast<u32>(sub) & 0xffffff;
  }
  return weak ? 0 : 1;
}

int __des3_ede_setkey(u32 *expkey, u32 *flags, const u8 *key, unsigned int) {
  bool k1_eq_k2 = !memcmp(key, key + DES_KEY_SIZE, DES_KEY_SIZE);
  bool k2_eq_k3 = !memcmp(key + DES_KEY_SIZE, key + 2 * DES_KEY_SIZE, DES_KEY_SIZE);
  if ((k1_eq_k2 || k2_eq_k3) && (*flags & TFM_REQ_WEAK_KEY)) {
    *flags |= TFM_RES_WEAK_KEY;
    return -EINVAL;
  }
  u32 tmp[DES_EXPKEY_WORDS];
  des_ekey(expkey, key);
  des_ekey(tmp, key + DES_KEY_SIZE);
  des_reverse_schedule(expkey + DES_EXPKEY_WORDS, tmp);
  des_ekey(expkey + 2 * DES_EXPKEY_WORDS, key + 2 * DES_KEY_SIZE);
  memzero_explicit(tmp, sizeof(tmp));
  return 0;
}

int des_generic_mod_init() { return crypto_register_algs(des_algs, 2); }
void des_generic_mod_fini() { crypto_unregister_algs(des_algs, 2); }

device_initcall(des_generic_mod_init);

}  // namespace varnu
