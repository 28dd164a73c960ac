// target-only
// Look-ups in the kernel symbol table.  Names are stored as token numbers;
// an entry is a length byte and that many tokens, whose expansion starts
// with the type letter.  Every 256th entry's start is kept as a marker, so
// finding entry n skips at most 255 entries.
#include <varnu/compiler.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kallsyms.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

extern "C" {
// Linker-provided bounds of the kernel text and init text; only their addresses are used, never
// their contents.
extern char _stext[], _etext[], _sinittext[], _einittext[];
}

namespace varnu {

namespace {

// Entry n's address is the shared base plus its stored offset; the binary search in get_symbol_pos
// relies on these addresses not decreasing as n grows.
unsigned long sym_address(unsigned long n) { return kallsyms_relative_base + kallsyms_offsets[n]; }

// kallsyms_token_index[t] is where token t's NUL-terminated expansion starts inside
// kallsyms_token_table.
const char *token(u8 t) { return &kallsyms_token_table[kallsyms_token_index[t]]; }

// Both bounds are inclusive, so an address equal to _etext or _einittext still counts as kernel
// text.
bool is_kernel_text(unsigned long a) {
  return a >= reinterpret_cast<unsigned long>(_stext) && a <= reinterpret_cast<unsigned long>(_etext);
}
bool is_kernel_inittext(unsigned long a) {
  return a >= reinterpret_cast<unsigned long>(_sinittext) && a <= reinterpret_cast<unsigned long>(_einittext);
}

// Expands the entry at off into result (room `maxlen` bytes, the type
// letter dropped); the offset of the next entry.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen) {
  const u8 *data = &kallsyms_names[off];
  unsigned int len = *data++;
  // The next entry's offset is fixed before the loop uses up len: a length byte of 3 means the
  // entry takes 4 bytes, so the next one starts at off + 4. A result cut short therefore still
  // returns the right offset.
  const unsigned int next = off + len + 1;
  // The type letter is the first character of the whole expansion, whichever token holds it, so it
  // is skipped only once.
  bool skipped_first = false;
  while (len--) {
    for (const char *t = token(*data++); *t; t++) {
      if (!skipped_first) {
        skipped_first = true;
        continue;
      }
      // One byte is always kept for the terminator: with maxlen 4, three characters are copied and
      // then `done` writes the NUL.
      if (maxlen <= 1) goto done;
      *result++ = *t;
      maxlen--;
    }
  }
done:
  // A caller that passes maxlen 0 gets nothing written, not even a NUL.
  if (maxlen) *result = '\0';
  return next;
}

// The type is the first character of the first token, which sits right after the length byte at
// off.
char kallsyms_get_symbol_type(unsigned int off) { return token(kallsyms_names[off + 1])[0]; }

unsigned int get_symbol_offset(unsigned long pos) {
  // Example: pos 515 starts at marker 2, which is entry 512, and then walks over 3 entries, adding
  // each length byte plus one.
  unsigned int off = kallsyms_markers[pos >> 8];
  for (unsigned long i = 0; i < (pos & 0xff); i++) off += kallsyms_names[off] + 1;
  return off;
}

// Callers reach this only through is_ksym_addr, so the table is never empty here. The search keeps
// the last entry whose address is at most addr; the loop after it steps back to the first of
// several aliases that share that address.
unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset) {
  unsigned long low = 0, high = kallsyms_num_syms;
  while (high - low > 1) {
    unsigned long mid = low + (high - low) / 2;
    if (sym_address(mid) <= addr) low = mid;
    else high = mid;
  }
  while (low && sym_address(low - 1) == sym_address(low)) low--;
  // The symbol ends at the next strictly greater address. Aliases at the same start are skipped,
  // so they never give a size of 0.
  const unsigned long start = sym_address(low);
  unsigned long end = 0;
  for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
    if (sym_address(i) > start) {
      end = sym_address(i);
      break;
    }
  }
  // When no later symbol exists, the end of the section that holds addr is used as the symbol's
  // end.
  if (!end) end = is_kernel_inittext(addr) ? reinterpret_cast<unsigned long>(_einittext)
                                          : reinterpret_cast<unsigned long>(_etext);
  if (symbolsize) *symbolsize = end - start;
  if (offset) *offset = addr - start;
  return low;
}

