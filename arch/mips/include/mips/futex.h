// Atomic operations on a futex word in user memory: one load-linked /
// store-conditional sequence each, with exception-table entries on the
// load and the store whose fix-up makes the result -EFAULT.  The caller
// checks the address range (access_ok) and disables page faults, so a word
// in a page that is not present fails instead of sleeping.
#pragma once

#include <mips/cpu-features.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// `insn` computes the new value into $1 from the old one (%1) and the
// operand (%z3).
#define __futex_atomic_op(insn, ret, oldval, uaddr, oparg) \
  __asm__ __volatile__(                                    \
      "	.set	push\n"                                     \
      "	.set	noat\n"                                     \
      "	.set	noreorder\n"                                \
      "	sync\n"                                             \
      "1:	ll	%1, 0(%2)\n"                                   \
      "	" insn "\n"                                         \
      "2:	sc	$1, 0(%2)\n"                                   \
      "	beqz	$1, 1b\n"                                    \
      "	 nop\n"                                             \
      "	sync\n"                                             \
      "	move	%0, $0\n"                                    \
      "3:\n"                                                \
      "	.section .fixup, \"ax\"\n"                         \
      "4:	j	3b\n"                                        \
      "	 li	%0, %4\n"                                     \
      "	.previous\n"                                       \
      "	.section __ex_table, \"a\"\n"                      \
      "	.word	1b, 4b\n"                                    \
      "	.word	2b, 4b\n"                                    \
      "	.previous\n"                                       \
      "	.set	pop\n"                                      \
      : "=&r"(ret), "=&r"(oldval)                          \
      : "r"(uaddr), "Jr"(oparg), "i"(-EFAULT)              \
      : "memory")

// Applies operation op (0 set, 1 add, 2 or, 3 and-not, 4 xor) with oparg
// to the word, storing the old value in *oval; 0, -EFAULT, or -ENOSYS for
// another operation or a processor without load-linked/store-conditional.
__always_inline int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr) {
  if (!cpu_has_llsc()) return -ENOSYS;
  int ret = 0;
  u32 old = 0;
  switch (op) {
    case 0:
      __futex_atomic_op("move	$1, %z3", ret, old, uaddr, oparg);
      break;
    case 1:
      __futex_atomic_op("addu	$1, %1, %z3", ret, old, uaddr, oparg);
      break;
    case 2:
      __futex_atomic_op("or	$1, %1, %z3", ret, old, uaddr, oparg);
      break;
    case 3:
      __futex_atomic_op("and	$1, %1, %z3", ret, old, uaddr, ~oparg);
      break;
    case 4:
      __futex_atomic_op("xor	$1, %1, %z3", ret, old, uaddr, oparg);
      break;
    default:
      return -ENOSYS;
  }
  if (!ret) *oval = static_cast<int>(old);
  return ret;
}

// Replaces the word by newval if it holds oldval; the value found goes to
// *uval.  0 (whether or not it was replaced), -EFAULT, or -ENOSYS without
// load-linked/store-conditional.
__always_inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval) {
  if (!cpu_has_llsc()) return -ENOSYS;
  int ret = 0;
  u32 val;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noat\n"
      "	.set	noreorder\n"
      "	sync\n"
      "1:	ll	%1, 0(%2)\n"
      "	bne	%1, %z3, 3f\n"
      "	 nop\n"
      "	move	$1, %z4\n"
      "2:	sc	$1, 0(%2)\n"
      "	beqz	$1, 1b\n"
      "	 nop\n"
      "	sync\n"
      "3:\n"
      "	.section .fixup, \"ax\"\n"
      "4:	move	%1, $0\n"
      "	j	3b\n"
      "	 li	%0, %5\n"
      "	.previous\n"
      "	.section __ex_table, \"a\"\n"
      "	.word	1b, 4b\n"
      "	.word	2b, 4b\n"
      "	.previous\n"
      "	.set	pop\n"
      : "+r"(ret), "=&r"(val)
      : "r"(uaddr), "Jr"(oldval), "Jr"(newval), "i"(-EFAULT)
      : "memory");
  *uval = val;
  return ret;
}

}  // namespace varnu
