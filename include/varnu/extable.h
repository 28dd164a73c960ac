// Exception tables: for each kernel instruction that may fault on a user
// address, where execution continues when it does.  A table is an array of
// entries sorted by instruction address (unsigned, ascending): the image's
// own ("__ex_table"), a bus-error table ("__dbe_table") and one of each per
// loaded module.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct extable_entry {
  u32 insn;   // absolute address of the instruction that may fault
  u32 fixup;  // absolute address where execution continues
};
ASSERT_SIZE(extable_entry, 8);
ASSERT_OFFSET(extable_entry, fixup, 4);

// 1 if a's instruction is above b's, -1 if below, 0 if equal (unsigned).
int cmp_ex(const void *a, const void *b);
// Sorts the entries in [start, finish) by instruction address.
void sort_extable(extable_entry *start, extable_entry *finish);
// The entry whose instruction is `value` in the inclusive range
// [first, last] (last below first: an empty table), or NULL.
const extable_entry *search_extable(const extable_entry *first, const extable_entry *last, unsigned long value);
// Drops from both ends of a sorted table (*table, *count entries) the
// entries whose instruction lies in [init_base, init_base + init_size),
// by advancing *table and lowering *count.  The module loader calls it for
// a module's table once the module's init area is freed.
void trim_init_extable(extable_entry **table, unsigned int *count, unsigned long init_base,
                       unsigned long init_size);

// The image's table, then the modules': the entry of addr, or NULL.
const extable_entry *search_exception_tables(unsigned long addr);
// At boot: sorts the image's table when it is not delivered sorted.
void sort_main_extable();
extern int main_extable_sort_needed;

// Where an address lies: the image's code (and its boot-only code while
// booting), its data, a loaded module's code.
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int kernel_text_address(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

// PLACEHOLDER (the module loader's issue): the loaded modules' exception
// tables and code; there are no modules yet, so nothing matches.
const extable_entry *search_module_extables(unsigned long addr);
bool is_module_text_address(unsigned long addr);

}  // namespace varnu
