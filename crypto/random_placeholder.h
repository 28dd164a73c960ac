// PLACEHOLDER for get_random_bytes of the random core (character devices
// issue): the generators' seed material comes from the library's random
// hook when a test set it, else from its fixed pseudo-random sequence --
// NOT entropy.  The random core replaces this header.
#pragma once

#include <varnu/lib_placeholders.h>
#include <varnu/lib_service_placeholders.h>
#include <varnu/string.h>

namespace varnu {

inline void get_random_bytes(void *buf, size_t len) {
  if (lib_placeholders.get_random_bytes) {
    lib_placeholders.get_random_bytes(buf, len);
    return;
  }
  u8 *p = static_cast<u8 *>(buf);
  while (len) {
    u32 v = placeholder_get_random_int();
    size_t n = len < sizeof(v) ? len : sizeof(v);
    memcpy(p, &v, n);
    p += n;
    len -= n;
  }
}

}  // namespace varnu
