/* A chain of emulated floating-point branches, most of them through
 * delay-slot emulation frames, for the programs that check the frames
 * under the kernel (fpsignal.c, fpstats.c).
 *
 * chain_step(struct chain_state*) runs CHAIN_REPEAT times four taken
 * branches whose delay slots hold an ordinary instruction (BC1T and BC1TL
 * with an ADDIU, BC1F with a load, BC1FL with an ADDIU): each is emulated,
 * its delay slot runs from a frame, and the frame's BREAK brings the thread
 * back.  Then once each: a BC1F not taken (its delay slot runs in place), a
 * BC1FL not taken (its delay slot is skipped), a BC1T taken with an ADD.D
 * in its delay slot (performed by the emulator: no frame), a BC1T taken
 * with a zero word (no frame), a BC1TL not taken with an ADD.D skipped.
 * Each branch follows a compare emulated in the same trap, so a thread is
 * never stopped at a branch except when a signal taken in the frame sent
 * it back there.  An instruction that must be skipped adds 1000 to its
 * counter.  Every step adds, to the fields of the state: */
#pragma once

#include "../lib/rt.h"

#define CHAIN_REPEAT 4
#define CHAIN_FRAMES_PER_STEP (4 * CHAIN_REPEAT)
#define CHAIN_TAKEN_PER_STEP (2 * CHAIN_REPEAT)   /* taken: BC1T + BC1FL slots */
#define CHAIN_LIKELY_PER_STEP CHAIN_REPEAT        /* likely: BC1TL slots */
#define CHAIN_LOADED_PER_STEP (7 * CHAIN_REPEAT)  /* loaded: the loaded 7s */
#define CHAIN_INPLACE_PER_STEP 111                /* in_place: 1 + 10 + 100 */
#define CHAIN_FP_PER_STEP 2                       /* x: two ADD.D of 1.0 */

struct chain_state {
  u32 taken, in_place, likely, loaded; /* 0, 4, 8, 12 */
  u64 x;                               /* 16: a double, x += 1.0 per ADD.D */
  u64 one;                             /* 24: the double 1.0 */
  u32 seven;                           /* 32: 7, loaded in a delay slot */
  u32 pause_v0, pause_a3;              /* 36, 40: chain_pause's results */
  u32 pad;
};

void chain_step(struct chain_state* s);
/* A taken BC1T whose delay slot is a SYSCALL of pause: the thread waits in
 * the frame, between its two words, until a signal arrives, so the signal
 * is always taken after the frame's instruction ran and the thread must go
 * on to the continuation (chain_pause_cont), where the call's results (v0
 * EINTR, a3 1) are stored.  Only with a timer running. */
void chain_pause(struct chain_state* s);
/* The emulator decodes LDC1, C.EQ.D and BC1T of chain_pause once each when
 * no signal sends the thread back. */
#define CHAIN_PAUSE_EMULATED 3
extern const u32 chain_pause_cont[];
/* The first and last addresses of the chain's code. */
extern const u32 chain_code[], chain_code_end[];

__asm__(
    ".text\n .globl chain_step\n .globl chain_code\n .globl chain_code_end\n"
    " .ent chain_step\nchain_step:\nchain_code:\n"
    " .set push\n .set noreorder\n .set hardfloat\n"
    " lw $8, 0($4)\n lw $9, 4($4)\n lw $10, 8($4)\n lw $11, 12($4)\n"
    " ldc1 $f0, 16($4)\n ldc1 $f2, 24($4)\n"
    " .rept 4\n" /* CHAIN_REPEAT */
    " move $12, $0\n"
    " c.eq.d $f2, $f2\n bc1t 1f\n addiu $8, $8, 1\n addiu $8, $8, 1000\n"
    "1: c.eq.d $f2, $f2\n bc1tl 1f\n addiu $10, $10, 1\n addiu $10, $10, 1000\n"
    "1: c.lt.d $f2, $f2\n bc1f 1f\n lw $12, 32($4)\n addiu $11, $11, 1000\n"
    "1: addu $11, $11, $12\n"
    " c.lt.d $f2, $f2\n bc1fl 1f\n addiu $8, $8, 1\n addiu $8, $8, 1000\n"
    "1:\n"
    " .endr\n"
    " c.eq.d $f2, $f2\n bc1f 1f\n addiu $9, $9, 1\n addiu $9, $9, 10\n"
    "1: c.eq.d $f2, $f2\n bc1fl 1f\n addiu $9, $9, 1000\n addiu $9, $9, 100\n"
    "1: c.eq.d $f2, $f2\n bc1t 1f\n add.d $f0, $f0, $f2\n add.d $f0, $f0, $f2\n"
    "1: bc1t 1f\n nop\n addiu $9, $9, 1000\n"
    "1: c.lt.d $f2, $f2\n bc1tl 1f\n add.d $f0, $f0, $f2\n add.d $f0, $f0, $f2\n"
    "1: sw $8, 0($4)\n sw $9, 4($4)\n sw $10, 8($4)\n sw $11, 12($4)\n"
    " sdc1 $f0, 16($4)\n"
    " jr $31\n nop\n"
    " .end chain_step\n"
    " .globl chain_pause\n .globl chain_pause_cont\n .ent chain_pause\nchain_pause:\n"
    " li $2, 4029\n" /* pause */
    " ldc1 $f2, 24($4)\n c.eq.d $f2, $f2\n bc1t chain_pause_cont\n syscall\n"
    " sw $0, 36($4)\n" /* skipped */
    "chain_pause_cont:\n sw $2, 36($4)\n sw $7, 40($4)\n jr $31\n nop\n"
    " .end chain_pause\n"
    "chain_code_end:\n"
    " .set pop\n");

/* Checks one step's effect: "before" is the state the step started from.
 * Returns the number of wrong fields and prints them as "<who>: FAIL". */
static inline int chain_check(const char* who, u32 step, const struct chain_state* before,
                              const struct chain_state* after, u64 (*bits)(u32)) {
  int wrong = 0;
  const u32 got[4] = {after->taken, after->in_place, after->likely, after->loaded};
  const u32 want[4] = {before->taken + CHAIN_TAKEN_PER_STEP, before->in_place + CHAIN_INPLACE_PER_STEP,
                       before->likely + CHAIN_LIKELY_PER_STEP, before->loaded + CHAIN_LOADED_PER_STEP};
  static const char* const names[4] = {"taken", "in_place", "likely", "loaded"};
  for (int i = 0; i < 4; i++) {
    if (got[i] == want[i]) continue;
    rt_puts(who);
    rt_puts(": FAIL step ");
    rt_putdec((s32)step);
    rt_puts(" ");
    rt_puts(names[i]);
    rt_puts(" 0x");
    rt_puthex(got[i]);
    rt_puts(", expected 0x");
    rt_puthex(want[i]);
    rt_puts("\n");
    wrong++;
  }
  if (after->x != bits((step + 1) * CHAIN_FP_PER_STEP)) {
    rt_puts(who);
    rt_puts(": FAIL step ");
    rt_putdec((s32)step);
    rt_puts(" x high word 0x");
    rt_puthex((u32)(after->x >> 32));
    rt_puts(" low 0x");
    rt_puthex((u32)after->x);
    rt_puts("\n");
    wrong++;
  }
  return wrong;
}
