// PLACEHOLDER definitions for fs/file_placeholders.h; weak, so the
// owners' definitions win at link time.
#include "file_placeholders.h"


namespace varnu {

__weak int locks_mandatory_area(inode *, file *, loff_t, loff_t, unsigned char) { return 0; }

}  // namespace varnu
