// PLACEHOLDER definitions for include/varnu/cred_placeholders.h: stand-ins
// for services of the address-space, file-system and
// key issues, which delete each one when they build the real service.
#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/errno.h>
#include <varnu/sched.h>

namespace varnu {

cred_placeholder_hooks cred_placeholders;

// No key can exist before the key service: the references are on nothing.
key *key_get(key *k) { return k; }
void key_put(key *) {}

void key_fsuid_changed(task_struct *task) {
  if (cred_placeholders.key_fsuid_changed) cred_placeholders.key_fsuid_changed(task);
}

void key_fsgid_changed(task_struct *task) {
  if (cred_placeholders.key_fsgid_changed) cred_placeholders.key_fsgid_changed(task);
}

// Without a key service no keyring can be made; copy_creds ignores the
// failure, so the new thread simply has no thread keyring.
int install_thread_keyring_to_cred(cred *) { return -ENOMEM; }

}  // namespace varnu
