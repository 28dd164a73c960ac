// The buffering and padding MD4 and MD5 share: 64-byte blocks of
// little-endian words, the message length in bits as a little-endian
// 64-bit count at the end, a four-word little-endian digest.
#pragma once

#include "bytes.h"

#include <varnu/string.h>

namespace varnu {

template <typename Ctx, void (*block)(Ctx *)>
int md_le_update(Ctx *mctx, const u8 *data, unsigned int len) {
  u8 *blk = reinterpret_cast<u8 *>(mctx->block);
  unsigned int have = mctx->byte_count & 63;
  unsigned int avail = 64 - have;
  mctx->byte_count += len;
  if (avail > len) {
    memcpy(blk + have, data, len);
    return 0;
  }
  memcpy(blk + have, data, avail);
  block(mctx);
  data += avail;
  len -= avail;
  while (len >= 64) {
    memcpy(blk, data, 64);
    block(mctx);
    data += 64;
    len -= 64;
  }
  memcpy(blk, data, len);
  return 0;
}

// Pads, writes the digest and wipes the state.
template <typename Ctx, void (*block)(Ctx *)>
int md_le_final(Ctx *mctx, u8 *out) {
  u8 *blk = reinterpret_cast<u8 *>(mctx->block);
  unsigned int offset = mctx->byte_count & 63;
  blk[offset++] = 0x80;
  if (offset > 56) {
    memset(blk + offset, 0, 64 - offset);
    block(mctx);
    offset = 0;
  }
  memset(blk + offset, 0, 56 - offset);
  u64 bits = mctx->byte_count << 3;
  cryptobytes::put_le32(blk + 56, static_cast<u32>(bits));
  cryptobytes::put_le32(blk + 60, static_cast<u32>(bits >> 32));
  block(mctx);
  for (int i = 0; i < 4; i++) cryptobytes::put_le32(out + 4 * i, mctx->hash[i]);
  memzero_explicit(mctx, sizeof(*mctx));
  return 0;
}

}  // namespace varnu
