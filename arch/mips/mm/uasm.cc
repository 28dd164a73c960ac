// The micro-assembler: instruction table, operand encoding, labels and
// branch relocations.  See mips/uasm.h.
#include <mips/uasm.h>
#include <varnu/panic.h>
#include <varnu/string.h>

namespace varnu {

// Warnings carry the KERN_WARNING level marker ("\001" "4").
#define UASM_WARN(text) warn_slowpath_fmt(__FILE__, __LINE__, "\001" "4" text "\n")
// A field that does not fit only raises a warning. Each builder below still masks the value into
// its field, so the word is emitted with the excess bits dropped, and assembly carries on.
#define FIELD_OVERFLOW() UASM_WARN("Micro-assembler field overflow")
// Raised by build_bimm when a branch offset is not a whole number of words; the offset is still
// encoded, with its low two bits shifted away.
#define BAD_BRANCH_TARGET() UASM_WARN("Invalid micro-assembler branch target")

namespace {

// Short aliases for the field flags, tested against each table row's fields mask in
// uasm_build_insn.
constexpr u32 RS = UASM_RS, RT = UASM_RT, RD = UASM_RD, RE = UASM_RE, SIMM = UASM_SIMM,
              UIMM = UASM_UIMM, BIMM = UASM_BIMM, JIMM = UASM_JIMM, SEL = UASM_SEL,
              CODE20 = UASM_CODE20;

}  // namespace

// One row per supported instruction: the opcode, the fixed bits of its word, and the set of
// operand fields it takes. uasm_build_insn searches the rows in order and stops at the
// insn_invalid row, so that row must stay last. The order in which operands are consumed comes
// from uasm_build_insn, not from this table.
const uasm_insn_row insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},
    {insn_daddiu, 0x64000000, RS | RT | SIMM},
    {insn_sltiu, 0x2c000000, RS | RT | SIMM},
    {insn_andi, 0x30000000, RS | RT | UIMM},
    {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_addu, 0x00000021, RS | RT | RD},
    {insn_and, 0x00000024, RS | RT | RD},
    {insn_daddu, 0x0000002d, RS | RT | RD},
    {insn_dsubu, 0x0000002f, RS | RT | RD},
    {insn_mul, 0x70000002, RS | RT | RD},
    {insn_or, 0x00000025, RS | RT | RD},
    {insn_slt, 0x0000002a, RS | RT | RD},
    {insn_sltu, 0x0000002b, RS | RT | RD},
    {insn_subu, 0x00000023, RS | RT | RD},
    {insn_xor, 0x00000026, RS | RT | RD},
    {insn_lwx, 0x7c00000a, RS | RT | RD},
    {insn_ldx, 0x7c00020a, RS | RT | RD},
    {insn_sllv, 0x00000004, RS | RT | RD},
    {insn_srlv, 0x00000006, RS | RT | RD},
    {insn_sll, 0x00000000, RT | RD | RE},
    {insn_srl, 0x00000002, RT | RD | RE},
    {insn_sra, 0x00000003, RT | RD | RE},
    {insn_rotr, 0x00200002, RT | RD | RE},
    {insn_dsll, 0x00000038, RT | RD | RE},
    {insn_dsll32, 0x0000003c, RT | RD | RE},
    {insn_dsra, 0x0000003b, RT | RD | RE},
    {insn_dsrl, 0x0000003a, RT | RD | RE},
    {insn_dsrl32, 0x0000003e, RT | RD | RE},
    {insn_drotr, 0x0020003a, RT | RD | RE},
    {insn_drotr32, 0x0020003e, RT | RD | RE},
    {insn_lb, 0x80000000, RS | RT | SIMM},
    {insn_lh, 0x84000000, RS | RT | SIMM},
    {insn_lw, 0x8c000000, RS | RT | SIMM},
    {insn_ld, 0xdc000000, RS | RT | SIMM},
    {insn_ll, 0xc0000000, RS | RT | SIMM},
    {insn_lld, 0xd0000000, RS | RT | SIMM},
    {insn_sc, 0xe0000000, RS | RT | SIMM},
    {insn_scd, 0xf0000000, RS | RT | SIMM},
    {insn_sw, 0xac000000, RS | RT | SIMM},
    {insn_sd, 0xfc000000, RS | RT | SIMM},
    {insn_pref, 0xcc000000, RS | RT | SIMM},
    {insn_cache, 0xbc000000, RS | RT | SIMM},
    {insn_lui, 0x3c000000, RT | SIMM},
    {insn_beq, 0x10000000, RS | RT | BIMM},
    {insn_beql, 0x50000000, RS | RT | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},
    {insn_bbit0, 0xc8000000, RS | RT | BIMM},
    {insn_bbit1, 0xe8000000, RS | RT | BIMM},
    {insn_bltz, 0x04000000, RS | BIMM},
    {insn_bgez, 0x04010000, RS | BIMM},
    {insn_bltzl, 0x04020000, RS | BIMM},
    {insn_bgezl, 0x04030000, RS | BIMM},
    {insn_divu, 0x0000001b, RS | RT},
    {insn_j, 0x08000000, JIMM},
    {insn_jal, 0x0c000000, JIMM},
    {insn_jalr, 0x00000009, RS | RD},
    {insn_yield, 0x7c000009, RS | RD},
    {insn_jr, 0x00000008, RS},
    {insn_mthi, 0x00000011, RS},
    {insn_mtlo, 0x00000013, RS},
    {insn_mfhi, 0x00000010, RD},
    {insn_mflo, 0x00000012, RD},
    {insn_di, 0x41606000, RT},
    {insn_cfc1, 0x44400000, RT | RD},
    {insn_ctc1, 0x44c00000, RT | RD},
    {insn_wsbh, 0x7c0000a0, RT | RD},
    {insn_mfc0, 0x40000000, RT | RD | SEL},
    {insn_mtc0, 0x40800000, RT | RD | SEL},
    {insn_mfhc0, 0x40400000, RT | RD | SEL},
    {insn_mthc0, 0x40c00000, RT | RD | SEL},
    {insn_dmfc0, 0x40200000, RT | RD | SEL},
    {insn_dmtc0, 0x40a00000, RT | RD | SEL},
    {insn_ext, 0x7c000000, RS | RT | RD | RE},
    {insn_ins, 0x7c000004, RS | RT | RD | RE},
    {insn_dins, 0x7c000007, RS | RT | RD | RE},
    {insn_dinsm, 0x7c000005, RS | RT | RD | RE},
    {insn_eret, 0x42000018, 0},
    {insn_rfe, 0x42000010, 0},
    {insn_tlbp, 0x42000008, 0},
    {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},
    {insn_tlbwr, 0x42000006, 0},
    {insn_syscall, 0x0000000c, CODE20},
    {insn_wait, 0x42000020, CODE20},
    {insn_sync, 0x0000000f, RE},
    {insn_cfcmsa, 0x787e0019, RD | RE},
    {insn_ctcmsa, 0x783e0019, RD | RE},
    {insn_ldpte, 0xc80000d8, RS | RD},
    {insn_lddir, 0xc8000098, RS | RT | RD},
    {insn_invalid, 0, 0},
};

