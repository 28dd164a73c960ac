// target-only
// PLACEHOLDER for debugfs's value files (debugfs_create_u32, owned by the
// pseudo-filesystems' debugfs), weak so that the real one wins: no file
// can be made yet.  While debugfs is missing the "mips" directory is never
// made either, so the unaligned-access files are never asked for.
#include <varnu/compiler.h>
#include <varnu/debugfs.h>

namespace varnu {

__weak dentry *debugfs_create_u32(const char *, u16, dentry *, u32 *) { return nullptr; }

}  // namespace varnu
