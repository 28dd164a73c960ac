/*
 * Floating-point test program: runs a table of (instruction, operands, FCSR
 * mode) cases through hard-float MIPS32 release-1 code and prints, for each,
 * the instruction word, the state before and after and any signal.  Its
 * output under a MIPS CPU with a hardware FPU (qemu-mipsel -cpu 24Kf) is the
 * reference the kernel's emulator is compared with (expected-24kf.txt).
 *
 * Each instruction runs in a stub that loads $f0, $f2, $f4, $f6, a general
 * register and FCSR from a state block, executes the instruction, and stores
 * FCSR, $f0, $f2 and a general register back.  A signal handler records the
 * signal and resumes behind the instruction.
 *
 * Lines starting with "op" can be replayed instruction by instruction (the
 * host test of the emulator does); lines starting with "br" run a branch and
 * its delay slot.
 */
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;

/* Every system call here goes through this single entry: the call number, then up to four
   arguments. */
long sys(long nr, long a, long b, long c, long d);

/* System call numbers in the MIPS o32 numbering, where each number is 4000 plus the call's index. */
enum { NR_write = 4004, NR_rt_sigaction = 4194 };
/* Signal numbers as MIPS Linux defines them; SIGBUS is 10 there. */
enum { SIGILL = 4, SIGFPE = 8, SIGBUS = 10, SIGSEGV = 11 };
enum { SA_SIGINFO = 8 };

/* Fills n bytes one at a time; used to zero the sigaction block and the branch state before they
   are filled in. */
void *memset(void *d, int c, unsigned long n) {
  unsigned char *p = d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}

/* --- Output --------------------------------------------------------------- */

static char out[8192];
/* Bytes waiting in out; flush writes all of them with one write to fd 1 and resets the count. */
static unsigned outn;

static void flush(void) {
  if (outn) sys(NR_write, 1, (long)out, outn, 0);
  outn = 0;
}
/* Flushes only when the buffer is full, so output leaves in 8192-byte writes until main's final
   flush. */
static void putc_(char c) {
  if (outn == sizeof out) flush();
  out[outn++] = c;
}
static void puts_(const char *s) {
  while (*s) putc_(*s++);
}
/* Prints the low `digits` hex digits of v, most significant first; hex(0x1f, 4) prints 001f. */
static void hex(u32 v, int digits) {
  for (int i = digits - 1; i >= 0; i--) putc_("0123456789abcdef"[(v >> (4 * i)) & 15]);
}
static void hex64(u64 v) {
  hex((u32)(v >> 32), 8);
  hex((u32)v, 8);
}
static void dec(int v) {
  char b[12];
  int n = 0;
  /* Negating in unsigned arithmetic keeps the most negative int printable: v = -2147483648 gives u
     = 0x80000000, printed as 2147483648 after the minus. */
  unsigned u = v < 0 ? -(unsigned)v : (unsigned)v;
  if (v < 0) putc_('-');
  do b[n++] = '0' + u % 10; while (u /= 10);
  while (n) putc_(b[--n]);
}

/* --- Signals ---------------------------------------------------------------- */

struct ksigaction {
  /* Laid out as the MIPS kernel's sigaction: flags, then handler, then a 128-bit mask; the 16
     passed to rt_sigaction is that mask's size in bytes. */
  u32 flags;
  void *handler;
  /* Left zero, so no extra signals are blocked while the handler runs. */
  u32 mask[4];
};

/* Where the handler resumes the thread: the word after a tested instruction for op cases, or a
   branch stub's _rec label for branch cases. */
static volatile u32 recover_pc;
/* Cleared before every case, so got_sig 0 on a printed line means no signal arrived during that
   case. */
static volatile int got_sig, got_code;
static volatile u32 got_addr, got_pc;

/* siginfo: number, code, errno, then the faulting address at byte 12.  The
   machine context starts 24 bytes into the ucontext; its PC is at byte 8. */
