// The micro-assembler: encodes MIPS32 instructions at run time into a
// caller's buffer, one little-endian word per emitter call.
//
// It keeps no state.  Every emitter takes the address of the caller's write
// pointer (the output cursor), stores one word there and advances it; nothing
// checks the end of the buffer, so each generator checks its own limits.
// Operands are checked against the width of their field: a value that does
// not fit produces the warning report "Micro-assembler field overflow" (a
// branch offset that is not a multiple of 4: "Invalid micro-assembler branch
// target"), and the value is still masked into its field and the word
// written.
//
// Branches to code whose address is not known yet go to numbered labels:
// the uasm_il_ emitters record a relocation and write the branch with offset
// 0; uasm_resolve_relocs patches them once every label is placed.  Label
// ids are positive; arrays of labels and relocations end with id 0, so
// callers clear them before use.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Instruction ids: the rows of the instruction table.  0 is invalid and ends
// the table.
enum uasm_opcode : int {
  insn_invalid = 0,
  insn_addiu, insn_daddiu, insn_sltiu,
  insn_andi, insn_ori, insn_xori,
  insn_addu, insn_and, insn_daddu, insn_dsubu, insn_mul, insn_or, insn_slt, insn_sltu,
  insn_subu, insn_xor, insn_lwx, insn_ldx,
  insn_sllv, insn_srlv,
  insn_sll, insn_srl, insn_sra, insn_rotr, insn_dsll, insn_dsll32, insn_dsra, insn_dsrl,
  insn_dsrl32, insn_drotr, insn_drotr32,
  insn_lb, insn_lh, insn_lw, insn_ld, insn_ll, insn_lld, insn_sc, insn_scd, insn_sw, insn_sd,
  insn_pref, insn_cache,
  insn_lui,
  insn_beq, insn_beql, insn_bne, insn_bbit0, insn_bbit1,
  insn_bltz, insn_bgez, insn_bltzl, insn_bgezl,
  insn_divu,
  insn_j, insn_jal,
  insn_jalr, insn_yield,
  insn_jr, insn_mthi, insn_mtlo,
  insn_mfhi, insn_mflo,
  insn_di,
  insn_cfc1, insn_ctc1,
  insn_wsbh,
  insn_mfc0, insn_mtc0, insn_mfhc0, insn_mthc0, insn_dmfc0, insn_dmtc0,
  insn_ext, insn_ins, insn_dins, insn_dinsm,
  insn_eret, insn_rfe, insn_tlbp, insn_tlbr, insn_tlbwi, insn_tlbwr,
  insn_syscall, insn_wait,
  insn_sync,
  insn_cfcmsa, insn_ctcmsa,
  insn_ldpte,
  insn_lddir,
  insn_count  // not an instruction: one past the last id
};

// Operand fields, in the fixed order in which an instruction's operands are
// taken.
enum : u32 {
  UASM_RS = 0x001,      // bits 21-25
  UASM_RT = 0x002,      // bits 16-20
  UASM_RD = 0x004,      // bits 11-15
  UASM_RE = 0x008,      // bits 6-10: shift amount, bit position, sync type
  UASM_SIMM = 0x010,    // bits 0-15, signed
  UASM_UIMM = 0x020,    // bits 0-15, unsigned
  UASM_BIMM = 0x040,    // bits 0-15: branch offset in bytes
  UASM_JIMM = 0x080,    // bits 0-25: jump target
  UASM_FUNC = 0x100,    // bits 0-5
  UASM_SEL = 0x200,     // bits 0-2: coprocessor register select
  UASM_CODE20 = 0x400,  // bits 6-25: 20-bit code
  UASM_SIMM9 = 0x800,   // bits 7-15, signed
};

struct uasm_insn_row {
  uasm_opcode opcode;
  u32 match;   // the instruction with every operand field zero
  u32 fields;  // UASM_ field flags
};

// Indexed by nothing: searched linearly for the opcode id, first match used.
extern const uasm_insn_row insn_table[];

struct uasm_label {
  u32 *addr;
  int lab;
};

struct uasm_reloc {
  u32 *addr;
  unsigned int type;
  int lab;
};

// Relocation types, numbered as in the MIPS ELF relocation types.
enum : unsigned int {
  R_MIPS_26 = 4,    // 26-bit jump target
  R_MIPS_PC16 = 10, // 16-bit PC-relative branch offset
};

// Encodes one instruction: operands in field order (rs, rt, rd, re, simm,
// uimm, bimm, jimm, func, sel, code20, simm9), unused ones 0.  An id the
// table does not hold stops the system.
void uasm_build_insn(u32 **buf, uasm_opcode opc, unsigned long a = 0, unsigned long b = 0,
                     unsigned long c = 0, unsigned long d = 0);

// Instruction emitters, operands in call order.
#define UASM_I3_RT_RS_SIMM(op) void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rs, int imm)
#define UASM_I3_RT_RS_UIMM(op) \
  void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rs, unsigned int imm)
