// The coprocessor-1 instruction emulator: decodes the floating-point
// instruction at the exception PC (or in the delay slot behind it), performs
// it on the thread's saved context and advances the PC.
#include <mips/fpu_emulator.h>
#include <mips/fpu_emulator_port.h>
#include <mips/signal.h>
#include <varnu/compiler.h>

#include "ieee754.h"

namespace varnu {

const u32 fpucondbit[8] = {0x00800000, 0x02000000, 0x04000000, 0x08000000,
                           0x10000000, 0x20000000, 0x40000000, 0x80000000};

// Compare-condition masks: F, UN, EQ, UEQ, OLT, ULT, OLE, ULE; and the
// negated release-6 forms OR, UNE, NE (entries 1 to 3).
static constexpr u8 cmptab[8] = {0x00, 0x08, 0x02, 0x0A, 0x01, 0x09, 0x03, 0x0B};
static constexpr u8 negative_cmptab[8] = {0x00, 0x07, 0x0D, 0x05, 0, 0, 0, 0};

fpuemu_cpu_stats fpuemu_stats[FPUEMU_NR_CPUS];

namespace {

#define FPUEMU_INC(field) (fpuemu_stats[fpuemu_cpu()].s.field++)

// The instruction was rejected: the run ends, with SIGILL only when nothing
// has been done yet.
constexpr int SIGILL_PATH = -1;

enum : u32 {
  OP_SPECIAL = 0x00,
  OP_COP1 = 0x11,
  OP_COP1X = 0x13,
  OP_LWC1 = 0x31,
  OP_LDC1 = 0x35,
  OP_SWC1 = 0x39,
  OP_SDC1 = 0x3D,
  FUNC_MOVCI = 0x01,
};

// Instruction gates on the boot processor's ISA-level bits.
bool gate_r6() { return fpuemu_isa_bits() & 0x300; }
bool gate_x() { return fpuemu_isa_bits() & 0x30C; }
bool gate_l() { return fpuemu_isa_bits() & 0x30E; }
bool gate_d64() { return fpuemu_isa_bits() & 0x20E; }

__always_inline u32 f_op(u32 ir) { return ir >> 26; }
__always_inline u32 f_rs(u32 ir) { return (ir >> 21) & 0x1F; }
__always_inline u32 f_rt(u32 ir) { return (ir >> 16) & 0x1F; }
__always_inline u32 f_rd(u32 ir) { return (ir >> 11) & 0x1F; }
__always_inline u32 f_re(u32 ir) { return (ir >> 6) & 0x1F; }
__always_inline u32 f_func(u32 ir) { return ir & 0x3F; }
__always_inline s32 f_simm(u32 ir) { return static_cast<s16>(ir & 0xFFFF); }

// General registers; register 0 always reads 0 and is never written.
__always_inline u32 gpr(const register_frame *xcp, u32 n) { return n ? xcp->regs[n] : 0; }
__always_inline void set_gpr(register_frame *xcp, u32 n, u32 v) {
  if (n) xcp->regs[n] = v;
}

// The paired register model.
__always_inline u32 sget(const fpu_context *ctx, u32 n) {
  return static_cast<u32>(ctx->fpr[n & ~1u] >> ((n & 1) * 32));
}
__always_inline void sset(fpu_context *ctx, u32 n, u32 v) {
  u64 &slot = ctx->fpr[n & ~1u];
  if (n & 1)
    slot = (slot & 0x00000000FFFFFFFFull) | (static_cast<u64>(v) << 32);
  else
    slot = (slot & 0xFFFFFFFF00000000ull) | v;
}
__always_inline u64 dget(const fpu_context *ctx, u32 n) { return ctx->fpr[n & ~1u]; }
__always_inline void dset(fpu_context *ctx, u32 n, u64 v) { ctx->fpr[n & ~1u] = v; }

struct emu {
  register_frame *xcp;
  fpu_context *ctx;
  u32 *fault_addr;
  u32 next_word;  // the word behind the instruction (a branch's delay slot)
  bool fault_stored;
};

// --- Data accesses -----------------------------------------------------------

int fault(emu &e, u32 addr, int sig) {
  FPUEMU_INC(errors);
  *e.fault_addr = addr;
  e.fault_stored = true;
  return sig;
}

int load32(emu &e, u32 addr, u32 *v) {
  if (!fpuemu_access_ok(addr, 4)) return fault(e, addr, SIGBUS);
  if (fpuemu_get_user32(v, addr)) return fault(e, addr, SIGSEGV);
  return 0;
}

// 64-bit accesses are two 32-bit ones, low word first, checked together.
int load64(emu &e, u32 addr, u64 *v) {
  u32 lo, hi;
  if (!fpuemu_access_ok(addr, 8)) return fault(e, addr, SIGBUS);
  if (fpuemu_get_user32(&lo, addr) || fpuemu_get_user32(&hi, addr + 4))
    return fault(e, addr, SIGSEGV);
  *v = (static_cast<u64>(hi) << 32) | lo;
  return 0;
}

int store32(emu &e, u32 addr, u32 v) {
  if (!fpuemu_access_ok(addr, 4)) return fault(e, addr, SIGBUS);
  if (fpuemu_put_user32(v, addr)) return fault(e, addr, SIGSEGV);
  return 0;
}

int store64(emu &e, u32 addr, u64 v) {
  if (!fpuemu_access_ok(addr, 8)) return fault(e, addr, SIGBUS);
  if (fpuemu_put_user32(static_cast<u32>(v), addr) ||
      fpuemu_put_user32(static_cast<u32>(v >> 32), addr + 4))
    return fault(e, addr, SIGSEGV);
  return 0;
}

// --- Control registers --------------------------------------------------------

u32 cfc1(const fpu_context *ctx, u32 rd) {
  const u32 fcr31 = ctx->fcr31;
  switch (rd) {
    case 0:  // FIR
      return fpuemu_fpu_ident();
    case 25:  // FCCR: the eight condition codes packed
      return ((fcr31 >> 23) & 1) | ((fcr31 >> 24) & 0xFE);
    case 26:  // FEXR: Cause and Flags
      return fcr31 & 0x0003F07C;
    case 28:  // FENR: Enables, RM and FS (shown in bit 2)
      return (fcr31 & 0x00000F83) | ((fcr31 >> 22) & 4);
    case 31:
      return fcr31;
    default:
      return 0;
  }
}

void ctc1(fpu_context *ctx, u32 rd, u32 v) {
  u32 &fcr31 = ctx->fcr31;
  switch (rd) {
    case 25:
      fcr31 = (fcr31 & ~0xFE800000u) | ((v & 1) << 23) | ((v & 0xFE) << 24);
      break;
    case 26:
      fcr31 = (fcr31 & 0xFFFC0F83u) | (v & 0x0003F07Cu);
      break;
    case 28:
      fcr31 = (fcr31 & 0xFEFFF07Cu) | (v & 0x00000F83u) | ((v & 4) << 22);
      break;
    case 31: {
      const u32 mask = fpuemu_fcsr_fixed();
      fcr31 = (v & ~mask) | (fcr31 & mask);
      break;
    }
    default:  // FIR and the others ignore writes
      break;
  }
}

// --- Arithmetic -----------------------------------------------------------------

enum class rfmt : u8 { s, d, w, l, cc };

struct result {
  rfmt fmt;
  bool rebuild;       // rebuild the Cause from what the operation left
  bool invalid_only;  // a signalling compare that raised invalid
  u32 cc;             // condition code number for rfmt::cc
  u64 val;
};

// The Cause bits the operation left, re-derived and counted; each adds its
// Flag as well.
u32 rebuild_cause(u32 fcr31, bool with_zerodiv) {
  u32 r = 0;
  if (fcr31 & FPU_CSR_INE_X) {
    FPUEMU_INC(ieee754_inexact);
    r |= FPU_CSR_INE_X | FPU_CSR_INE_S;
  }
  if (fcr31 & FPU_CSR_UDF_X) {
    FPUEMU_INC(ieee754_underflow);
    r |= FPU_CSR_UDF_X | FPU_CSR_UDF_S;
  }
  if (fcr31 & FPU_CSR_OVF_X) {
    FPUEMU_INC(ieee754_overflow);
    r |= FPU_CSR_OVF_X | FPU_CSR_OVF_S;
  }
  if (with_zerodiv && (fcr31 & FPU_CSR_DIV_X)) {
    FPUEMU_INC(ieee754_zerodiv);
    r |= FPU_CSR_DIV_X | FPU_CSR_DIV_S;
  }
  if (fcr31 & FPU_CSR_INV_X) {
    FPUEMU_INC(ieee754_invalidop);
    r |= FPU_CSR_INV_X | FPU_CSR_INV_S;
  }
  return r;
}

// The operations of one format, so that S and D share one decode table.
template <typename T> struct fmt_ops;

template <> struct fmt_ops<ieee754sp> {
  static constexpr rfmt fmt = rfmt::s;
  static ieee754sp get(const fpu_context *c, u32 n) { return {sget(c, n)}; }
  static u64 raw(ieee754sp v) { return v.bits; }
  static u64 all_ones() { return 0xFFFFFFFFull; }
  static constexpr auto add = ieee754sp_add, sub = ieee754sp_sub, mul = ieee754sp_mul,
                        div = ieee754sp_div, fmin = ieee754sp_fmin, fmax = ieee754sp_fmax,
                        fmina = ieee754sp_fmina, fmaxa = ieee754sp_fmaxa;
  static constexpr auto sqrt = ieee754sp_sqrt, abs = ieee754sp_abs, neg = ieee754sp_neg,
                        recip = fpemu_sp_recip, rsqrt = fpemu_sp_rsqrt;
  static constexpr auto maddf = ieee754sp_maddf, msubf = ieee754sp_msubf;
  static constexpr auto tint = ieee754sp_tint;
  static constexpr auto tlong = ieee754sp_tlong;
  static constexpr auto flong = ieee754sp_flong;
  static constexpr auto cmp = ieee754sp_cmp;
  static constexpr auto klass = ieee754sp_2008class;
};

template <> struct fmt_ops<ieee754dp> {
  static constexpr rfmt fmt = rfmt::d;
  static ieee754dp get(const fpu_context *c, u32 n) { return {dget(c, n)}; }
  static u64 raw(ieee754dp v) { return v.bits; }
  static u64 all_ones() { return ~0ull; }
  static constexpr auto add = ieee754dp_add, sub = ieee754dp_sub, mul = ieee754dp_mul,
                        div = ieee754dp_div, fmin = ieee754dp_fmin, fmax = ieee754dp_fmax,
                        fmina = ieee754dp_fmina, fmaxa = ieee754dp_fmaxa;
  static constexpr auto sqrt = ieee754dp_sqrt, abs = ieee754dp_abs, neg = ieee754dp_neg,
                        recip = fpemu_dp_recip, rsqrt = fpemu_dp_rsqrt;
  static constexpr auto maddf = ieee754dp_maddf, msubf = ieee754dp_msubf;
  static constexpr auto tint = ieee754dp_tint;
  static constexpr auto tlong = ieee754dp_tlong;
  static constexpr auto flong = ieee754dp_flong;
  static constexpr auto cmp = ieee754dp_cmp;
  static constexpr auto klass = ieee754dp_2008class;
};

// Outcomes of an arithmetic decode besides a result.
constexpr int ARITH_RESULT = 0;
constexpr int ARITH_DONE = 1;  // succeeded without touching FCSR or fd

template <typename T> void set_result(result &r, T v, bool rebuild) {
  r.fmt = fmt_ops<T>::fmt;
  r.val = fmt_ops<T>::raw(v);
  r.rebuild = rebuild;
}

// A to-integer conversion with RM replaced for the call only; every other
// FCSR bit the call changed is kept.
template <typename R, typename T> R with_rm(fpu_context *ctx, u32 rm, R (*conv)(T), T v) {
  const u32 old = ctx->fcr31 & FPU_CSR_RM;
  ctx->fcr31 = (ctx->fcr31 & ~FPU_CSR_RM) | rm;
  R r = conv(v);
  ctx->fcr31 = (ctx->fcr31 & ~FPU_CSR_RM) | old;
  return r;
}

// Compare into a condition code (C.cond) or a mask (CMP.condn): the status
// uses exactly Cause V and Flag V when a signalling predicate raised invalid.
template <typename T> void compare(const fpu_context *ctx, result &r, T x, T y, int mask, int sig) {
  int res = fmt_ops<T>::cmp(x, y, mask, sig);
  r.val = res;
  r.invalid_only = sig && (ctx->fcr31 & FPU_CSR_INV_X);
  r.rebuild = !r.invalid_only;
}

// Formats S and D.
template <typename T> int arith_sd(emu &e, u32 ir, result &r) {
  using O = fmt_ops<T>;
  fpu_context *ctx = e.ctx;
  const u32 func = f_func(ir), ft = f_rt(ir), fs = f_rd(ir), fd = f_re(ir);
  auto FS = [&] { return O::get(ctx, fs); };
  auto FT = [&] { return O::get(ctx, ft); };
  auto bit0 = [&](u32 n) { return (O::raw(O::get(ctx, n)) & 1) != 0; };

  switch (func) {
    case 0x00:
      set_result(r, O::add(FS(), FT()), true);
      break;
    case 0x01:
      set_result(r, O::sub(FS(), FT()), true);
      break;
    case 0x02:
      set_result(r, O::mul(FS(), FT()), true);
      break;
    case 0x03:
      set_result(r, O::div(FS(), FT()), true);
      break;
    case 0x04:
      set_result(r, O::sqrt(FS()), true);
      break;
    case 0x05:
      set_result(r, O::abs(FS()), true);
      break;
    case 0x06:  // MOV: no library call; the rebuild repeats the previous Cause
      set_result(r, FS(), true);
      break;
    case 0x07:
      set_result(r, O::neg(FS()), true);
      break;
    case 0x08: case 0x09: case 0x0A: case 0x0B:  // ROUND/TRUNC/CEIL/FLOOR.L
      if (!gate_l()) return SIGILL_PATH;
      r = {rfmt::l, true, false, 0, static_cast<u64>(with_rm(ctx, func & 3, O::tlong, FS()))};
      break;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F:  // ROUND/TRUNC/CEIL/FLOOR.W
      r = {rfmt::w, true, false, 0,
           static_cast<u32>(with_rm(ctx, func & 3, O::tint, FS()))};
      break;
    case 0x10:  // SEL
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, bit0(fd) ? FT() : FS(), false);
      break;
    case 0x11: {  // MOVF.fmt, MOVT.fmt
      const u32 cc = (ir >> 18) & 7, tf = (ir >> 16) & 1;
      if (((ctx->fcr31 & fpucondbit[cc]) != 0) != (tf != 0)) return ARITH_DONE;
      set_result(r, FS(), false);
      break;
    }
    case 0x12:  // MOVZ.fmt
      if (gpr(e.xcp, ft) != 0) return ARITH_DONE;
      set_result(r, FS(), false);
      break;
    case 0x13:  // MOVN.fmt
      if (gpr(e.xcp, ft) == 0) return ARITH_DONE;
      set_result(r, FS(), false);
      break;
    case 0x14:  // SELEQZ
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, bit0(ft) ? T{0} : FS(), false);
      break;
    case 0x15:
      if (!gate_x()) return SIGILL_PATH;
      set_result(r, O::recip(FS()), true);
      break;
    case 0x16:
      if (!gate_x()) return SIGILL_PATH;
      set_result(r, O::rsqrt(FS()), true);
      break;
    case 0x17:  // SELNEZ
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, bit0(ft) ? FS() : T{0}, false);
      break;
    case 0x18:
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::maddf(O::get(ctx, fd), FS(), FT()), false);
      break;
    case 0x19:
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::msubf(O::get(ctx, fd), FS(), FT()), false);
      break;
    case 0x1A:  // RINT: to a 64-bit integer and back, in the current RM
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::flong(O::tlong(FS())), true);
      break;
    case 0x1B:
      if (!gate_r6()) return SIGILL_PATH;
      r = {rfmt::w, false, false, 0, O::klass(FS())};
      break;
    case 0x1C:
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::fmin(FS(), FT()), false);
      break;
    case 0x1D:
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::fmina(FS(), FT()), false);
      break;
    case 0x1E:
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::fmax(FS(), FT()), false);
      break;
    case 0x1F:
      if (!gate_r6()) return SIGILL_PATH;
      set_result(r, O::fmaxa(FS(), FT()), false);
      break;
    case 0x20:  // CVT.S.D
      if (O::fmt != rfmt::d) return SIGILL_PATH;
      set_result(r, ieee754sp_fdp(ieee754dp{dget(ctx, fs)}), true);
      break;
    case 0x21:  // CVT.D.S
      if (O::fmt != rfmt::s) return SIGILL_PATH;
      set_result(r, ieee754dp_fsp(ieee754sp{sget(ctx, fs)}), true);
      break;
    case 0x24:
      r = {rfmt::w, true, false, 0, static_cast<u32>(O::tint(FS()))};
      break;
    case 0x25:
      if (!gate_l()) return SIGILL_PATH;
      r = {rfmt::l, true, false, 0, static_cast<u64>(O::tlong(FS()))};
      break;
    default:
      if (func >= 0x30) {  // C.cond.fmt
        if (gate_r6()) return SIGILL_PATH;
        r.fmt = rfmt::cc;
        r.cc = fd >> 2;
        compare(ctx, r, FS(), FT(), cmptab[func & 7], func & 8);
        break;
      }
      return SIGILL_PATH;
  }
  return ARITH_RESULT;
}

