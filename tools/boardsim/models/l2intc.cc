/*
 * Keeps one set of status words for the 96 lines, shared by both banks, with a separate mask per
 * bank. Each source or mask change recomputes both bank outputs and calls the hook only when one
 * of them flips. The bank blocks map register offsets onto calls to the owner.
 */
#include "l2intc.h"

namespace boardsim {

L2Intc::L2Intc() : a_("l2intc-a", 0x10411400, *this, 0), b_("l2intc-b", 0x10411600, *this, 1) {
  // Everything starts masked, so no output asserts until software clears mask bits.
  for (auto& bank : mask_)
    for (auto& w : bank) w = 0xFFFFFFFFu;
}

void L2Intc::setIrq(unsigned line, bool level) {
  if (line < 1 || line > kLines) return;
  unsigned w = (line - 1) / 32;
  uint32_t bit = 1u << ((line - 1) % 32);
  uint32_t old = status_[w];
  status_[w] = level ? (old | bit) : (old & ~bit);
  // Recomputing happens only when the status bit actually changed.
  if (status_[w] != old) update();
}

void L2Intc::maskSet(unsigned bank, unsigned word, uint32_t bits) {
  mask_[bank][word] |= bits;
  update();
}

void L2Intc::maskClear(unsigned bank, unsigned word, uint32_t bits) {
  mask_[bank][word] &= ~bits;
  update();
}

void L2Intc::update() {
  bool out[2];
  for (unsigned b = 0; b < 2; ++b) {
    out[b] = false;
    for (unsigned w = 0; w < 3; ++w)
      if (status_[w] & ~mask_[b][w]) out[b] = true;
  }
  if (out[0] != out_[0] || out[1] != out_[1]) {
    out_[0] = out[0];
    out_[1] = out[1];
    if (hook_) hook_(cookie_, out_[0], out_[1]);
  }
}

uint32_t L2IntcBank::read(uint32_t off, unsigned size, Ticks now) {
  (void)size;
  (void)now;
  // Unaligned or out-of-range offsets read 0. The word index repeats every 0x0C bytes, so off 0x1C
  // gives word 1.
  if (off >= 0x30 || (off & 3)) return 0;
  unsigned word = (off / 4) % 3;
  if (off < 0x0C) return owner_.status(word);
  // Mask status; the write-only set and clear registers read back the same.
  return owner_.mask(bank_, word);
}

void L2IntcBank::write(uint32_t off, uint32_t value, unsigned size, Ticks now) {
  (void)size;
  (void)now;
  if (off >= 0x30 || (off & 3)) return;
  unsigned word = (off / 4) % 3;
  // Mask set covers 0x18 to 0x20 and mask clear covers 0x24 to 0x2C.
  if (off >= 0x18 && off < 0x24)
    owner_.maskSet(bank_, word, value);
  else if (off >= 0x24)
    owner_.maskClear(bank_, word, value);
  // Status and mask status are read-only.
}

}  // namespace boardsim
