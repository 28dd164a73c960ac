// The in-memory filesystem library and ramfs: nodes made through the
// inode operations, directory reading with a cursor, link counts of
// unlink, rmdir and rename, name lengths, mount options, superblocks from
// a file table, shared internal mounts and the addressability check.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/mount_env.h"

#include <varnu/libfs.h>
#include <varnu/ramfs.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// A negative dentry for `name` under `dir`, as a lookup leaves it.
dentry *lookup_new(dentry *dir, const std::string &name) {
  dentry *d = d_alloc_name(dir, name.c_str());
  EXPECT_NE(d, nullptr);
  // A null return from lookup means the dentry passed in is kept, still without an inode.
  EXPECT_EQ(dir->d_inode->i_op->lookup(dir->d_inode, d, 0), nullptr);
  return d;
}

// Creates a node through the directory's operations; the returned dentry
// is the caller's reference (the pin stays with the file).
dentry *make(dentry *dir, const std::string &name, umode_t mode, varnu::dev_t dev = 0) {
  dentry *d = lookup_new(dir, name);
  inode *di = dir->d_inode;
  // mkdir and create take the type from the call itself, so only the permission bits are passed;
  // mknod gets the full mode, which carries the node type, plus the device number.
  int err = S_ISDIR(mode)   ? di->i_op->mkdir(di, d, mode & 07777)
            : S_ISREG(mode) ? di->i_op->create(di, d, mode & 07777, true)
                            : di->i_op->mknod(di, d, mode, dev);
  EXPECT_EQ(err, 0) << name;
  return d;
}

void unlink(dentry *dir, dentry *d) {
  // Runs the directory's unlink, then d_delete on the dentry; the caller's own reference stays for
  // a later dput.
  EXPECT_EQ(dir->d_inode->i_op->unlink(dir->d_inode, d), 0);
  d_delete(d);
}

// Reads a directory as the directory-reading calls do, `per_call` entries
// per call at most.
struct reader {
  file f{};
  std::vector<std::string> names;
  // Fills in the path and inode the directory calls work on, then opens the directory; the
  // destructor closes it.
  explicit reader(vfsmount *mnt, dentry *dir) {
    f.f_path = {mnt, dir};
    f.f_inode = dir->d_inode;
    EXPECT_EQ(dcache_dir_open(dir->d_inode, &f), 0);
  }
  ~reader() { dcache_dir_close(f.f_inode, &f); }
  // `ctx` comes first so the callback can cast its dir_context pointer back to the whole ctx_t and
  // reach `r` and `budget`.
  struct ctx_t {
    dir_context ctx;
    reader *r;
    int budget;
  };
  // One call: the entries read (an empty list at the end).
  std::vector<std::string> read(int per_call) {
    ctx_t c{{[](dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) -> int {
               auto *cc = reinterpret_cast<ctx_t *>(ctx);
               // Returning 1 once the budget is spent stops the iteration, and that entry is not
               // recorded, so a later call resumes with it.
               if (cc->budget == 0) return 1;
               cc->budget--;
               cc->r->names.emplace_back(name, static_cast<size_t>(len));
               return 0;
             },
             f.f_pos},
            this, per_call};
    size_t before = names.size();
    // iterate_shared runs under the directory's shared lock, as a real directory read holds it.
    inode_lock_shared(f.f_inode);
    EXPECT_EQ(f.f_inode->i_fop->iterate_shared(&f, &c.ctx), 0);
    inode_unlock_shared(f.f_inode);
    // Stores the position the iteration reached, so later reads and seeks start from it.
    f.f_pos = c.ctx.pos;
    return {names.begin() + static_cast<long>(before), names.end()};
  }
  std::vector<std::string> read_all(int per_call) {
    // Stops at the first call that yields no entry; `names` keeps everything read by this reader.
    while (!read(per_call).empty()) {
    }
    return names;
  }
};

using names = std::vector<std::string>;