// CMP.condn.fmt: all ones when true, else zeros, as a result of the format.
template <typename T> int cmp_condn(emu &e, u32 ir, result &r, const char *reserved_msg) {
  if (!gate_r6()) return SIGILL_PATH;
  const u32 func = f_func(ir), cond = func & 7;
  int mask;
  if (!(func & 0x10)) {
    mask = cmptab[cond];
  } else if (cond >= 1 && cond <= 3) {
    mask = negative_cmptab[cond];
  } else {
    fpuemu_log_err(reserved_msg);
    return SIGILL_PATH;
  }
  using O = fmt_ops<T>;
  r.fmt = O::fmt;
  compare(e.ctx, r, O::get(e.ctx, f_rd(ir)), O::get(e.ctx, f_rt(ir)), mask, func & 8);
  r.val = r.val ? O::all_ones() : 0;
  return ARITH_RESULT;
}

int arith(emu &e, u32 ir) {
  fpu_context *ctx = e.ctx;
  result r{};
  int how;
  switch (f_rs(ir) & 0xF) {
    case 0:
      how = arith_sd<ieee754sp>(e, ir, r);
      break;
    case 1:
      how = arith_sd<ieee754dp>(e, ir, r);
      break;
    case 4:  // W
      switch (f_func(ir)) {
        case 0x20:
          set_result(r, ieee754sp_fint(static_cast<s32>(sget(ctx, f_rd(ir)))), true);
          how = ARITH_RESULT;
          break;
        case 0x21:
          set_result(r, ieee754dp_fint(static_cast<s32>(sget(ctx, f_rd(ir)))), true);
          how = ARITH_RESULT;
          break;
        default:
          if (f_func(ir) >= 0x20) return SIGILL_PATH;
          how = cmp_condn<ieee754sp>(e, ir, r, "Reserved MIPS R6 CMP.condn.S operation\n");
          break;
      }
      break;
    case 5:  // L
      if (!gate_l()) return SIGILL_PATH;
      switch (f_func(ir)) {
        case 0x20:
          set_result(r, ieee754sp_flong(static_cast<s64>(dget(ctx, f_rd(ir)))), true);
          how = ARITH_RESULT;
          break;
        case 0x21:
          set_result(r, ieee754dp_flong(static_cast<s64>(dget(ctx, f_rd(ir)))), true);
          how = ARITH_RESULT;
          break;
        default:
          if (f_func(ir) >= 0x20) return SIGILL_PATH;
          how = cmp_condn<ieee754dp>(e, ir, r, "Reserved MIPS R6 CMP.condn.D operation\n");
          break;
      }
      break;
    default:
      return SIGILL_PATH;
  }
  if (how == SIGILL_PATH) return SIGILL_PATH;
  if (how == ARITH_DONE) return 0;

  // Status update: the Cause is rewritten for every operation, the Flags
  // only accumulate.
  u32 rcsr = 0;
  if (r.invalid_only)
    rcsr = FPU_CSR_INV_X | FPU_CSR_INV_S;
  else if (r.rebuild)
    rcsr = rebuild_cause(ctx->fcr31, true);
  ctx->fcr31 = (ctx->fcr31 & ~FPU_CSR_ALL_X) | rcsr;
  if (fcsr_raised_enabled(ctx->fcr31)) return SIGFPE;

  const u32 fd = f_re(ir);
  switch (r.fmt) {
    case rfmt::cc:
      if (r.val)
        ctx->fcr31 |= fpucondbit[r.cc];
      else
        ctx->fcr31 &= ~fpucondbit[r.cc];
      break;
    case rfmt::s:
    case rfmt::w:
      sset(ctx, fd, static_cast<u32>(r.val));
      break;
    case rfmt::l:
      if (!gate_l()) return SIGILL_PATH;
      [[fallthrough]];
    case rfmt::d:
      dset(ctx, fd, r.val);
      break;
  }
  return 0;
}

