// The standard parameter types' set and get, as one table of cases: a
// GoogleTest test on the host (params_test.cc) and an in-image suite on the
// target (params_ktest.cc).
#pragma once

#include "host/ktest.h"

#include <mips/page.h>
#include <varnu/errno.h>
#include <varnu/moduleparam.h>
#include <varnu/string.h>

namespace params_cases {

struct type_case {
  const varnu::param_ops *ops;
  const char *val;  // NULL: no value
  int err;
  const char *get;  // the value read back afterwards, from a zeroed variable
};

constexpr type_case type_cases[] = {
    {&varnu::param_ops_byte, "255", 0, "255"},
    {&varnu::param_ops_byte, "256", -varnu::ERANGE, "0"},
    {&varnu::param_ops_byte, "0x10", 0, "16"},
    {&varnu::param_ops_byte, "010", 0, "8"},
    {&varnu::param_ops_byte, "abc", -varnu::EINVAL, "0"},
    {&varnu::param_ops_byte, nullptr, -varnu::EINVAL, "0"},
    {&varnu::param_ops_short, "-32768", 0, "-32768"},
    {&varnu::param_ops_short, "32768", -varnu::ERANGE, "0"},
    {&varnu::param_ops_ushort, "65535", 0, "65535"},
    {&varnu::param_ops_ushort, "-1", -varnu::EINVAL, "0"},
    {&varnu::param_ops_int, "-2147483648", 0, "-2147483648"},
    {&varnu::param_ops_int, "2147483648", -varnu::ERANGE, "0"},
    {&varnu::param_ops_int, "12\n", 0, "12"},  // a written file's newline
    {&varnu::param_ops_int, "12 ", -varnu::EINVAL, "0"},
    {&varnu::param_ops_uint, "4294967295", 0, "4294967295"},
    {&varnu::param_ops_uint, "4294967296", -varnu::ERANGE, "0"},
    {&varnu::param_ops_long, "-7", 0, "-7"},
    {&varnu::param_ops_ulong, "0xffffffff", 0, "4294967295"},
    {&varnu::param_ops_ullong, "18446744073709551615", 0, "18446744073709551615"},
    {&varnu::param_ops_ullong, "18446744073709551616", -varnu::ERANGE, "0"},
    {&varnu::param_ops_bool, "y", 0, "Y"},
    {&varnu::param_ops_bool, "Y", 0, "Y"},
    {&varnu::param_ops_bool, "1", 0, "Y"},
    {&varnu::param_ops_bool, "on", 0, "Y"},
    {&varnu::param_ops_bool, "ON", 0, "Y"},
    {&varnu::param_ops_bool, "yes please", 0, "Y"},  // only the first characters count
    {&varnu::param_ops_bool, "n", 0, "N"},
    {&varnu::param_ops_bool, "0", 0, "N"},
    {&varnu::param_ops_bool, "off", 0, "N"},
    {&varnu::param_ops_bool, "oF", 0, "N"},
    {&varnu::param_ops_bool, "o", -varnu::EINVAL, "N"},
    {&varnu::param_ops_bool, "", -varnu::EINVAL, "N"},
    {&varnu::param_ops_bool, "true", -varnu::EINVAL, "N"},
    {&varnu::param_ops_bool, nullptr, 0, "Y"},  // a bare name
    {&varnu::param_ops_invbool, "1", 0, "Y"},
    {&varnu::param_ops_invbool, "n", 0, "N"},
    {&varnu::param_ops_invbool, "x", -varnu::EINVAL, "Y"},
    {&varnu::param_ops_bint, "Y", 0, "1"},
    {&varnu::param_ops_bint, "off", 0, "0"},
    {&varnu::param_ops_bint, nullptr, 0, "1"},
    {&varnu::param_ops_bint, "2", -varnu::EINVAL, "0"},
};

// One page for the getters (not on the stack).
inline char get_page[PAGE_SIZE];

KTEST_TABLE(KernelParamTypes, SetAndGet, type_cases, c) {
  unsigned long long var = 0;  // large enough for every type
  varnu::kernel_param kp = {"p", nullptr, c.ops, 0644, -1, 0, {&var}};
  KTEST_EXPECT_EQ(c.ops->set(c.val, &kp), c.err);
  int len = c.ops->get(get_page, &kp);
  KTEST_EXPECT_EQ(len, static_cast<int>(varnu::strlen(c.get)));
  KTEST_EXPECT_EQ(varnu::strcmp(get_page, c.get), 0);
}

}  // namespace params_cases
