// /proc/crypto: every record of the registry with its type-specific lines.
#include "internal.h"

#include <varnu/init.h>

#include <varnu/file.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

void *c_start(seq_file *m, loff_t *pos) {
  down_read(&crypto_alg_sem);
  loff_t n = *pos;
  for (list_link *l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next)
    if (n-- == 0) return l;
  return nullptr;
}

void *c_next(seq_file *m, void *p, loff_t *pos) {
  ++*pos;
  list_link *l = static_cast<list_link *>(p)->next;
  return l == &crypto_alg_list ? nullptr : l;
}

void c_stop(seq_file *m, void *p) { up_read(&crypto_alg_sem); }

int c_show(seq_file *m, void *p) {
  crypto_alg *alg = list_entry(static_cast<list_link *>(p), crypto_alg, cra_list);
  seq_printf(m, "name         : %s\n", alg->cra_name);
  seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
  // Every algorithm belongs to the kernel image (no loadable modules).
  seq_printf(m, "module       : %s\n", "kernel");
  seq_printf(m, "priority     : %d\n", alg->cra_priority);
  seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
  seq_printf(m, "selftest     : %s\n", (alg->cra_flags & ALG_TESTED) ? "passed" : "unknown");
  seq_printf(m, "internal     : %s\n", (alg->cra_flags & ALG_INTERNAL) ? "yes" : "no");
  if (alg->cra_flags & ALG_LARVAL) {
    seq_printf(m, "type         : larval\n");
    seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
    goto out;
  }
  if (alg->cra_type && alg->cra_type->show) {
    alg->cra_type->show(m, alg);
    goto out;
  }
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_CIPHER:
      seq_printf(m, "type         : cipher\n");
      seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
      seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
      seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
      break;
    case ALG_TYPE_COMPRESS:
      seq_printf(m, "type         : compression\n");
      break;
    default:
      seq_printf(m, "type         : unknown\n");
      break;
  }
out:
  seq_printf(m, "\n");
  return 0;
}

}  // namespace

// Renders the records from position *pos on into m, as one read call of
// the file would (the read lock is held throughout); returns the number
// of records written.  The sequence-file library drives the same four
// operations once it exists.
int crypto_proc_read(seq_file *m, loff_t *pos) {
  int n = 0;
  void *p = c_start(m, pos);
  while (p && !seq_has_overflowed(m)) {
    c_show(m, p);
    n++;
    p = c_next(m, p, pos);
  }
  c_stop(m, p);
  return n;
}

namespace {
const seq_operations crypto_seq_ops = {c_start, c_stop, c_next, c_show};
int crypto_info_open(inode *, file *f) { return seq_open(f, &crypto_seq_ops); }
const file_operations proc_crypto_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = crypto_info_open, .release = seq_release};
}  // namespace

int crypto_init_proc() {
  proc_create("crypto", 0, nullptr, &proc_crypto_ops);
  return 0;
}
void crypto_exit_proc() { remove_proc_entry("crypto", nullptr); }

// The initcall of the API core ("device" level): the proc file.
int crypto_algapi_init() { return crypto_init_proc(); }
void crypto_algapi_exit() { crypto_exit_proc(); }

device_initcall(crypto_algapi_init);

}  // namespace varnu