// --- COP1X ---------------------------------------------------------------------------

int cop1x(emu &e, u32 ir) {
  fpu_context *ctx = e.ctx;
  const u32 func = f_func(ir);
  const u32 fr = f_rs(ir), ft = f_rt(ir), fs = f_rd(ir), fd = f_re(ir);
  switch (func & 3) {
    case 2:
      return SIGILL_PATH;
    case 3:
      return func == 0x0F ? 0 : SIGILL_PATH;  // PREFX: nothing to do
    default:
      break;
  }
  const u32 addr = gpr(e.xcp, f_rs(ir)) + gpr(e.xcp, f_rt(ir));
  int sig;
  switch (func) {
    case 0x00: {  // LWXC1
      FPUEMU_INC(loads);
      u32 v;
      if ((sig = load32(e, addr, &v))) return sig;
      sset(ctx, fd, v);
      return 0;
    }
    case 0x01: {  // LDXC1
      FPUEMU_INC(loads);
      u64 v;
      if ((sig = load64(e, addr, &v))) return sig;
      dset(ctx, fd, v);
      return 0;
    }
    case 0x08:  // SWXC1
      FPUEMU_INC(stores);
      return store32(e, addr, sget(ctx, fs));
    case 0x09:  // SDXC1
      FPUEMU_INC(stores);
      return store64(e, addr, dget(ctx, fs));
    case 0x20: case 0x28: case 0x30: case 0x38:
      switch (func) {
        case 0x20:
          sset(ctx, fd, fpemu_sp_madd({sget(ctx, fr)}, {sget(ctx, fs)}, {sget(ctx, ft)}).bits);
          break;
        case 0x28:
          sset(ctx, fd, fpemu_sp_msub({sget(ctx, fr)}, {sget(ctx, fs)}, {sget(ctx, ft)}).bits);
          break;
        case 0x30:
          sset(ctx, fd, fpemu_sp_nmadd({sget(ctx, fr)}, {sget(ctx, fs)}, {sget(ctx, ft)}).bits);
          break;
        default:
          sset(ctx, fd, fpemu_sp_nmsub({sget(ctx, fr)}, {sget(ctx, fs)}, {sget(ctx, ft)}).bits);
          break;
      }
      break;
    case 0x21: case 0x29: case 0x31: case 0x39:
      switch (func) {
        case 0x21:
          dset(ctx, fd, fpemu_dp_madd({dget(ctx, fr)}, {dget(ctx, fs)}, {dget(ctx, ft)}).bits);
          break;
        case 0x29:
          dset(ctx, fd, fpemu_dp_msub({dget(ctx, fr)}, {dget(ctx, fs)}, {dget(ctx, ft)}).bits);
          break;
        case 0x31:
          dset(ctx, fd, fpemu_dp_nmadd({dget(ctx, fr)}, {dget(ctx, fs)}, {dget(ctx, ft)}).bits);
          break;
        default:
          dset(ctx, fd, fpemu_dp_nmsub({dget(ctx, fr)}, {dget(ctx, fs)}, {dget(ctx, ft)}).bits);
          break;
      }
      break;
    default:
      return SIGILL_PATH;
  }
  // Multiply-add: fd is written first; the divide-by-zero cause is not
  // re-derived.
  ctx->fcr31 = (ctx->fcr31 & ~FPU_CSR_ALL_X) | rebuild_cause(ctx->fcr31, false);
  if (fcsr_raised_enabled(ctx->fcr31)) return SIGFPE;
  return 0;
}