static void handler(int sig, void *si, void *uc) {
  got_sig = sig;
  got_code = ((int *)si)[1];
  got_addr = ((u32 *)si)[3];
  /* Rewriting the saved PC makes the return from the handler continue at recover_pc, past the
     faulting instruction; without it the same instruction would run and trap again. */
  u32 *pc = (u32 *)((char *)uc + 24 + 8);
  /* The PC is read before it is overwritten, so run_branch can report where the signal was taken. */
  got_pc = *pc;
  *pc = recover_pc;
}

static void catch_signal(int sig) {
  struct ksigaction a;
  memset(&a, 0, sizeof a);
  /* SA_SIGINFO makes the kernel pass the siginfo and ucontext pointers that handler reads. */
  a.flags = SA_SIGINFO;
  a.handler = (void *)handler;
  sys(NR_rt_sigaction, sig, (long)&a, 0, 16);
}

/* --- Instruction stubs ---------------------------------------------------------- */

struct state {
  /* The byte offsets beside each field are hard-coded in the loads and stores of STUB and BSTUB,
     which take this block in $4; moving a field breaks both stubs. */
  u64 f0, f2, f4, f6; /* 0, 8, 16, 24 */
  u32 fcsr_in;        /* 32 */
  u32 fcsr_out;       /* 36 */
  /* BSTUB gives these fields other roles: g_in receives $12, g_out receives the delay-slot count
     in $9, and fcsr_out receives $11. */
  u32 g_in;           /* 40: $9 */
  u32 g_out;          /* 44: $10 */
};

/* One stub per instruction: fd $f0, fs $f2, ft $f4, fr $f6; general
   registers $9 (in) and $10 (out). */
#define STUB(name, text, kind)                                                         \
  __asm__(".text\n .set push\n .set noreorder\n .set noat\n .globl " #name "\n" #name \
          ":\n ldc1 $f0,0($4)\n ldc1 $f2,8($4)\n ldc1 $f4,16($4)\n ldc1 $f6,24($4)\n"   \
          " lw $9,40($4)\n lui $10,0x5a5a\n lw $8,32($4)\n ctc1 $8,$31\n"               \
          " .globl " #name "_op\n" #name "_op:\n " text "\n"                             \
          " cfc1 $8,$31\n ctc1 $0,$31\n sw $8,36($4)\n sdc1 $f0,0($4)\n sdc1 $f2,8($4)\n" \
          " sw $10,44($4)\n jr $31\n nop\n .set pop\n");

/* Chooses run_op's operand set: S, D and W stand for single, double and word operands; 1 and 2 are
   the operand counts; R means every rounding mode is tried; CS and CD are compares; MC and MG are
   moves on a condition code or on a general register; MV covers mfc1 and mtc1; CTLR and CTLW read
   and write control registers. */
enum kind { S2, S2ODD, D2, S1, S1R, D1, D1R, W1, CS, CD, MC, MG, MV, CTLR, CTLW };

/* A single list expanded three times, by STUB, DECL and ENTRY, so an instruction is added by
   adding one line here. */
