// AES (FIPS 197), table-driven: each round of the cipher is four lookups
// per column into tables that combine SubBytes, ShiftRows and MixColumns;
// decryption runs the equivalent inverse cipher.  Columns are held as
// little-endian words (row 0 in the low byte).
#include "bytes.h"

#include <varnu/crypto/aes.h>
#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Arithmetic in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr u8 xtime(u8 b) { return static_cast<u8>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }
// Multiplies by shift-and-add: for each set bit k of b, a·x^k is XORed into r, with xtime doubling
// a at each step. Example gmul(0x80, 2): bit 0 is clear and a becomes xtime(0x80) = 0x1b; bit 1
// then adds it, giving 0x1b.
constexpr u8 gmul(u8 a, u8 b) {
  u8 r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// fwd is the S-box and inv its inverse permutation, so inv[fwd[i]] == i for every byte i.
struct sboxes {
  u8 fwd[256];
  u8 inv[256];
};

// The S-box: multiplicative inverse (0 maps to 0) followed by the affine
// transformation b ^ rot(b,1) ^ rot(b,2) ^ rot(b,3) ^ rot(b,4) ^ 0x63.
constexpr sboxes make_sboxes() {
  sboxes s{};
  // exp and log cover the 255 non-zero field elements; log[0] is never read because i = 0 is
  // handled apart when the inverse is taken.
  u8 exp[256] = {}, log[256] = {};
  u8 x = 1;
  // Multiplying by 3 over and over visits every non-zero element once in 255 steps, so each
  // non-zero x gets exactly one log.
  for (int i = 0; i < 255; i++) {
    exp[i] = x;
    log[x] = static_cast<u8>(i);
    x = static_cast<u8>(x ^ xtime(x));  // multiply by the generator 3
  }
  for (int i = 0; i < 256; i++) {
    // The inverse of 3^k is 3^(255-k); the % 255 maps k = 0 (i = 1) back to exp[0] = 1, which is
    // its own inverse.
    u8 inv = i ? exp[(255 - log[i]) % 255] : 0;
    u8 b = inv;
    u8 r = b;
    // Each term rotates b left by k bits inside the byte; the cast drops the bits shifted past bit
    // 7.
    for (int k = 1; k <= 4; k++) r ^= static_cast<u8>((b << k) | (b >> (8 - k)));
    r ^= 0x63;
    s.fwd[i] = r;
    // Writing inv at index r gives each slot exactly one value because fwd is a permutation.
    s.inv[r] = static_cast<u8>(i);
  }
  return s;
}

// Built at compile time; the round tables below read it in their own constant initialisers, so it
// must be defined before them.
constexpr sboxes sbox = make_sboxes();

// k = 0 is handled apart because shifting a 32-bit value by 32 bits is undefined. Example:
// rotl8(0x000000ab, 1) = 0x0000ab00, moving the byte from row 0 to row 1.
constexpr u32 rotl8(u32 w, int k) { return k ? (w << (8 * k)) | (w >> (32 - 8 * k)) : w; }
constexpr u32 column(u8 b0, u8 b1, u8 b2, u8 b3) {
  return static_cast<u32>(b0) | static_cast<u32>(b1) << 8 | static_cast<u32>(b2) << 16 | static_cast<u32>(b3) << 24;
}

// t[k] is the row-0 table rotated by k bytes, so a state byte taken from row k is looked up in
// t[k] and its contribution already sits in the right rows.
struct round_tables {
  u32 t[4][256];
};

enum class table_kind { fwd, fwd_last, inv, inv_last };

constexpr round_tables make_table(table_kind kind) {
  round_tables r{};
  for (int x = 0; x < 256; x++) {
    u32 w = 0;
    switch (kind) {
      case table_kind::fwd: {
        u8 s = sbox.fwd[x];
        // A byte in row 0 adds 2s, s, s, 3s to rows 0..3 under MixColumns; the last-round tables
        // hold the bare S-box byte because the final round has no MixColumns.
        w = column(gmul(s, 2), s, s, gmul(s, 3));
        break;
      }
      case table_kind::fwd_last:
        w = sbox.fwd[x];
        break;
      case table_kind::inv: {
        u8 s = sbox.inv[x];
        // The InvMixColumns coefficients 14, 9, 13, 11, applied to the inverse S-box output.
        w = column(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
        break;
      }
      case table_kind::inv_last:
        w = sbox.inv[x];
        break;
    }
    for (int k = 0; k < 4; k++) r.t[k][x] = rotl8(w, k);
  }
  return r;
}

constexpr round_tables ft = make_table(table_kind::fwd);
constexpr round_tables fl = make_table(table_kind::fwd_last);
constexpr round_tables it = make_table(table_kind::inv);
constexpr round_tables il = make_table(table_kind::inv_last);

// Successive powers of x: doubling 0x80 overflows and reduces to 0x1b, and doubling that gives
// 0x36.
constexpr u8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

__always_inline u8 byte_of(u32 w, int n) { return static_cast<u8>(w >> (8 * n)); }

u32 sub_word(u32 w) {
  return column(sbox.fwd[byte_of(w, 0)], sbox.fwd[byte_of(w, 1)], sbox.fwd[byte_of(w, 2)], sbox.fwd[byte_of(w, 3)]);
}

// InvMixColumns of one column: the inverse round table undoes the S-box
// it contains when fed S-box outputs.
u32 inv_mix_column(u32 w) {
  return it.t[0][sbox.fwd[byte_of(w, 0)]] ^ it.t[1][sbox.fwd[byte_of(w, 1)]] ^ it.t[2][sbox.fwd[byte_of(w, 2)]] ^
         it.t[3][sbox.fwd[byte_of(w, 3)]];
}

void aes_encrypt(crypto_tfm *tfm, u8 *out, const u8 *in) {
  const crypto_aes_ctx *ctx = static_cast<const crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
  const u32 *rk = ctx->key_enc;
  // 16-, 24- and 32-byte keys give 10, 12 and 14 rounds; rk then advances 4 words per round over 4
  // × (rounds + 1) words.
  int rounds = 6 + ctx->key_length / 4;
  u32 s[4], t[4];
  for (int j = 0; j < 4; j++) s[j] = cryptobytes::get_le32(in + 4 * j) ^ rk[j];
  for (int r = 1; r < rounds; r++) {
    rk += 4;
    // Taking byte k from column j+k performs ShiftRows inside the lookup (row k moves k columns
    // left); results go to t because all four columns of s are still being read.
    for (int j = 0; j < 4; j++)
      t[j] = ft.t[0][byte_of(s[j], 0)] ^ ft.t[1][byte_of(s[(j + 1) & 3], 1)] ^ ft.t[2][byte_of(s[(j + 2) & 3], 2)] ^
             ft.t[3][byte_of(s[(j + 3) & 3], 3)] ^ rk[j];
    for (int j = 0; j < 4; j++) s[j] = t[j];
  }
  rk += 4;
  // The last round uses fl, which carries SubBytes and ShiftRows but no MixColumns.
  for (int j = 0; j < 4; j++)
    t[j] = fl.t[0][byte_of(s[j], 0)] ^ fl.t[1][byte_of(s[(j + 1) & 3], 1)] ^ fl.t[2][byte_of(s[(j + 2) & 3], 2)] ^
           fl.t[3][byte_of(s[(j + 3) & 3], 3)] ^ rk[j];
  for (int j = 0; j < 4; j++) cryptobytes::put_le32(out + 4 * j, t[j]);
}

void aes_decrypt(crypto_tfm *tfm, u8 *out, const u8 *in) {
  const crypto_aes_ctx *ctx = static_cast<const crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
  const u32 *rk = ctx->key_dec;
  int rounds = 6 + ctx->key_length / 4;
  u32 s[4], t[4];
  for (int j = 0; j < 4; j++) s[j] = cryptobytes::get_le32(in + 4 * j) ^ rk[j];
  for (int r = 1; r < rounds; r++) {
    rk += 4;
    // Row k is read from column j−k (written as (j+4−k)&3), the right shift of InvShiftRows;
    // key_dec is laid out by crypto_aes_expand_key for this order of operations.
    for (int j = 0; j < 4; j++)
      t[j] = it.t[0][byte_of(s[j], 0)] ^ it.t[1][byte_of(s[(j + 3) & 3], 1)] ^ it.t[2][byte_of(s[(j + 2) & 3], 2)] ^
             it.t[3][byte_of(s[(j + 1) & 3], 3)] ^ rk[j];
    for (int j = 0; j < 4; j++) s[j] = t[j];
  }
  rk += 4;
  for (int j = 0; j < 4; j++)
    t[j] = il.t[0][byte_of(s[j], 0)] ^ il.t[1][byte_of(s[(j + 3) & 3], 1)] ^ il.t[2][byte_of(s[(j + 2) & 3], 2)] ^
           il.t[3][byte_of(s[(j + 1) & 3], 3)] ^ rk[j];
  for (int j = 0; j < 4; j++) cryptobytes::put_le32(out + 4 * j, t[j]);
}

// Alignmask 3 has the 2^n − 1 form that crypto_check_alg demands, and because a driver name is
// given, no "-generic" name is derived.
crypto_alg aes_alg = {
    .cra_flags = ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(crypto_aes_ctx),
    .cra_alignmask = 3,
    .cra_priority = 100,
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_u = {.cipher = {.cia_min_keysize = AES_MIN_KEY_SIZE,
                         .cia_max_keysize = AES_MAX_KEY_SIZE,
                         .cia_setkey = crypto_aes_set_key,
                         .cia_encrypt = aes_encrypt,
                         .cia_decrypt = aes_decrypt}},
};

}  // namespace

// The exported tables are the constant tables above under their public
// names.
const u32 (&crypto_ft_tab)[4][256] = ft.t;
const u32 (&crypto_fl_tab)[4][256] = fl.t;
const u32 (&crypto_it_tab)[4][256] = it.t;
const u32 (&crypto_il_tab)[4][256] = il.t;

int crypto_aes_expand_key(crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len) {
  // Only 16-, 24- or 32-byte keys are accepted; any other length returns before ctx is written.
  if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256) return -EINVAL;
  unsigned int nk = key_len / 4;
  unsigned int total = 4 * (nk + 7);  // 4 x (Nr + 1)
  u32 *w = ctx->key_enc;
  ctx->key_length = key_len;
  for (unsigned int i = 0; i < nk; i++) w[i] = cryptobytes::get_le32(in_key + 4 * i);
  for (unsigned int i = nk; i < total; i++) {
    u32 temp = w[i - 1];
    // Every nk-th word gets RotWord (the row-1 byte moves to row 0 of this little-endian word),
    // then SubWord, and the round constant goes into row 0. Example: with nk 4, i = 4 uses rcon[0]
    // = 0x01 and i = 40 uses rcon[9] = 0x36.
    if (i % nk == 0)
      temp = sub_word((temp >> 8) | (temp << 24)) ^ rcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      temp = sub_word(temp);
    w[i] = w[i - nk] ^ temp;
  }
  // The equivalent inverse cipher: round keys in reverse round order, the
  // inner ones through InvMixColumns.
  unsigned int rounds = nk + 6;
  u32 *d = ctx->key_dec;
  for (unsigned int j = 0; j < 4; j++) {
    // The two outer round keys are swapped without InvMixColumns. Example with 10 rounds: d round
    // 0 is w round 10, and d round 10 is w round 0.
    d[j] = w[4 * rounds + j];
    d[4 * rounds + j] = w[j];
  }
  for (unsigned int r = 1; r < rounds; r++)
    for (unsigned int j = 0; j < 4; j++) d[4 * r + j] = inv_mix_column(w[4 * (rounds - r) + j]);
  return 0;
}

int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len) {
  crypto_aes_ctx *ctx = static_cast<crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
  // crypto_aes_expand_key fails only with -EINVAL for a bad length, so the flag records that the
  // key length was refused.
  int ret = crypto_aes_expand_key(ctx, in_key, key_len);
  if (!ret) return 0;
  tfm->crt_flags |= TFM_RES_BAD_KEY_LEN;
  return -EINVAL;
}

int aes_init() { return crypto_register_alg(&aes_alg); }
void aes_fini() { crypto_unregister_alg(&aes_alg); }

device_initcall(aes_init);

}  // namespace varnu
