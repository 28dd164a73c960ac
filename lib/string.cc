// String and memory routines.
//
// The processor's hand-tuned block copy and fill replace memcpy, memmove and
// memset on the target; these portable versions serve the host build and
// define the behaviour the tuned ones must match.  Apart from the aligned
// whole-word reads of strscpy, no routine reads a byte beyond a string's
// terminator or beyond the length it was given.
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

namespace {

typedef u32 __attribute__((__may_alias__)) word_t;
constexpr size_t WORD = sizeof(word_t);

inline bool words_aligned(const void *a, const void *b) {
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & (WORD - 1)) == 0;
}

// A whole aligned word that holds the next bytes of a string.  It may cover
// bytes after the terminator, but never crosses into the next word, so it
// never touches a page the string does not reach.  The host's address
// checker tracks objects to the byte and would object to those extra bytes.
#ifdef VARNU_HOST
__attribute__((__no_sanitize_address__))
#endif
inline word_t read_word_at_a_time(const void *p) {
  return *static_cast<const volatile word_t *>(p);
}

constexpr word_t ONES = 0x01010101u;
constexpr word_t HIGHS = 0x80808080u;

}  // namespace

#ifndef __mips__  // the target uses the processor's routines (string.h)
void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  if (words_aligned(d, s)) {
    for (; n >= WORD; n -= WORD, d += WORD, s += WORD)
      *reinterpret_cast<word_t *>(d) = *reinterpret_cast<const word_t *>(s);
  }
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  if (d <= s || d >= s + n) {
    // Forward: every word is read before the store that could overlap it.
    return memcpy(dst, src, n);
  }
  d += n;
  s += n;
  while (n--) *--d = *--s;
  return dst;
}

void *memset(void *s, int c, size_t n) {
  auto *p = static_cast<u8 *>(s);
  u8 b = static_cast<u8>(c);
  for (; n && (reinterpret_cast<uintptr_t>(p) & (WORD - 1)); n--) *p++ = b;
  word_t w = b * ONES;
  for (; n >= WORD; n -= WORD, p += WORD) *reinterpret_cast<word_t *>(p) = w;
  while (n--) *p++ = b;
  return s;
}
#endif

void memzero_explicit(void *s, size_t n) {
  memset(s, 0, n);
  // The area counts as read afterwards, so the fill cannot be dropped.
  __asm__ __volatile__("" : : "r"(s) : "memory");
}

// ---- Searching -----------------------------------------------------------

size_t strlen(const char *s) {
  const char *p = s;
  while (*p) p++;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

char *strchr(const char *s, int c) {
  for (; *s != static_cast<char>(c); s++)
    if (!*s) return nullptr;
  return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c) {
  while (*s && *s != static_cast<char>(c)) s++;
  return const_cast<char *>(s);
}

char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  do {
    if (*s == static_cast<char>(c)) last = s;
  } while (*s++);
  return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c) {
  for (; count-- && *s; s++)
    if (*s == static_cast<char>(c)) return const_cast<char *>(s);
  return nullptr;
}

size_t strspn(const char *s, const char *accept) {
  size_t n = 0;
  for (; s[n]; n++)
    if (!strchr(accept, s[n])) break;
  return n;
}

size_t strcspn(const char *s, const char *reject) {
  size_t n = 0;
  for (; s[n]; n++)
    if (strchr(reject, s[n])) break;
  return n;
}

char *strpbrk(const char *s, const char *set) {
  for (; *s; s++)
    if (strchr(set, *s)) return const_cast<char *>(s);
  return nullptr;
}

char *strstr(const char *s1, const char *s2) {
  size_t l2 = strlen(s2);
  if (!l2) return const_cast<char *>(s1);
  size_t l1 = strlen(s1);
  for (; l1 >= l2; l1--, s1++)
    if (!memcmp(s1, s2, l2)) return const_cast<char *>(s1);
  return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len) {
  size_t l2 = strlen(s2);
  if (!l2) return const_cast<char *>(s1);
  // No occurrence can reach past the terminator, so the search never needs
  // to look beyond it even when len is larger.
  len = strnlen(s1, len);
  for (; len >= l2; len--, s1++)
    if (!memcmp(s1, s2, l2)) return const_cast<char *>(s1);
  return nullptr;
}

void *memchr(const void *p, int c, size_t n) {
  auto *s = static_cast<const u8 *>(p);
  for (; n; n--, s++)
    if (*s == static_cast<u8>(c)) return const_cast<u8 *>(s);
  return nullptr;
}

void *memscan(void *p, int c, size_t n) {
  auto *s = static_cast<u8 *>(p);
  for (; n; n--, s++)
    if (*s == static_cast<u8>(c)) break;
  return s;
}

namespace {

const u8 *check_bytes(const u8 *s, u8 v, size_t n) {
  for (; n; n--, s++)
    if (*s != v) return s;
  return nullptr;
}

}  // namespace