#define OPS(X)                                        \
  X(add_s, "add.s $f0,$f2,$f4", S2)                   \
  X(sub_s, "sub.s $f0,$f2,$f4", S2)                   \
  X(mul_s, "mul.s $f0,$f2,$f4", S2)                   \
  X(div_s, "div.s $f0,$f2,$f4", S2)                   \
  X(add_s_odd, "add.s $f1,$f3,$f5", S2ODD)            \
  X(add_d, "add.d $f0,$f2,$f4", D2)                   \
  X(sub_d, "sub.d $f0,$f2,$f4", D2)                   \
  X(mul_d, "mul.d $f0,$f2,$f4", D2)                   \
  X(div_d, "div.d $f0,$f2,$f4", D2)                   \
  X(sqrt_s, "sqrt.s $f0,$f2", S1R)                    \
  X(abs_s, "abs.s $f0,$f2", S1)                       \
  X(neg_s, "neg.s $f0,$f2", S1)                       \
  X(mov_s, "mov.s $f0,$f2", S1)                       \
  X(cvt_d_s, "cvt.d.s $f0,$f2", S1)                   \
  X(cvt_w_s, "cvt.w.s $f0,$f2", S1R)                  \
  X(round_w_s, "round.w.s $f0,$f2", S1)               \
  X(trunc_w_s, "trunc.w.s $f0,$f2", S1)               \
  X(ceil_w_s, "ceil.w.s $f0,$f2", S1)                 \
  X(floor_w_s, "floor.w.s $f0,$f2", S1)               \
  X(sqrt_d, "sqrt.d $f0,$f2", D1R)                    \
  X(abs_d, "abs.d $f0,$f2", D1)                       \
  X(neg_d, "neg.d $f0,$f2", D1)                       \
  X(mov_d, "mov.d $f0,$f2", D1)                       \
  X(cvt_s_d, "cvt.s.d $f0,$f2", D1R)                  \
  X(cvt_w_d, "cvt.w.d $f0,$f2", D1R)                  \
  X(round_w_d, "round.w.d $f0,$f2", D1)               \
  X(trunc_w_d, "trunc.w.d $f0,$f2", D1)               \
  X(ceil_w_d, "ceil.w.d $f0,$f2", D1)                 \
  X(floor_w_d, "floor.w.d $f0,$f2", D1)               \
  X(cvt_s_w, "cvt.s.w $f0,$f2", W1)                   \
  X(cvt_d_w, "cvt.d.w $f0,$f2", W1)                   \
  X(c_f_s, "c.f.s $f2,$f4", CS)                       \
  X(c_un_s, "c.un.s $f2,$f4", CS)                     \
  X(c_eq_s, "c.eq.s $f2,$f4", CS)                     \
  X(c_ueq_s, "c.ueq.s $f2,$f4", CS)                   \
  X(c_olt_s, "c.olt.s $f2,$f4", CS)                   \
  X(c_ult_s, "c.ult.s $f2,$f4", CS)                   \
  X(c_ole_s, "c.ole.s $f2,$f4", CS)                   \
  X(c_ule_s, "c.ule.s $f2,$f4", CS)                   \
  X(c_sf_s, "c.sf.s $f2,$f4", CS)                     \
  X(c_ngle_s, "c.ngle.s $f2,$f4", CS)                 \
  X(c_seq_s, "c.seq.s $f2,$f4", CS)                   \
  X(c_ngl_s, "c.ngl.s $f2,$f4", CS)                   \
  X(c_lt_s, "c.lt.s $f2,$f4", CS)                     \
  X(c_nge_s, "c.nge.s $f2,$f4", CS)                   \
  X(c_le_s, "c.le.s $f2,$f4", CS)                     \
  X(c_ngt_s, "c.ngt.s $f2,$f4", CS)                   \
  X(c_f_d, "c.f.d $f2,$f4", CD)                       \
  X(c_un_d, "c.un.d $f2,$f4", CD)                     \
  X(c_eq_d, "c.eq.d $f2,$f4", CD)                     \
  X(c_ueq_d, "c.ueq.d $f2,$f4", CD)                   \
  X(c_olt_d, "c.olt.d $f2,$f4", CD)                   \
  X(c_ult_d, "c.ult.d $f2,$f4", CD)                   \
  X(c_ole_d, "c.ole.d $f2,$f4", CD)                   \
  X(c_ule_d, "c.ule.d $f2,$f4", CD)                   \
  X(c_sf_d, "c.sf.d $f2,$f4", CD)                     \
  X(c_ngle_d, "c.ngle.d $f2,$f4", CD)                 \
  X(c_seq_d, "c.seq.d $f2,$f4", CD)                   \
  X(c_ngl_d, "c.ngl.d $f2,$f4", CD)                   \
  X(c_lt_d, "c.lt.d $f2,$f4", CD)                     \
  X(c_nge_d, "c.nge.d $f2,$f4", CD)                   \
  X(c_le_d, "c.le.d $f2,$f4", CD)                     \
  X(c_ngt_d, "c.ngt.d $f2,$f4", CD)                   \
  X(c_lt_d_cc5, "c.lt.d $fcc5,$f2,$f4", CD)           \
  X(movf_s, "movf.s $f0,$f2,$fcc0", MC)               \
  X(movt_d, "movt.d $f0,$f2,$fcc6", MC)               \
  X(movf_gpr, "movf $10,$9,$fcc0", MC)                \
  X(movz_s, "movz.s $f0,$f2,$9", MG)                  \
  X(movn_d, "movn.d $f0,$f2,$9", MG)                  \
  X(mfc1_lo, "mfc1 $10,$f2", MV)                      \
  X(mfc1_hi, "mfc1 $10,$f3", MV)                      \
  X(mtc1_lo, "mtc1 $9,$f0", MV)                       \
  X(mtc1_hi, "mtc1 $9,$f1", MV)                       \
  X(cfc1_fccr, "cfc1 $10,$25", CTLR)                  \
  X(cfc1_fexr, "cfc1 $10,$26", CTLR)                  \
  X(cfc1_fenr, "cfc1 $10,$28", CTLR)                  \
  X(cfc1_fcsr, "cfc1 $10,$31", CTLR)                  \
  X(ctc1_fccr, "ctc1 $9,$25", CTLW)                   \
  X(ctc1_fexr, "ctc1 $9,$26", CTLW)                   \
  X(ctc1_fenr, "ctc1 $9,$28", CTLW)                   \
  X(ctc1_fcsr, "ctc1 $9,$31", CTLW)

