/*
 * Helpers for hand-written assembly: function frames and exception-table
 * entries.
 */
#pragma once

/* A function that calls nothing and keeps no frame. */
#define LEAF(name)                \
	.text;                    \
	.globl	name;             \
	.align	2;                \
	.type	name, @function;  \
	.ent	name, 0;          \
name:                             \
	.frame	sp, 0, ra

/* A second entry point inside a LEAF. */
#define ENTRY(name)               \
	.globl	name;             \
	.type	name, @function;  \
name:

#define END(name)                 \
	.end	name;             \
	.size	name, . - name

/*
 * EX(handler, instruction): the instruction may fault on a user address; a
 * fault resumes at handler, with the failing address in the current
 * thread's fixup_fault_address.  Never put one in a branch delay slot: the
 * fix-ups assume the instruction before the faulting one has completed.
 */
#define EX(handler, ...)               \
9:	__VA_ARGS__;                   \
	.section __ex_table, "a";      \
	.word	9b, handler;           \
	.previous
