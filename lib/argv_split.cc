// Splitting a text into an argument vector that lives in one copy of it.
#include <varnu/cmdline.h>
#include <varnu/ctype.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// The longest text copied: the allocator's largest block less the NUL.
constexpr size_t ARGV_TEXT_MAX = 4194303;

int count_argc(const char *str) {
  int count = 0;
  bool was_space = true;
  for (; *str; str++) {
    if (isspace(*str)) {
      was_space = true;
    } else if (was_space) {
      was_space = false;
      count++;
    }
  }
  return count;
}

}  // namespace

char **argv_split(gfp_t gfp, const char *str, int *argcp) {
  char *argv_str = kstrndup(str, ARGV_TEXT_MAX, gfp);
  if (!argv_str) return nullptr;

  int argc = count_argc(argv_str);
  // The hidden element 0 keeps the copy for argv_free.
  auto **argv_ret = static_cast<char **>(__kmalloc(sizeof(char *) * (argc + 2), gfp));
  if (!argv_ret) {
    kfree(argv_str);
    return nullptr;
  }
  argv_ret[0] = argv_str;
  char **argv = argv_ret + 1;

  bool was_space = true;
  for (char *p = argv_str; *p; p++) {
    if (isspace(*p)) {
      was_space = true;
      *p = '\0';
    } else if (was_space) {
      was_space = false;
      *argv++ = p;
    }
  }
  *argv = nullptr;

  if (argcp) *argcp = argc;
  return argv_ret + 1;
}

void argv_free(char **argv) {
  argv--;
  kfree(argv[0]);
  kfree(argv);
}

}  // namespace varnu
