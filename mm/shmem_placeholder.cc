// PLACEHOLDER for the shmem issue's test of its mappings: they are the
// ones whose operations table is shmem's (unset until shmem exists, so no
// mapping is shmem).  The shmem issue replaces this file.
#include <varnu/pagemap.h>

namespace varnu {

const address_space_operations *shmem_placeholder_aops;

bool shmem_mapping(address_space *mapping) {
  return mapping && shmem_placeholder_aops && mapping->a_ops == shmem_placeholder_aops;
}

}  // namespace varnu