void *memchr_inv(const void *p, int c, size_t n) {
  auto *s = static_cast<const u8 *>(p);
  u8 v = static_cast<u8>(c);
  if (n <= 16) return const_cast<u8 *>(check_bytes(s, v, n));

  size_t head = (8 - (reinterpret_cast<uintptr_t>(s) & 7)) & 7;
  if (const u8 *r = check_bytes(s, v, head)) return const_cast<u8 *>(r);
  s += head;
  n -= head;

  word_t w = v * ONES;
  for (size_t blocks = n / 8; blocks; blocks--, s += 8) {
    auto *q = reinterpret_cast<const word_t *>(s);
    if (q[0] != w || q[1] != w) return const_cast<u8 *>(check_bytes(s, v, 8));
  }
  return const_cast<u8 *>(check_bytes(s, v, n % 8));
}

char *skip_spaces(const char *s) {
  while (isspace(*s)) s++;
  return const_cast<char *>(s);
}

// ---- Comparing -------------------------------------------------------------

int memcmp(const void *a, const void *b, size_t n) {
  auto *p = static_cast<const u8 *>(a);
  auto *q = static_cast<const u8 *>(b);
  for (; n; n--, p++, q++)
    if (*p != *q) return *p - *q;
  return 0;
}

int strcmp(const char *a, const char *b) {
  for (;; a++, b++) {
    u8 c1 = static_cast<u8>(*a), c2 = static_cast<u8>(*b);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (!c1) return 0;
  }
}

int strncmp(const char *a, const char *b, size_t n) {
  for (; n; n--, a++, b++) {
    u8 c1 = static_cast<u8>(*a), c2 = static_cast<u8>(*b);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (!c1) break;
  }
  return 0;
}

int strcasecmp(const char *a, const char *b) {
  int c1, c2;
  do {
    c1 = tolower(*a++);
    c2 = tolower(*b++);
  } while (c1 == c2 && c1 != 0);
  return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t n) {
  if (!n) return 0;
  int c1, c2;
  do {
    c1 = static_cast<u8>(*a++);
    c2 = static_cast<u8>(*b++);
    if (!c1 || !c2) break;
    if (c1 == c2) continue;
    c1 = tolower(c1);
    c2 = tolower(c2);
    if (c1 != c2) break;
  } while (--n);
  return c1 - c2;
}

bool sysfs_streq(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  if (*a == *b) return true;
  if (!*a && *b == '\n' && !b[1]) return true;
  if (*a == '\n' && !a[1] && !*b) return true;
  return false;
}

int match_string(const char *const *array, size_t n, const char *s) {
  for (size_t i = 0; i < n; i++) {
    if (!array[i]) break;
    if (!strcmp(array[i], s)) return static_cast<int>(i);
  }
  return -EINVAL;
}

// ---- Copying, concatenating and editing --------------------------------------

char *strcpy(char *dst, const char *src) {
  char *d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}

char *strncpy(char *dst, const char *src, size_t n) {
  // Copies up to n bytes and pads the rest of the n with zeros.
  size_t i = 0;
  for (; i < n && src[i]; i++) dst[i] = src[i];
  for (; i < n; i++) dst[i] = '\0';
  return dst;
}

ssize_t strscpy(char *dst, const char *src, size_t size) {
  if (size == 0) return -E2BIG;
  size_t res = 0;

  if (words_aligned(dst, src)) {
    while (size >= WORD) {
      word_t w = read_word_at_a_time(src + res);
      word_t zeros = (w - ONES) & ~w & HIGHS;
      if (zeros) {
        // 0xFF in each byte before the first NUL (little-endian order), so
        // the NUL and any bytes read after it are stored as zeros.
        word_t keep = ((zeros - 1) & ~zeros) >> 7;
        *reinterpret_cast<word_t *>(dst + res) = w & keep;
        return static_cast<ssize_t>(res + __builtin_ctz(zeros) / 8);
      }
      *reinterpret_cast<word_t *>(dst + res) = w;
      res += WORD;
      size -= WORD;
    }
  }

  while (size) {
    char c = src[res];
    dst[res] = c;
    if (!c) return static_cast<ssize_t>(res);
    res++;
    size--;
  }
  // Out of room: the last byte written becomes the terminator.
  dst[res - 1] = '\0';
  return -E2BIG;
}

size_t strlcpy(char *dst, const char *src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dst, src, len);
    dst[len] = '\0';
  }
  return ret;
}

size_t strlcat(char *dst, const char *src, size_t size) {
  size_t dsize = strlen(dst);
  size_t len = strlen(src);
  size_t res = dsize + len;
  // The destination must already be terminated within the size.
  BUG_ON(dsize >= size);
  dst += dsize;
  size -= dsize;
  if (len >= size) len = size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
  return res;
}

char *strcat(char *dst, const char *src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char *strncat(char *dst, const char *src, size_t count) {
  if (count) {
    char *d = dst + strlen(dst);
    while ((*d++ = *src++)) {
      if (--count == 0) {
        *d = '\0';
        break;
      }
    }
  }
  return dst;
}

char *strsep(char **s, const char *delims) {
  char *start = *s;
  if (!start) return nullptr;
  char *end = strpbrk(start, delims);
  if (end) *end++ = '\0';
  *s = end;
  return start;
}

char *strim(char *s) {
  size_t size = strlen(s);
  if (!size) return s;
  while (size && isspace(s[size - 1])) size--;
  s[size] = '\0';
  return skip_spaces(s);
}

char *strreplace(char *s, char old, char new_) {
  for (; *s; s++)
    if (*s == old) *s = new_;
  return s;
}

}  // namespace varnu