/* Each stub presets $10 to 0x5a5a0000, so an instruction that leaves $10 alone shows that in
   g_out. FCSR is loaded just before the instruction, read back right after it, then cleared, so
   the C code that follows runs with no exceptions enabled. */
OPS(STUB)

struct op {
  const char *name;
  void (*fn)(struct state *);
  /* Points at the tested instruction inside its stub: *word is the encoding that gets printed, and
     the address 4 bytes past it is where a trapped case resumes. */
  const u32 *word;
  enum kind kind;
};

/* name_op is declared as an array, so its address is the instruction's address and its first
   element is the instruction word. */
#define DECL(name, text, kind) \
  void name(struct state *);   \
  extern const u32 name##_op[];
OPS(DECL)

#define ENTRY(name, text, kind) {#name, name, name##_op, kind},
static const struct op ops[] = {OPS(ENTRY)};
#define NOPS (sizeof ops / sizeof ops[0])

static const struct op *find(const char *name) {
  for (unsigned i = 0; i < NOPS; i++) {
    const char *a = ops[i].name, *b = name;
    while (*a && *a == *b) a++, b++;
    /* After the loop the two characters are equal only when both strings ended together, so
       "add_s" does not match the entry "add_s_odd". */
    if (*a == *b) return &ops[i];
  }
  return 0;
}

/* --- Running one case --------------------------------------------------------- */

static const u64 HIGH = 0xa5a5a5a500000000ull; /* upper halves of single slots */

/* Runs one case and prints it as one "op" line: the encoding, the inputs, then $f0, $f2, FCSR and
   $10 as the stub stored them, and any signal. */
static void run(const struct op *o, u64 f0, u64 f2, u64 f4, u32 fcsr, u32 g) {
  struct state s;
  s.f0 = f0;
  s.f2 = f2;
  s.f4 = f4;
  s.f6 = 0x0123456789abcdefull;
  s.fcsr_in = fcsr;
  s.fcsr_out = 0;
  s.g_in = g;
  s.g_out = 0;
  /* Reset here so a signal taken in an earlier case is not reported on this case's line. */
  got_sig = 0;
  got_code = 0;
  got_addr = 0;
  /* Four bytes past the instruction is the stub's cfc1, so a trapped case still stores its
     registers and returns normally. */
  recover_pc = (u32)o->word + 4;
  o->fn(&s);
  puts_("op ");
  puts_(o->name);
  putc_(' ');
  hex(*o->word, 8);
  puts_(" fcsr=");
  hex(fcsr, 8);
  puts_(" f0=");
  hex64(f0);
  puts_(" f2=");
  hex64(f2);
  puts_(" f4=");
  hex64(f4);
  puts_(" g=");
  hex(g, 8);
  puts_(" -> f0=");
  hex64(s.f0);
  puts_(" f2=");
  hex64(s.f2);
  puts_(" fcsr=");
  hex(s.fcsr_out, 8);
  puts_(" g=");
  hex(s.g_out, 8);
  puts_(" sig=");
  dec(got_sig);
  if (got_sig) {
    puts_(" code=");
    dec(got_code);
    puts_(" at=");
    /* Printed as an offset from the instruction, so the line does not depend on where the program
       is loaded and can match the reference output. */
    dec((int)(got_addr - (u32)o->word)); /* relative to the instruction */
  }
  putc_('\n');
}