// --- Dispatch ------------------------------------------------------------------------

int dispatch(emu &e, u32 ir, u32 &contpc);

// BC1F, BC1T, BC1FL, BC1TL and the release-6 BC1EQZ, BC1NEZ.
int branch(emu &e, u32 ir, u32 &contpc) {
  register_frame *xcp = e.xcp;
  fpu_context *ctx = e.ctx;
  if (xcp->c0_cause & CAUSEF_BD) return SIGILL_PATH;  // a branch in a delay slot

  bool taken, likely = false;
  if (f_rs(ir) == 8) {
    const u32 cc = (ir >> 18) & 7;
    likely = (ir >> 17) & 1;
    const bool tf = (ir >> 16) & 1;
    taken = ((ctx->fcr31 & fpucondbit[cc]) != 0) == tf;
  } else {
    const bool b = ctx->fpr[f_rt(ir)] & 1;
    taken = f_rs(ir) == 9 ? !b : b;
  }
  xcp->c0_cause |= CAUSEF_BD;
  if (!taken) {
    if (likely) contpc += 4;  // the likely form skips its delay slot
    return 0;
  }

  const u32 branch_pc = xcp->c0_epc;
  xcp->c0_epc += 4;
  contpc = xcp->c0_epc + (static_cast<u32>(f_simm(ir)) << 2);
  const u32 ds = e.next_word;
  switch (f_op(ds)) {
    case OP_COP1:
    case OP_LWC1:
    case OP_LDC1:
    case OP_SWC1:
    case OP_SDC1:
      return dispatch(e, ds, contpc);
    case OP_COP1X:
      if (gate_x()) return dispatch(e, ds, contpc);
      xcp->c0_epc = branch_pc;
      return SIGILL_PATH;
    case OP_SPECIAL:
      if (f_func(ds) == FUNC_MOVCI) return dispatch(e, ds, contpc);
      [[fallthrough]];
    default: {
      int r = mips_dsemul(xcp, ds, branch_pc, contpc);
      if (r < 0) return 0;               // a NOP: straight on to contpc
      if (r == 0) return SIGILL_PATH;    // the thread runs the frame next
      xcp->c0_epc = branch_pc;
      return r == SIGILL ? SIGILL_PATH : r;
    }
  }
}

