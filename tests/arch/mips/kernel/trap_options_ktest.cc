// The boot options of the exception entry and the idle wait, given on the
// command line by the simulator scenario that names this record
// (tests/sim/CMakeLists.txt): "rdhwr_noopt" leaves the user-local read to
// the reserved-instruction handler, "noulri" and "raw_show_trace" set
// their flags, "nowait" leaves the idle routine empty, and "nol1par" and
// "nol2par" are accepted without effect.
#include "host/ktest.h"

#include <mips/irq.h>
#include <mips/traps.h>

extern "C" char handle_ri[], handle_int[];

namespace {

using namespace varnu;

KTEST_F(TrapOptions, Given, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  KTEST_EXPECT_EQ(rdhwr_noopt, 1);
  KTEST_EXPECT_EQ(exception_handlers[10], reinterpret_cast<unsigned long>(handle_ri));
  KTEST_EXPECT_EQ(noulri, 1);
  KTEST_EXPECT_EQ(raw_show_trace, 1);
  KTEST_EXPECT_TRUE(nowait);
  KTEST_EXPECT_EQ(cpu_wait, nullptr);
  KTEST_EXPECT_EQ(exception_handlers[0], reinterpret_cast<unsigned long>(handle_int));
}

}  // namespace
