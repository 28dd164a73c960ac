// Symbols of the loaded image (from its ELF symbol table), for backtraces,
// the log-buffer dump and the debugger.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

struct Symbol {
  uint32_t addr;
  uint32_t size;
  bool func;
  std::string name;  // demangled
};

class Symbols {
 public:
  // Reads the symbol table of an ELF32 little-endian image.
  bool load(const std::vector<uint8_t>& elf);
  // The function or object containing `addr` (or the closest below it).
  const Symbol* lookup(uint32_t addr) const;
  // By plain or demangled name; also accepts "varnu::name" for "name".
  const Symbol* find(const std::string& name) const;
  bool empty() const { return syms_.empty(); }

 private:
  std::vector<Symbol> syms_;  // sorted by address
};

// ELF32 little-endian MIPS structures (only the fields used).
struct ElfImage {
  uint32_t entry = 0;
  struct Segment {
    uint32_t vaddr, paddr, filesz, memsz, offset, flags;
  };
  std::vector<Segment> loads;
  // Parses the header and program headers; false with a reason.
  bool parse(const std::vector<uint8_t>& data, std::string& err);
};

}  // namespace boardsim
