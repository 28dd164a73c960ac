// PLACEHOLDERs for services the memory areas need from issues not built
// yet: the commitment check of the memory utilities (overcommit accounting)
// and the capability answer it takes.  Until they exist every charge is
// accepted, as with the default heuristic mode and plenty of memory.
#include <varnu/mm_struct.h>

namespace varnu {

// PLACEHOLDER (capabilities): the administrator answer is not consulted by
// the accepting check above.
int cap_vm_enough_memory(mm_struct *, long) { return 0; }

}  // namespace varnu

namespace varnu {

struct address_space;

// PLACEHOLDER (backing devices): whether the mapping's backing device
// accounts dirty pages (it lacks the no-dirty-accounting capability).  No
// backing device has that capability yet: every mapping accounts.
bool mapping_accounts_dirty_placeholder(address_space *) { return true; }

}  // namespace varnu
