// The per-processor information records, one per possible processor.  They
// start zeroed; the processor probe and the cache, TLB and watch-register
// set-up fill them.
#include <mips/cpu-info.h>

namespace varnu {

cpu_info cpu_data[NR_CPUS];

}  // namespace varnu