/* --- Operands ---------------------------------------------------------------------- */

static const u32 sv[] = {
    0x00000000, 0x80000000, 0x3f800000, 0xbfc00000, 0x3eaaaaab, 0x00800000,
    0x00000003, 0x7f7fffff, 0x7f800000, 0xff800000, 0x7fbfffff, 0x33800000,
};
/* Single-precision operands for the one-operand kinds, each placed in the low word with HIGH above
   it. */
static const u32 sv1[] = {
    0x00000000, 0x80000000, 0x3f800000, 0xbfc00000, 0x3eaaaaab, 0x00800000, 0x00000003,
    0x807fffff, 0x7f7fffff, 0x7f800000, 0xff800000, 0x7fbfffff, 0x40200000, 0xc0600000,
    0x4f000000, 0xcf000000, 0x4effffff, 0x40000000, 0x4b800001, 0x3f000000,
};
static const u64 dv[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull,
    0xbff8000000000000ull, 0x3fd5555555555555ull, 0x0010000000000000ull,
    0x0000000000000003ull, 0x7fefffffffffffffull, 0x7ff0000000000000ull,
    0xfff0000000000000ull, 0x7ff7ffffffffffffull, 0x3ca0000000000000ull,
};
/* Double operands for the one-operand double kinds, also used by the D1R conversions in all four
   rounding modes. */
static const u64 dv1[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull,
    0xbff8000000000000ull, 0x3fd5555555555555ull, 0x0010000000000000ull,
    0x0000000000000003ull, 0x800fffffffffffffull, 0x7fefffffffffffffull,
    0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff7ffffffffffffull,
    0x4004000000000000ull, 0xc00c000000000000ull, 0x41e0000000000000ull,
    0xc1e0000000000000ull, 0xc1e00000000ccccdull, 0xc1e0000000133333ull,
    0x41dfffffffe00000ull, 0x36a0000000000000ull, 0x4000000000000000ull,
    0x3810000000000000ull,
};
/* Integer operands for cvt.s.w and cvt.d.w, placed in the low word with HIGH above it. */
static const u32 wv[] = {0, 1, 0xffffffff, 10, 0xfffffff6, 16777217, 0x7fffffff, 0x80000000,
                         123456789, 0x01000003};
/* Compare pairs: less, equal, greater, unordered, and the signed zeros and
   infinities. */
static const u32 cs[][2] = {{0x3f800000, 0x40000000}, {0x40000000, 0x40000000},
                            {0x40000000, 0x3f800000}, {0x7fbfffff, 0x3f800000},
                            {0x80000000, 0x00000000}, {0xff800000, 0x80000001}};
static const u64 cd[][2] = {{0x3ff0000000000000ull, 0x4000000000000000ull},
                            {0x4000000000000000ull, 0x4000000000000000ull},
                            {0x4000000000000000ull, 0x3ff0000000000000ull},
                            {0x3ff0000000000000ull, 0x7ff7ffffffffffffull},
                            {0x8000000000000000ull, 0x0000000000000000ull},
                            {0x7ff0000000000000ull, 0x7ff0000000000000ull}};
/* Control-register values.  Bit 17 (Cause E) traps on a hardware FPU but
   has no meaning to the emulator, and bits 18-22 are read-only on the
   reference CPU: both stay clear. */
static const u32 ctlw[] = {0x00000000, 0xff81ffff, 0x00000083, 0x0001f07c, 0xfe800003,
                           0x00000f80, 0x00000003, 0x01000004};
/* Values loaded as FCSR before a cfc1 of $25, $26, $28 or $31, so each control-register view can
   be compared against the same FCSR. */
static const u32 ctlr[] = {0x00000000, 0xfe800000, 0x0001f07f, 0x00000f83, 0x82800002,
                           0x01000000};

#define N(a) (sizeof(a) / sizeof((a)[0]))