namespace {

// Register numbers run from 0 to 31; shift places them at bit 21 (rs), 16 (rt), 11 (rd) or 6 (re).
// A value of 33 warns and encodes as register 1.
u32 build_reg(unsigned long v, int shift) {
  if (v > 31) FIELD_OVERFLOW();
  return static_cast<u32>(v & 31) << shift;
}

// Signed 16-bit immediate. The value arrives through S(), so the cast back to long restores a
// negative number: -4 passes the check and encodes as 0xfffc.
u32 build_simm(unsigned long v) {
  long s = static_cast<long>(v);
  if (s < -0x8000 || s > 0x7fff) FIELD_OVERFLOW();
  return static_cast<u32>(v & 0xffff);
}

// Unsigned 16-bit immediate, 0 to 0xffff, unlike build_simm, which also accepts negatives.
u32 build_uimm(unsigned long v) {
  if (v > 0xffff) FIELD_OVERFLOW();
  return static_cast<u32>(v & 0xffff);
}

// Bit 15 carries the sign, bits 0-14 the offset in words.
u32 build_bimm(long off) {
  // The byte offset must be within -128 KiB and just under +128 KiB of the delay-slot address.
  if (off < -0x20000 || off > 0x1ffff) FIELD_OVERFLOW();
  if (off & 3) BAD_BRANCH_TARGET();
  // Worked example: off = -8 gives off >> 2 = -2, masked to 0x7ffe, with the sign bit giving
  // 0xfffe, the 16-bit two's complement of -2 words. off = 12 gives 3.
  return (off < 0 ? 0x8000u : 0u) | (static_cast<u32>(off >> 2) & 0x7fff);
}

// The target must be word-aligned and lie in the low 28 bits; the word index fills the 26-bit
// field. This is why jump_target clears the top four bits. For example, 0x01234568 encodes as
// 0x0048d15a.
u32 build_jimm(unsigned long target) {
  if (target & ~0x0ffffffcUL) FIELD_OVERFLOW();
  return static_cast<u32>(target >> 2) & 0x3ffffff;
}

// Six-bit function field, 0 to 63, placed in the low bits.
u32 build_func(unsigned long v) {
  if (v > 63) FIELD_OVERFLOW();
  return static_cast<u32>(v & 63);
}

// CP0 select, 0 to 7, in the low three bits below the rd register field.
u32 build_sel(unsigned long v) {
  if (v > 7) FIELD_OVERFLOW();
  return static_cast<u32>(v & 7);
}

// Twenty-bit code field placed at bit 6, for example syscall and wait.
u32 build_code20(unsigned long v) {
  if (v > 0xfffff) FIELD_OVERFLOW();
  return static_cast<u32>(v & 0xfffff) << 6;
}

// Signed 9-bit offset, -256 to 255, placed at bit 7.
u32 build_simm9(unsigned long v) {
  long s = static_cast<long>(v);
  if (s < -0x100 || s > 0xff) FIELD_OVERFLOW();
  return (static_cast<u32>(v) & 0x1ff) << 7;
}

}  // namespace

