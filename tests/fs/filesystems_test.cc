// The filesystem-type registry: unique names, lookup with subtypes and the
// module request, the list as text, and sysfs(2).
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/request_module_fake.h"
#include "host/fcntl_undefs.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/namei.h>
#include <varnu/slab.h>
#include <varnu/fs_placeholders.h>

namespace {

using namespace varnu;

// Registers ext4, proc and fuse in that order with the placeholders reset; teardown unregisters
// them and everything in `extra`, then expects the registry list empty, so a test must leave no
// other type registered.
struct registry {
  fs_type ext4{"ext4", FS_REQUIRES_DEV};
  fs_type proc{"proc", 0};
  fs_type fuse{"fuse", FS_HAS_SUBTYPE};
  // Types a test registers on its own (such as from the module fake), so the destructor
  // unregisters them too.
  std::vector<fs_type *> extra;
  registry() {
    fs_placeholders = {};
    for (fs_type *t : {&ext4, &proc, &fuse}) EXPECT_EQ(register_filesystem(t), 0);
  }
  ~registry() {
    for (fs_type *t : {&ext4, &proc, &fuse}) unregister_filesystem(t);
    for (fs_type *t : extra) unregister_filesystem(t);
    fs_placeholders = {};
    EXPECT_EQ(file_systems, nullptr);
  }
};

TEST(Filesystems, RegisterLookupAndText) {
  registry r;
  fs_type again{"ext4", 0};
  // Both a new record with a taken name and the already-listed record are refused; `again.next`
  // staying null shows the refused record was never linked in.
  EXPECT_EQ(register_filesystem(&again), -EBUSY) << "a second type of the same name";
  EXPECT_EQ(register_filesystem(&r.ext4), -EBUSY) << "the same record twice";
  EXPECT_EQ(again.next, nullptr);

  struct c {
    const char *name;
    fs_type *found;
  };
  // Only fuse has FS_HAS_SUBTYPE, so "fuse.sshfs" finds fuse while "ext4.sub" finds nothing; a
  // prefix, a longer name and the empty name match nothing.
  const c cases[] = {
      {"ext4", &r.ext4},       {"proc", &r.proc}, {"fuse", &r.fuse}, {"fuse.sshfs", &r.fuse},
      {"ext4.sub", nullptr},   {"ext", nullptr},  {"ext44", nullptr}, {"", nullptr},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(get_fs_type(k.name), k.found);
  }

  char buf[4096];
  int len = get_filesystem_list(buf);
  // One line per type in registration order: "nodev" for a type without FS_REQUIRES_DEV, then a
  // tab and the name; ext4 has the flag, so its line starts with a bare tab.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "\text4\nnodev\tproc\nnodev\tfuse\n");
  char out[256];
  // A seq_file over a 256-byte buffer; the proc show must produce the same text as
  // get_filesystem_list.
  seq_file m{};
  m.buf = out;
  m.size = sizeof out;
  EXPECT_EQ(filesystems_proc_show(&m, nullptr), 0);
  EXPECT_EQ(std::string(out, m.count), "\text4\nnodev\tproc\nnodev\tfuse\n");

  EXPECT_EQ(unregister_filesystem(&r.proc), 0);
  EXPECT_EQ(unregister_filesystem(&r.proc), -EINVAL) << "no longer registered";
  EXPECT_EQ(r.proc.next, nullptr);
  len = get_filesystem_list(buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "\text4\nnodev\tfuse\n");
  // Registering again adds at the tail, so proc now follows fuse.
  EXPECT_EQ(register_filesystem(&r.proc), 0);
  len = get_filesystem_list(buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "\text4\nnodev\tfuse\nnodev\tproc\n") << "appended";
}

TEST(Filesystems, MissingTypeAsksForItsModuleOnce) {
  registry r;
  // The fake is a captureless lambda, so all the state it touches is static.
  static std::vector<std::string> requests;
  static fs_type late{"late", 0};
  static registry *reg;
  reg = &r;
  requests.clear();
  request_module_fake = [](const char *name) {
    requests.push_back(name);
    if (std::string(name) == "fs-late") {
      EXPECT_EQ(register_filesystem(&late), 0);
      // Recorded so the registry's teardown unregisters the type the fake registered during the
      // lookup.
      reg->extra.push_back(&late);
    }
    return 0;
  };
  // "late" is missing, so the lookup asks for "fs-late"; the fake registers it, but late lacks
  // FS_HAS_SUBTYPE, so "late.sub" still finds nothing.
  EXPECT_EQ(get_fs_type("late.sub"), nullptr) << "found, but it takes no subtype";
  EXPECT_EQ(requests, std::vector<std::string>{"fs-late"}) << "the name before the dot";
  EXPECT_EQ(get_fs_type("late"), &late);
  EXPECT_EQ(requests.size(), 1u) << "registered now: no request";
  // An unknown name still asks for its module; the fake registers nothing, so the lookup fails.
  EXPECT_EQ(get_fs_type("nothere"), nullptr);
  EXPECT_EQ(requests.back(), "fs-nothere");
  EXPECT_EQ(requests.size(), 2u);
}

TEST(Filesystems, SysfsCall) {
  registry r;
  names_cache_init();  // the name is copied as a path name
  host::user_space us;
  // Three user pages: the name and the output buffer are writable, RO is read-only.
  constexpr u32 NAME = 0x10000, BUF = 0x11000, RO = 0x12000;
  us.map(NAME, 0x1000);
  us.map(BUF, 0x1000);
  us.map(RO, 0x1000, host::user_read);
  host::user_thread_scope scope(us);
  us.poke(NAME, "proc", 5);
  // Option 1 maps a name to its position in the list: ext4 is 0, proc is 1. Five bytes include the
  // terminating NUL.
  EXPECT_EQ(sys_sysfs(1, NAME, 0), 1);
  us.poke(NAME, "nfs", 4);
  EXPECT_EQ(sys_sysfs(1, NAME, 0), -EINVAL);
  // An unmapped name address fails the copy with -EFAULT.
  EXPECT_EQ(sys_sysfs(1, 0x40000, 0), -EFAULT);
  // Option 2 copies the name at position 2, "fuse" with its NUL, into the buffer.
  EXPECT_EQ(sys_sysfs(2, 2, BUF), 0);
  char name[8] = {};
  us.peek(BUF, name, 5);
  EXPECT_STREQ(name, "fuse");
  EXPECT_EQ(sys_sysfs(2, 3, BUF), -EINVAL) << "position equal to the number of types";
  EXPECT_EQ(sys_sysfs(2, 0, RO), -EFAULT);
  // Option 3 gives the number of registered types; any option past 3 is -EINVAL.
  EXPECT_EQ(sys_sysfs(3, 0, 0), 3);
  EXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
  // Undoes names_cache_init so the next test starts without the cache.
  kmem_cache_destroy(names_cachep);
  names_cachep = nullptr;
}

}  // namespace