// The look-up uses address + symbol_offset, but the offset and the hex fallback refer to the
// original address. With symbol_offset -1, address 0x104 and a symbol at 0x100, the look-up is at
// 0x103 and offset 3 becomes 4.
int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset) {
  unsigned long size, offset;
  char *modname;
  address += static_cast<unsigned long>(symbol_offset);
  const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
  if (!name) return sprintf(buffer, "0x%lx", address - static_cast<unsigned long>(symbol_offset));
  // A module look-up may return its name somewhere other than buffer; copying it lets the suffixes
  // below be appended in place.
  if (name != buffer) strcpy(buffer, name);
  int len = static_cast<int>(strlen(buffer));
  offset -= static_cast<unsigned long>(symbol_offset);
  // Produces, for example, "name+0x4/0x20": offset, then symbol size.
  if (add_offset) len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
  if (modname) len += sprintf(buffer + len, " [%s]", modname);
  return len;
}

}  // namespace

// An empty core table sends every address on to the module look-ups.
bool is_ksym_addr(unsigned long addr) { return kallsyms_num_syms && (is_kernel_text(addr) || is_kernel_inittext(addr)); }

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf) {
  // Both ends are terminated first, so namebuf is a valid string even when no look-up writes into
  // it.
  namebuf[KSYM_NAME_LEN - 1] = 0;
  namebuf[0] = 0;
  if (is_ksym_addr(addr)) {
    unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
    kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
    if (modname) *modname = nullptr;
    return namebuf;
  }
  return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset) {
  char namebuf[KSYM_NAME_LEN];
  if (is_ksym_addr(addr)) {
    get_symbol_pos(addr, symbolsize, offset);
    return true;
  }
  // namebuf is only scratch space for the module look-up here; the caller gets just the size and
  // offset.
  return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr;
}

// A linear scan in table order, chained through the offsets that kallsyms_expand_symbol returns;
// the first match wins, and module symbols are consulted only when no core name matches.
unsigned long kallsyms_lookup_name(const char *name) {
  char namebuf[KSYM_NAME_LEN];
  unsigned int off = 0;
  for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
    off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
    if (strcmp(namebuf, name) == 0) return sym_address(i);
  }
  return module_kallsyms_lookup_name(name);
}

// A nonzero return from fn stops the walk and is passed back. Core symbols are visited first, with
// a null module pointer, and module symbols after them.
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, void *mod, unsigned long addr), void *data) {
  char namebuf[KSYM_NAME_LEN];
  unsigned int off = 0;
  for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
    off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
    int ret = fn(data, namebuf, nullptr, sym_address(i));
    if (ret) return ret;
  }
  return module_kallsyms_on_each_symbol(fn, data);
}

int lookup_symbol_name(unsigned long addr, char *symname) {
  symname[0] = 0;
  symname[KSYM_NAME_LEN - 1] = 0;
  if (is_ksym_addr(addr)) {
    unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
    kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
    return 0;
  }
  return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name) {
  name[0] = 0;
  name[KSYM_NAME_LEN - 1] = 0;
  if (is_ksym_addr(addr)) {
    unsigned long pos = get_symbol_pos(addr, size, offset);
    kallsyms_expand_symbol(get_symbol_offset(pos), name, KSYM_NAME_LEN);
    // A core symbol has no module, so modname becomes the empty string.
    modname[0] = 0;
    return 0;
  }
  return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, true); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, false); }
// The -1 shift makes an address just past a symbol's end resolve to that symbol, while the printed
// offset stays relative to the given address.
int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, true); }

// fmt must take exactly one %s, which receives the formatted symbol.
void __print_symbol(const char *fmt, unsigned long address) {
  char buffer[KSYM_SYMBOL_LEN];
  sprint_symbol(buffer, address);
  printk(fmt, buffer);
}

// ---- /proc/kallsyms -------------------------------------------------------------------