// The operands a to d are handed to the fields in a fixed order: rs, rt, rd, re, simm, uimm, bimm,
// jimm, func, sel, code20, simm9, taking only the fields the row lists. The uasm_i_* wrappers
// therefore reorder their assembly-order arguments into this field order. One word is stored and
// *buf advances past it.
void uasm_build_insn(u32 **buf, uasm_opcode opc, unsigned long a, unsigned long b,
                     unsigned long c, unsigned long d) {
  // Linear search through the table; an unknown opcode ends on the sentinel row.
  const uasm_insn_row *ip = insn_table;
  while (ip->opcode != insn_invalid && ip->opcode != opc) ip++;
  // The second test also catches an explicit request for insn_invalid, which would otherwise match
  // the sentinel row itself.
  if (ip->opcode == insn_invalid || opc == insn_invalid)
    panic("Unsupported Micro-assembler instruction %d", static_cast<int>(opc));

  // At most four operands exist. Once they are used up, next() yields 0 for any further field; for
  // example, ext consumes all four through rs, rt, rd and re.
  const unsigned long ops[4] = {a, b, c, d};
  int n = 0;
  auto next = [&]() { return n < 4 ? ops[n++] : 0UL; };
  // Start from the row's fixed bits and OR each operand field into place.
  u32 op = ip->match;
  const u32 f = ip->fields;
  // Example: uasm_i_addu(p, 2, 4, 5) passes (4, 5, 2), so rs = 4 goes to bit 21, rt = 5 to bit 16
  // and rd = 2 to bit 11.
  if (f & RS) op |= build_reg(next(), 21);
  if (f & RT) op |= build_reg(next(), 16);
  if (f & RD) op |= build_reg(next(), 11);
  if (f & RE) op |= build_reg(next(), 6);
  if (f & SIMM) op |= build_simm(next());
  if (f & UIMM) op |= build_uimm(next());
  if (f & BIMM) op |= build_bimm(static_cast<long>(next()));
  if (f & JIMM) op |= build_jimm(next());
  if (f & UASM_FUNC) op |= build_func(next());
  if (f & SEL) op |= build_sel(next());
  if (f & CODE20) op |= build_code20(next());
  if (f & UASM_SIMM9) op |= build_simm9(next());

  **buf = op;
  (*buf)++;
}

