// The coprocessor-1 instruction emulator, driven the way the exception
// handlers drive it: a table of assembled instruction words (made by the
// cross assembler), the register, memory and FCSR state before, and the
// state, signal and counters after.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_port.h"
#include "fpuemu_insns.h"

#include <mips/fpu_emulator.h>
#include <mips/signal.h>

namespace {

using namespace varnu;
using namespace fpuinsn;
using fpufake::g;

// Mapped over CODE_SIZE bytes, readable but not writable, in each row; code is stored into its
// pages directly.
constexpr u32 CODE = 0x00400000;
// Register 8 is set to DATA before each row, so the base-register loads and stores reach DATA plus
// their offset unless a row sets register 8 itself.
constexpr u32 DATA = 0x10000000;
// Read-only page, target of the store that must give SIGSEGV.
constexpr u32 RODATA = 0x30000000;
// Two pages; the word at CODE + CODE_SIZE is unmapped, which one fault row relies on.
constexpr u32 CODE_SIZE = 8192;

// ISA-level words of the fake boot processor.
constexpr s32 ISA_R1 = 0x11;      // this core: MIPS II + MIPS32 release 1
constexpr s32 ISA_MIPS3 = 0x002;  // L and D64 gates
constexpr s32 ISA_MIPS4 = 0x004;  // X and L gates
constexpr s32 ISA_R6 = 0x100;     // MIPS32 release 6

// Initial contents of FPR slot n: high word 0xA0000000 + n, low word 0x50000000 + n, e.g. slot 2
// holds 0xA000000250000002, so each expected value shows which half of which slot it came from.
u64 default_slot(u32 n) { return (u64(0xA0000000u + n) << 32) | (0x50000000u + n); }

// END is zero, so the unused entries of a row's pre and post arrays are END and fall through the
// default branches.
enum kind : u8 { END, GPR, FPR, FCSR, BD, MEM, FIXED, FAULT };
// One piece of state: its kind, a register number, slot number or address in n, and the value in
// v.
struct kv {
  kind k;
  u32 n;
  u64 v;
};
// G sets general register n; F sets a whole 64-bit slot, not a single-precision register.
constexpr kv G(u32 n, u32 v) { return {GPR, n, v}; }
constexpr kv F(u32 n, u64 v) { return {FPR, n, v}; }
constexpr kv C(u32 v) { return {FCSR, 0, v}; }
// M is a 32-bit word at address a: in pre it is written before the call, in post it is read back
// after it.
constexpr kv M(u32 a, u32 v) { return {MEM, a, v}; }
// In pre, sets Cause.BD before the call; in post, expects BD still set after it.
constexpr kv BDSET{BD, 0, 1};
// FIX goes into the fake's fcsr_fixed and is read only from pre; FA names the expected fault
// address and is read only from post.
constexpr kv FIX(u32 v) { return {FIXED, 0, v}; }
constexpr kv FA(u32 v) { return {FAULT, 0, v}; }

// Expected values of fpuemu_stats[0] after the single handler call, compared one by one.
struct counts {
  u32 emulated, loads, stores, cp1ops, cp1xops, errors;
};

// One handler call: ISA word, run flag, entry EPC with its code, state before, and the signal,
// EPC, changed state and counters after.
struct row {
  const char *name;
  s32 isa;
  // Third argument of the handler: 1 emulates one instruction, 0 runs on through the following FP
  // instructions.
  int one_insn;
  u32 at;        // EPC at entry; the code is placed there
  // Up to six words stored from at onward; see the length rule in the test body.
  u32 code[6];
  kv pre[6];
  // Signal the handler must return, 0 for none.
  int sig;
  u32 epc;       // EPC on return
  // Only the state that changes: everything not named must equal its value after pre.
  kv post[6];
  counts c;
};

// Shorthands: one emulated instruction with or without a COP1 arithmetic op.
constexpr counts E1{1, 0, 0, 0, 0, 0};
// A1 also counts one COP1 arithmetic operation; NONE is for the zero word, which is not counted.
constexpr counts A1{1, 0, 0, 1, 0, 0};
constexpr counts NONE{0, 0, 0, 0, 0, 0};

// Worked reading: mtc1 $f3 with register 3 = 0x12345678 expects slot 2 = 0x1234567850000002, the
// new high half over the default low half 0x50000002; ldc1 with 0x89ABCDEF at DATA + 16 and
// 0x01234567 at DATA + 20 expects 0x0123456789ABCDEF, the lower address being the low half; a row
// that traps or is refused expects EPC unchanged at the instruction.
const row rows[] = {
    // --- The paired register model --------------------------------------
    {"mtc1 $f3 writes only the high half of slot 2", ISA_R1, 1, CODE, {MTC1_3_F3},
     {G(3, 0x12345678)}, 0, CODE + 4, {F(2, 0x1234567850000002ull)}, E1},
    {"mtc1 $f2 leaves the high half of slot 2", ISA_R1, 1, CODE, {MTC1_3_F2},
     {G(3, 0x12345678)}, 0, CODE + 4, {F(2, 0xA000000212345678ull)}, E1},
    {"mtc1 from $0 writes zero", ISA_R1, 1, CODE, {MTC1_0_F4}, {}, 0, CODE + 4,
     {F(4, 0xA000000400000000ull)}, E1},
    {"mfc1 $f3 reads the high half of slot 2", ISA_R1, 1, CODE, {MFC1_4_F3}, {}, 0, CODE + 4,
     {G(4, 0xA0000002)}, E1},
    {"mfc1 $f2 reads the low half", ISA_R1, 1, CODE, {MFC1_4_F2}, {}, 0, CODE + 4,
     {G(4, 0x50000002)}, E1},
    {"mfc1 to $0 writes no register", ISA_R1, 1, CODE, {MFC1_0_F2}, {}, 0, CODE + 4, {}, E1},
    {"lwc1 $f5 loads the high half of slot 4", ISA_R1, 1, CODE, {LWC1_F5},
     {M(DATA + 8, 0xCAFEBABE)}, 0, CODE + 4, {F(4, 0xCAFEBABE50000004ull)}, {1, 1, 0, 0, 0, 0}},
    {"lwc1 with a negative offset", ISA_R1, 1, CODE, {LWC1_F4_NEG},
     {G(8, DATA + 8), M(DATA + 4, 0x11223344)}, 0, CODE + 4, {F(4, 0xA000000411223344ull)},
     {1, 1, 0, 0, 0, 0}},
    {"ldc1 loads the low word first", ISA_R1, 1, CODE, {LDC1_F6},
     {M(DATA + 16, 0x89ABCDEF), M(DATA + 20, 0x01234567)}, 0, CODE + 4,
     {F(6, 0x0123456789ABCDEFull)}, {1, 1, 0, 0, 0, 0}},
    {"ldc1 $f7 ignores the low bit of the register", ISA_R1, 1, CODE, {LDC1_F7},
     {M(DATA + 16, 0x89ABCDEF), M(DATA + 20, 0x01234567)}, 0, CODE + 4,
     {F(6, 0x0123456789ABCDEFull)}, {1, 1, 0, 0, 0, 0}},
    {"swc1 $f3 stores the high half of slot 2", ISA_R1, 1, CODE, {SWC1_F3}, {}, 0, CODE + 4,
     {M(DATA, 0xA0000002)}, {1, 0, 1, 0, 0, 0}},
    {"sdc1 stores low then high word", ISA_R1, 1, CODE, {SDC1_F4}, {}, 0, CODE + 4,
     {M(DATA + 8, 0x50000004), M(DATA + 12, 0xA0000004)}, {1, 0, 1, 0, 0, 0}},
    {"mov.d copies a slot", ISA_R1, 1, CODE, {MOV_D_F8_F2}, {}, 0, CODE + 4,
     {F(8, 0xA000000250000002ull)}, A1},
    {"mov.s to an odd register writes the high half", ISA_R1, 1, CODE, {MOV_S_F9_F2}, {}, 0,
     CODE + 4, {F(8, 0x5000000250000008ull)}, A1},
    {"mov.s repeats the previous Cause in its rebuild", ISA_R1, 1, CODE, {MOV_S_F0_F5},
     {C(0x00001000)}, 0, CODE + 4, {F(0, 0xA0000000A0000004ull), C(0x00001004)}, A1},

    // --- Control registers ---------------------------------------------------
    {"cfc1 FIR gives the boot processor's FPU word", ISA_R1, 1, CODE, {CFC1_5_FIR}, {}, 0,
     CODE + 4, {G(5, 0x00830000)}, E1},
    {"cfc1 from control register 1 gives 0", ISA_R1, 1, CODE, {CFC1_5_1},
     {G(5, 0xFFFFFFFF), C(0xFFFFFFFF)}, 0, CODE + 4, {G(5, 0)}, E1},
    {"cfc1 FCCR packs the condition codes", ISA_R1, 1, CODE, {CFC1_5_FCCR},
     {C(0x82800003)}, 0, CODE + 4, {G(5, 0x83)}, E1},
    {"cfc1 FEXR shows Cause and Flags", ISA_R1, 1, CODE, {CFC1_5_FEXR}, {C(0xFFFFFFFF)}, 0,
     CODE + 4, {G(5, 0x0003F07C)}, E1},
    {"cfc1 FENR shows Enables, RM and FS in bit 2", ISA_R1, 1, CODE, {CFC1_5_FENR},
     {C(0x01000F83)}, 0, CODE + 4, {G(5, 0x00000F87)}, E1},
    {"cfc1 FENR hides the other bits", ISA_R1, 1, CODE, {CFC1_5_FENR}, {C(0xFEFFF07C)}, 0,
     CODE + 4, {G(5, 0)}, E1},
    {"cfc1 FCSR", ISA_R1, 1, CODE, {CFC1_5_FCSR}, {C(0x0103F07F)}, 0, CODE + 4,
     {G(5, 0x0103F07F)}, E1},
    {"cfc1 to $0 writes no register", ISA_R1, 1, CODE, {CFC1_0_FCSR}, {C(0x00000003)}, 0,
     CODE + 4, {}, E1},
    {"ctc1 FIR is ignored", ISA_R1, 1, CODE, {CTC1_5_FIR}, {G(5, 0xFFFFFFFF), C(0x3)}, 0,
     CODE + 4, {}, E1},
    {"ctc1 FCCR sets the condition codes", ISA_R1, 1, CODE, {CTC1_5_FCCR},
     {G(5, 0xFFFFFF81), C(0x00000003)}, 0, CODE + 4, {C(0x80800003)}, E1},
    {"ctc1 FCCR clears them and keeps FS", ISA_R1, 1, CODE, {CTC1_5_FCCR},
     {G(5, 0), C(0xFF800000)}, 0, CODE + 4, {C(0x01000000)}, E1},
    {"ctc1 FEXR writes Cause and Flags only", ISA_R1, 1, CODE, {CTC1_5_FEXR},
     {G(5, 0xFFFFFFFF), C(0x01000003)}, 0, CODE + 4, {C(0x0103F07F)}, E1},
    {"ctc1 FENR writes Enables, RM and FS", ISA_R1, 1, CODE, {CTC1_5_FENR},
     {G(5, 0x00000007), C(0x0003F07C)}, 0, CODE + 4, {C(0x0103F07F)}, E1},
    {"ctc1 FENR enabling a raised cause traps", ISA_R1, 1, CODE, {CTC1_5_FENR},
     {G(5, 0x00000800), C(0x00010040)}, SIGFPE, CODE, {C(0x00010840)}, E1},
    {"ctc1 FCSR keeps the read-only bits", ISA_R1, 1, CODE, {CTC1_5_FCSR},
     {G(5, 0x00080003), C(0x00040000), FIX(0x003C0000)}, 0, CODE + 4, {C(0x00040003)}, E1},
    {"ctc1 FCSR with Cause V and Enable V traps and keeps the value", ISA_R1, 1, CODE,
     {CTC1_5_FCSR}, {G(5, 0x00010800)}, SIGFPE, CODE, {C(0x00010800)}, E1},
    {"ctc1 from $0 clears FCSR", ISA_R1, 1, CODE, {CTC1_0_FCSR}, {C(0x0103F07F)}, 0, CODE + 4,
     {C(0)}, E1},

    // --- Arithmetic traps: the destination is not written ---------------------
    {"add.s overflow with Enable O traps", ISA_R1, 1, CODE, {ADD_S_F0_F2_F4},
     {F(2, 0x7F7FFFFF), F(4, 0x7F7FFFFF), C(0x00000200)}, SIGFPE, CODE, {C(0x00005214)}, A1},
    {"add.s overflow untrapped gives infinity", ISA_R1, 1, CODE, {ADD_S_F0_F2_F4},
     {F(2, 0x7F7FFFFF), F(4, 0x7F7FFFFF)}, 0, CODE + 4,
     {F(0, 0xA00000007F800000ull), C(0x00005014)}, A1},
    {"div.d by zero with Enable Z traps", ISA_R1, 1, CODE, {DIV_D_F0_F2_F4},
     {F(2, 0x3FF0000000000000ull), F(4, 0), C(0x00000400)}, SIGFPE, CODE, {C(0x00008420)}, A1},
    {"sqrt.s of -1 with Enable V traps", ISA_R1, 1, CODE, {SQRT_S_F0_F2},
     {F(2, 0xBF800000), C(0x00000800)}, SIGFPE, CODE, {C(0x00010840)}, A1},
    {"add.d inexact with Enable I traps", ISA_R1, 1, CODE, {ADD_D_F0_F2_F4},
     {F(2, 0x3FF0000000000000ull), F(4, 0x3C30000000000000ull), C(0x00000080)}, SIGFPE, CODE,
     {C(0x00001084)}, A1},
    {"add.s on odd registers uses the high halves", ISA_R1, 1, CODE, {ADD_S_F1_F3_F5},
     {F(2, 0x3F80000000000000ull), F(4, 0x4000000000000000ull)}, 0, CODE + 4,
     {F(0, 0x4040000050000000ull)}, A1},

    // --- Floating-point branches -----------------------------------------------
    {"bc1f not taken continues at the delay slot", ISA_R1, 1, CODE, {BC1F_P16, ADD_S_F0_F2_F4},
     {C(0x00800000)}, 0, CODE + 4, {}, E1},
    {"bc1fl not taken skips its delay slot", ISA_R1, 1, CODE, {BC1FL_P16, ADD_S_F0_F2_F4},
     {C(0x00800000)}, 0, CODE + 8, {}, E1},
    {"bc1t not taken", ISA_R1, 1, CODE, {BC1T_P16, ADD_S_F0_F2_F4}, {}, 0, CODE + 4, {}, E1},
    {"bc1t taken runs an FP delay slot and goes to the target", ISA_R1, 1, CODE,
     {BC1T_P16, ADD_S_F0_F2_F4}, {C(0x00800000), F(2, 0x3F800000), F(4, 0x40000000)}, 0,
     CODE + 16, {F(0, 0xA000000040400000ull)}, {2, 0, 0, 1, 0, 0}},
    {"bc1t taken with a load in the delay slot", ISA_R1, 1, CODE, {BC1T_P16, LWC1_F5},
     {C(0x00800000), M(DATA + 8, 0x600DF00D)}, 0, CODE + 16, {F(4, 0x600DF00D50000004ull)},
     {2, 1, 0, 0, 0, 0}},
    {"bc1t taken with a zero delay slot goes straight to the target", ISA_R1, 1, CODE,
     {BC1T_P16, 0}, {C(0x00800000)}, 0, CODE + 16, {M(EMUPAGE_BASE, 0)}, E1},
    {"bc1t taken with an integer delay slot arms a frame", ISA_R1, 1, CODE,
     {BC1T_P16, ADDIU_9_9_1}, {C(0x00800000)}, 0, EMUPAGE_BASE,
     {M(EMUPAGE_BASE, ADDIU_9_9_1), M(EMUPAGE_BASE + 4, 0x0202000D), BDSET}, E1},
    {"bc1tl on condition code 3, taken", ISA_R1, 1, CODE, {BC1TL_CC3_P16, ADD_S_F0_F2_F4},
     {C(0x08000000)}, 0, CODE + 16, {F(0, 0xA000000050800003ull)}, {2, 0, 0, 1, 0, 0}},
    {"bc1tl on condition code 3, not taken", ISA_R1, 1, CODE, {BC1TL_CC3_P16, ADD_S_F0_F2_F4},
     {C(0x00800000)}, 0, CODE + 8, {}, E1},
    {"bc1t on condition code 7", ISA_R1, 1, CODE, {BC1T_CC7_P16, 0}, {C(0x80000000)}, 0,
     CODE + 16, {}, E1},
    {"bc1t taken with movt in the delay slot", ISA_R1, 1, CODE, {BC1T_P16, MOVT_11_12_CC1},
     {C(0x02800000), G(12, 0x77)}, 0, CODE + 16, {G(11, 0x77)}, {2, 0, 0, 0, 0, 0}},
    {"bc1t taken with COP1X in the delay slot on this core", ISA_R1, 1, CODE,
     {BC1T_P16, LWXC1_F5}, {C(0x00800000)}, SIGILL, CODE, {BDSET}, E1},
    {"bc1t taken with COP1X in the delay slot on MIPS IV", ISA_MIPS4, 1, CODE,
     {BC1T_P16, LWXC1_F5}, {C(0x00800000), G(9, 8), M(DATA + 8, 0xFEEDFACE)}, 0, CODE + 16,
     {F(4, 0xFEEDFACE50000004ull)}, {2, 1, 0, 0, 1, 0}},
    {"bc1t in a delay slot takes the SIGILL path", ISA_R1, 1, CODE, {BEQ_4_5_P16, BC1T_P16},
     {BDSET, C(0x00800000)}, SIGILL, CODE, {BDSET}, E1},
    {"a taken bc1t to a lower address ends the run", ISA_R1, 0, CODE + 16,
     {BC1T_M16, ADD_S_F0_F2_F4, MTC1_3_F2}, {C(0x00800000)}, 0, CODE,
     {F(0, 0xA000000050800003ull)}, {2, 0, 0, 1, 0, 0}},

    // --- Runs and the SIGILL path -------------------------------------------------
    {"a first word that is no FP instruction gives SIGILL", ISA_R1, 0, CODE, {ADDIU_9_9_1}, {},
     SIGILL, CODE, {}, E1},
    {"two FP instructions then an integer one", ISA_R1, 0, CODE,
     {MTC1_3_F2, MFC1_4_F3, ADDIU_9_9_1}, {G(3, 7)}, 0, CODE + 8,
     {F(2, 0xA000000200000007ull), G(4, 0xA0000002)}, {3, 0, 0, 0, 0, 0}},
    {"a zero word is skipped without counting", ISA_R1, 1, CODE, {0, MTC1_3_F2}, {}, 0,
     CODE + 4, {}, NONE},
    {"in a run the word after a zero word is examined", ISA_R1, 0, CODE,
     {0, MTC1_3_F2, ADDIU_9_9_1}, {G(3, 9)}, 0, CODE + 8, {F(2, 0xA000000200000009ull)},
     {2, 0, 0, 0, 0, 0}},

    // --- Faults -------------------------------------------------------------------------
    {"lwc1 at the address limit gives SIGBUS", ISA_R1, 1, CODE, {LWC1_F5},
     {G(8, 0x7FFFFFF8)}, SIGBUS, CODE, {FA(0x80000000)}, {1, 1, 0, 0, 0, 1}},
    {"ldc1 whose end crosses the limit gives SIGBUS", ISA_R1, 1, CODE, {LDC1_F6},
     {G(8, 0x7FFFFFEC)}, SIGBUS, CODE, {FA(0x7FFFFFFC)}, {1, 1, 0, 0, 0, 1}},
    {"ldc1 from an unmapped page gives SIGSEGV", ISA_R1, 1, CODE, {LDC1_F6}, {G(8, 0x20000000)},
     SIGSEGV, CODE, {FA(0x20000010)}, {1, 1, 0, 0, 0, 1}},
    {"sdc1 to a read-only page gives SIGSEGV", ISA_R1, 1, CODE, {SDC1_F4}, {G(8, RODATA)},
     SIGSEGV, CODE, {FA(RODATA + 8)}, {1, 0, 1, 0, 0, 1}},
    {"swc1 to an unmapped page gives SIGSEGV", ISA_R1, 1, CODE, {SWC1_F3}, {G(8, 0x20000000)},
     SIGSEGV, CODE, {FA(0x20000000)}, {1, 0, 1, 0, 0, 1}},
    {"an unreadable instruction gives SIGBUS", ISA_R1, 1, 0x50000000, {}, {}, SIGBUS,
     0x50000000, {FA(0x50000000)}, {0, 0, 0, 0, 0, 1}},
    {"an unreadable word after the instruction gives SIGBUS", ISA_R1, 1, CODE + CODE_SIZE - 4,
     {MTC1_3_F2}, {}, SIGBUS, CODE + CODE_SIZE - 4, {FA(CODE + CODE_SIZE)}, {0, 0, 0, 0, 0, 1}},

    // --- Compares and conditional moves ---------------------------------------------
    {"c.seq.s with a NaN sets V only and clears the condition", ISA_R1, 1, CODE,
     {C_SEQ_S_F2_F4}, {F(2, 0x7FBFFFFF), C(0x00800000)}, 0, CODE + 4, {C(0x00010040)}, A1},
    {"c.seq.s with a NaN and Enable V traps, condition untouched", ISA_R1, 1, CODE,
     {C_SEQ_S_F2_F4}, {F(2, 0x7FBFFFFF), C(0x00800800)}, SIGFPE, CODE, {C(0x00810840)}, A1},
    {"c.un.s with a quiet NaN is true without invalid", ISA_R1, 1, CODE, {C_UN_S_F2_F4},
     {F(2, 0x7FBFFFFF)}, 0, CODE + 4, {C(0x00800000)}, A1},
    {"c.lt.d sets condition code 5", ISA_R1, 1, CODE, {C_LT_D_CC5},
     {F(2, 0x3FF0000000000000ull), F(4, 0x4000000000000000ull)}, 0, CODE + 4, {C(0x20000000)},
     A1},
    {"c.eq.d is refused on release 6", ISA_R6, 1, CODE, {C_EQ_D_F2_F4}, {}, SIGILL, CODE, {},
     A1},
    {"movn.s not moving leaves FCSR and its Cause alone", ISA_R1, 1, CODE, {MOVN_S_F0_F2_7},
     {C(0x00003004)}, 0, CODE + 4, {}, A1},
    {"movn.s moving clears the Cause", ISA_R1, 1, CODE, {MOVN_S_F0_F2_7},
     {G(7, 1), C(0x00003004)}, 0, CODE + 4, {F(0, 0xA000000050000002ull), C(0x00000004)}, A1},
    {"movz.d moves when the register is zero", ISA_R1, 1, CODE, {MOVZ_D_F0_F2_7}, {}, 0,
     CODE + 4, {F(0, 0xA000000250000002ull)}, A1},
    {"movf.d moves on a clear condition", ISA_R1, 1, CODE, {MOVF_D_F0_F2_CC2}, {}, 0, CODE + 4,
     {F(0, 0xA000000250000002ull)}, A1},
    {"movt.s does not move on a clear condition", ISA_R1, 1, CODE, {MOVT_S_F0_F2_CC2}, {}, 0,
     CODE + 4, {}, A1},
    {"movt moves a general register on a set condition", ISA_R1, 1, CODE, {MOVT_11_12_CC1},
     {C(0x02000000), G(12, 5)}, 0, CODE + 4, {G(11, 5)}, E1},
    {"movf does not move on a set condition", ISA_R1, 1, CODE, {MOVF_11_12_CC0},
     {C(0x00800000), G(12, 5)}, 0, CODE + 4, {}, E1},

    // --- Conversions ------------------------------------------------------------------
    {"round.w.s with RM 3 rounds to nearest and keeps RM", ISA_R1, 1, CODE, {ROUND_W_S_F0_F2},
     {F(2, 0x40200000), C(0x00000003)}, 0, CODE + 4, {F(0, 0xA000000000000002ull), C(0x00001007)},
     A1},
    {"trunc.w.d of -2.5", ISA_R1, 1, CODE, {TRUNC_W_D_F0_F2}, {F(2, 0xC004000000000000ull)}, 0,
     CODE + 4, {F(0, 0xA0000000FFFFFFFEull), C(0x00001004)}, A1},
    {"cvt.d.s of 1.5", ISA_R1, 1, CODE, {CVT_D_S_F0_F2}, {F(2, 0x3FC00000)}, 0, CODE + 4,
     {F(0, 0x3FF8000000000000ull)}, A1},
    {"cvt.s.w of 16777217 rounds", ISA_R1, 1, CODE, {CVT_S_W_F0_F2}, {F(2, 0x01000001)}, 0,
     CODE + 4, {F(0, 0xA00000004B800000ull), C(0x00001004)}, A1},

    // --- Gated instructions: SIGILL on this core, performed where the gate opens ------
    {"mfhc1 is refused on this core", ISA_R1, 1, CODE, {MFHC1_4_F3}, {}, SIGILL, CODE, {}, E1},
    {"mthc1 is refused on this core", ISA_R1, 1, CODE, {MTHC1_4_F3}, {}, SIGILL, CODE, {}, E1},
    {"mthc1 $f3 on release 6 writes slot 3 itself", ISA_R6, 1, CODE, {MTHC1_4_F3},
     {G(4, 0xDEADBEEF)}, 0, CODE + 4, {F(3, 0xDEADBEEF50000003ull)}, E1},
    {"mfhc1 $f3 on release 6 reads slot 3 itself", ISA_R6, 1, CODE, {MFHC1_4_F3}, {}, 0,
     CODE + 4, {G(4, 0xA0000003)}, E1},
    {"dmfc1 is refused on this core", ISA_R1, 1, CODE, {DMFC1_4_F3}, {}, SIGILL, CODE, {}, E1},
    {"dmfc1 on MIPS III", ISA_MIPS3, 1, CODE, {DMFC1_4_F3}, {}, 0, CODE + 4,
     {G(4, 0x50000002)}, E1},
    {"dmtc1 on MIPS III zero-extends", ISA_MIPS3, 1, CODE, {DMTC1_4_F3}, {G(4, 0x80000001)}, 0,
     CODE + 4, {F(2, 0x0000000080000001ull)}, E1},
    {"lwxc1 is refused on this core", ISA_R1, 1, CODE, {LWXC1_F5}, {}, SIGILL, CODE, {}, E1},
    {"lwxc1 on MIPS IV", ISA_MIPS4, 1, CODE, {LWXC1_F5}, {G(9, 8), M(DATA + 8, 0x1234)}, 0,
     CODE + 4, {F(4, 0x0000123450000004ull)}, {1, 1, 0, 0, 1, 0}},
    {"ldxc1 on MIPS IV", ISA_MIPS4, 1, CODE, {LDXC1_F6},
     {G(9, 16), M(DATA + 16, 1), M(DATA + 20, 2)}, 0, CODE + 4, {F(6, 0x0000000200000001ull)},
     {1, 1, 0, 0, 1, 0}},
    {"swxc1 on MIPS IV", ISA_MIPS4, 1, CODE, {SWXC1_F3}, {G(9, 4)}, 0, CODE + 4,
     {M(DATA + 4, 0xA0000002)}, {1, 0, 1, 0, 1, 0}},
    {"sdxc1 on MIPS IV", ISA_MIPS4, 1, CODE, {SDXC1_F4}, {G(9, 8)}, 0, CODE + 4,
     {M(DATA + 8, 0x50000004), M(DATA + 12, 0xA0000004)}, {1, 0, 1, 0, 1, 0}},
    {"sdxc1 to a bad address gives SIGBUS", ISA_MIPS4, 1, CODE, {SDXC1_F4},
     {G(8, 0x7FFFFFF8), G(9, 4)}, SIGBUS, CODE, {FA(0x7FFFFFFC)}, {1, 0, 1, 0, 1, 1}},
    {"prefx does nothing", ISA_MIPS4, 1, CODE, {PREFX}, {}, 0, CODE + 4, {}, {1, 0, 0, 0, 1, 0}},
    {"madd.s on MIPS IV", ISA_MIPS4, 1, CODE, {MADD_S_F0},
     {F(2, 0x40000000), F(4, 0x40400000), F(6, 0x3F800000)}, 0, CODE + 4,
     {F(0, 0xA000000040E00000ull)}, {1, 0, 0, 0, 1, 0}},
    {"madd.s overflowing with Enable O traps with fd written", ISA_MIPS4, 1, CODE, {MADD_S_F0},
     {F(2, 0x7F7FFFFF), F(4, 0x40000000), F(6, 0), C(0x00000200)}, SIGFPE, CODE,
     {F(0, 0xA00000007F800000ull), C(0x00005214)}, {1, 0, 0, 0, 1, 0}},
    {"nmsub.s on MIPS IV", ISA_MIPS4, 1, CODE, {NMSUB_S_F0},
     {F(2, 0x40000000), F(4, 0x40400000), F(6, 0x3F800000)}, 0, CODE + 4,
     {F(0, 0xA0000000C0A00000ull)}, {1, 0, 0, 0, 1, 0}},
    {"madd.d on MIPS IV", ISA_MIPS4, 1, CODE, {MADD_D_F0},
     {F(2, 0x4000000000000000ull), F(4, 0x4008000000000000ull), F(6, 0x3FF0000000000000ull)}, 0,
     CODE + 4, {F(0, 0x401C000000000000ull)}, {1, 0, 0, 0, 1, 0}},
    {"recip.s is refused on this core", ISA_R1, 1, CODE, {RECIP_S_F0_F2}, {}, SIGILL, CODE, {}, A1},
    {"recip.s on MIPS IV", ISA_MIPS4, 1, CODE, {RECIP_S_F0_F2}, {F(2, 0x40000000)}, 0, CODE + 4,
     {F(0, 0xA00000003F000000ull)}, A1},
    {"rsqrt.d on MIPS IV", ISA_MIPS4, 1, CODE, {RSQRT_D_F0_F2}, {F(2, 0x4010000000000000ull)}, 0,
     CODE + 4, {F(0, 0x3FE0000000000000ull)}, A1},
    {"cvt.l.d is refused on this core", ISA_R1, 1, CODE, {CVT_L_D_F0_F2}, {}, SIGILL, CODE, {}, A1},
    {"cvt.l.d on MIPS III", ISA_MIPS3, 1, CODE, {CVT_L_D_F0_F2},
     {F(2, 0x4202A05F20000000ull)}, 0, CODE + 4, {F(0, 0x00000002540BE400ull)}, A1},
    {"floor.l.s on MIPS III", ISA_MIPS3, 1, CODE, {FLOOR_L_S_F0_F2}, {F(2, 0xC0200000)}, 0,
     CODE + 4, {F(0, 0xFFFFFFFFFFFFFFFDull), C(0x00001004)}, A1},
    {"cvt.s.l is refused on this core", ISA_R1, 1, CODE, {CVT_S_L_F0_F2}, {}, SIGILL, CODE, {}, A1},
    {"cvt.s.l on MIPS III", ISA_MIPS3, 1, CODE, {CVT_S_L_F0_F2}, {F(2, 0xFFFFFFFFFFFFFFFDull)},
     0, CODE + 4, {F(0, 0xA0000000C0400000ull)}, A1},
    {"cvt.d.l on MIPS III", ISA_MIPS3, 1, CODE, {CVT_D_L_F0_F2}, {F(2, 0x0000000100000000ull)},
     0, CODE + 4, {F(0, 0x41F0000000000000ull)}, A1},
    {"sel.d is refused on this core", ISA_R1, 1, CODE, {SEL_D_F0_F2_F4}, {}, SIGILL, CODE, {}, A1},
    {"sel.d picks fs on a clear bit 0 of fd", ISA_R6, 1, CODE, {SEL_D_F0_F2_F4},
     {F(0, 0xA000000050000000ull)}, 0, CODE + 4, {F(0, 0xA000000250000002ull)}, A1},
    {"sel.d picks ft on a set bit 0 of fd", ISA_R6, 1, CODE, {SEL_D_F0_F2_F4}, {F(0, 1)}, 0,
     CODE + 4, {F(0, 0xA000000450000004ull)}, A1},
    {"seleqz.s gives zero on a set bit 0 of ft", ISA_R6, 1, CODE, {SELEQZ_S_F0_F2_F4},
     {F(4, 0x3)}, 0, CODE + 4, {F(0, 0xA000000000000000ull)}, A1},
    {"selnez.s gives fs on a set bit 0 of ft", ISA_R6, 1, CODE, {SELNEZ_S_F0_F2_F4},
     {F(4, 0x3), C(0x00001000)}, 0, CODE + 4, {F(0, 0xA000000050000002ull), C(0)}, A1},
    {"maddf.s", ISA_R6, 1, CODE, {MADDF_S_F0},
     {F(0, 0x3F800000), F(2, 0x40000000), F(4, 0x40400000)}, 0, CODE + 4,
     {F(0, 0x40E00000)}, A1},
    {"msubf.d", ISA_R6, 1, CODE, {MSUBF_D_F0},
     {F(0, 0x3FF0000000000000ull), F(2, 0x4000000000000000ull), F(4, 0x4008000000000000ull)}, 0,
     CODE + 4, {F(0, 0xC014000000000000ull)}, A1},
    {"rint.d of 2.5", ISA_R6, 1, CODE, {RINT_D_F0_F2}, {F(2, 0x4004000000000000ull)}, 0,
     CODE + 4, {F(0, 0x4000000000000000ull), C(0x00000004)}, A1},
    {"class.s of -0", ISA_R6, 1, CODE, {CLASS_S_F0_F2}, {F(2, 0x80000000)}, 0, CODE + 4,
     {F(0, 0xA000000000000020ull)}, A1},
    {"min.d", ISA_R6, 1, CODE, {MIN_D_F0_F2_F4},
     {F(2, 0xC008000000000000ull), F(4, 0xC000000000000000ull)}, 0, CODE + 4,
     {F(0, 0xC008000000000000ull)}, A1},
    {"maxa.s", ISA_R6, 1, CODE, {MAXA_S_F0_F2_F4}, {F(2, 0xC0E00000), F(4, 0x40400000)}, 0,
     CODE + 4, {F(0, 0xA0000000C0E00000ull)}, A1},
    {"cmp.eq.s true gives all ones", ISA_R6, 1, CODE, {CMP_EQ_S_F0},
     {F(2, 0x3F800000), F(4, 0x3F800000)}, 0, CODE + 4, {F(0, 0xA0000000FFFFFFFFull)}, A1},
    {"cmp.eq.s false gives zero", ISA_R6, 1, CODE, {CMP_EQ_S_F0}, {}, 0, CODE + 4,
     {F(0, 0xA000000000000000ull)}, A1},
    {"cmp.sun.d with a NaN: all ones, V only", ISA_R6, 1, CODE, {CMP_SUN_D_F0},
     {F(2, 0x7FF8000000000000ull), C(0x00041000)}, 0, CODE + 4, {F(0, ~0ull), C(0x00050040)},
     A1},
    {"cmp.une.s of equal values is false", ISA_R6, 1, CODE, {CMP_UNE_S_F0},
     {F(2, 0x3F800000), F(4, 0x3F800000)}, 0, CODE + 4, {F(0, 0xA000000000000000ull)}, A1},
    {"cmp.sne.s of different values is true", ISA_R6, 1, CODE, {CMP_SNE_S_F0}, {}, 0, CODE + 4,
     {F(0, 0xA0000000FFFFFFFFull)}, A1},
    {"cmp.or.d of two numbers is true", ISA_R6, 1, CODE, {CMP_OR_D_F0}, {}, 0, CODE + 4,
     {F(0, ~0ull)}, A1},
    {"a reserved negated compare is refused", ISA_R6, 1, CODE, {CMP_RSV_S_F0}, {}, SIGILL, CODE,
     {}, A1},
    {"bc1eqz is refused on this core", ISA_R1, 1, CODE, {BC1EQZ_F3_P16, 0}, {}, SIGILL, CODE, {},
     E1},
    {"bc1eqz taken on a clear bit 0 of slot 3", ISA_R6, 1, CODE, {BC1EQZ_F3_P16, 0},
     {F(3, 0xFFFFFFFE)}, 0, CODE + 16, {}, E1},
    {"bc1nez not taken on a clear bit 0", ISA_R6, 1, CODE, {BC1NEZ_F3_P16, 0},
     {F(3, 0xFFFFFFFE)}, 0, CODE + 4, {}, E1},
    {"format 2 is refused", ISA_R1, 1, CODE, {COP1_FMT2}, {}, SIGILL, CODE, {}, A1},
    {"COP1 rs 10 is refused", ISA_R1, 1, CODE, {COP1_RS10}, {}, SIGILL, CODE, {}, E1},

    // --- Delay slots of other branches (Cause.BD set by the processor) -------------
    {"jal with an FP delay slot links A + 8 and jumps", ISA_R1, 1, CODE,
     {JAL_0x0400100, ADD_D_F0_F2_F4},
     {BDSET, F(2, 0x3FF0000000000000ull), F(4, 0x3FF0000000000000ull)}, 0, 0x00401000,
     {G(31, CODE + 8), F(0, 0x4000000000000000ull)}, A1},
    {"beq taken with an FP delay slot", ISA_R1, 1, CODE, {BEQ_4_5_P16, MTC1_3_F2},
     {BDSET, G(3, 1)}, 0, CODE + 16, {F(2, 0xA000000200000001ull)}, E1},
    {"beq not taken with an FP delay slot", ISA_R1, 1, CODE, {BEQ_4_5_P16, MTC1_3_F2},
     {BDSET, G(3, 1), G(4, 1)}, 0, CODE + 8, {F(2, 0xA000000200000001ull)}, E1},
    {"a stale Cause.BD is cleared", ISA_R1, 1, CODE, {MTC1_3_F2, ADDIU_9_9_1}, {BDSET, G(3, 2)},
     0, CODE + 4, {F(2, 0xA000000200000002ull)}, E1},
};

class Emulator : public ::testing::TestWithParam<row> {};

// Same naming as the branch table: index, underscore, then the name with non-alphanumerics as '_'.
std::string row_name(const ::testing::TestParamInfo<row> &info) {
  std::string s = std::to_string(info.index) + "_";
  for (const char *p = info.param.name; *p; p++)
    s += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return s;
}

// Each row builds its state, derives the expected state, calls the handler once, and compares
// every register, slot, FCSR, named memory word, fault address and counter.
TEST_P(Emulator, Row) {
  const row &r = GetParam();
  // Each row starts from a fresh fake: CODE and RODATA read-only, DATA and the emulation page
  // writable, while the addresses the fault rows use, such as 0x20000000 and 0x50000000, stay
  // unmapped.
  fpufake::reset();
  fpufake::map(CODE, CODE_SIZE, true, false);
  fpufake::map(DATA, 4096);
  fpufake::map(RODATA, 4096, true, false);
  fpufake::map(EMUPAGE_BASE, EMUPAGE_SIZE);
  // The same word gives SIGILL under ISA_R1 and is performed under the ISA word that opens its
  // gate, as the paired rows of the gated section show.
  g->isa_bits = r.isa;

  fpu_context &ctx = g->current->fpu;
  // Every slot starts distinct, so an unexpected write to any of the 32 is caught below.
  for (u32 n = 0; n < 32; n++) ctx.fpr[n] = default_slot(n);
  register_frame regs{};
  regs.regs[8] = DATA;
  regs.c0_epc = r.at;
  // Rows whose at lies outside CODE store no code, so fetching the instruction itself faults.
  if (r.at >= CODE && r.at < CODE + CODE_SIZE) {
    int n = 0;
    while (n < 6 && (n == 0 || r.code[n] || r.code[n - 1])) n++;
    // Clipped at the end of CODE: the row at CODE + CODE_SIZE - 4 stores one word and its next
    // fetch reaches unmapped memory.
    for (int i = 0; i < n && r.at + 4 * i < CODE + CODE_SIZE; i++) {
      // The code page is read-only to the thread; write behind its back.
      fpufake::Page &pg = g->mm->pages[(r.at + 4 * i) >> 12];
      // Bytes stored least significant first.
      for (int b = 0; b < 4; b++) pg.bytes[(r.at + 4 * i + b) & 0xFFF] = r.code[i] >> (8 * b);
    }
  }
  // END and FAULT entries are ignored here.
  for (const kv &p : r.pre) {
    switch (p.k) {
      // Applied after the default register 8, so e.g. G(8, 0x7FFFFFF8) aims a load at the address
      // limit.
      case GPR: regs.regs[p.n] = static_cast<u32>(p.v); break;
      case FPR: ctx.fpr[p.n] = p.v; break;
      case FCSR: ctx.fcr31 = static_cast<u32>(p.v); break;
      // With BD set the word at EPC is the branch and the FP instruction its delay slot at EPC +
      // 4, as in the jal and beq rows, whose final EPC is the branch's continuation; when that
      // word is no branch, as in the stale-BD row, the word at EPC itself is emulated.
      case BD: regs.c0_cause |= CAUSEF_BD; break;
      case MEM: fpufake::poke32(p.n, static_cast<u32>(p.v)); break;
      // Used only by the row on ctc1 FCSR keeping its read-only bits.
      case FIXED: g->fcsr_fixed = static_cast<u32>(p.v); break;
      default: break;
    }
  }

  // The state expected afterwards: everything as before unless the row
  // says otherwise.
  register_frame want_regs = regs;
  fpu_context want_ctx = ctx;
  // Cause.BD is expected cleared unless post has BDSET or the rule below keeps it.
  want_regs.c0_cause &= ~CAUSEF_BD;
  want_regs.c0_epc = r.epc;
  std::vector<std::pair<u32, u32>> want_mem;
  // A signal always comes with an address: the faulting access's, or the
  // instruction's (EPC) when the row names none.
  u32 want_fault = r.sig ? r.epc : 0xDEADBEEF;
  for (const kv &p : r.post) {
    switch (p.k) {
      case GPR: want_regs.regs[p.n] = static_cast<u32>(p.v); break;
      case FPR: want_ctx.fpr[p.n] = p.v; break;
      case FCSR: want_ctx.fcr31 = static_cast<u32>(p.v); break;
      case BD: want_regs.c0_cause |= CAUSEF_BD; break;
      // Memory expectations are checked after the call through peek32.
      case MEM: want_mem.emplace_back(p.n, static_cast<u32>(p.v)); break;
      // Replaces the EPC default, e.g. the lwc1 at the limit expects 0x80000000, register 8's
      // 0x7FFFFFF8 plus the instruction's offset 8.
      case FAULT: want_fault = static_cast<u32>(p.v); break;
      default: break;
    }
  }
  // The expected BD becomes the pre-call BD or post's BDSET: for a COP1X delay slot refused on
  // this core, pre has no BDSET but post does, so BD must end set; SIGBUS and SIGSEGV rows keep
  // the default clearing.
  if (r.sig != 0 && r.sig != SIGBUS && r.sig != SIGSEGV) {
    // A refused or trapping instruction leaves Cause.BD as it stands.
    want_regs.c0_cause = regs.c0_cause | (want_regs.c0_cause & CAUSEF_BD);
  }

  // Sentinel: a row with no signal requires the fault address to stay unwritten.
  u32 fault = 0xDEADBEEF;
  int sig = fpu_emulator_cop1Handler(&regs, &ctx, r.one_insn, &fault);

  EXPECT_EQ(sig, r.sig);
  EXPECT_EQ(regs.c0_epc, want_regs.c0_epc) << std::hex << regs.c0_epc;
  // Only the BD bit of Cause is compared.
  EXPECT_EQ(regs.c0_cause & CAUSEF_BD, want_regs.c0_cause & CAUSEF_BD);
  for (u32 n = 0; n < 32; n++) {
    EXPECT_EQ(regs.regs[n], want_regs.regs[n]) << "GPR " << n;
    // All 32 general registers and all 32 slots are compared, not just those a row names.
    EXPECT_EQ(ctx.fpr[n], want_ctx.fpr[n]) << "FPR slot " << n << std::hex << " got 0x" << ctx.fpr[n];
  }
  // FCSR is compared whole, so an unexpected Cause or Flags bit fails the row.
  EXPECT_EQ(ctx.fcr31, want_ctx.fcr31) << std::hex << "FCSR 0x" << ctx.fcr31;
  for (auto &m : want_mem) EXPECT_EQ(fpufake::peek32(m.first), m.second) << std::hex << m.first;
  EXPECT_EQ(fault, want_fault) << std::hex << fault;
  // Counters are compared exactly, so each row's counts must match this one call.
  const fpuemustats &s = fpuemu_stats[0].s;
  EXPECT_EQ(s.emulated, r.c.emulated);
  EXPECT_EQ(s.loads, r.c.loads);
  EXPECT_EQ(s.stores, r.c.stores);
  EXPECT_EQ(s.cp1ops, r.c.cp1ops);
  EXPECT_EQ(s.cp1xops, r.c.cp1xops);
  EXPECT_EQ(s.errors, r.c.errors);
}

INSTANTIATE_TEST_SUITE_P(DecodeTable, Emulator, ::testing::ValuesIn(rows), row_name);

}  // namespace

