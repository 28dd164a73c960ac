// Case table of formatted input, shared by the host tests and the in-image
// test suite.  Plain data.
#pragma once

namespace sscanf_cases {

// What one pointer argument should hold afterwards.  Kinds: 'i' int,
// 'u' unsigned, 'b' unsigned char, 'h' short, 'l' long, 'L' long long,
// 'Q' unsigned long long, 'z' size_t, 's' text with terminator, 'c'
// characters without a terminator, '-' untouched.
struct out {
  char kind;
  long long value;
  const char *text;
};

struct scan_case {
  const char *input;
  const char *fmt;
  int ret;
  out outs[3];
};

constexpr scan_case table[] = {
    // The edge cases of the conversion rules.
    {"12   34", "%d %d", 2, {{'i', 12, nullptr}, {'i', 34, nullptr}}},
    {"12", "%d %d", 1, {{'i', 12, nullptr}, {'-', 0, nullptr}}},
    {"12345", "%2d%d", 2, {{'i', 12, nullptr}, {'i', 345, nullptr}}},
    {"0x1f", "%x", 1, {{'u', 31, nullptr}}},
    {"0x1f", "%i", 1, {{'i', 31, nullptr}}},
    {"017", "%i", 1, {{'i', 15, nullptr}}},
    {"17", "%i", 1, {{'i', 17, nullptr}}},
    {"8", "%o", 0, {{'-', 0, nullptr}}},
    {"300", "%hhu", 1, {{'b', 44, nullptr}}},
    {"ab", "%3c", 1, {{'c', 0, "ab"}}},
    {"  word next", "%s", 1, {{'s', 0, "word"}}},
    {"00:0a", "%2[^:]:%2[^:]", 2, {{'s', 0, "00"}, {'s', 0, "0a"}}},
    {"abc", "%[abc]", 0, {{'-', 0, nullptr}}},
    {"5 6", "%*d %d", 1, {{'i', 6, nullptr}, {'-', 0, nullptr}}},
    {"5x 6", "%*d %d", 1, {{'i', 6, nullptr}, {'-', 0, nullptr}}},  // skips the word
    {"5", "%*5d", 0, {{'-', 0, nullptr}}},
    {"42", "%d%n", 1, {{'i', 42, nullptr}, {'i', 2, nullptr}}},
    {"-", "%d", 0, {{'-', 0, nullptr}}},
    {"-5", "%u", 0, {{'-', 0, nullptr}}},
    // White space, literals and the end of either string.
    {"  42", "%d", 1, {{'i', 42, nullptr}}},
    {" x", "%c", 1, {{'c', 0, " "}}},
    {"a=1,b=2", "a=%d,b=%d", 2, {{'i', 1, nullptr}, {'i', 2, nullptr}}},
    {"a=1;b=2", "a=%d,b=%d", 1, {{'i', 1, nullptr}, {'-', 0, nullptr}}},
    {"12abc", "%d%s", 2, {{'i', 12, nullptr}, {'s', 0, "abc"}}},
    {"%5", "%%%d", 1, {{'i', 5, nullptr}}},
    {"5", "%%%d", 0, {{'-', 0, nullptr}}},
    {"abc", "abc%n", 0, {{'i', 3, nullptr}}},
    {"", "%d", 0, {{'-', 0, nullptr}}},
    {"", "%s", 0, {{'-', 0, nullptr}}},
    {"", "%*d", 0, {{'-', 0, nullptr}}},
    {"x", "%d", 0, {{'-', 0, nullptr}}},
    {"-x", "%d", 0, {{'-', 0, nullptr}}},
    {"g", "%x", 0, {{'-', 0, nullptr}}},
    {"fg", "%x", 1, {{'u', 15, nullptr}}},
    {"-7", "%o", 0, {{'-', 0, nullptr}}},
    {"08", "%i%d", 2, {{'i', 0, nullptr}, {'i', 8, nullptr}}},
    {"   ", "%s", 1, {{'s', 0, ""}}},
    // Widths: characters beyond them are given back, the value divided.
    {"abcdef", "%2s%s", 2, {{'s', 0, "ab"}, {'s', 0, "cdef"}}},
    {"-12", "%1d", 1, {{'i', 0, nullptr}}},
    {"-12", "%2d%d", 2, {{'i', -1, nullptr}, {'i', 2, nullptr}}},
    {"-0x1f", "%4i", 1, {{'i', -1, nullptr}}},
    {"0x1f", "%3x", 1, {{'u', 1, nullptr}}},
    {"5", "%0d", 0, {{'-', 0, nullptr}}},
    {"ab", "%32767s", 1, {{'s', 0, "ab"}}},
    {"ab", "%32768s", 0, {{'-', 0, nullptr}}},
    {"ab", "%65537s", 0, {{'-', 0, nullptr}}},
    // Qualifiers.
    {"-9223372036854775808", "%lld", 1, {{'L', -9223372036854775807LL - 1, nullptr}}},
    {"18446744073709551615", "%llu", 1, {{'Q', -1, nullptr}}},
    {"ffffffffffffffff", "%Lx", 1, {{'Q', -1, nullptr}}},
    {"4294967296", "%u", 1, {{'u', 0, nullptr}}},
    {"70000", "%hd", 1, {{'h', 4464, nullptr}}},
    {"-2", "%ld", 1, {{'l', -2, nullptr}}},
    {"123", "%zu", 1, {{'z', 123, nullptr}}},
    {"123", "%Zu", 1, {{'z', 123, nullptr}}},
    {"1", "%jd", 0, {{'-', 0, nullptr}}},
    {"1", "%td", 0, {{'-', 0, nullptr}}},
    {"1", "%q", 0, {{'-', 0, nullptr}}},
    {"1", "%", 0, {{'-', 0, nullptr}}},
    {"1", "%l", 0, {{'-', 0, nullptr}}},
    // Sets: no ranges, "]" cannot be a member, the width is required.
    {"-a-b", "%3[-a]", 1, {{'s', 0, "-a-"}}},
    {"b-a", "%3[a-c]", 0, {{'-', 0, nullptr}}},
    {"]x", "%5[]x]", 0, {{'-', 0, nullptr}}},
    {"ab", "%5[^]", 0, {{'-', 0, nullptr}}},
    {"ab", "%5[ab", 0, {{'-', 0, nullptr}}},
    {"ab", "%*[ab]", 0, {{'-', 0, nullptr}}},
    {"xab", "%5[ab]", 0, {{'-', 0, nullptr}}},
    {"a b", "%5[^ ]%n", 1, {{'s', 0, "a"}, {'i', 1, nullptr}}},
};

}  // namespace sscanf_cases
