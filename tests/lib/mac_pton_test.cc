// MAC addresses given as text.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/mac_pton.h>

namespace {

using varnu::mac_pton;

TEST(MacPton, Forms) {
  uint8_t mac[6];
  ASSERT_TRUE(mac_pton("00:11:22:33:44:55", mac));
  EXPECT_EQ(memcmp(mac, "\x00\x11\x22\x33\x44\x55", 6), 0);
  ASSERT_TRUE(mac_pton("aA:bB:cC:dD:eE:fF trailing text", mac));
  EXPECT_EQ(memcmp(mac, "\xaa\xbb\xcc\xdd\xee\xff", 6), 0);

  const char *bad[] = {"00-11-22-33-44-55", "00:11:22:33:44:5", "00:11:22:33:44:5g",
                       "0:11:22:33:44:55:", "00:11:22:33:44::5", "", "00112233445566778"};
  for (const char *s : bad) {
    memset(mac, 0x5a, sizeof(mac));
    EXPECT_FALSE(mac_pton(s, mac)) << s;
    for (uint8_t b : mac) EXPECT_EQ(b, 0x5a) << "output touched for " << s;
  }
  // A short text is not read past its NUL (exactly sized heap block).
  char *shorty = static_cast<char *>(malloc(6));
  strcpy(shorty, "00:11");
  EXPECT_FALSE(mac_pton(shorty, mac));
  free(shorty);
}

}  // namespace
