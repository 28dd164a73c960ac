// Host port: the data-cache maintenance hook.
// PLACEHOLDER for the processor port's cache maintenance
// (include/varnu/page_placeholder.h); that issue replaces this file.
// Flushes are counted per page (a memory picture must be booted for the
// descriptors).
#include <map>

#include "host/standins.h"

#include "host/test.h"

#include <varnu/page_placeholder.h>

namespace varnu::host {

namespace {

std::map<const page *, unsigned long> flushes;

}  // namespace

void page_standin_reset() { flushes.clear(); }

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
