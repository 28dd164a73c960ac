// target-only
// The image's exception table and where an address lies in the image.
#include <varnu/extable.h>
#include <varnu/printk.h>
#include <varnu/start_kernel.h>

extern "C" varnu::extable_entry __start___ex_table[], __stop___ex_table[];
extern "C" char _stext[] __asm__("_text"), _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

namespace varnu {

// The image's table is delivered sorted.
int main_extable_sort_needed = 0;

namespace {

bool in_range(unsigned long addr, const char *start, const char *end) {
  return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
}

bool main_extable_in_order() {
  for (const extable_entry *e = __start___ex_table + 1; e < __stop___ex_table; e++)
    if (e[-1].insn > e->insn) return false;
  return true;
}

}  // namespace

void sort_main_extable() {
  if (main_extable_sort_needed) {
    printk(KERN_NOTICE "Sorting __ex_table...\n");
    sort_extable(__start___ex_table, __stop___ex_table);
  } else if (!main_extable_in_order()) {
    // The link keeps the entries in the order of the code they cover; a
    // table out of order would make the binary search miss fix-ups, so it
    // is put in order rather than trusted.
    sort_extable(__start___ex_table, __stop___ex_table);
  }
}

const extable_entry *search_exception_tables(unsigned long addr) {
  const extable_entry *e = search_extable(__start___ex_table, __stop___ex_table - 1, addr);
  return e ? e : search_module_extables(addr);
}

int core_kernel_text(unsigned long addr) {
  if (in_range(addr, _stext, _etext)) return 1;
  return system_state == SYSTEM_BOOTING && in_range(addr, _sinittext, _einittext);
}

int core_kernel_data(unsigned long addr) { return in_range(addr, _sdata, _edata); }

int kernel_text_address(unsigned long addr) { return core_kernel_text(addr) || is_module_text_address(addr); }

int __kernel_text_address(unsigned long addr) {
  if (kernel_text_address(addr)) return 1;
  // Boot-only text after it was freed: still code for backtraces.
  return in_range(addr, _sinittext, _einittext);
}

int func_ptr_is_kernel_text(void *ptr) { return kernel_text_address(reinterpret_cast<unsigned long>(ptr)); }

}  // namespace varnu