static void run_op(const struct op *o) {
  /* $f0 starts as this pattern, so an instruction that does not write $f0 leaves it visible in the
     output. */
  const u64 f0 = 0x5a5a5a5a5a5a5a5aull;
  switch (o->kind) {
    case S2:
    case S2ODD:
      for (unsigned i = 0; i < N(sv); i++)
        for (unsigned j = 0; j < N(sv); j++) {
          /* The sum of the indices picks the rounding modes a pair gets, since FCSR's low two bits
             are the mode: a step of 0 becomes 4, so only mode 0 runs; a step of 1 runs modes 0 to
             3. For i=1 and j=2 the step is 3, so modes 0 and 3 run. */
          u32 rm2 = (i + j) % 4;
          for (u32 rm = 0; rm < 4; rm += rm2 ? rm2 : 4) {
            /* With ldc1 loading even-odd register pairs, the upper word of each 64-bit value lands
               in the odd register, so S2ODD puts its operand there and 0xa5a5a5a5 in the even
               half. */
            if (o->kind == S2)
              run(o, f0, HIGH | sv[i], HIGH | sv[j], rm, 0);
            else
              run(o, f0, (u64)sv[i] << 32 | 0xa5a5a5a5, (u64)sv[j] << 32 | 0xa5a5a5a5, rm, 0);
          }
        }
      break;
    case D2:
      for (unsigned i = 0; i < N(dv); i++)
        for (unsigned j = 0; j < N(dv); j++) {
          u32 rm2 = (i + j) % 4;
          for (u32 rm = 0; rm < 4; rm += rm2 ? rm2 : 4) run(o, f0, dv[i], dv[j], rm, 0);
        }
      break;
    case S1:
    case S1R:
      for (unsigned i = 0; i < N(sv1); i++)
        for (u32 rm = 0; rm < (o->kind == S1R ? 4u : 1u); rm++) run(o, f0, HIGH | sv1[i], 0, rm, 0);
      break;
    case D1:
    case D1R:
      for (unsigned i = 0; i < N(dv1); i++)
        for (u32 rm = 0; rm < (o->kind == D1R ? 4u : 1u); rm++) run(o, f0, dv1[i], 0, rm, 0);
      break;
    case W1:
      for (unsigned i = 0; i < N(wv); i++)
        for (u32 rm = 0; rm < 4; rm++) run(o, f0, HIGH | wv[i], 0, rm, 0);
      break;
    case CS:
      for (unsigned i = 0; i < N(cs); i++)
        run(o, f0, HIGH | cs[i][0], HIGH | cs[i][1], 0x00800000, 0);
      break;
    case CD:
      for (unsigned i = 0; i < N(cd); i++) run(o, f0, cd[i][0], cd[i][1], 0x00800000, 0);
      break;
    case MC:
      /* The three FCSR values set condition code 0, condition code 6, or no condition code at all.
         Each conditional move is therefore seen both moving and not moving; 0x77 is the $9 source
         for movf $10. */
      run(o, f0, 0x1111111122222222ull, 0, 0x00800000, 0x77);
      run(o, f0, 0x1111111122222222ull, 0, 0x40000000, 0x77);
      run(o, f0, 0x1111111122222222ull, 0, 0x00001004, 0x77);
      break;
    case MG:
      /* $9 is 0 and then 1, so movz.s and movn.d are each seen once moving and once not. */
      run(o, f0, 0x1111111122222222ull, 0, 0x00003000, 0);
      run(o, f0, 0x1111111122222222ull, 0, 0x00003000, 1);
      break;
    case MV:
      run(o, f0, 0x1111111122222222ull, 0, 0, 0x87654321);
      break;
    case CTLR:
      for (unsigned i = 0; i < N(ctlr); i++) run(o, f0, 0, 0, ctlr[i], 0);
      break;
    case CTLW:
      /* FCCR takes only the eight condition codes; other bits set in the
         value make the write unpredictable. */
      for (unsigned i = 0; i < N(ctlw); i++)
        run(o, f0, 0, 0, 0x00000002, o->fn == ctc1_fccr ? ctlw[i] & 0xff : ctlw[i]);
      break;
  }
}

