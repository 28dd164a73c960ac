// Ethernet MAC addresses given as text.
#include <varnu/hex.h>
#include <varnu/mac_pton.h>

#include <varnu/ctype.h>

namespace varnu {

bool mac_pton(const char *s, u8 *mac) {
  constexpr int len = 6 * 3 - 1;  // "xx:xx:xx:xx:xx:xx"
  // The whole text is checked before anything is stored; the checks stop at
  // the first bad character, so a short text is never read past its NUL.
  for (int i = 0; i < len; ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!isxdigit(s[i])) {
      return false;
    }
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<u8>(hex_to_bin(s[3 * i]) << 4 | hex_to_bin(s[3 * i + 1]));
  return true;
}

}  // namespace varnu
