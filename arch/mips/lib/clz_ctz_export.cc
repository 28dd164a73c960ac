// target-only
// The C-linkage names of the count-zeros helpers, which the compiler calls
// (for 64-bit counts on this 32-bit processor) and loadable modules use.
#include <varnu/diagnostics.h>

extern "C" {

int __clzsi2(varnu::u32 x) { return varnu::__clzsi2(x); }
int __ctzsi2(varnu::u32 x) { return varnu::__ctzsi2(x); }
int __clzdi2(varnu::u64 x) { return varnu::__clzdi2(x); }
int __ctzdi2(varnu::u64 x) { return varnu::__ctzdi2(x); }

}
