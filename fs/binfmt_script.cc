// The "#!" format: a script names its interpreter, and at most one
// argument for it, on its first line; the interpreter runs with the
// script's path in place of the caller's argument 0.
#include <varnu/binfmts.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/string.h>

namespace varnu {

namespace {

bool spacetab(char c) { return c == ' ' || c == '\t'; }

int load_script(bprm *b) {
  if (b->buf[0] != '#' || b->buf[1] != '!') return -ENOEXEC;

  // The interpreter could not open a script named through a close-on-exec
  // descriptor: the descriptor is closed by the time it runs.
  if (b->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE) return -ENOENT;

  // The script itself is done with: the interpreter is executed instead.
  allow_write_access(b->file);
  fput(b->file);
  b->file = nullptr;

  // The first line, without its trailing blanks; a longer line than the
  // buffer holds is cut.
  b->buf[BINPRM_BUF_SIZE - 1] = '\0';
  char *cp = static_cast<char *>(memchr(b->buf, '\n', BINPRM_BUF_SIZE - 1));
  if (!cp) cp = b->buf + BINPRM_BUF_SIZE - 1;
  *cp = '\0';
  while (cp > b->buf) {
    cp--;
    if (spacetab(*cp))
      *cp = '\0';
    else
      break;
  }
  for (cp = b->buf + 2; spacetab(*cp); cp++) {
  }
  if (*cp == '\0') return -ENOEXEC;  // no interpreter name

  char *i_name = cp;
  const char *i_arg = nullptr;
  for (; *cp && !spacetab(*cp); cp++) {
  }
  while (spacetab(*cp)) *cp++ = '\0';
  if (*cp) i_arg = cp;

  char interp[BINPRM_BUF_SIZE];
  strcpy(interp, i_name);

  // The new arguments: interpreter, its argument, the script's path, then
  // the caller's from the second on.  Strings stack downward: last first.
  int retval = remove_arg_zero(b);
  if (retval) return retval;
  retval = copy_strings_kernel(1, &b->interp, b);
  if (retval < 0) return retval;
  b->argc++;
  if (i_arg) {
    retval = copy_strings_kernel(1, &i_arg, b);
    if (retval < 0) return retval;
    b->argc++;
  }
  const char *iname = interp;
  retval = copy_strings_kernel(1, &iname, b);
  if (retval) return retval;
  b->argc++;
  retval = bprm_change_interp(interp, b);
  if (retval < 0) return retval;

  file *f = open_exec(interp);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  b->file = f;
  retval = prepare_binprm(b);
  if (retval < 0) return retval;
  return search_binary_handler(b);
}

}  // namespace

binfmt script_format = {
    .lh = {nullptr, nullptr},
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

// Ahead of every other format, whatever order the formats register in.
int init_script_binfmt() {
  insert_binfmt(&script_format);
  return 0;
}
core_initcall(init_script_binfmt);

}  // namespace varnu