namespace {

// A run gives up the processor between instructions when a reschedule is
// due, and stops at the first non-FP instruction.
TEST(EmulatorRun, YieldsBetweenInstructions) {
  using namespace varnu;
  using namespace fpuinsn;
  // Run mode over MTC1, MFC1, a zero word and MTC1 $f3: four words are counted, g->resched must
  // reach the same 4, and the run stops with signal 0 at the ADDIU at CODE + 16.
  fpufake::reset();
  fpufake::map(CODE, CODE_SIZE);
  const u32 code[] = {MTC1_3_F2, MFC1_4_F3, 0, MTC1_3_F3, ADDIU_9_9_1};
  fpufake::poke_code(CODE, code, 5);
  register_frame regs{};
  regs.c0_epc = CODE;
  u32 fault = 0;
  EXPECT_EQ(fpu_emulator_cop1Handler(&regs, &g->current->fpu, 0, &fault), 0);
  EXPECT_EQ(regs.c0_epc, CODE + 16);
  EXPECT_EQ(g->resched, 4);
  EXPECT_EQ(fpuemu_stats[0].s.emulated, 4u);
  // With the one-instruction flag there is no scheduling point.
  regs.c0_epc = CODE;
  // One instruction from CODE: EPC moves to CODE + 4 and g->resched stays at 4.
  EXPECT_EQ(fpu_emulator_cop1Handler(&regs, &g->current->fpu, 1, &fault), 0);
  EXPECT_EQ(regs.c0_epc, CODE + 4);
  EXPECT_EQ(g->resched, 4);
}

}  // namespace