TEST(Ramfs, NodesThroughTheInodeOperations) {
  mnt_env e;
  e.run([] {
    vfsmount *mnt = mount_ramfs();
    dentry *root = mnt->root;
    inode *ri = root->d_inode;
    dentry *file = make(root, "file", S_IFREG | 0640);
    dentry *dir = make(root, "dir", S_IFDIR | 0700);
    dentry *con = make(root, "console", S_IFCHR | 0600, MKDEV(5, 1));
    struct c {
      dentry *d;
      umode_t mode;
      unsigned nlink;
    };
    for (const c &k : {c{file, S_IFREG | 0640, 1}, c{dir, S_IFDIR | 0700, 2}, c{con, S_IFCHR | 0600, 1}}) {
      SCOPED_TRACE(reinterpret_cast<const char *>(k.d->d_name.name));
      inode *ino = d_inode(k.d);
      ASSERT_NE(ino, nullptr);
      EXPECT_EQ(ino->i_mode, k.mode);
      EXPECT_EQ(ino->i_nlink, k.nlink);
      EXPECT_EQ(d_count(k.d), 2u) << "the caller's reference and the pin";
      EXPECT_NE(ino->i_ino, ri->i_ino);
    }
    EXPECT_EQ(d_inode(con)->i_rdev, MKDEV(5, 1));
    EXPECT_EQ(ri->i_nlink, 3u) << "the new directory's \"..\"";

    // Removing: the link counts go back and the pins are dropped.
    EXPECT_EQ(ri->i_op->rmdir(ri, dir), 0);
    d_delete(dir);
    EXPECT_EQ(ri->i_nlink, 2u);
    unlink(root, file);
    unlink(root, con);
    for (dentry *d : {file, dir, con}) {
      // The removals dropped the pins, so only the caller's reference is left; dput releases it.
      EXPECT_EQ(d_count(d), 1u);
      dput(d);
    }

    // No inode: no space.
    dentry *d = lookup_new(root, "nospace");
    // While allocation is made to fail through host::fail_allocations, mknod reports -ENOSPC and
    // leaves the dentry negative.
    host::fail_allocations(0, 1);
    EXPECT_EQ(ri->i_op->mknod(ri, d, S_IFREG | 0600, 0), -ENOSPC);
    EXPECT_TRUE(d_really_is_negative(d));
    dput(d);
    mntput(mnt);
  });
  e.w.h.run_for(5 * MS);
}

TEST(Ramfs, MountOptions) {
  mnt_env e;
  e.run([] {
    struct c {
      const char *options;
      int error;
      unsigned mode;
    };
    // Worked cases: the mode is read as octal, and "17777" keeps only 07777; "size" is accepted
    // without touching the mode; an empty option between commas is skipped; "mode=" and "mode=abc"
    // fail with -EINVAL; no options gives 0755.
    static constexpr c cases[] = {
        {nullptr, 0, 0755},          {"mode=1777", 0, 01777},       {"mode=abc", -EINVAL, 0},
        {"size=10m", 0, 0755},       {"size=1,,mode=0700", 0, 0700}, {"mode=", -EINVAL, 0},
        {"mode=17777", 0, 07777},
    };
    for (const c &k : cases) {
      SCOPED_TRACE(k.options ? k.options : "(none)");
      vfsmount *mnt = mount_ramfs(k.options);
      if (k.error) {
        EXPECT_EQ(PTR_ERR(mnt), k.error);
        continue;
      }
      ASSERT_FALSE(IS_ERR(mnt));
      EXPECT_EQ(d_inode(mnt->root)->i_mode, S_IFDIR | k.mode);
      mntput(mnt);
    }
  });
  e.w.h.run_for(5 * MS);
}