namespace {

// Operands are passed through unsigned long; signed immediates keep their
// value because the conversion back to long is exact on this 32-bit ABI.
inline unsigned long S(int v) { return static_cast<unsigned long>(static_cast<long>(v)); }

}  // namespace

// rs is passed before rt because the field order is rs then rt, while the assembly order is rt,
// rs, imm.
#define I_RT_RS_IMM(op, T)                                                \
  void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rs, T imm) { \
    uasm_build_insn(buf, insn_##op, rs, rt, S(imm));                     \
  }
I_RT_RS_IMM(addiu, int)
I_RT_RS_IMM(daddiu, int)
I_RT_RS_IMM(sltiu, int)
#undef I_RT_RS_IMM

#define I_RT_RS_UIMM(op)                                                             \
  void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rs, unsigned int imm) { \
    uasm_build_insn(buf, insn_##op, rs, rt, imm);                                   \
  }
I_RT_RS_UIMM(andi)
I_RT_RS_UIMM(ori)
I_RT_RS_UIMM(xori)
#undef I_RT_RS_UIMM

#define I_RD_RS_RT(op)                                                              \
  void uasm_i_##op(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt) { \
    uasm_build_insn(buf, insn_##op, rs, rt, rd);                                   \
  }
I_RD_RS_RT(addu)
I_RD_RS_RT(and)
I_RD_RS_RT(daddu)
I_RD_RS_RT(dsubu)
I_RD_RS_RT(mul)
I_RD_RS_RT(or)
I_RD_RS_RT(slt)
I_RD_RS_RT(sltu)
I_RD_RS_RT(subu)
I_RD_RS_RT(xor)
I_RD_RS_RT(lwx)
I_RD_RS_RT(ldx)
#undef I_RD_RS_RT

#define I_RD_RT_RS(op)                                                              \
  void uasm_i_##op(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs) { \
    uasm_build_insn(buf, insn_##op, rs, rt, rd);                                   \
  }
I_RD_RT_RS(sllv)
I_RD_RT_RS(srlv)
#undef I_RD_RT_RS

#define I_RD_RT_SH(op)                                                                 \
  void uasm_i_##op(u32 **buf, unsigned int rd, unsigned int rt, unsigned int shift) { \
    uasm_build_insn(buf, insn_##op, rt, rd, shift);                                   \
  }
I_RD_RT_SH(sll)
I_RD_RT_SH(srl)
I_RD_RT_SH(sra)
I_RD_RT_SH(rotr)
I_RD_RT_SH(dsll)
I_RD_RT_SH(dsll32)
I_RD_RT_SH(dsra)
I_RD_RT_SH(dsrl)
I_RD_RT_SH(dsrl32)
I_RD_RT_SH(drotr)
I_RD_RT_SH(drotr32)
#undef I_RD_RT_SH

#define I_RT_OFF_BASE(op)                                                          \
  void uasm_i_##op(u32 **buf, unsigned int rt, int offset, unsigned int base) {   \
    uasm_build_insn(buf, insn_##op, base, rt, S(offset));                         \
  }
I_RT_OFF_BASE(lb)
I_RT_OFF_BASE(lh)
I_RT_OFF_BASE(lw)
I_RT_OFF_BASE(ld)
I_RT_OFF_BASE(ll)
I_RT_OFF_BASE(lld)
I_RT_OFF_BASE(sc)
I_RT_OFF_BASE(scd)
I_RT_OFF_BASE(sw)
I_RT_OFF_BASE(sd)
I_RT_OFF_BASE(pref)
I_RT_OFF_BASE(cache)
#undef I_RT_OFF_BASE

void uasm_i_lui(u32 **buf, unsigned int rt, int imm) { uasm_build_insn(buf, insn_lui, rt, S(imm)); }

// Branch offsets are byte offsets that go straight to build_bimm. The label forms further down
// pass 0, and uasm_resolve_relocs fills the real offset in later.
#define I_RS_RT_BOFF(op)                                                          \
  void uasm_i_##op(u32 **buf, unsigned int rs, unsigned int rt, int offset) {    \
    uasm_build_insn(buf, insn_##op, rs, rt, S(offset));                          \
  }
I_RS_RT_BOFF(beq)
I_RS_RT_BOFF(beql)
I_RS_RT_BOFF(bne)
I_RS_RT_BOFF(bbit0)
I_RS_RT_BOFF(bbit1)
#undef I_RS_RT_BOFF

#define I_RS_BOFF(op)                                             \
  void uasm_i_##op(u32 **buf, unsigned int rs, int offset) {     \
    uasm_build_insn(buf, insn_##op, rs, S(offset));              \
  }
I_RS_BOFF(bltz)
I_RS_BOFF(bgez)
I_RS_BOFF(bltzl)
I_RS_BOFF(bgezl)
#undef I_RS_BOFF

void uasm_i_divu(u32 **buf, unsigned int rs, unsigned int rt) { uasm_build_insn(buf, insn_divu, rs, rt); }
// The target goes unchanged to build_jimm, so it must already be word-aligned and within the low
// 28 bits.
void uasm_i_j(u32 **buf, unsigned long target) { uasm_build_insn(buf, insn_j, target); }
void uasm_i_jal(u32 **buf, unsigned long target) { uasm_build_insn(buf, insn_jal, target); }
// Fields rs, rd; call order rd, rs.
void uasm_i_jalr(u32 **buf, unsigned int rd, unsigned int rs) { uasm_build_insn(buf, insn_jalr, rs, rd); }
// Same field layout and argument reordering as jalr: the call order is rd, rs.
void uasm_i_yield(u32 **buf, unsigned int rd, unsigned int rs) { uasm_build_insn(buf, insn_yield, rs, rd); }
void uasm_i_jr(u32 **buf, unsigned int rs) { uasm_build_insn(buf, insn_jr, rs); }
void uasm_i_mthi(u32 **buf, unsigned int rs) { uasm_build_insn(buf, insn_mthi, rs); }
void uasm_i_mtlo(u32 **buf, unsigned int rs) { uasm_build_insn(buf, insn_mtlo, rs); }
void uasm_i_mfhi(u32 **buf, unsigned int rd) { uasm_build_insn(buf, insn_mfhi, rd); }
void uasm_i_mflo(u32 **buf, unsigned int rd) { uasm_build_insn(buf, insn_mflo, rd); }
void uasm_i_di(u32 **buf, unsigned int rt) { uasm_build_insn(buf, insn_di, rt); }
// Here the call order rt, rd already matches the field order, so no swap is needed.
void uasm_i_cfc1(u32 **buf, unsigned int rt, unsigned int rd) { uasm_build_insn(buf, insn_cfc1, rt, rd); }
void uasm_i_ctc1(u32 **buf, unsigned int rt, unsigned int rd) { uasm_build_insn(buf, insn_ctc1, rt, rd); }
// Fields rt, rd; call order rd, rt.
void uasm_i_wsbh(u32 **buf, unsigned int rd, unsigned int rt) { uasm_build_insn(buf, insn_wsbh, rt, rd); }

// rt, rd and sel match the field order. For example, mfc0(p, 26, 4, 0) reads CP0 register 4,
// select 0, into register 26.
#define I_C0(op)                                                                      \
  void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel) {  \
    uasm_build_insn(buf, insn_##op, rt, rd, sel);                                    \
  }
I_C0(mfc0)
I_C0(mtc0)
I_C0(mfhc0)
I_C0(mthc0)
I_C0(dmfc0)
I_C0(dmtc0)
#undef I_C0

// Bit-field operations: rd holds the last bit (ext: size - 1), re the first.
void uasm_i_ext(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // ext's rd field holds size - 1. For pos = 4 and size = 8 that gives rd = 7 and re = 4.
  uasm_build_insn(buf, insn_ext, rs, rt, size - 1, pos);
}
void uasm_i_ins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // ins encodes the last bit, pos + size - 1: pos = 4 and size = 8 gives 11.
  uasm_build_insn(buf, insn_ins, rs, rt, pos + size - 1, pos);
}
void uasm_i_dins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  uasm_build_insn(buf, insn_dins, rs, rt, pos + size - 1, pos);
}
void uasm_i_dinsm(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // dinsm's last bit lies above bit 31 and is encoded less 32. For pos = 28 and size = 10, the
  // last bit is 37, so 5 is encoded.
  uasm_build_insn(buf, insn_dinsm, rs, rt, pos + size - 33, pos);
}

