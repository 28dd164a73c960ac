// PLACEHOLDER for the word splitter of the kernel parameters (parse_args,
// parameq, parameqn), until the registries issue builds them with the typed
// parameters: weak, so its definitions win once they are linked, and that
// issue deletes this file.  It splits the text the same way but knows no
// typed parameter: every word goes to the unknown-word handler.
#include <varnu/compiler.h>
#include <varnu/ctype.h>
#include <varnu/setup_placeholders.h>
#include <varnu/string.h>

namespace varnu {

namespace {

char dash_as_underscore(char c) { return c == '-' ? '_' : c; }

// Cuts off the word starting at args (not a blank): its name and its value
// (null without "="); a value in double quotes may hold blanks and loses
// its quotes.  Returns the start of the next word.
char *next_word(char *args, char **param, char **val) {
  bool in_quote = false, quoted = false;
  size_t i, equals = 0;
  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  for (i = 0; args[i]; i++) {
    if (isspace(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  *val = nullptr;
  if (equals) {
    args[equals] = '\0';
    *val = args + equals + 1;
    if (**val == '"') {
      (*val)++;
      if (i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
  char *next = args + i;
  if (*next) *next++ = '\0';
  return skip_spaces(next);
}

}  // namespace

__weak bool parameqn(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (dash_as_underscore(a[i]) != dash_as_underscore(b[i])) return false;
  return true;
}

__weak bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

__weak char *parse_args(const char *doing, char *args, const kernel_param *, unsigned, s16, s16, void *arg,
                        int (*unknown)(char *param, char *val, const char *doing, void *arg)) {
  args = skip_spaces(args);
  while (*args) {
    char *param, *val;
    args = next_word(args, &param, &val);
    if (!val && !strcmp(param, "--")) return args;
    if (unknown) unknown(param, val, doing, arg);
  }
  return nullptr;
}

}  // namespace varnu