TEST(Libfs, ReadingADirectoryWithACursor) {
  mnt_env e;
  e.run([] {
    vfsmount *mnt = mount_ramfs();
    dentry *root = mnt->root;
    std::vector<dentry *> mine;
    for (const char *n : {"a", "b", "c", "d"}) mine.push_back(make(root, n, S_IFREG | 0600));

    // Newest first, each once, one entry per call; a negative child is
    // never listed.
    dentry *neg = lookup_new(root, "negative");
    {
      reader r(mnt, root);
      // Expected order: "." and "..", then the children newest first, with "negative" missing
      // because it has no inode.
      EXPECT_EQ(r.read_all(1), (names{".", "..", "d", "c", "b", "a"}));
    }

    // The cursor survives the removal of the entry it follows; a child
    // made meanwhile lands behind it (newest first) and is not listed.
    {
      reader r(mnt, root);
      // Four entries fill the budget, leaving the cursor after "c".
      EXPECT_EQ(r.read(4), (names{".", "..", "d", "c"}));
      unlink(root, mine[2]);  // "c", just read
      dentry *late = make(root, "late", S_IFREG | 0600);
      // `names` still holds the first four; only "b" and "a" are added, because "late" sits before
      // the cursor and the removal of "c" does not move it.
      EXPECT_EQ(r.read_all(1), (names{".", "..", "d", "c", "b", "a"}));

      // Seeking to 2 starts over at the first child; 2 + k resumes with
      // the (k+1)-th.
      EXPECT_EQ(dcache_dir_lseek(&r.f, 2, 0), 2);
      r.names.clear();
      // "late" is now the newest child, so it comes first after the seek.
      EXPECT_EQ(r.read(2), (names{"late", "d"}));
      // 2 + 2 skips "late" and "d", so reading resumes at the third child, "b".
      EXPECT_EQ(dcache_dir_lseek(&r.f, 2 + 2, 0), 4);
      r.names.clear();
      EXPECT_EQ(r.read_all(5), (names{"b", "a"}));
      // After the last read the position is 6 (2 + four children), so -1 relative gives 5.
      EXPECT_EQ(dcache_dir_lseek(&r.f, -1, 1), 5) << "relative";
      // From 5, -6 would give -1, so the seek is refused with -EINVAL.
      EXPECT_EQ(dcache_dir_lseek(&r.f, -6, 1), -EINVAL);
      EXPECT_EQ(dcache_dir_lseek(&r.f, 0, 2), -EINVAL) << "no end-relative seeks";
      unlink(root, late);
      dput(late);
    }
    dput(neg);
    for (dentry *d : {mine[0], mine[1], mine[3]}) unlink(root, d);
    // All four were unlinked ("c" earlier), so each dput drops only the caller's reference.
    for (dentry *d : mine) dput(d);
    mntput(mnt);
  });
  e.w.h.run_for(5 * MS);
}

