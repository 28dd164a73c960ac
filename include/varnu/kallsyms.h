// The kernel symbol table: the names and addresses of the kernel's own
// functions, compressed into seven read-only objects that the image build
// makes from the linked image (tools/kallsyms.py), and the look-ups and
// symbol printing built on them.  Loaded modules answer through the
// module-symbol hooks.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct seq_file;

constexpr int KSYM_NAME_LEN = 128;     // a name and its NUL
constexpr int KSYM_SYMBOL_LEN = 224;   // a printed symbol with offset, size and module
constexpr int MODULE_NAME_LEN = 60;

// The table (tools/kallsyms.py writes them; plain symbols).
extern "C" {
extern const unsigned long kallsyms_num_syms;
extern const u32 kallsyms_relative_base;
extern const u32 kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const u32 kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
}

// Address to name: the name (in namebuf, 128 bytes), its size and the
// offset of the address in it, and the owning module's name (null for
// the kernel); null when no symbol covers the address.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
// Name to address: the first symbol of that name, kernel then modules; 0.
unsigned long kallsyms_lookup_name(const char *name);
// Every symbol, kernel then modules, until fn returns non-zero (returned).
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, void *mod, unsigned long addr), void *data);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name);

// Printing: "name+0xoff/0xsize [module]", or "0x<address>" when there is
// no symbol.  The backtrace form looks up the address minus 1, so that a
// return address just past a call at a function's end names the caller.
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);

// The address lies in the kernel text or the boot-only text.
bool is_ksym_addr(unsigned long addr);

// /proc/kallsyms: the iterator kept as the open file's private data, and
// its sequence operations.
struct kallsym_iter {
  loff_t pos;
  unsigned long value;
  unsigned int nameoff;  // the next entry in kallsyms_names
  char type;
  char name[KSYM_NAME_LEN];
  char module_name[MODULE_NAME_LEN];
  int exported;
};
void reset_iter(kallsym_iter *iter, loff_t new_pos);
void *kallsyms_s_start(seq_file *m, loff_t *pos);
void *kallsyms_s_next(seq_file *m, void *p, loff_t *pos);
void kallsyms_s_stop(seq_file *m, void *p);
int kallsyms_s_show(seq_file *m, void *p);

// Module symbols (the module loader's; until it exists no module answers).
struct module;
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                                  char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, void *mod, unsigned long addr),
                                   void *data);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported);

}  // namespace varnu
