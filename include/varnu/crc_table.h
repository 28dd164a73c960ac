// The table type of the 16-bit CRCs: 256 entries computed from the
// polynomial at build time, indexed like an array.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct crc_table16 {
  u16 t[256];
  constexpr u16 operator[](unsigned int i) const { return t[i]; }
};

}  // namespace varnu