TEST(Libfs, NamesRmdirAndRenameLinkCounts) {
  mnt_env e;
  e.run([] {
    vfsmount *mnt = mount_ramfs();
    dentry *root = mnt->root;
    inode *ri = root->d_inode;

    // 256 bytes is refused with -ENAMETOOLONG; 255 is accepted and gives a hashed negative dentry
    // carrying simple_dentry_operations.
    dentry *d = d_alloc_name(root, std::string(256, 'x').c_str());
    EXPECT_EQ(PTR_ERR(simple_lookup(ri, d, 0)), -ENAMETOOLONG);
    dput(d);
    d = d_alloc_name(root, std::string(255, 'x').c_str());
    EXPECT_EQ(simple_lookup(ri, d, 0), nullptr);
    EXPECT_TRUE(d_really_is_negative(d));
    EXPECT_FALSE(d_unhashed(d));
    EXPECT_EQ(d->d_op, &simple_dentry_operations);
    dput(d);

    // A directory holding only a negative child is empty.
    dentry *p = make(root, "p", S_IFDIR | 0755);
    dentry *q = make(root, "q", S_IFDIR | 0755);
    dentry *neg = lookup_new(p, "gone");
    dentry *full = make(q, "f", S_IFREG | 0600);
    // q holds the file "f", so rmdir is refused; p holds only a negative child, so simple_empty
    // counts it as empty.
    EXPECT_EQ(ri->i_op->rmdir(ri, q), -ENOTEMPTY);
    EXPECT_EQ(simple_empty(p), 1);
    dput(neg);

    // Link and unlink of one file leave its count where it was.
    dentry *alias = lookup_new(q, "alias");
    // The hard link raises the file's count to 2; unlinking the alias brings it back to 1.
    EXPECT_EQ(simple_link(full, q->d_inode, alias), 0);
    EXPECT_EQ(d_inode(full)->i_nlink, 2u);
    unlink(q, alias);
    EXPECT_EQ(d_inode(full)->i_nlink, 1u);
    EXPECT_EQ(d_count(alias), 1u) << "not pinned any more";
    dput(alias);

    // A directory moved to a new name in another directory moves one link.
    dentry *sub = make(p, "sub", S_IFDIR | 0755);
    dentry *target = lookup_new(q, "moved");
    EXPECT_EQ(simple_rename(p->d_inode, sub, q->d_inode, target, 2), -EINVAL) << "exchange";
    // The counts are taken after the refused call, so the checks below measure only the real
    // rename.
    unsigned pl = p->d_inode->i_nlink, ql = q->d_inode->i_nlink;
    EXPECT_EQ(simple_rename(p->d_inode, sub, q->d_inode, target, 0), 0);
    // The moved directory's ".." now counts toward q instead of p: p loses one link and q gains
    // one.
    EXPECT_EQ(p->d_inode->i_nlink, pl - 1);
    EXPECT_EQ(q->d_inode->i_nlink, ql + 1);
    // After the rename, d_move gives `sub` the new name; `target` is then only dropped.
    d_move(sub, target);
    dput(target);

    // Over an existing empty directory: the old parent loses one, the new
    // parent keeps its count.
    dentry *empty = make(p, "empty", S_IFDIR | 0755);
    pl = p->d_inode->i_nlink;
    ql = q->d_inode->i_nlink;
    inode *victim = d_inode(empty);
    // Holds the victim inode so its link count can still be read after the rename removes it.
    ihold(victim);
    EXPECT_EQ(simple_rename(q->d_inode, sub, p->d_inode, empty, 0), 0);
    EXPECT_EQ(victim->i_nlink, 0u);
    EXPECT_EQ(q->d_inode->i_nlink, ql - 1);
    // Worked count: p gains the moved directory's ".." but loses the replaced one's, so it ends
    // where it was, while q loses one.
    EXPECT_EQ(p->d_inode->i_nlink, pl);
    iput(victim);
    d_move(sub, empty);
    dput(empty);

    unlink(q, full);
    dput(full);
    // `sub` now lives in p; the ramfs directory operations are shared, so ri->i_op works for p
    // too.
    EXPECT_EQ(ri->i_op->rmdir(p->d_inode, sub), 0);
    dput(sub);
    for (dentry *x : {p, q}) {
      EXPECT_EQ(ri->i_op->rmdir(ri, x), 0);
      dput(x);
    }
    mntput(mnt);
  });
  e.w.h.run_for(5 * MS);
}

// A flat filesystem from a file table, shared through simple_pin_fs.
fs_type table_fs{"tablefs", 0};
const file_operations table_fops{};
// Each named entry becomes a file whose inode number is its index; the null slot at index 3 is
// skipped and the empty-name entry is not listed.
const tree_descr table_files[] = {
    {nullptr, nullptr, 0}, {"one", &table_fops, 0644}, {"two", &table_fops, 0600}, {nullptr, nullptr, 0},
    {"four", &table_fops, 0444}, {"", nullptr, 0},
};

