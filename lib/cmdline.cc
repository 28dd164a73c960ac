// Integers, integer lists, sizes and word lists in option texts.
#include <varnu/cmdline.h>
#include <varnu/kstrtox.h>
#include <varnu/string.h>

namespace varnu {

int get_option(char **str, int *pint) {
  char *cur = *str;
  if (!cur || !*cur) return 0;
  *pint = static_cast<int>(simple_strtol(cur, str, 0));
  if (cur == *str) return 0;
  if (**str == ',') {
    (*str)++;
    return 2;
  }
  if (**str == '-') return 3;
  return 1;
}

char *get_options(const char *str, int nints, int *ints) {
  char *cur = const_cast<char *>(str);
  int i = 1;

  while (i < nints) {
    int res = get_option(&cur, ints + i);
    if (res == 0) break;
    if (res == 3) {
      // A range a-b: a .. b-1 here, b itself in the next round.
      int a = ints[i];
      cur++;
      int b = static_cast<int>(simple_strtol(cur, nullptr, 0));
      if (b < a) {
        // An empty range: the number read so far stays in the list.
        i++;
        break;
      }
      long long span = static_cast<long long>(b) - a;
      for (long long k = 0; k < span && i + k < nints; k++) ints[i + k] = static_cast<int>(a + k);
      // The count never claims more elements than the array holds.
      i = static_cast<int>(i + span < nints ? i + span : nints);
      continue;
    }
    i++;
    if (res == 1) break;
  }
  if (nints > 0) ints[0] = i - 1;
  return cur;
}

unsigned long long memparse(const char *ptr, char **retptr) {
  char *endptr;
  unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
  unsigned shift = 0;
  switch (*endptr) {
    case 'E':
    case 'e':
      shift = 60;
      break;
    case 'P':
    case 'p':
      shift = 50;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'K':
    case 'k':
      shift = 10;
      break;
    default:
      break;
  }
  if (shift) {
    ret <<= shift;
    endptr++;
  }
  if (retptr) *retptr = endptr;
  return ret;
}

bool parse_option_str(const char *str, const char *option) {
  size_t len = strlen(option);
  while (*str) {
    if (!strncmp(str, option, len)) {
      str += len;
      if (!*str || *str == ',') return true;
    }
    while (*str && *str != ',') str++;
    if (*str == ',') str++;
  }
  return false;
}

}  // namespace varnu
