// PLACEHOLDER (the swap cache and swap slots): weak stand-ins answering as
// a system without swap areas (see swap_cache_placeholders.h).
#include <varnu/compiler.h>

#include "swap_cache_placeholders.h"

namespace varnu {

__weak atomic_t nr_swap_pages = ATOMIC_INIT(0);
__weak page *read_swap_cache_async(unsigned long, gfp_t, vm_area_struct *, unsigned long) { return nullptr; }
__weak page *lookup_swap_cache(unsigned long) { return nullptr; }
__weak int try_to_free_swap(page *) { return 0; }

}  // namespace varnu