TEST(Libfs, FileTableSuperblockAndSharedInternalMount) {
  mnt_env e;
  // Each mount builds a fresh superblock through mount_nodev and simple_fill_super, with the magic
  // number and table_files.
  table_fs.mount = [](fs_type *t, int flags, const char *, void *data) {
    return mount_nodev(t, flags, data, [](super_block *sb, void *, int) {
      return simple_fill_super(sb, 0x1234, table_files);
    });
  };
  table_fs.kill_sb = kill_litter_super;
  e.run([] {
    vfsmount *mnt = nullptr;
    int count = 0;
    // The first pin mounts and sets count to 1; the second reuses that mount and raises both count
    // and the mount's reference count.
    ASSERT_EQ(simple_pin_fs(&table_fs, &mnt, &count), 0);
    vfsmount *first = mnt;
    ASSERT_EQ(simple_pin_fs(&table_fs, &mnt, &count), 0);
    EXPECT_EQ(mnt, first) << "one internal mount for every pin";
    EXPECT_EQ(count, 2);
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), 2);
    // The warning about the table starting at index 1 is matched exactly as it is printed.
    EXPECT_TRUE(host::printk_contains("simple_fill_super: tablefs passed in a files arraywith an index of 1!"));

    super_block *sb = mnt->sb;
    EXPECT_EQ(sb->s_magic, 0x1234ul);
    EXPECT_EQ(d_inode(sb->s_root)->i_ino, 1ul);
    names seen;
    for (dentry *d : list_entries(&sb->s_root->d_subdirs, dentry, d_child))
      seen.push_back(std::string(reinterpret_cast<const char *>(d->d_name.name)) + ":" +
                     std::to_string(d_inode(d)->i_ino) + ":" + std::to_string(d_inode(d)->i_mode & 07777));
    // Children are listed newest first; the modes are shown in decimal: 292 = 0444, 384 = 0600,
    // 420 = 0644.
    EXPECT_EQ(seen, (names{"four:4:292", "two:2:384", "one:1:420"}));

    // The first release only lowers the count; the superblock stays active and `mnt` is unchanged.
    simple_release_fs(&mnt, &count);
    EXPECT_EQ(mnt, first);
    EXPECT_EQ(atomic_read(&sb->s_active), 1);
    // The last release drops the mount and clears `mnt`.
    simple_release_fs(&mnt, &count);
    EXPECT_EQ(mnt, nullptr);
    EXPECT_EQ(count, 0);
  });
  e.w.h.run_for(5 * MS);
}

TEST(Libfs, AddressableSizes) {
  struct c {
    unsigned bits;
    u64 blocks;
    int result;
  };
  // Block size 2^bits must lie between 9 and 12 bits; both upper cases are 2^44 bytes (2^32 × 4096
  // and 2^35 × 512), and one block more gives -EFBIG.
  static constexpr c cases[] = {
      {9, 0, 0},
      {13, 1, -EINVAL},
      {8, 1, -EINVAL},
      {12, 1ull << 32, 0},
      {12, (1ull << 32) + 1, -EFBIG},
      {9, 1ull << 35, 0},
      {9, (1ull << 35) + 1, -EFBIG},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(testing::Message() << k.bits << " bits, " << k.blocks << " blocks");
    EXPECT_EQ(generic_check_addressable(k.bits, k.blocks), k.result);
  }
}

}  // namespace

namespace {

using namespace varnu;
using namespace varnu::test;

// A pseudo filesystem: one superblock per internal mount, named root.
fs_type pseudo_fs{"pseudofs", 0};

TEST(Libfs, PseudoSuperblockAnonymousInodesAndTheEmptyDirectory) {
  mnt_env e;
  static const dentry_operations dops = {.d_dname = simple_dname};
  pseudo_fs.mount = [](fs_type *t, int, const char *, void *) {
    // The root is named "pseudo:" and no superblock operations are passed, so the checks below
    // expect simple_super_operations in their place.
    return mount_pseudo(t, "pseudo:", nullptr, &dops, 0x50534555);
  };
  pseudo_fs.kill_sb = kill_anon_super;
  e.run([] {
    vfsmount *mnt = kern_mount(&pseudo_fs);
    ASSERT_FALSE(IS_ERR(mnt));
    super_block *sb = mnt->sb;
    EXPECT_EQ(sb->s_magic, 0x50534555ul);
    EXPECT_EQ(sb->s_op, &simple_super_operations);
    EXPECT_EQ(sb->s_d_op, &dops);
    EXPECT_EQ(sb->s_maxbytes, 0x7FFFFFFFFFFLL);
    EXPECT_TRUE(sb->s_flags & SB_ACTIVE);
    EXPECT_TRUE(sb->s_flags & SB_KERNMOUNT);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sb->s_root->d_name.name)), "pseudo:");
    inode *root = d_inode(sb->s_root);
    EXPECT_EQ(root->i_ino, 1ul);
    EXPECT_EQ(root->i_mode, S_IFDIR | 0600);

