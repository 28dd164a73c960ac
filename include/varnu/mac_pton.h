// Ethernet MAC addresses given as text.
#pragma once

#include <varnu/types.h>

namespace varnu {

// True and the 6 bytes for text starting with "xx:xx:xx:xx:xx:xx"; false
// (mac untouched) otherwise.
bool mac_pton(const char *s, u8 *mac);

}  // namespace varnu
