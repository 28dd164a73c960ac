// PLACEHOLDER: services of subsystems not built yet that the credential and
// capability code calls.  Each names its owner; a hook left unset gives the
// answer noted beside it.  The kernel itself never sets the hooks; host
// tests do.  When the owner lands, the callers use the real service and the
// hook or the stand-in definition (kernel/cred_placeholders.cc) goes.
#pragma once

#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct cred;
struct file;
struct inode;
struct key;
struct mm_struct;
struct task_struct;

struct cred_placeholder_hooks {
  // File-system core: an inode's owner and group; the credentials a file
  // was opened with.  Unset: the invalid ids; none.
  void (*inode_ids)(const inode *inode, kuid_t *uid, kgid_t *gid);
  const cred *(*file_cred)(const file *file);
  // Keys: tell the key service that a file-system id changed.  Unset:
  // nothing.
  void (*key_fsuid_changed)(task_struct *task);
  void (*key_fsgid_changed)(task_struct *task);
};
extern cred_placeholder_hooks cred_placeholders;

// The dumpable mode that commit_creds gives an address space whose owner's
// identity or privilege changed (the sysctl fs.suid_dumpable).
extern int suid_dumpable;

// --- Stand-ins under the owners' names ---------------------------------------

// Keys: references on keys (no key exists until the key service does),
// the file-system id notices and the thread keyring of prepared
// credentials.
key *key_get(key *k);
void key_put(key *k);
void key_fsuid_changed(task_struct *task);
void key_fsgid_changed(task_struct *task);
int install_thread_keyring_to_cred(cred *new_cred);

}  // namespace varnu