int cop1(emu &e, u32 ir, u32 &contpc) {
  register_frame *xcp = e.xcp;
  fpu_context *ctx = e.ctx;
  const u32 rt = f_rt(ir), fs = f_rd(ir);
  switch (f_rs(ir)) {
    case 0:  // MFC1
      set_gpr(xcp, rt, sget(ctx, fs));
      return 0;
    case 1:  // DMFC1
      if (!gate_d64()) return SIGILL_PATH;
      set_gpr(xcp, rt, static_cast<u32>(dget(ctx, fs)));
      return 0;
    case 2:  // CFC1
      set_gpr(xcp, rt, cfc1(ctx, fs));
      return 0;
    case 3:  // MFHC1: the high half of slot fs itself
      if (!gate_r6()) return SIGILL_PATH;
      set_gpr(xcp, rt, static_cast<u32>(ctx->fpr[fs] >> 32));
      return 0;
    case 4:  // MTC1
      sset(ctx, fs, gpr(xcp, rt));
      return 0;
    case 5:  // DMTC1
      if (!gate_d64()) return SIGILL_PATH;
      dset(ctx, fs, gpr(xcp, rt));
      return 0;
    case 6:  // CTC1: the new FCSR stays even when it traps
      ctc1(ctx, fs, gpr(xcp, rt));
      return fcsr_raised_enabled(ctx->fcr31) ? SIGFPE : 0;
    case 7:  // MTHC1
      if (!gate_r6()) return SIGILL_PATH;
      ctx->fpr[fs] = (ctx->fpr[fs] & 0xFFFFFFFFull) | (static_cast<u64>(gpr(xcp, rt)) << 32);
      return 0;
    case 8:
      return branch(e, ir, contpc);
    case 9:
    case 13:
      if (!gate_r6()) return SIGILL_PATH;
      return branch(e, ir, contpc);
    default:
      if (f_rs(ir) < 16) return SIGILL_PATH;
      FPUEMU_INC(cp1ops);
      return arith(e, ir);
  }
}