// These instructions take no operand fields, so each emits only its row's fixed bits.
void uasm_i_eret(u32 **buf) { uasm_build_insn(buf, insn_eret); }
void uasm_i_rfe(u32 **buf) { uasm_build_insn(buf, insn_rfe); }
void uasm_i_tlbp(u32 **buf) { uasm_build_insn(buf, insn_tlbp); }
void uasm_i_tlbr(u32 **buf) { uasm_build_insn(buf, insn_tlbr); }
void uasm_i_tlbwi(u32 **buf) { uasm_build_insn(buf, insn_tlbwi); }
void uasm_i_tlbwr(u32 **buf) { uasm_build_insn(buf, insn_tlbwr); }
void uasm_i_syscall(u32 **buf, unsigned int code) { uasm_build_insn(buf, insn_syscall, code); }
void uasm_i_wait(u32 **buf, unsigned int code) { uasm_build_insn(buf, insn_wait, code); }
// The sync type goes in the re field, bits 6 to 10, and so is limited to 0 to 31.
void uasm_i_sync(u32 **buf, unsigned int stype) { uasm_build_insn(buf, insn_sync, stype); }
// Fields rd, re: the first operand goes to re, the second to rd.
void uasm_i_cfcmsa(u32 **buf, unsigned int gpr, unsigned int msacr) {
  uasm_build_insn(buf, insn_cfcmsa, msacr, gpr);
}
void uasm_i_ctcmsa(u32 **buf, unsigned int msacr, unsigned int gpr) {
  uasm_build_insn(buf, insn_ctcmsa, gpr, msacr);
}
void uasm_i_ldpte(u32 **buf, unsigned int rs, unsigned int rd) { uasm_build_insn(buf, insn_ldpte, rs, rd); }
// The arguments arrive in the order rt, rs, rd and are reordered to the field order rs, rt, rd.
void uasm_i_lddir(u32 **buf, unsigned int rt, unsigned int rs, unsigned int rd) {
  uasm_build_insn(buf, insn_lddir, rs, rt, rd);
}

