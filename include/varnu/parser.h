// Matching option words against a table of patterns with typed
// placeholders ("size=%u", "name=%s"), and extracting the matched parts.
#pragma once

#include <varnu/types.h>

namespace varnu {

// One table entry; the table ends with an entry whose pattern is null,
// and that entry's token is the result when nothing matches.
struct pattern_entry {
  int token;
  const char *pattern;
};

// A matched part of the text: [from, to).
struct substring {
  char *from;
  char *to;
};

// match_token fills at most this many substrings.
constexpr int MAX_OPT_ARGS = 3;

int match_token(char *s, const pattern_entry *table, substring args[]);

// Extractors: 0, -EINVAL when the part is not a number, -ENOMEM when its
// temporary copy cannot be allocated.  match_u64 requires the whole part
// to be the number.
int match_int(substring *s, int *result);
int match_octal(substring *s, int *result);
int match_hex(substring *s, int *result);
int match_u64(substring *s, u64 *result);
// Copies at most size - 1 characters and a terminator; returns the part's
// full length.
size_t match_strlcpy(char *dest, const substring *src, size_t size);
// A new allocation holding the part, or null.
char *match_strdup(const substring *s);

// "?" matches one character and "*" any run; true when the whole text
// matches.
bool match_wildcard(const char *pattern, const char *str);

}  // namespace varnu
