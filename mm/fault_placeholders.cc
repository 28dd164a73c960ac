// PLACEHOLDER definitions of the services declared in fault_placeholders.h
// (see there for the owner of each).  Weak: the owner's definition
// replaces each, and its issue deletes it here.
#include <mips/cacheflush.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/pagemap.h>

#include "fault_placeholders.h"

namespace varnu {

__weak int set_page_dirty_lock(page *pg) {
  lock_page(pg);
  const int ret = set_page_dirty(pg);
  unlock_page(pg);
  return ret;
}

}  // namespace varnu
