// Shared between the user-mode helper and its sysctl settings.
#pragma once

namespace varnu {

struct cred;

// Narrows a new helper's bounding and inheritable sets to the masks set
// through /proc/sys/kernel/usermodehelper.
void umh_narrow_caps(cred *new_cred);

}  // namespace varnu