int dispatch(emu &e, u32 ir, u32 &contpc) {
  register_frame *xcp = e.xcp;
  fpu_context *ctx = e.ctx;
  FPUEMU_INC(emulated);
  const u32 addr = gpr(xcp, f_rs(ir)) + static_cast<u32>(f_simm(ir));
  int sig;
  switch (f_op(ir)) {
    case OP_SPECIAL: {  // MOVF, MOVT
      if (f_func(ir) != FUNC_MOVCI) return SIGILL_PATH;
      const u32 cc = (ir >> 18) & 7, tf = (ir >> 16) & 1;
      if (((ctx->fcr31 & fpucondbit[cc]) != 0) == (tf != 0))
        set_gpr(xcp, f_rd(ir), gpr(xcp, f_rs(ir)));
      return 0;
    }
    case OP_COP1:
      return cop1(e, ir, contpc);
    case OP_COP1X:
      if (!gate_x()) return SIGILL_PATH;
      FPUEMU_INC(cp1xops);
      return cop1x(e, ir);
    case OP_LWC1: {
      FPUEMU_INC(loads);
      u32 v;
      if ((sig = load32(e, addr, &v))) return sig;
      sset(ctx, f_rt(ir), v);
      return 0;
    }
    case OP_LDC1: {
      FPUEMU_INC(loads);
      u64 v;
      if ((sig = load64(e, addr, &v))) return sig;
      dset(ctx, f_rt(ir), v);
      return 0;
    }
    case OP_SWC1:
      FPUEMU_INC(stores);
      return store32(e, addr, sget(ctx, f_rt(ir)));
    case OP_SDC1:
      FPUEMU_INC(stores);
      return store64(e, addr, dget(ctx, f_rt(ir)));
    default:
      return SIGILL_PATH;
  }
}

