// Host programs carry no kernel symbol table: the symbol look-ups find
// nothing and an address prints as itself (sprint_symbol_no_offset, with
// its controls, is in setup_standins.cc).  Weak, so that a test may give
// its own answers.
#include <cstdio>

#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/kallsyms.h>

namespace varnu {

__attribute__((weak)) int sprint_symbol(char *buffer, unsigned long address) {
  return ::sprintf(buffer, "0x%lx", address);
}
__attribute__((weak)) int sprint_backtrace(char *buffer, unsigned long address) {
  return ::sprintf(buffer, "0x%lx", address);
}
__attribute__((weak)) bool kallsyms_lookup_size_offset(unsigned long, unsigned long *, unsigned long *) {
  return false;
}
__attribute__((weak)) unsigned long kallsyms_lookup_name(const char *) { return 0; }
__attribute__((weak)) int lookup_symbol_name(unsigned long, char *) { return -ERANGE; }

}  // namespace varnu
