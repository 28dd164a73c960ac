// Exception tables: sorting, searching and trimming, and the fix-up of a
// kernel fault on a user address.
#include <mips/register_frame.h>
#include <mips/trap_services.h>
#include <varnu/extable.h>
#include <varnu/sort.h>

namespace varnu {

// Orders entries by faulting instruction address, the key search_extable relies on.
int cmp_ex(const void *a, const void *b) {
  const u32 x = static_cast<const extable_entry *>(a)->insn;
  const u32 y = static_cast<const extable_entry *>(b)->insn;
  return x > y ? 1 : x < y ? -1 : 0;
}

// Binary search needs the table in this order.
void sort_extable(extable_entry *start, extable_entry *finish) {
  sort(start, static_cast<size_t>(finish - start), sizeof(extable_entry), cmp_ex, nullptr);
}

// Binary search over the inclusive range first..last; returns the entry whose insn equals value,
// or nullptr.
const extable_entry *search_extable(const extable_entry *first, const extable_entry *last, unsigned long value) {
  // Compare as addresses: an empty range has last below first.
  while (reinterpret_cast<uintptr_t>(first) <= reinterpret_cast<uintptr_t>(last)) {
    const extable_entry *mid = first + ((last - first) >> 1);
    if (mid->insn < value)
      first = mid + 1;
    else if (mid->insn > value)
      last = mid - 1;
    else
      return mid;
  }
  return nullptr;
}

void trim_init_extable(extable_entry **table, unsigned int *count, unsigned long init_base,
                       unsigned long init_size) {
  // Unsigned subtraction makes an address below init_base wrap to a large number, so one
  // comparison tests the whole range.
  auto in_init = [&](const extable_entry &e) { return e.insn - init_base < init_size; };
  // Entries are dropped only from the two ends of the table, which assumes the init entries sit
  // together there.
  while (*count && in_init((*table)[0])) {
    ++*table;
    --*count;
  }
  while (*count && in_init((*table)[*count - 1])) --*count;
}

// Resumes execution at the entry's fix-up address when the faulting instruction has one; returns 1
// if so and 0 otherwise.
int fixup_exception(register_frame *regs) {
  const extable_entry *e = search_exception_tables(exception_epc(regs));
  if (!e) return 0;
  regs->c0_epc = e->fixup;
  return 1;
}

}  // namespace varnu