#define UASM_I3_RD_RS_RT(op) void uasm_i_##op(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt)
#define UASM_I3_RD_RT_RS(op) void uasm_i_##op(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs)
#define UASM_I3_RD_RT_SH(op) \
  void uasm_i_##op(u32 **buf, unsigned int rd, unsigned int rt, unsigned int shift)
#define UASM_I3_RT_OFF_BASE(op) \
  void uasm_i_##op(u32 **buf, unsigned int rt, int offset, unsigned int base)
#define UASM_I3_RS_RT_BOFF(op) void uasm_i_##op(u32 **buf, unsigned int rs, unsigned int rt, int offset)
#define UASM_I2_RS_BOFF(op) void uasm_i_##op(u32 **buf, unsigned int rs, int offset)
#define UASM_I2_A_B(op) void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b)
#define UASM_I1_A(op) void uasm_i_##op(u32 **buf, unsigned int a)
#define UASM_I0(op) void uasm_i_##op(u32 **buf)
#define UASM_I3_C0(op) void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel)
#define UASM_I4_BITS(op) \
  void uasm_i_##op(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size)

UASM_I3_RT_RS_SIMM(addiu);
UASM_I3_RT_RS_SIMM(daddiu);
UASM_I3_RT_RS_SIMM(sltiu);
UASM_I3_RT_RS_UIMM(andi);
UASM_I3_RT_RS_UIMM(ori);
UASM_I3_RT_RS_UIMM(xori);
UASM_I3_RD_RS_RT(addu);
UASM_I3_RD_RS_RT(and);
UASM_I3_RD_RS_RT(daddu);
UASM_I3_RD_RS_RT(dsubu);
UASM_I3_RD_RS_RT(mul);
UASM_I3_RD_RS_RT(or);
UASM_I3_RD_RS_RT(slt);
UASM_I3_RD_RS_RT(sltu);
UASM_I3_RD_RS_RT(subu);
UASM_I3_RD_RS_RT(xor);
UASM_I3_RD_RS_RT(lwx);  // rd, base, index
UASM_I3_RD_RS_RT(ldx);  // rd, base, index
UASM_I3_RD_RT_RS(sllv);
UASM_I3_RD_RT_RS(srlv);
UASM_I3_RD_RT_SH(sll);
UASM_I3_RD_RT_SH(srl);
UASM_I3_RD_RT_SH(sra);
UASM_I3_RD_RT_SH(rotr);
UASM_I3_RD_RT_SH(dsll);
UASM_I3_RD_RT_SH(dsll32);
UASM_I3_RD_RT_SH(dsra);
UASM_I3_RD_RT_SH(dsrl);
UASM_I3_RD_RT_SH(dsrl32);
UASM_I3_RD_RT_SH(drotr);
UASM_I3_RD_RT_SH(drotr32);
UASM_I3_RT_OFF_BASE(lb);
UASM_I3_RT_OFF_BASE(lh);
UASM_I3_RT_OFF_BASE(lw);
UASM_I3_RT_OFF_BASE(ld);
UASM_I3_RT_OFF_BASE(ll);
UASM_I3_RT_OFF_BASE(lld);
UASM_I3_RT_OFF_BASE(sc);
UASM_I3_RT_OFF_BASE(scd);
UASM_I3_RT_OFF_BASE(sw);
UASM_I3_RT_OFF_BASE(sd);
UASM_I3_RT_OFF_BASE(pref);   // hint, offset, base
UASM_I3_RT_OFF_BASE(cache);  // operation, offset, base
void uasm_i_lui(u32 **buf, unsigned int rt, int imm);
UASM_I3_RS_RT_BOFF(beq);
UASM_I3_RS_RT_BOFF(beql);
UASM_I3_RS_RT_BOFF(bne);
UASM_I3_RS_RT_BOFF(bbit0);  // rs, bit number, offset
UASM_I3_RS_RT_BOFF(bbit1);
UASM_I2_RS_BOFF(bltz);
UASM_I2_RS_BOFF(bgez);
UASM_I2_RS_BOFF(bltzl);
UASM_I2_RS_BOFF(bgezl);
UASM_I2_A_B(divu);  // rs, rt
void uasm_i_j(u32 **buf, unsigned long target);
void uasm_i_jal(u32 **buf, unsigned long target);
UASM_I2_A_B(jalr);   // rd, rs
UASM_I2_A_B(yield);  // rd, rs
UASM_I1_A(jr);       // rs
UASM_I1_A(mthi);     // rs
UASM_I1_A(mtlo);     // rs
UASM_I1_A(mfhi);     // rd
UASM_I1_A(mflo);     // rd
UASM_I1_A(di);       // rt
UASM_I2_A_B(cfc1);   // rt, rd
UASM_I2_A_B(ctc1);   // rt, rd
UASM_I2_A_B(wsbh);   // rd, rt
UASM_I3_C0(mfc0);
UASM_I3_C0(mtc0);
UASM_I3_C0(mfhc0);
UASM_I3_C0(mthc0);
UASM_I3_C0(dmfc0);
UASM_I3_C0(dmtc0);
UASM_I4_BITS(ext);
UASM_I4_BITS(ins);
UASM_I4_BITS(dins);
UASM_I4_BITS(dinsm);
UASM_I0(eret);
UASM_I0(rfe);
UASM_I0(tlbp);
UASM_I0(tlbr);
UASM_I0(tlbwi);
UASM_I0(tlbwr);
UASM_I1_A(syscall);  // code
UASM_I1_A(wait);     // code
UASM_I1_A(sync);     // stype
UASM_I2_A_B(cfcmsa);  // general register, MSA control register
UASM_I2_A_B(ctcmsa);  // MSA control register, general register
UASM_I2_A_B(ldpte);   // rs, rd
void uasm_i_lddir(u32 **buf, unsigned int rt, unsigned int rs, unsigned int rd);