// Address loading.  The arithmetic is done on 32-bit unsigned words so that
// addresses in the upper half (negative as long) wrap as the processor's
// lui/addiu pair does.
int uasm_rel_hi(long value) {
  // Adding 0x8000 before taking the high half makes up for the sign extension of the low half
  // added later. For 0x80018000, lo is -0x8000 and hi is 0x8002, and (0x8002 << 16) - 0x8000 =
  // 0x80018000.
  u32 hi = (static_cast<u32>(value) + 0x8000u) >> 16;
  return static_cast<s16>(static_cast<u16>(hi));
}

// The low 16 bits, sign-extended, for use as an addiu immediate or a load/store offset paired with
// uasm_rel_hi.
int uasm_rel_lo(long value) { return static_cast<s16>(static_cast<u16>(static_cast<u32>(value))); }

// Emits only the lui. The caller must add uasm_rel_lo(addr) itself, usually as the offset of the
// following load or store, as the tlbex handlers do.
void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr) {
  uasm_i_lui(buf, rs, uasm_rel_hi(addr));
}

// The addiu is left out when the low half is zero: 0x80020000 needs only the lui.
void UASM_i_LA(u32 **buf, unsigned int rs, long addr) {
  UASM_i_LA_mostly(buf, rs, addr);
  if (uasm_rel_lo(addr)) uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

// Labels and relocations.
void uasm_build_label(uasm_label **lab, u32 *addr, int lid) {
  (*lab)->addr = addr;
  (*lab)->lab = lid;
  (*lab)++;
}

// Records that the word at addr is a branch to label lid. It must be called with *p before the
// branch is emitted, so that addr points at the branch itself.
void uasm_r_mips_pc16(uasm_reloc **rel, u32 *addr, int lid) {
  (*rel)->addr = addr;
  (*rel)->type = R_MIPS_PC16;
  (*rel)->lab = lid;
  (*rel)++;
}

namespace {

// The offset is measured from the delay slot, addr + 4. A branch at 0x100 to a label at 0x120
// gives 0x1c, or 7 words. The offset is ORed in, so the branch's offset field must still be zero.
void resolve_one(const uasm_reloc *rel, const uasm_label *lab) {
  if (rel->type != R_MIPS_PC16)
    panic("Unsupported Micro-assembler relocation %d", static_cast<int>(rel->type));
  long off = reinterpret_cast<long>(lab->addr) - (reinterpret_cast<long>(rel->addr) + 4);
  *rel->addr |= build_bimm(off);
}

}  // namespace

// Both arrays end at an entry whose lab is 0, so label ids start at 1. Every relocation is matched
// against every label with the same id.
void uasm_resolve_relocs(uasm_reloc *rel, const uasm_label *lab) {
  for (; rel->lab != 0; rel++)
    for (const uasm_label *l = lab; l->lab != 0; l++)
      if (rel->lab == l->lab) resolve_one(rel, l);
}

// off is counted in words, because rel->addr is a u32 pointer. Only entries inside [first, end)
// are moved.
void uasm_move_relocs(uasm_reloc *rel, u32 *first, u32 *end, long off) {
  for (; rel->lab != 0; rel++)
    if (rel->addr >= first && rel->addr < end) rel->addr += off;
}

// Same rule as for relocations: only labels inside [first, end) are shifted, by off words.
void uasm_move_labels(uasm_label *lab, u32 *first, u32 *end, long off) {
  for (; lab->lab != 0; lab++)
    if (lab->addr >= first && lab->addr < end) lab->addr += off;
}

// The copy moves labels and relocations to the target. Resolving afterwards, as tlbex does,
// therefore patches the copied words rather than the scratch buffer.
void uasm_copy_handler(uasm_reloc *rel, uasm_label *lab, u32 *first, u32 *end, u32 *target) {
  long off = target - first;
  memcpy(target, first, static_cast<size_t>(end - first) * sizeof(u32));
  uasm_move_relocs(rel, first, end, off);
  uasm_move_labels(lab, first, end, off);
}

// Returns 1 when the word at addr was recorded as a branch or jump relocation, that is, an
// instruction followed by a delay slot.
int uasm_insn_has_bdelay(const uasm_reloc *rel, const u32 *addr) {
  for (; rel->lab != 0; rel++)
    if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26)) return 1;
  return 0;
}

