// Universally unique identifiers: 16 bytes, written as 8-4-4-4-12 hex digits.
// The "le" form stores the first three fields little-endian.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct uuid_le {
  u8 b[16];
};
struct uuid_be {
  u8 b[16];
};

constexpr int UUID_STRING_LEN = 36;

// Byte order of the printed fields: stored order, and the first three
// fields byte-reversed.
extern const u8 uuid_be_index[16];
extern const u8 uuid_le_index[16];

bool uuid_is_valid(const char *uuid);
int uuid_le_to_bin(const char *uuid, uuid_le *u);
int uuid_be_to_bin(const char *uuid, uuid_be *u);

void generate_random_uuid(unsigned char uuid[16]);
void uuid_le_gen(uuid_le *u);
void uuid_be_gen(uuid_be *u);

}  // namespace varnu
