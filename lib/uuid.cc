// UUIDs: parsing of the 36-character text form and generation of random
// (version 4, variant 1) identifiers.
#include <varnu/errno.h>
#include <varnu/hex.h>
#include <varnu/lib_placeholders.h>
#include <varnu/random.h>
#include <varnu/uuid.h>

#include <varnu/ctype.h>

namespace varnu {

const u8 uuid_le_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_be_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// Text position of the two digits of byte i.
const u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int uuid_to_bin(const char *uuid, u8 *b, const u8 *index) {
  if (!uuid_is_valid(uuid)) return -EINVAL;
  for (int i = 0; i < 16; ++i) {
    int hi = hex_to_bin(uuid[si[i]]);
    int lo = hex_to_bin(uuid[si[i] + 1]);
    b[index[i]] = static_cast<u8>(hi << 4 | lo);
  }
  return 0;
}

// PLACEHOLDER stand-in for the random sources while their hooks are unset:
// a fixed, NOT random sequence, so that the code paths run.
void fixed_sequence(void *buf, size_t len) {
  static u32 state = 0x2545f491;
  auto *p = static_cast<u8 *>(buf);
  while (len--) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    *p++ = static_cast<u8>(state);
  }
}

void random_bytes(void *buf, size_t len) {
  // A test may supply its own bytes.
  if (lib_placeholders.get_random_bytes)
    lib_placeholders.get_random_bytes(buf, len);
  else
    get_random_bytes(buf, static_cast<int>(len));
}

void pseudo_random_bytes(void *buf, size_t len) {
  // PLACEHOLDER for prandom_bytes of the pseudo-random generator.
  if (lib_placeholders.prandom_bytes)
    lib_placeholders.prandom_bytes(buf, len);
  else
    fixed_sequence(buf, len);
}

}  // namespace

bool uuid_is_valid(const char *uuid) {
  for (int i = 0; i < UUID_STRING_LEN; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (uuid[i] != '-') return false;
    } else if (!isxdigit(uuid[i])) {
      return false;
    }
  }
  return true;
}

int uuid_le_to_bin(const char *uuid, uuid_le *u) { return uuid_to_bin(uuid, u->b, uuid_le_index); }
int uuid_be_to_bin(const char *uuid, uuid_be *u) { return uuid_to_bin(uuid, u->b, uuid_be_index); }

void generate_random_uuid(unsigned char uuid[16]) {
  random_bytes(uuid, 16);
  uuid[6] = (uuid[6] & 0x0f) | 0x40;  // version 4
  uuid[8] = (uuid[8] & 0x3f) | 0x80;  // variant 1
}

// The version sits in the byte that holds the top of the third field: byte
// 7 when that field is stored little-endian, byte 6 otherwise.
void uuid_le_gen(uuid_le *u) {
  pseudo_random_bytes(u->b, 16);
  u->b[7] = (u->b[7] & 0x0f) | 0x40;
  u->b[8] = (u->b[8] & 0x3f) | 0x80;
}

void uuid_be_gen(uuid_be *u) {
  pseudo_random_bytes(u->b, 16);
  u->b[6] = (u->b[6] & 0x0f) | 0x40;
  u->b[8] = (u->b[8] & 0x3f) | 0x80;
}

}  // namespace varnu
