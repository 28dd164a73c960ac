/* Run by the exec scenario: checks the arguments and environment it was
 * given, either directly ("one", "two words"; ULOG=exec, HOME=/) or as the
 * interpreter of /bin/script (its "#!" line's argument "-s", the script's
 * path, then the script's own arguments; ULOG=script), says which, and
 * exits 0 when they match. */
#include "kernel.h"

static const char* const W = "args";

static int same(const char* a, const char* b) {
  return a && rt_strlen(a) == rt_strlen(b) && !memcmp(a, b, rt_strlen(b));
}

static int count(char** v) {
  int n = 0;
  while (v[n]) n++;
  return n;
}

int main(int argc, char** argv, char** envp) {
  static const char* const direct[] = {"/bin/args", "one", "two words"};
  static const char* const direct_env[] = {"ULOG=exec", "HOME=/"};
  static const char* const script[] = {"/bin/args", "-s", "/bin/script", "arg1"};
  static const char* const script_env[] = {"ULOG=script"};
  int is_script = argc > 1 && same(argv[1], "-s");
  const char* const* want = is_script ? script : direct;
  const char* const* want_env = is_script ? script_env : direct_env;
  int nwant = is_script ? 4 : 3, nenv = is_script ? 1 : 2;
  check(W, "argc", argc, nwant);
  check(W, "argv ends in a null", count(argv), argc);
  for (int i = 0; i < argc && i < nwant; i++) check(W, "argv entry matches", same(argv[i], want[i]), 1);
  check(W, "envp count", count(envp), nenv);
  for (int i = 0; envp[i] && i < nenv; i++) check(W, "envp entry matches", same(envp[i], want_env[i]), 1);
  if (!failures) {
    rt_puts(is_script ? "args: ok script arguments" : "args: ok direct arguments");
    for (int i = 0; i < argc; i++) {
      rt_puts(" [");
      rt_puts(argv[i]);
      rt_puts("]");
    }
    rt_puts("\n");
  }
  rt_flush();
  sys_exit_group(failures ? 1 : 0);
}
