// The ChaCha20 block function.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr int CHACHA20_BLOCK_SIZE = 64;

// One block of key stream from state (constants, key, block counter in word
// 12, nonce; the layout is the caller's): 64 bytes stored in stream, then
// state word 12 is incremented.
void chacha20_block(u32 *state, void *stream);

}  // namespace varnu
