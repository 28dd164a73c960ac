// target-only
// PLACEHOLDER: weak stand-ins for what the code generators need from code
// not built yet; each owner's real definition replaces its stand-in.
//  - `local_flush_icache_range` (cache maintenance): does nothing, correct
//    only while nothing caches instructions.
#include <asm/tlbex.h>
#include <varnu/compiler.h>

namespace varnu {

namespace {
void no_icache_flush(unsigned long, unsigned long) {}
}  // namespace

__weak void (*local_flush_icache_range)(unsigned long, unsigned long) = no_icache_flush;

}  // namespace varnu