// Branches to labels.
void uasm_il_b(u32 **p, uasm_reloc **r, int lid) {
  // Each uasm_il_* records the relocation at the current position first, then emits the branch
  // with a zero offset for uasm_resolve_relocs to fill in.
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_b(p, 0);
}

void uasm_il_beq(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int rt, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, rs, rt, 0);
}

void uasm_il_beqz(u32 **p, uasm_reloc **r, unsigned int rs, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beqz(p, rs, 0);
}

void uasm_il_beqzl(u32 **p, uasm_reloc **r, unsigned int rs, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  // The branch-likely form of beqz is built as beql against register 0.
  uasm_i_beql(p, rs, 0, 0);
}

void uasm_il_bne(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int rt, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bne(p, rs, rt, 0);
}

void uasm_il_bnez(u32 **p, uasm_reloc **r, unsigned int rs, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bnez(p, rs, 0);
}

void uasm_il_bgez(u32 **p, uasm_reloc **r, unsigned int rs, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgez(p, rs, 0);
}

void uasm_il_bgezl(u32 **p, uasm_reloc **r, unsigned int rs, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgezl(p, rs, 0);
}

void uasm_il_bltz(u32 **p, uasm_reloc **r, unsigned int rs, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bltz(p, rs, 0);
}

void uasm_il_bbit0(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit0(p, rs, bit, 0);
}

void uasm_il_bbit1(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit1(p, rs, bit, 0);
}

}  // namespace varnu
