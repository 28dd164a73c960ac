// Integer limits, from the compiler's predefined macros.
#pragma once

#include <varnu/types.h>


#ifndef INT_MAX
// Skipped when INT_MAX is already defined. Each minimum is minus the maximum minus one; each
// unsigned maximum is twice the signed one plus one, as SCHAR_MAX 127 gives UCHAR_MAX 255.
#define SCHAR_MAX __SCHAR_MAX__
#define SCHAR_MIN (-SCHAR_MAX - 1)
#define UCHAR_MAX (SCHAR_MAX * 2 + 1)
#define SHRT_MAX __SHRT_MAX__
#define SHRT_MIN (-SHRT_MAX - 1)
#define USHRT_MAX (SHRT_MAX * 2 + 1)
#define INT_MAX __INT_MAX__
#define INT_MIN (-INT_MAX - 1)
// The 2U makes the arithmetic unsigned, so with a 32-bit int 2147483647 * 2 + 1 gives 4294967295
// without signed overflow.
#define UINT_MAX (INT_MAX * 2U + 1U)
#define LONG_MAX __LONG_MAX__
#define LONG_MIN (-LONG_MAX - 1L)
#define ULONG_MAX (LONG_MAX * 2UL + 1UL)
#define LLONG_MAX __LONG_LONG_MAX__
#define LLONG_MIN (-LLONG_MAX - 1LL)
#define ULLONG_MAX (LLONG_MAX * 2ULL + 1ULL)
#endif

// Casting ~0U down keeps the low bits: 255 for u8, and S8_MAX is that shifted right once, 127.
#define U8_MAX ((varnu::u8)~0U)
#define S8_MAX ((varnu::s8)(U8_MAX >> 1))
#define S8_MIN ((varnu::s8)(-S8_MAX - 1))
#define U16_MAX ((varnu::u16)~0U)
#define S16_MAX ((varnu::s16)(U16_MAX >> 1))
#define S16_MIN ((varnu::s16)(-S16_MAX - 1))
#define U32_MAX ((varnu::u32)~0U)
#define S32_MAX ((varnu::s32)(U32_MAX >> 1))
#define S32_MIN ((varnu::s32)(-S32_MAX - 1))
#define U64_MAX ((varnu::u64)~0ULL)
#define S64_MAX ((varnu::s64)(U64_MAX >> 1))
#define S64_MIN ((varnu::s64)(-S64_MAX - 1))
#ifndef SIZE_MAX
#define SIZE_MAX __SIZE_MAX__
#endif
