/*
 * Reads 32-bit little-endian MIPS ELF images. ElfImage::parse takes the entry point and the
 * PT_LOAD program headers. Symbols::load collects named symbols from every SHT_SYMTAB section into
 * one address-sorted list with demangled names. Every field is read through get, which
 * bounds-checks each read against the byte vector, so a truncated file makes a read fail instead
 * of running past the data. lookup and find answer address and name queries from that list. load
 * must run before them, and each load replaces the previous symbols.
 */
#include "symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace boardsim {

namespace {
// Fails when the read would run past the end, including when off + sizeof(T) wraps. Bytes are
// copied in host order, which matches the file only on a little-endian host.
template <typename T>
bool get(const std::vector<uint8_t>& d, size_t off, T& v) {
  if (off + sizeof(T) > d.size() || off + sizeof(T) < off) return false;
  memcpy(&v, d.data() + off, sizeof(T));
  return true;
}

// Plain C names fail to demangle and are returned unchanged. A successful result is a malloc'd
// buffer, which is freed after being copied.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out) {
    std::string s(out);
    free(out);
    return s;
  }
  return name;
}
}  // namespace

bool ElfImage::parse(const std::vector<uint8_t>& d, std::string& err) {
  // 52 bytes is the size of an ELF32 header. Every field read below lies inside it, so those reads
  // cannot fail.
  if (d.size() < 52 || memcmp(d.data(), "\x7F" "ELF", 4) != 0) {
    err = "not an ELF file";
    return false;
  }
  // Byte 4 is the class (1 = 32-bit) and byte 5 the data encoding (1 = little-endian).
  if (d[4] != 1 || d[5] != 1) {
    err = "not a 32-bit little-endian ELF file";
    return false;
  }
  uint16_t machine = 0, phentsize = 0, phnum = 0;
  uint32_t phoff = 0;
  get(d, 18, machine);
  // e_machine 8 is EM_MIPS.
  if (machine != 8) {
    err = "not a MIPS ELF file";
    return false;
  }
  get(d, 24, entry);
  get(d, 28, phoff);
  get(d, 42, phentsize);
  get(d, 44, phnum);
  loads.clear();
  for (unsigned i = 0; i < phnum; ++i) {
    // The stride is the file's own phentsize. Each entry must have 28 readable bytes, or the whole
    // parse fails.
    size_t p = size_t(phoff) + size_t(i) * phentsize;
    uint32_t type;
    Segment s{};
    if (!get(d, p, type) || !get(d, p + 4, s.offset) || !get(d, p + 8, s.vaddr) || !get(d, p + 12, s.paddr) ||
        !get(d, p + 16, s.filesz) || !get(d, p + 20, s.memsz) || !get(d, p + 24, s.flags)) {
      err = "truncated program header";
      return false;
    }
    // Other entry types are bounds-checked but not kept.
    if (type != 1) continue;  // PT_LOAD
    // The sum is taken in 64 bits so a large offset cannot wrap. filesz may not exceed memsz.
    if (uint64_t(s.offset) + s.filesz > d.size() || s.filesz > s.memsz) {
      err = "segment outside the file";
      return false;
    }
    loads.push_back(s);
  }
  if (loads.empty()) {
    err = "no loadable segment";
    return false;
  }
  return true;
}

// Cleared first, so a failed header read leaves no symbols and returns false.
bool Symbols::load(const std::vector<uint8_t>& d) {
  syms_.clear();
  uint32_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0;
  if (!get(d, 32, shoff) || !get(d, 46, shentsize) || !get(d, 48, shnum)) return false;
  for (unsigned i = 0; i < shnum; ++i) {
    size_t sh = size_t(shoff) + size_t(i) * shentsize;
    uint32_t type = 0, off = 0, size = 0, link = 0, entsize = 0;
    // Section header fields: type at 4, file offset at 16, size at 20, link at 24 and entry size
    // at 36.
    if (!get(d, sh + 4, type) || type != 2) continue;  // SHT_SYMTAB
    get(d, sh + 16, off);
    get(d, sh + 20, size);
    get(d, sh + 24, link);
    get(d, sh + 36, entsize);
    // A symbol entry needs 16 bytes. A larger entsize is used as the stride.
    if (entsize < 16) continue;
    // link names the section holding the string table, and that section's offset and size are read
    // from its own header.
    size_t strsh = size_t(shoff) + size_t(link) * shentsize;
    uint32_t stroff = 0, strsize = 0;
    if (!get(d, strsh + 16, stroff) || !get(d, strsh + 20, strsize)) continue;
    if (uint64_t(stroff) + strsize > d.size() || uint64_t(off) + size > d.size()) continue;
    for (uint32_t e = 0; e + entsize <= size; e += entsize) {
      uint32_t name = 0, value = 0, ssize = 0;
      uint8_t info = 0;
      uint16_t shndx = 0;
      get(d, off + e, name);
      get(d, off + e + 4, value);
      get(d, off + e + 8, ssize);
      get(d, off + e + 12, info);
      get(d, off + e + 14, shndx);
      unsigned type = info & 15;
      // Undefined symbols (section index 0) are skipped, as are names past the string table and
      // types other than 0, 1 and 2 (no type, object, function).
      if (shndx == 0 || name >= strsize || (type != 0 && type != 1 && type != 2)) continue;
      const char* n = reinterpret_cast<const char*>(d.data() + stroff + name);
      size_t maxlen = strsize - name;
      // Hitting maxlen means the name has no terminator inside the table. Empty names, names
      // starting with '$' and ".L" local labels are also dropped.
      if (strnlen(n, maxlen) == maxlen || !*n || n[0] == '$' || (n[0] == '.' && n[1] == 'L')) continue;
      syms_.push_back({value, ssize, type == 2, demangle(n)});
    }
  }
  // std::sort is not stable, so symbols sharing an address end up in no fixed order.
  std::sort(syms_.begin(), syms_.end(), [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
  return !syms_.empty();
}

// upper_bound finds the first symbol above addr, and the one before it is the last at or below
// addr. Among all symbols at that same address, a sized one that covers addr wins. Otherwise, if
// the last one is sized and addr lies beyond it, there is no match. An unsized symbol is returned
// as the nearest below. Example: f at 0x100 with size 0x20 matches 0x110, but 0x130 gives null.
const Symbol* Symbols::lookup(uint32_t addr) const {
  auto it = std::upper_bound(syms_.begin(), syms_.end(), addr,
                             [](uint32_t a, const Symbol& s) { return a < s.addr; });
  if (it == syms_.begin()) return nullptr;
  --it;
  // Prefer a sized symbol that really covers the address.
  for (auto j = it;; --j) {
    if (j->addr != it->addr) break;
    if (j->size && addr < j->addr + j->size) return &*j;
    if (j == syms_.begin()) break;
  }
  if (it->size && addr >= it->addr + it->size) return nullptr;
  return &*it;
}

// A linear scan, returning the first match in address order.
const Symbol* Symbols::find(const std::string& name) const {
  for (const Symbol& s : syms_)
    if (s.name == name || s.name == "varnu::" + name) return &s;
  return nullptr;
}

}  // namespace boardsim