#undef UASM_I3_RT_RS_SIMM
#undef UASM_I3_RT_RS_UIMM
#undef UASM_I3_RD_RS_RT
#undef UASM_I3_RD_RT_RS
#undef UASM_I3_RD_RT_SH
#undef UASM_I3_RT_OFF_BASE
#undef UASM_I3_RS_RT_BOFF
#undef UASM_I2_RS_BOFF
#undef UASM_I2_A_B
#undef UASM_I1_A
#undef UASM_I0
#undef UASM_I3_C0
#undef UASM_I4_BITS

// Pseudo-instructions.
inline void uasm_i_nop(u32 **buf) { uasm_i_sll(buf, 0, 0, 0); }
inline void uasm_i_ehb(u32 **buf) { uasm_i_sll(buf, 0, 0, 3); }  // execution hazard barrier
inline void uasm_i_b(u32 **buf, int offset) { uasm_i_beq(buf, 0, 0, offset); }
inline void uasm_i_beqz(u32 **buf, unsigned int rs, int offset) { uasm_i_beq(buf, rs, 0, offset); }
inline void uasm_i_bnez(u32 **buf, unsigned int rs, int offset) { uasm_i_bne(buf, rs, 0, offset); }

// The word-sized operations of generic generator code: 32-bit forms.
inline void UASM_i_LW(u32 **buf, unsigned int rt, int off, unsigned int base) { uasm_i_lw(buf, rt, off, base); }
inline void UASM_i_SW(u32 **buf, unsigned int rt, int off, unsigned int base) { uasm_i_sw(buf, rt, off, base); }
inline void UASM_i_ADDIU(u32 **buf, unsigned int rt, unsigned int rs, int imm) { uasm_i_addiu(buf, rt, rs, imm); }
inline void UASM_i_ADDU(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt) { uasm_i_addu(buf, rd, rs, rt); }
inline void UASM_i_SLL(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sh) { uasm_i_sll(buf, rd, rt, sh); }
inline void UASM_i_SRL(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sh) { uasm_i_srl(buf, rd, rt, sh); }

// Address loading.
int uasm_rel_hi(long value);  // upper half, corrected for the sign of the low half
int uasm_rel_lo(long value);  // low half, sign-extended
void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr);  // lui only
void UASM_i_LA(u32 **buf, unsigned int rs, long addr);         // lui, and addiu when needed
inline bool uasm_in_compat_space_p(long) { return true; }

// Labels and relocations.
void uasm_build_label(uasm_label **lab, u32 *addr, int lid);
void uasm_r_mips_pc16(uasm_reloc **rel, u32 *addr, int lid);
void uasm_resolve_relocs(uasm_reloc *rel, const uasm_label *lab);
void uasm_move_relocs(uasm_reloc *rel, u32 *first, u32 *end, long off);
void uasm_move_labels(uasm_label *lab, u32 *first, u32 *end, long off);
void uasm_copy_handler(uasm_reloc *rel, uasm_label *lab, u32 *first, u32 *end, u32 *target);
int uasm_insn_has_bdelay(const uasm_reloc *rel, const u32 *addr);

// Branches to labels: record a relocation here, then write the branch with
// offset 0.
void uasm_il_b(u32 **p, uasm_reloc **r, int lid);
void uasm_il_beq(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int rt, int lid);
void uasm_il_beqz(u32 **p, uasm_reloc **r, unsigned int rs, int lid);
void uasm_il_beqzl(u32 **p, uasm_reloc **r, unsigned int rs, int lid);
void uasm_il_bne(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int rt, int lid);
void uasm_il_bnez(u32 **p, uasm_reloc **r, unsigned int rs, int lid);
void uasm_il_bgez(u32 **p, uasm_reloc **r, unsigned int rs, int lid);
void uasm_il_bgezl(u32 **p, uasm_reloc **r, unsigned int rs, int lid);
void uasm_il_bltz(u32 **p, uasm_reloc **r, unsigned int rs, int lid);
void uasm_il_bbit0(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int bit, int lid);
void uasm_il_bbit1(u32 **p, uasm_reloc **r, unsigned int rs, unsigned int bit, int lid);

}  // namespace varnu