namespace {

// Module symbols are numbered after the core ones, so pos minus the core count is the module
// index; a negative result ends the listing.
bool get_ksymbol_mod(kallsym_iter *iter) {
  return module_get_kallsym(static_cast<unsigned int>(iter->pos - static_cast<loff_t>(kallsyms_num_syms)),
                            &iter->value, &iter->type, iter->name, iter->module_name, &iter->exported) >= 0;
}

// Reading continues from the previously stored nameoff rather than a marker, so a sequential read
// of the whole table never walks back; the type is read before nameoff moves on to the next entry.
void get_ksymbol_core(kallsym_iter *iter) {
  const unsigned int off = iter->nameoff;
  iter->module_name[0] = '\0';
  iter->value = sym_address(static_cast<unsigned long>(iter->pos));
  iter->type = kallsyms_get_symbol_type(off);
  iter->nameoff = kallsyms_expand_symbol(off, iter->name, sizeof(iter->name));
}

// iter->pos names the entry that nameoff points at. After entry 10 is shown, pos is 11, so a
// request for 11 goes on directly, while any other position is re-seeked through the markers.
bool update_iter(kallsym_iter *iter, loff_t pos) {
  if (pos >= static_cast<loff_t>(kallsyms_num_syms)) {
    iter->pos = pos;
    return get_ksymbol_mod(iter);
  }
  if (pos != iter->pos) reset_iter(iter, pos);
  get_ksymbol_core(iter);
  iter->pos++;
  return true;
}

}  // namespace

// Points nameoff at entry new_pos via the markers, at most 255 entries of walking.
void reset_iter(kallsym_iter *iter, loff_t new_pos) {
  iter->name[0] = '\0';
  iter->nameoff = get_symbol_offset(static_cast<unsigned long>(new_pos));
  iter->pos = new_pos;
}

// start and next both use the iterator itself as the cursor; a null return ends the sequence.
void *kallsyms_s_start(seq_file *m, loff_t *pos) {
  auto *iter = static_cast<kallsym_iter *>(m->private_);
  return update_iter(iter, *pos) ? iter : nullptr;
}

void *kallsyms_s_next(seq_file *, void *p, loff_t *pos) {
  auto *iter = static_cast<kallsym_iter *>(p);
  (*pos)++;
  return update_iter(iter, *pos) ? iter : nullptr;
}

void kallsyms_s_stop(seq_file *, void *) {}

int kallsyms_s_show(seq_file *m, void *p) {
  auto *iter = static_cast<kallsym_iter *>(p);
  // An entry with an empty name prints nothing.
  if (!iter->name[0]) return 0;
  const void *value = reinterpret_cast<const void *>(iter->value);
  if (iter->module_name[0]) {
    // Module symbols show their export status through the type letter's ASCII case bit: uppercase
    // when exported, lowercase when not.
    char type = iter->exported ? static_cast<char>(iter->type & ~0x20) : static_cast<char>(iter->type | 0x20);
    seq_printf(m, "%pK %c %s\t[%s]\n", value, type, iter->name, iter->module_name);
  } else {
    seq_printf(m, "%pK %c %s\n", value, iter->type, iter->name);
  }
  return 0;
}

// ---- Module symbols -----------------------------------------------------------------------
// PLACEHOLDER: the module loader's symbol look-ups; until modules exist
// none answers (the loader's definitions replace these weak ones).

__weak const char *module_address_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *) {
  // No module address is known, so every look-up outside core text fails.
  return nullptr;
}
// -ERANGE reports that no module symbol matched.
__weak int lookup_module_symbol_name(unsigned long, char *) { return -ERANGE; }
__weak int lookup_module_symbol_attrs(unsigned long, unsigned long *, unsigned long *, char *, char *) {
  return -ERANGE;
}
// 0 means no module symbol by that name.
__weak unsigned long module_kallsyms_lookup_name(const char *) { return 0; }
__weak int module_kallsyms_on_each_symbol(int (*)(void *, const char *, void *, unsigned long), void *) {
  // No module symbols to visit, so the walk ends with 0.
  return 0;
}
// A negative result makes get_ksymbol_mod end the listing after the core symbols.
__weak int module_get_kallsym(unsigned int, unsigned long *, char *, char *, char *, int *) { return -ERANGE; }

}  // namespace varnu
