// Host port: page descriptors for the whole arena at the start of every
// test, and the data-cache maintenance hook.
// On the target every page has a descriptor once memory is set up; here a
// default memory map for section 0 (which holds the whole arena) is put in
// place before each test, so that virt_to_page and page_address work on
// kmalloc memory and test buffers without booting a memory picture.  A
// test that boots one (tests/mm/mm_machine.h) replaces it, and the page
// allocator serves only such a picture.
// PLACEHOLDER for the processor port's cache maintenance
// (include/varnu/page_placeholder.h); that issue replaces the flush hook.
// Flushes are counted per page.
#include <cstring>
#include <map>

#include "host/arena.h"
#include "host/standins.h"

#include "host/test.h"

#include <varnu/mmzone.h>
#include <varnu/page_placeholder.h>

namespace varnu::host {

namespace {

std::map<const page *, unsigned long> flushes;

static_assert(arena_pages <= PAGES_PER_SECTION, "the arena must lie in section 0");
alignas(64) page default_map[arena_pages];

}  // namespace

void page_standin_reset() {
  flushes.clear();
  memset(static_cast<void *>(default_map), 0, sizeof default_map);
  // Section 0's descriptors start at frame 0, so the map is its own encoding.
  memset(mem_section, 0, sizeof mem_section);
  mem_section[0].section_mem_map =
      reinterpret_cast<unsigned long>(default_map) | SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
}

unsigned long dcache_page_flushes(const void *page_addr) {
  auto it = flushes.find(virt_to_page(page_addr));
  return it == flushes.end() ? 0 : it->second;
}

unsigned long dcache_page_flushes_total() {
  unsigned long n = 0;
  for (auto &e : flushes) n += e.second;
  return n;
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

void __flush_dcache_page(page *p) { flushes[p]++; }

}  // namespace varnu