    inode *anon = alloc_anon_inode(sb);
    ASSERT_FALSE(IS_ERR(anon));
    EXPECT_EQ(anon->i_mode, 0600) << "no file-type bits";
    EXPECT_EQ(anon->i_state, I_DIRTY) << "never put on a writeback list";
    EXPECT_TRUE(anon->i_flags & S_PRIVATE);
    EXPECT_EQ(anon->i_mapping->a_ops, &anon_aops);
    EXPECT_TRUE(list_empty(&anon->i_sb_list)) << "not on the superblock's inode list";
    // set_page_dirty in anon_aops returns 0 without touching the page, even a null one.
    EXPECT_EQ(anon_aops.set_page_dirty(nullptr), 0);

    // An empty directory: only "." and "..", nothing to look up or change.
    make_empty_dir_inode(anon);
    // The inode becomes a directory with mode 0555 and two links, for "." and "..".
    EXPECT_TRUE(is_empty_dir_inode(anon));
    EXPECT_EQ(anon->i_mode, S_IFDIR | 0555);
    EXPECT_EQ(anon->i_nlink, 2u);
    // Lookup finds nothing, attribute changes are refused and xattr listing is unsupported.
    EXPECT_EQ(PTR_ERR(anon->i_op->lookup(anon, sb->s_root, 0)), -ENOENT);
    EXPECT_EQ(anon->i_op->setattr(sb->s_root, nullptr), -EPERM);
    EXPECT_EQ(anon->i_op->listxattr(sb->s_root, nullptr, 0), -EOPNOTSUPP);
    dentry *d = d_alloc_name(sb->s_root, "empty");
    // Giving the inode a dentry lets the file below have a full path for llseek and iteration.
    d_instantiate(d, anon);
    file f{};
    f.f_path = {mnt, d};
    f.f_inode = anon;
    struct c {
      loff_t offset;
      int whence;
      loff_t result;
    };
    // Trace: SEEK_SET 1 gives 1, SEEK_CUR 1 from there gives 2, SEEK_END 0 gives 2, an offset of 3
    // past the two entries is refused, -1 from the end gives 1, and whence 3 is refused.
    for (const c &k : {c{1, 0, 1}, c{1, 1, 2}, c{0, 2, 2}, c{3, 0, -EINVAL}, c{-1, 2, 1}, c{0, 3, -EINVAL}}) {
      SCOPED_TRACE(testing::Message() << k.offset << " whence " << k.whence);
      EXPECT_EQ(anon->i_fop->llseek(&f, k.offset, k.whence), k.result);
    }
    std::vector<std::string> seen;
    // The lambda has no captures so it can convert to the callback pointer; a static pointer is
    // how it reaches `seen`.
    static std::vector<std::string> *out;
    out = &seen;
    dir_context ctx{[](dir_context *, const char *name, int len, loff_t, u64, unsigned type) -> int {
                      EXPECT_EQ(type, DT_DIR);
                      out->emplace_back(name, static_cast<size_t>(len));
                      return 0;
                    },
                    0};
    EXPECT_EQ(anon->i_fop->iterate_shared(&f, &ctx), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{".", ".."}));
    // Only the two fixed entries are produced, so the position ends at 2.
    EXPECT_EQ(ctx.pos, 2);
    dput(d);
    kern_unmount(mnt);
  });
  e.w.h.run_for(5 * MS);
}

}  // namespace
