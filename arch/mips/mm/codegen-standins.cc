// target-only
// PLACEHOLDER: weak stand-ins for what the code generators need from code
// not built yet; each owner's real definition replaces its stand-in.
//  - panic and the warning report (tasks code): panic stops the processor,
//    a warning is dropped;
//  - `local_flush_icache_range` (cache maintenance): does nothing, correct
//    only while nothing caches instructions.
#include <asm/tlbex.h>
#include <varnu/compiler.h>
#include <varnu/panic.h>

namespace varnu {

__weak void panic(const char *, ...) {
  for (;;) __asm__ __volatile__("wait");
}

__weak void warn_slowpath_fmt(const char *, int, const char *, ...) {}

namespace {
void no_icache_flush(unsigned long, unsigned long) {}
}  // namespace

__weak void (*local_flush_icache_range)(unsigned long, unsigned long) = no_icache_flush;

}  // namespace varnu
