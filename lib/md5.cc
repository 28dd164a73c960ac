// The MD5 compression function: four rounds of 16 steps over one block.
#include <varnu/bitops.h>
#include <varnu/cryptohash.h>

namespace varnu {

namespace {

// floor(|sin(i + 1)| * 2^32)
constexpr u32 md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Bitwise select: takes y where x is set and z elsewhere.
__always_inline u32 F1(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// With the arguments turned, selects x where z is set and y elsewhere.
__always_inline u32 F2(u32 x, u32 y, u32 z) { return F1(z, x, y); }
__always_inline u32 F3(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
__always_inline u32 F4(u32 x, u32 y, u32 z) { return y ^ (x | ~z); }

// Adds the round function, the message word and the constant to w, rotates left by s and adds x;
// the callers turn the roles of a, b, c and d from step to step so each step updates a different
// word.
#define MD5STEP(f, w, x, y, z, in, k, s) (w = rol32(w + f(x, y, z) + (in) + (k), s) + x)

}  // namespace

// hash holds the four chaining words and is updated in place; in is one block as 16 words, used as
// they stand.
void md5_transform(u32 *hash, const u32 *in) {
  u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
  // k advances four entries per group, so the four rounds use all 64 constants in turn.
  const u32 *k = md5_k;

  for (int i = 0; i < 16; i += 4, k += 4) {
    MD5STEP(F1, a, b, c, d, in[i + 0], k[0], 7);
    MD5STEP(F1, d, a, b, c, in[i + 1], k[1], 12);
    MD5STEP(F1, c, d, a, b, in[i + 2], k[2], 17);
    MD5STEP(F1, b, c, d, a, in[i + 3], k[3], 22);
  }
  // Round 2 takes word (5i + 1) mod 16, round 3 (3i + 5) mod 16, round 4
  // 7i mod 16 for step i.
  for (int i = 0; i < 16; i += 4, k += 4) {
    // For i = 0 the four steps read words 1, 6, 11 and 0; the & 15 keeps each index within the
    // block.
    MD5STEP(F2, a, b, c, d, in[(5 * i + 1) & 15], k[0], 5);
    MD5STEP(F2, d, a, b, c, in[(5 * i + 6) & 15], k[1], 9);
    MD5STEP(F2, c, d, a, b, in[(5 * i + 11) & 15], k[2], 14);
    MD5STEP(F2, b, c, d, a, in[(5 * i + 16) & 15], k[3], 20);
  }
  for (int i = 0; i < 16; i += 4, k += 4) {
    MD5STEP(F3, a, b, c, d, in[(3 * i + 5) & 15], k[0], 4);
    MD5STEP(F3, d, a, b, c, in[(3 * i + 8) & 15], k[1], 11);
    MD5STEP(F3, c, d, a, b, in[(3 * i + 11) & 15], k[2], 16);
    MD5STEP(F3, b, c, d, a, in[(3 * i + 14) & 15], k[3], 23);
  }
  for (int i = 0; i < 16; i += 4, k += 4) {
    // For i = 0 the steps read words 0, 7, 14 and 5.
    MD5STEP(F4, a, b, c, d, in[(7 * i) & 15], k[0], 6);
    MD5STEP(F4, d, a, b, c, in[(7 * i + 7) & 15], k[1], 10);
    MD5STEP(F4, c, d, a, b, in[(7 * i + 14) & 15], k[2], 15);
    MD5STEP(F4, b, c, d, a, in[(7 * i + 21) & 15], k[3], 21);
  }

  // The compressed words are added back to the incoming state modulo 2^32 rather than replacing
  // it.
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
}

}  // namespace varnu