/* Enabled exceptions: the trap and the state it leaves. */
static const struct {
  const char *op;
  u64 f2, f4;
  /* fcsr enables the exception under test. g is the $9 value, which the ctc1 cases write to the
     control register. */
  u32 fcsr, g;
} traps[] = {
    {"add_s", 0x7f7fffff, 0x7f7fffff, 0x00000200, 0},           /* overflow */
    {"mul_s", 0x00800000, 0x3f000001, 0x00000100, 0},           /* underflow */
    {"mul_s", 0x00800000, 0x3f000000, 0x00000100, 0},           /* exact tiny, U enabled */
    {"add_d", 0x3ff0000000000000ull, 0x3c30000000000000ull, 0x00000080, 0}, /* inexact */
    {"div_d", 0x3ff0000000000000ull, 0, 0x00000400, 0},         /* divide by zero */
    {"div_d", 0, 0, 0x00000c00, 0},                             /* invalid before divide */
    {"sqrt_s", 0xbf800000, 0, 0x00000800, 0},                   /* invalid */
    {"cvt_w_s", 0x4f000000, 0, 0x00000800, 0},                  /* invalid conversion */
    {"c_seq_s", 0x7fbfffff, 0x3f800000, 0x00800800, 0},         /* signalling compare */
    {"c_eq_s", 0x7fbfffff, 0x3f800000, 0x00800800, 0},          /* quiet compare: no trap */
    {"ctc1_fcsr", 0, 0, 0, 0x00010800},                          /* Cause V with Enable V */
    {"ctc1_fenr", 0, 0, 0, 0x00000800},                          /* no cause raised */
};

/* --- Branches and delay slots --------------------------------------------------------- */

/* A floating-point branch with a delay slot: $9 counts delay-slot runs, $11
   the fall-through path.  State: fcsr_in sets the condition; g_out gets $9,
   fcsr_out $11 (the stub's own FCSR is of no interest here). */
#define BSTUB(name, branch, slot)                                                         \
  __asm__(".text\n .set push\n .set noreorder\n .set noat\n .globl " #name "\n" #name    \
          ":\n lw $8,32($4)\n ctc1 $8,$31\n li $9,0\n li $11,0\n ldc1 $f2,8($4)\n"        \
          " ldc1 $f4,16($4)\n ldc1 $f0,0($4)\n lui $12,0x7777\n"                          \
          " .globl " #name "_op\n" #name "_op:\n " branch " 1f\n " slot "\n"               \
          " addiu $11,$11,1\n addiu $11,$11,16\n"                                        \
          "1: .globl " #name "_rec\n" #name "_rec:\n ctc1 $0,$31\n sw $9,44($4)\n"          \
          " sw $11,36($4)\n sdc1 $f0,0($4)\n sw $12,40($4)\n jr $31\n nop\n .set pop\n");

/* Each entry gives a stub name, a branch and its delay-slot instruction: a counter, a load from
   address 0, a zero word, a floating-point add, or a movf. The last entry's branch ends in a comma
   because BSTUB appends the target 1f. */
#define BRANCHES(X)                                  \
  X(bc1t_int, "bc1t", "addiu $9,$9,1")               \
  X(bc1f_int, "bc1f", "addiu $9,$9,1")               \
  X(bc1tl_int, "bc1tl", "addiu $9,$9,1")             \
  X(bc1fl_int, "bc1fl", "addiu $9,$9,1")             \
  X(bc1t_load, "bc1t", "lw $9,0($0)")                \
  X(bc1f_load, "bc1f", "lw $9,0($0)")                \
  X(bc1tl_load, "bc1tl", "lw $9,0($0)")              \
  X(bc1fl_load, "bc1fl", "lw $9,0($0)")              \
  X(bc1t_nop, "bc1t", ".word 0")                     \
  X(bc1f_nop, "bc1f", ".word 0")                     \
  X(bc1tl_nop, "bc1tl", ".word 0")                   \
  X(bc1fl_nop, "bc1fl", ".word 0")                   \
  X(bc1t_fp, "bc1t", "add.s $f0,$f2,$f4")            \
  X(bc1f_fp, "bc1f", "add.s $f0,$f2,$f4")            \
  X(bc1tl_fp, "bc1tl", "add.s $f0,$f2,$f4")          \
  X(bc1fl_fp, "bc1fl", "add.s $f0,$f2,$f4")          \
  X(bc1t_movf, "bc1t", "movf $12,$0,$fcc1")          \
  X(bc1f_movf, "bc1f", "movf $12,$0,$fcc1")          \
  X(bc1t_cc3, "bc1t $fcc3,", "addiu $9,$9,1")

