// Parsers for boot options and user-supplied settings: integers and integer
// lists with ranges, sizes with a unit suffix, words in comma-separated
// lists, and splitting a text into an argument vector.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

// Reads one integer (radix from its prefix, optional sign) and moves *str
// past it.  0: absent, empty or not a number; 1: a number and nothing of a
// list follows; 2: a comma follows (and is skipped); 3: a hyphen follows
// (*str stays on it).
int get_option(char **str, int *pint);
// Reads a list such as "1-3,5" into ints[1..nints-1] (ranges expanded);
// ints[0] receives the count.  Returns where reading stopped.
char *get_options(const char *str, int nints, int *ints);
// A size with an optional K, M, G, T, P or E suffix (powers of 1024).
unsigned long long memparse(const char *ptr, char **retptr);
// Whether `option` is one of the comma-separated items of `str`.
bool parse_option_str(const char *str, const char *option);

// The white-space separated words of `str` as a null-terminated vector in
// one copy of the text; null when memory is short.  Free with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

}  // namespace varnu
