// The C library defines the open flags and the *at() flags as macros, the
// kernel as constants of namespace varnu: a test that sees both includes
// this after the C library and before kernel headers (no include guard
// on purpose).
#undef O_ACCMODE
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#undef O_APPEND
#undef O_DSYNC
#undef O_NONBLOCK
#undef O_CREAT
#undef O_TRUNC
#undef O_EXCL
#undef O_NOCTTY
#undef O_LARGEFILE
#undef __O_SYNC
#undef O_SYNC
#undef O_DIRECT
#undef O_DIRECTORY
#undef O_NOFOLLOW
#undef O_NOATIME
#undef O_CLOEXEC
#undef O_PATH
#undef __O_TMPFILE
#undef O_TMPFILE
#undef AT_FDCWD
#undef AT_SYMLINK_NOFOLLOW
#undef AT_REMOVEDIR
#undef AT_SYMLINK_FOLLOW
#undef AT_NO_AUTOMOUNT
#undef AT_EMPTY_PATH
#undef RENAME_NOREPLACE
#undef RENAME_EXCHANGE
#undef RENAME_WHITEOUT
#undef PATH_MAX
#undef UTIME_NOW
#undef UTIME_OMIT
#undef ST_RDONLY
#undef ST_NOSUID
#undef ST_NODEV
#undef ST_NOEXEC
#undef ST_SYNCHRONOUS
#undef ST_MANDLOCK
#undef ST_NOATIME
#undef ST_NODIRATIME
#undef ST_RELATIME