/* $11 ends at 17 only when both fall-through addiu run, so fall=0 means the branch was taken or a
   signal resumed at _rec. $12 starts as 0x77770000, so the movf slot shows whether it moved. _rec
   labels the store code, which records the registers as they were when the signal arrived. */
BRANCHES(BSTUB)

#define BDECL(name, b, s)    \
  void name(struct state *); \
  extern const u32 name##_op[], name##_rec[];
BRANCHES(BDECL)

#define BENTRY(name, b, s) {#name, name, name##_op, name##_rec},
static const struct {
  const char *name;
  void (*fn)(struct state *);
  /* rec is the resume address after a signal; word is the branch, and run_branch prints the signal
     PC relative to it. */
  const u32 *word, *rec;
} branches[] = {BRANCHES(BENTRY)};

static void run_branch(unsigned i, u32 fcsr) {
  struct state s;
  /* Zeroed so that the fields the branch stub never reads hold no stale values. */
  memset(&s, 0, sizeof s);
  s.f2 = 0x3f800000; /* 1.0 + 2.0 in the FP delay slot */
  s.f4 = 0x40000000;
  s.f0 = 0x5a5a5a5a5a5a5a5aull;
  s.fcsr_in = fcsr;
  got_sig = 0;
  got_code = 0;
  got_addr = 0;
  got_pc = 0;
  /* A faulting slot, such as the load from address 0, resumes at the store code, past both
     fall-through adds. */
  recover_pc = (u32)branches[i].rec;
  branches[i].fn(&s);
  puts_("br ");
  puts_(branches[i].name);
  puts_(" fcsr=");
  hex(fcsr, 8);
  puts_(" -> slot=");
  /* g_out holds $9, the number of times the delay slot ran; a likely branch that is not taken
     annuls its slot, so its count stays 0. */
  dec((int)s.g_out);
  puts_(" fall=");
  dec((int)s.fcsr_out);
  puts_(" f0=");
  hex64(s.f0);
  puts_(" r12=");
  /* g_in comes back holding $12, the destination of the movf slot. */
  hex(s.g_in, 8);
  puts_(" sig=");
  dec(got_sig);
  if (got_sig) {
    puts_(" code=");
    dec(got_code);
    puts_(" addr=");
    hex(got_addr, 8);
    puts_(" pc=");
    dec((int)(got_pc - (u32)branches[i].word)); /* relative to the branch */
  }
  putc_('\n');
}

int main(void) {
  catch_signal(SIGFPE);
  catch_signal(SIGSEGV);
  catch_signal(SIGBUS);
  catch_signal(SIGILL);
  /* Instructions run in table order, so the output's order follows OPS. */
  for (unsigned i = 0; i < NOPS; i++) run_op(&ops[i]);
  /* Each trap case looks its stub up by name and runs with enabled exceptions. The SIGFPE handler
     resumes it past the instruction, and the line shows the state the trap left. */
  for (unsigned i = 0; i < N(traps); i++)
    run(find(traps[i].op), 0x5a5a5a5a5a5a5a5aull, traps[i].f2, traps[i].f4, traps[i].fcsr,
        traps[i].g);
  for (unsigned i = 0; i < N(branches); i++) {
    /* FCSR 0 leaves every condition code clear, and the second value sets codes 0 and 3. Each bc1t
       or bc1f is thereby seen both taken and not taken, and bc1t_cc3 is tested on code 3. */
    run_branch(i, 0x00000000);
    run_branch(i, 0x08800000); /* condition codes 0 and 3 set */
  }
  puts_("end\n");
  /* Output sits in the buffer until here; returning without this flush would lose everything since
     the last full buffer. */
  flush();
  return 0;
}
