// Host port: PLACEHOLDER user copy until the host processor port's
// user-memory model replaces this file.  User addresses are host addresses
// here, except that the first page is never mapped (as on the target): a
// copy from it (or one that wraps around) zeroes the destination and
// reports every byte as not copied.
#include <cstdint>
#include <cstring>

#include <varnu/uaccess.h>

namespace varnu {

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  auto addr = reinterpret_cast<uintptr_t>(from);
  if (addr < 0x1000 || addr + n < addr) {
    std::memset(to, 0, n);
    return n;
  }
  std::memcpy(to, from, n);
  return 0;
}

}  // namespace varnu