// One instruction: in a delay slot the branch is performed first.
int emulate_one(emu &e, u32 ir) {
  register_frame *xcp = e.xcp;
  u32 contpc = xcp->c0_epc + 4;
  u32 insn = ir;
  if (xcp->c0_cause & CAUSEF_BD) {
    if (isBranchInstr(xcp, ir, e.next_word, 4, 4, 0, &contpc))
      insn = e.next_word;
    else
      xcp->c0_cause &= ~CAUSEF_BD;  // stale: the word at EPC is no branch
  }
  int r = dispatch(e, insn, contpc);
  if (r) return r;
  xcp->c0_cause &= ~CAUSEF_BD;
  xcp->c0_epc = contpc;
  return 0;
}

// Reads an instruction word.  A failed read is reported with the word's
// address as the fault address.
int fetch(emu &e, u32 addr, u32 *v) {
  if (!fpuemu_access_ok(addr, 4) || fpuemu_get_user32(v, addr)) return fault(e, addr, SIGBUS);
  return 0;
}

int run(emu &e, int one_insn) {
  register_frame *xcp = e.xcp;
  const u32 entry_epc = xcp->c0_epc;
  for (;;) {
    const u32 prevepc = xcp->c0_epc;
    u32 ir;
    int sig = fetch(e, prevepc, &ir);
    if (!sig) sig = fetch(e, prevepc + 4, &e.next_word);
    if (sig) return sig;
    if (ir == 0) {
      xcp->c0_epc = prevepc + 4;  // NOP
    } else {
      sig = emulate_one(e, ir);
      if (sig == SIGILL_PATH) return xcp->c0_epc == entry_epc ? SIGILL : 0;
    }
    if (one_insn || sig) return sig;
    fpuemu_cond_resched();
    if (xcp->c0_epc <= prevepc) return 0;  // a branch back ends the run
  }
}

}  // namespace

int fpu_emulator_cop1Handler(register_frame *xcp, fpu_context *ctx, int one_insn,
                             u32 *fault_addr) {
  emu e{xcp, ctx, fault_addr, 0, false};
  int sig = run(e, one_insn);
  // Every signal carries an address: a faulting access's, or else the
  // instruction's, so the caller never hands on a value nobody stored.
  if (sig && !e.fault_stored) *fault_addr = xcp->c0_epc;
  return sig;
}

}  // namespace varnu
