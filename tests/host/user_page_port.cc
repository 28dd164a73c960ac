// Host port: the processor's page copies and cache maintenance around user
// mappings (arch/mips/mm/c-r4k.cc, copy-user.cc and the generated page
// routines on the target; flush_cache_page and __update_cache are in
// cache_hooks_standin.cc).  The host has no cache aliases: copies are
// plain, the maintenance hooks are unset and the colour work does nothing.
// The clears and copies are counted so that tests can tell a reused page
// from a copied one.
#include <cstring>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/zzr_mappings.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>

namespace varnu {

namespace host {
unsigned long user_page_copies;
}  // namespace host

extern "C" void clear_page(void *page) { std::memset(page, 0, PAGE_SIZE); }
extern "C" void copy_page(void *to, void *from) { std::memcpy(to, from, PAGE_SIZE); }

void (*flush_data_cache_page)(unsigned long addr);

void __flush_anon_page(page *, unsigned long) {}

void copy_user_highpage(page *to, page *from, unsigned long, vm_area_struct *) {
  host::user_page_copies++;
  std::memcpy(page_address(to), page_address(from), PAGE_SIZE);
}

void copy_to_user_page(vm_area_struct *, page *, unsigned long, void *dst, const void *src, unsigned long len) {
  std::memcpy(dst, src, len);
}

void copy_from_user_page(vm_area_struct *, page *, unsigned long, void *dst, const void *src, unsigned long len) {
  std::memcpy(dst, src, len);
}

}  // namespace varnu
