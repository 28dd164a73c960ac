/* Integer limits for the freestanding builds of the compression libraries,
   from the compiler's predefined macros. */
#ifndef VARNU_DEPS_LIMITS_H
#define VARNU_DEPS_LIMITS_H
/* Each limit comes from the compiler's predefined macros, so the values follow the target; the
   minimums and unsigned maximums below are derived from the signed maximums. */
#define CHAR_BIT __CHAR_BIT__
#define SCHAR_MAX __SCHAR_MAX__
#define SCHAR_MIN (-SCHAR_MAX - 1)
/* The unsigned maximum is twice the signed one plus one, e.g. 127 * 2 + 1 = 255 for an 8-bit char. */
#define UCHAR_MAX (SCHAR_MAX * 2 + 1)
#ifdef __CHAR_UNSIGNED__
#define CHAR_MIN 0
#define CHAR_MAX UCHAR_MAX
#else
#define CHAR_MIN SCHAR_MIN
#define CHAR_MAX SCHAR_MAX
#endif
#define SHRT_MAX __SHRT_MAX__
#define SHRT_MIN (-SHRT_MAX - 1)
#define USHRT_MAX (SHRT_MAX * 2 + 1)
#define INT_MAX __INT_MAX__
/* Writing the minimum as minus the maximum minus one keeps the operands within int: -2147483647 -
   1 is an int, while the literal 2147483648 would not be. */
#define INT_MIN (-INT_MAX - 1)
/* The U suffixes make the doubling unsigned, so 2147483647 * 2U + 1U gives 4294967295 without
   signed overflow. */
#define UINT_MAX (INT_MAX * 2U + 1U)
#define LONG_MAX __LONG_MAX__
#define LONG_MIN (-LONG_MAX - 1L)
#define ULONG_MAX (LONG_MAX * 2UL + 1UL)
#define LLONG_MAX __LONG_LONG_MAX__
#define LLONG_MIN (-LLONG_MAX - 1LL)
#define ULLONG_MAX (LLONG_MAX * 2ULL + 1ULL)
#endif
