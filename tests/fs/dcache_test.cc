// The dentry cache on the host: name hashing against values computed by a
// separate program, inline and external names, lookups of positive and
// negative dentries, renames that share or swap names, the LRU with its
// second chance, shrinking, deletion, path text, and a lockless lookup
// racing a rename on the other CPU.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/fcntl_undefs.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include "host/stat_undefs.h"

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_struct.h>
#include <varnu/namei.h>
#include <varnu/slab.h>
#include <varnu/sched.h>
#include <varnu/wait.h>

#include "../../fs/mount.h"

namespace varnu {
// Installed as the task on boot head 0 when that head has none, so current has an fs to swap.
extern task_struct init_task;
}

namespace {

using namespace varnu;

// full_name_hash(salt, name): generated once with
//   /usr/bin/python3 -c 'def h(s,b): ... per byte x=((x+(c<<4)+(c>>4))*11)&0xffffffff;
//                        return (x*0x61C88647)&0xffffffff'
struct hash_case {
  u32 salt;
  const char *name;
  u32 hash;
};
// Expected hashes for full_name_hash(salt, name); the salt column is passed as a pointer value.
constexpr hash_case hash_cases[] = {
    {0, "", 0x0},
    {0, "a", 0x222d3d1e},
    {0, "etc", 0xe679cd5},
    {0x12345678, "passwd", 0xa382454a},
    {0xdeadbeef, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0x728dfb9},
    {0x80001000, "\xff\x80", 0xc240f8d9},  // bytes above 0x7f are unsigned
};

// hashlen_string must agree with full_name_hash and pack the length beside the hash, which
// hashlen_hash and hashlen_len unpack.
TEST(DcacheNames, HashMatchesTheReferenceAndHashlenCarriesTheLength) {
  for (const hash_case &c : hash_cases) {
    SCOPED_TRACE(c.name);
    // full_name_hash takes its salt as a pointer, so each integer from the table is turned into a
    // pointer of that value.
    const void *salt = reinterpret_cast<const void *>(static_cast<uintptr_t>(c.salt));
    EXPECT_EQ(full_name_hash(salt, c.name, strlen(c.name)), c.hash);
    u64 hl = hashlen_string(salt, c.name);
    EXPECT_EQ(hashlen_hash(hl), c.hash);
    EXPECT_EQ(hashlen_len(hl), strlen(c.name));
  }
}

// ---- A small in-memory tree -------------------------------------------------------

std::vector<inode *> *released;

// The d_iput of both test operation sets. It records each inode a dentry gives up, so tests can
// see which inode was let go and when.
void record_iput(dentry *, inode *ino) { released->push_back(ino); }
// Makes every dentry using deleting_dops die at its last dput instead of being kept on the LRU.
int always_delete(const dentry *) { return 1; }
// Finds nothing. It is there so that directory inodes have a lookup operation; without one, a
// directory counts as an automount point, as the symlink test shows.
dentry *no_lookup(inode *, dentry *, unsigned) { return nullptr; }

const dentry_operations test_dops = {.d_iput = record_iput};
const dentry_operations deleting_dops = {.d_delete = always_delete, .d_iput = record_iput};
const inode_operations dir_iops = {.lookup = no_lookup};
const inode_operations file_iops = {};

// Builds one superblock with a private 16-head hash table, a root dentry, a mount owned by a
// namespace and an fs_struct installed as current's. It records the dentry counts first, so
// TearDown can check that every dentry a test made is gone.
class Dcache : public testing::Test {
 protected:
  void SetUp() override {
    released = &released_;
    dentry_hashtable = table_;
    d_hash_shift = 4;
    // Every head is empty before dcache_init, so all hashed dentries go into this table.
    for (auto &h : table_) INIT_HLIST_BL_HEAD(&h);
    dcache_init();
    names_cache_init();
    type_.name = "testfs";
    sb_.s_type = &type_;
    strcpy(sb_.s_id, "testdev");
    sb_.s_d_op = &test_dops;
    init_rwsem(&sb_.s_umount);
    mutex_init(&sb_.s_vfs_rename_mutex);
    ASSERT_EQ(__list_lru_init(&sb_.s_dentry_lru, true, nullptr), 0);
    // These are baselines: the global counters may not be zero when a test starts, so tests
    // compare against them.
    base_dentries_ = get_nr_dentry();
    base_unused_ = get_nr_dentry_unused();
    root_ = d_make_root(new_inode(S_IFDIR | 0755));
    ASSERT_NE(root_, nullptr);
    mnt_.vfs.root = root_;
    mnt_.vfs.sb = &sb_;
    // A mount that is its own parent is the top of its tree, where path walks stop.
    mnt_.parent = &mnt_;
    // A mount owned by a namespace: references only count.
    mnt_.pcpu = alloc_percpu(mnt_pcp);
    mnt_.ns = MNT_NS_INTERNAL;
    fs_.root = {&mnt_.vfs, root_};
    fs_.pwd = fs_.root;
    // Whatever task boot head 0 had is put back in TearDown.
    saved_task_ = host::boot_head(0)->task;
    if (!saved_task_) host::boot_head(0)->task = &init_task;
    saved_fs_ = current->fs;
    current->fs = &fs_;
  }

  // Tears the tree down the way an unmount does, with s_umount held for write and s_root set. It
  // is skipped when a test has already unmounted and cleared root_. The dentry count is only
  // checked after an RCU grace period, and inodes are deleted last because dentries point at them
  // until then.
  void TearDown() override {
    if (current) current->fs = saved_fs_;
    host::boot_head(0)->task = saved_task_;
    if (root_) {
      down_write(&sb_.s_umount);
      sb_.s_root = root_;
      shrink_dcache_for_umount(&sb_);
      up_write(&sb_.s_umount);
    }
    free_percpu(mnt_.pcpu);
    host::rcu_grace_period();
    EXPECT_EQ(get_nr_dentry(), base_dentries_);
    list_lru_destroy(&sb_.s_dentry_lru);
    kmem_cache_destroy(names_cachep);
    names_cachep = nullptr;
    dcache_reset_for_test();
    for (inode *i : inodes_) delete i;
  }

  // Directories get dir_iops and everything else gets file_iops. i_ino counts up from 1 in
  // creation order, and the fixture owns and deletes every inode.
  inode *new_inode(umode_t mode) {
    inode *i = new inode{};
    i->i_mode = mode;
    i->i_op = S_ISDIR(mode) ? &dir_iops : &file_iops;
    i->i_sb = &sb_;
    i->i_nlink = 1;
    i->i_ino = inodes_.size() + 1;
    spin_lock_init(&i->i_lock);
    init_rwsem(&i->i_rwsem);
    inodes_.push_back(i);
    return i;
  }

  static qstr name_of(const dentry *parent, const char *s) {
    qstr q;
    q.name = reinterpret_cast<const unsigned char *>(s);
    // The hash is salted with the parent pointer, as d_lookup expects, so the same name under
    // another parent hashes differently.
    q.hash_len = hashlen_string(parent, s);
    return q;
  }

  // A hashed child: positive when `mode` is given, else negative.
  dentry *child(dentry *parent, const char *name, umode_t mode = 0) {
    dentry *d = d_alloc_name(parent, name);
    EXPECT_NE(d, nullptr);
    // d_add hashes the dentry. The reference from d_alloc_name stays with the caller, who must
    // dput it.
    d_add(d, mode ? new_inode(mode) : nullptr);
    return d;
  }

  dentry *lookup(dentry *parent, const char *name) {
    qstr q = name_of(parent, name);
    // Returns the dentry with an extra reference, or null; callers dput a hit.
    return d_lookup(parent, &q);
  }

  std::string path_text(dentry *d) {
    path p = {&mnt_.vfs, d};
    char buf[256];
    char *s = d_path(&p, buf, sizeof(buf));
    if (IS_ERR(s)) return "error " + std::to_string(PTR_ERR(s));
    return s;
  }

  // Counts node 0 only, where all of this test's dentries are.
  unsigned long lru_count() { return list_lru_count_node(&sb_.s_dentry_lru, 0); }

  // Runs one shrinker pass that scans at most n LRU entries and returns prune_dcache_sb's result.
  long prune(unsigned long n) {
    shrink_control sc{};
    sc.nr_to_scan = n;
    return prune_dcache_sb(&sb_, &sc);
  }

  hlist_bl_head table_[16];
  fs_type type_{};
  super_block sb_{};
  mount mnt_{};
  fs_struct fs_{};
  fs_struct *saved_fs_ = nullptr;
  task_struct *saved_task_ = nullptr;
  dentry *root_ = nullptr;
  std::vector<inode *> inodes_;
  std::vector<inode *> released_;
  long base_dentries_ = 0, base_unused_ = 0;
};

// 35 characters fit in d_iname; 36 need a separately allocated name. Both copies must still read
// back the full text.
TEST_F(Dcache, NamesUpTo35CharactersAreInlineLongerOnesExternal) {
  std::string n35(35, 'i'), n36(36, 'e');
  dentry *a = d_alloc_name(root_, n35.c_str());
  dentry *b = d_alloc_name(root_, n36.c_str());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->d_name.name, a->d_iname);
  EXPECT_NE(b->d_name.name, b->d_iname);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a->d_name.name)), n35);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->d_name.name)), n36);
  EXPECT_EQ(a->d_parent, root_);
  EXPECT_EQ(d_count(root_), 3u);  // its own and one per child
  dput(a);
  dput(b);
  EXPECT_EQ(d_count(root_), 1u);
}

TEST_F(Dcache, LookupFindsPositiveAndNegativeEntriesUnderTheirParentOnly) {
  dentry *etc = child(root_, "etc", S_IFDIR | 0755);
  dentry *neg = child(root_, "missing");
  dentry *passwd = child(etc, "passwd", S_IFREG | 0644);
  EXPECT_TRUE(d_can_lookup(etc));
  EXPECT_TRUE(d_is_reg(passwd));
  EXPECT_TRUE(d_is_miss(neg));

  dentry *f = lookup(root_, "etc");
  EXPECT_EQ(f, etc);
  // Three references: the one from child(), the lookup's, and passwd's hold on its parent.
  EXPECT_EQ(d_count(etc), 3u);  // creator, lookup, child
  dput(f);
  f = lookup(root_, "missing");
  EXPECT_EQ(f, neg);
  EXPECT_EQ(f->d_inode, nullptr);
  dput(f);
  // The parent takes part in both the hash and the match, so passwd is found only under etc.
  EXPECT_EQ(lookup(root_, "passwd"), nullptr);  // wrong parent
  EXPECT_EQ(lookup(etc, "nothing"), nullptr);
  f = lookup(etc, "passwd");
  EXPECT_EQ(f, passwd);
  dput(f);

  // d_drop only unhashes: the lookup misses, but neg lives on until its last dput.
  d_drop(neg);
  EXPECT_EQ(lookup(root_, "missing"), nullptr);
  dput(neg);
  dput(passwd);
  dput(etc);
}

TEST_F(Dcache, ParallelLookupGivesTheCachedEntryOrANewInLookupOne) {
  waitqueue_head wq;
  init_waitqueue_head(&wq);
  dentry *x = child(root_, "x", S_IFREG | 0644);
  qstr qx = name_of(root_, "x");
  // A hashed match is returned with a reference, just like a lookup.
  dentry *r = d_alloc_parallel(root_, &qx, &wq);
  EXPECT_EQ(r, x);
  dput(r);

  unsigned seq = root_->d_inode->i_dir_seq;
  qstr qy = name_of(root_, "y");
  // With no match, a new dentry is made: unhashed and marked in-lookup, so plain lookups cannot
  // see it yet.
  dentry *y = d_alloc_parallel(root_, &qy, &wq);
  ASSERT_FALSE(IS_ERR(y));
  EXPECT_TRUE(d_in_lookup(y));
  EXPECT_TRUE(d_unhashed(y));
  EXPECT_EQ(lookup(root_, "y"), nullptr);
  d_add(y, new_inode(S_IFREG | 0644));  // ends the lookup and publishes it
  EXPECT_FALSE(d_in_lookup(y));
  // i_dir_seq has risen by 2 from its value before the in-lookup dentry was made.
  EXPECT_EQ(root_->d_inode->i_dir_seq, seq + 2);
  dentry *f = lookup(root_, "y");
  EXPECT_EQ(f, y);
  dput(f);

  // A failed lookup: the caller ends it and the dentry dies unhashed.
  qstr qz = name_of(root_, "z");
  dentry *z = d_alloc_parallel(root_, &qz, &wq);
  long before = get_nr_dentry();
  // The caller must end the lookup itself. The dentry was never hashed, so its dput frees it.
  d_lookup_done(z);
  dput(z);
  EXPECT_EQ(get_nr_dentry(), before - 1);
  dput(y);
  dput(x);
}

// A get_link operation makes the dentry a symlink even though the mode is S_IFREG. A directory
// inode without lookup is typed as an automount directory.
TEST_F(Dcache, SymlinkTypeComesFromGetLinkWhateverTheMode) {
  static const inode_operations link_iops = {.get_link = [](dentry *, inode *, delayed_call *) -> const char * {
    return "x";
  }};
  inode *i = new_inode(S_IFREG | 0644);
  i->i_op = &link_iops;
  dentry *d = d_alloc_name(root_, "odd");
  d_add(d, i);
  EXPECT_TRUE(d_is_symlink(d));
  inode *auto_dir = new_inode(S_IFDIR | 0755);
  auto_dir->i_op = &file_iops;  // no lookup
  dentry *a = d_alloc_name(root_, "auto");
  d_add(a, auto_dir);
  EXPECT_TRUE(d_is_autodir(a));
  dput(a);
  dput(d);
}

// A hashed dentry stays cached at its last dput. A dentry that was never hashed is killed, which
// gives its inode to d_iput and drops its parent's reference.
TEST_F(Dcache, LastPutKeepsHashedDentriesOnTheLruAndKillsUnhashedOnes) {
  dentry *kept = child(root_, "kept", S_IFREG | 0644);
  dentry *gone = d_alloc_name(root_, "gone");  // never hashed
  inode *gone_inode = new_inode(S_IFREG | 0644);
  d_instantiate(gone, gone_inode);

  dput(kept);
  EXPECT_EQ(d_count(kept), 0u);
  EXPECT_TRUE(kept->d_flags & DCACHE_LRU_LIST);
  EXPECT_TRUE(kept->d_flags & DCACHE_REFERENCED);
  EXPECT_NE(kept->d_inode, nullptr);
  EXPECT_EQ(lru_count(), 1u);
  // Only kept moves onto the unused count; gone never does.
  EXPECT_EQ(get_nr_dentry_unused(), base_unused_ + 1);

  long before = get_nr_dentry();
  dput(gone);
  EXPECT_EQ(get_nr_dentry(), before - 1);
  ASSERT_EQ(released_.size(), 1u);
  EXPECT_EQ(released_[0], gone_inode);
  EXPECT_EQ(d_count(root_), 2u);  // root's own and kept's

  // Found again: back in use, lazily still on the LRU.
  dentry *again = lookup(root_, "kept");
  EXPECT_EQ(again, kept);
  // Taking a dentry back into use does not remove it from the LRU. The next scan does that.
  EXPECT_EQ(lru_count(), 1u);
  dput(again);
}

TEST_F(Dcache, DeleteOpKillsAtLastPutAndDropsTheParentReference) {
  dentry *d = d_alloc_name(root_, "tmp");
  d->d_op = nullptr;  // in place of the superblock's default
  d_set_d_op(d, &deleting_dops);
  // d_set_d_op derives the flag from the operations: DCACHE_OP_DELETE is set because deleting_dops
  // has d_delete.
  EXPECT_TRUE(d->d_flags & DCACHE_OP_DELETE);
  d_add(d, new_inode(S_IFREG | 0644));
  EXPECT_EQ(d_count(root_), 2u);
  // always_delete returns 1, so the dentry is killed instead of going to the LRU. Its inode goes
  // to d_iput and root's count falls back to 1.
  dput(d);
  EXPECT_EQ(d_count(root_), 1u);
  EXPECT_EQ(released_.size(), 1u);
  EXPECT_EQ(lru_count(), 0u);
}

TEST_F(Dcache, LruScanGivesReferencedDentriesASecondChanceAndSparesThoseInUse) {
  dentry *idle = child(root_, "idle", S_IFREG | 0644);
  dentry *busy = child(root_, "busy", S_IFREG | 0644);
  dput(idle);
  dput(busy);
  dentry *b = lookup(root_, "busy");  // taken back into use

  // One pass over both: busy leaves the LRU, idle only loses referenced
  // (and moves to the tail).
  EXPECT_EQ(prune(2), 1);
  EXPECT_FALSE(idle->d_flags & DCACHE_REFERENCED);
  EXPECT_FALSE(b->d_flags & DCACHE_LRU_LIST);
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(lru_count(), 1u);

  // Idle is no longer referenced, so this pass frees it and its inode.
  EXPECT_EQ(prune(1), 1);  // now idle goes
  ASSERT_EQ(released_.size(), 1u);
  EXPECT_EQ(lookup(root_, "idle"), nullptr);
  EXPECT_EQ(lru_count(), 0u);
  EXPECT_EQ(get_nr_dentry_unused(), base_unused_);
  dput(b);

  // shrink_dcache_sb empties the whole LRU in one call, parents included.
  dentry *dir = child(root_, "dir", S_IFDIR | 0755);
  dentry *leaf = child(dir, "leaf", S_IFREG | 0644);
  dput(leaf);
  dput(dir);
  dput(lookup(root_, "busy"));
  // Freeing leaf drops dir's last reference, so dir is freed in the same call, and so is busy,
  // which is back on the LRU.
  shrink_dcache_sb(&sb_);
  EXPECT_EQ(lru_count(), 0u);
  EXPECT_EQ(lookup(root_, "dir"), nullptr);
  EXPECT_EQ(get_nr_dentry_unused(), base_unused_);
  EXPECT_EQ(d_count(root_), 1u);
}

TEST_F(Dcache, ShrinkParentFreesOnlyUnusedDescendants) {
  dentry *dir = child(root_, "dir", S_IFDIR | 0755);
  dentry *a = child(dir, "a", S_IFREG | 0644);
  dentry *b = child(dir, "b", S_IFREG | 0644);
  dput(a);
  // Only a is unused. b is still held by the test and survives.
  shrink_dcache_parent(dir);
  EXPECT_EQ(lookup(dir, "a"), nullptr);
  dentry *bb = lookup(dir, "b");
  EXPECT_EQ(bb, b);
  dput(bb);
  dput(b);
  dput(dir);
}

TEST_F(Dcache, DeleteOfAHeldDentryUnhashesItAndOfALoneOneMakesItNegative) {
  dentry *held = child(root_, "held", S_IFREG | 0644);
  dentry *other = dget(held);
  // Another reference exists, so the dentry is only unhashed and keeps its inode. It is killed at
  // its final dput, which releases its inode.
  d_delete(held);
  EXPECT_TRUE(d_unhashed(held));
  EXPECT_NE(held->d_inode, nullptr);
  EXPECT_EQ(lookup(root_, "held"), nullptr);
  dput(other);
  dput(held);

  dentry *lone = child(root_, "lone", S_IFREG | 0644);
  lone->d_flags |= DCACHE_CANT_MOUNT;
  // Here the caller holds the only reference, so the dentry turns negative in place. It stays
  // hashed, loses DCACHE_CANT_MOUNT, and gives its inode to d_iput, the second release.
  d_delete(lone);
  EXPECT_FALSE(d_unhashed(lone));
  EXPECT_EQ(lone->d_inode, nullptr);
  EXPECT_TRUE(d_is_miss(lone));
  EXPECT_FALSE(lone->d_flags & DCACHE_CANT_MOUNT);
  EXPECT_EQ(released_.size(), 2u);
  dput(lone);
}

TEST_F(Dcache, MoveOntoAnExternalNameSharesTheRecord) {
  std::string longname(40, 'L');
  dentry *src = child(root_, "short", S_IFREG | 0644);
  dentry *target = child(root_, longname.c_str());
  // src takes target's external name without copying it, so the name record's count becomes 2.
  // target is left unhashed.
  d_move(src, target);
  EXPECT_EQ(src->d_name.name, target->d_name.name);
  // The two-word header before the characters holds the count.
  const atomic_t *count = reinterpret_cast<const atomic_t *>(src->d_name.name - 2 * sizeof(void *));
  EXPECT_EQ(atomic_read(count), 2);
  EXPECT_TRUE(d_unhashed(target));
  dentry *f = lookup(root_, longname.c_str());
  EXPECT_EQ(f, src);
  dput(f);
  EXPECT_EQ(lookup(root_, "short"), nullptr);
  dput(target);
  // target's dput drops its hold on the shared record; src keeps the text.
  EXPECT_EQ(atomic_read(count), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(src->d_name.name)), longname);
  dput(src);
}

TEST_F(Dcache, ExchangeSwapsInlineAndExternalNamesAndParents) {
  std::string longname(50, 'x');
  dentry *d1 = child(root_, "dir1", S_IFDIR | 0755);
  dentry *d2 = child(root_, "dir2", S_IFDIR | 0755);
  dentry *a = child(d1, "inline", S_IFREG | 0644);
  dentry *b = child(d2, longname.c_str(), S_IFREG | 0644);
  inode *ia = a->d_inode, *ib = b->d_inode;
  // Inodes stay where they are while names and parents swap. b gets "inline" back in its own
  // d_iname, and a now points at the 50-character external name.
  d_exchange(a, b);
  EXPECT_EQ(a->d_inode, ia);
  EXPECT_EQ(b->d_inode, ib);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a->d_name.name)), longname);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->d_name.name)), "inline");
  EXPECT_EQ(b->d_name.name, b->d_iname);
  EXPECT_EQ(a->d_parent, d2);
  EXPECT_EQ(b->d_parent, d1);
  dentry *f = lookup(d1, "inline");
  EXPECT_EQ(f, b);
  dput(f);
  f = lookup(d2, longname.c_str());
  EXPECT_EQ(f, a);
  dput(f);
  EXPECT_EQ(path_text(a), "/dir2/" + longname);
  for (dentry *d : {a, b, d1, d2}) dput(d);
}

TEST_F(Dcache, SpliceOfADirectoryIntoItsOwnSubtreeIsALoop) {
  dentry *dir = child(root_, "dir", S_IFDIR | 0755);
  dentry *sub = d_alloc_name(dir, "sub");
  host::printk_clear();
  // The inode is dir, which is an ancestor of sub, so the splice is refused with -ELOOP and a
  // printk that names the file system and device.
  dentry *r = d_splice_alias(dir->d_inode, sub);
  EXPECT_EQ(PTR_ERR(r), -ELOOP);
  EXPECT_TRUE(host::printk_contains("VFS: Lookup of 'sub' in testfs testdev would have caused loop"));
  dput(sub);

  // A second alias of a non-directory is a hard link.
  dentry *f = child(root_, "f", S_IFREG | 0644);
  dentry *link = d_alloc_name(root_, "link");
  // For a regular file, the spliced dentry is simply given the inode, and null is returned because
  // no existing alias is used instead.
  EXPECT_EQ(d_splice_alias(f->d_inode, link), nullptr);
  EXPECT_EQ(link->d_inode, f->d_inode);
  for (dentry *d : {link, f, dir}) dput(d);
}

TEST_F(Dcache, SetMountedRefusesUnhashedAncestorsAndSecondMounts) {
  dentry *a = child(root_, "a", S_IFDIR | 0755);
  dentry *b = child(a, "b", S_IFDIR | 0755);
  // The first mark succeeds. A second mark on the same dentry is -EBUSY.
  EXPECT_EQ(d_set_mounted(b), 0);
  EXPECT_EQ(d_set_mounted(b), -EBUSY);
  dentry *c = child(a, "c", S_IFDIR | 0755);
  d_drop(a);
  // Ancestor a is unhashed, so c cannot be marked mounted.
  EXPECT_EQ(d_set_mounted(c), -ENOENT);
  for (dentry *d : {c, b, a}) dput(d);
}

TEST_F(Dcache, PathTextForNestedDeletedAndTooLongNames) {
  dentry *usr = child(root_, "usr", S_IFDIR | 0755);
  dentry *bin = child(usr, "bin", S_IFDIR | 0755);
  dentry *sh = child(bin, "sh", S_IFREG | 0755);
  EXPECT_EQ(path_text(root_), "/");
  EXPECT_EQ(path_text(sh), "/usr/bin/sh");

  char buf[64];
  // The path is built inside buf from the end and a pointer into buf is returned, which may not be
  // buf itself.
  char *s = dentry_path_raw(sh, buf, sizeof(buf));
  EXPECT_STREQ(s, "/usr/bin/sh");
  EXPECT_EQ(PTR_ERR(dentry_path_raw(sh, buf, 1)), -ENAMETOOLONG);
  // "/usr/bin/sh" is 11 characters, so 12 bytes are needed with the NUL.
  EXPECT_EQ(PTR_ERR(dentry_path_raw(sh, buf, 11)), -ENAMETOOLONG);  // needs 12 with the NUL
  EXPECT_STREQ(dentry_path_raw(sh, buf, 12), "/usr/bin/sh");

  dentry *held = dget(sh);
  d_delete(sh);  // still held: unhashed
  dput(held);
  // The last dput killed the unhashed dentry but not the test's pointer. Its parents are still
  // held, so the path can still be built, now marked as deleted.
  EXPECT_EQ(path_text(sh), "/usr/bin/sh (deleted)");
  EXPECT_STREQ(dentry_path(sh, buf, sizeof(buf)), "/usr/bin/sh//deleted");

  EXPECT_STREQ(simple_dname(sh, buf, sizeof(buf)), "/sh (deleted)");
  std::string x64(64, 'y'), x63(63, 'y');
  // The buffer holds 64 bytes, so 64 characters plus the NUL do not fit, while 63 do.
  EXPECT_EQ(PTR_ERR(dynamic_dname(sh, buf, sizeof(buf), "%s", x64.c_str())), -ENAMETOOLONG);
  EXPECT_EQ(std::string(dynamic_dname(sh, buf, sizeof(buf), "%s", x63.c_str())), x63);

  // Relative to a root: below it is text, outside it is not reachable.
  path p = {&mnt_.vfs, bin};
  path root = {&mnt_.vfs, usr};
  // Relative to usr, bin is "/bin". root_ is above usr, so it cannot be reached and null is
  // returned.
  EXPECT_STREQ(__d_path(&p, &root, buf, sizeof(buf)), "/bin");
  path up = {&mnt_.vfs, root_};
  EXPECT_EQ(__d_path(&up, &root, buf, sizeof(buf)), nullptr);
  for (dentry *d : {sh, bin, usr}) dput(d);
}

// Unmounting with busy still held warns once, prints one line that names busy, and clears s_root.
// root_ is cleared so TearDown does not unmount again.
TEST_F(Dcache, UnmountWithABusyDentryReportsItAndCompletes) {
  dentry *busy = child(root_, "busy", S_IFREG | 0644);
  dentry *idle = child(root_, "idle", S_IFREG | 0644);
  dput(idle);
  host::printk_clear();
  down_write(&sb_.s_umount);
  sb_.s_root = root_;
  shrink_dcache_for_umount(&sb_);
  up_write(&sb_.s_umount);
  root_ = nullptr;
  EXPECT_EQ(host::take_warnings().size(), 1u);
  int reports = 0;
  for (const auto &r : host::printk_log())
    if (r.text.find("still in use (1) [unmount of testfs testdev]") != std::string::npos &&
        r.text.find("n=busy}") != std::string::npos)
      reports++;
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(sb_.s_root, nullptr);
  // The busy dentry survives its tree; its holder ends it, and with it
  // the old root.
  long before = get_nr_dentry();
  d_drop(busy);
  dput(busy);
  // busy held the old root as its parent, so busy's final dput frees both: 2 dentries.
  EXPECT_EQ(get_nr_dentry(), before - 2);
}

TEST_F(Dcache, GetcwdFitsExactlyRefusesShortBuffersAndReportsRemovedAndUnreachable) {
  dentry *usr = child(root_, "usr", S_IFDIR | 0755);
  dentry *lib = child(usr, "lib", S_IFDIR | 0755);
  host::user_space us;
  constexpr u32 UBUF = 0x200000;
  us.map(UBUF, 0x1000);
  host::user_thread_scope scope(us);
  char *ubuf = reinterpret_cast<char *>(UBUF);
  fs_.pwd = {&mnt_.vfs, lib};

  // "/usr/lib" and its NUL: 9 bytes.
  EXPECT_EQ(sys_getcwd(ubuf, 9), 9);
  char text[16] = {};
  us.peek(UBUF, text, 9);
  EXPECT_STREQ(text, "/usr/lib");
  EXPECT_EQ(sys_getcwd(ubuf, 8), -ERANGE);
  EXPECT_EQ(sys_getcwd(reinterpret_cast<char *>(0x300000), 9), -EFAULT);

  // Working directory outside the root.
  fs_.root = {&mnt_.vfs, lib};
  fs_.pwd = {&mnt_.vfs, usr};
  // The working directory is above the root, so the text is "(unreachable)/usr": 13 + 4 characters
  // plus the NUL is 18.
  ASSERT_EQ(sys_getcwd(ubuf, 64), 18);
  us.peek(UBUF, text, 16);
  EXPECT_EQ(std::string(text, 16), "(unreachable)/us");

  // A removed working directory.
  fs_.root = {&mnt_.vfs, root_};
  fs_.pwd = {&mnt_.vfs, lib};
  // An unhashed working directory counts as removed, so -ENOENT.
  d_drop(lib);
  EXPECT_EQ(sys_getcwd(ubuf, 64), -ENOENT);
  // pwd returns to the root before lib's last reference goes.
  fs_.pwd = fs_.root;
  dput(lib);
  dput(usr);
}

// A lockless lookup that sampled a dentry's sequence before a rename on
// the other CPU must fail its re-check; one that passes sees the name it
// asked for.
struct rename_race {
  dentry *parent;
  dentry *moving;
  // The renamer on CPU 1 sets stop when it is done, and the lookup loop on CPU 0 polls it.
  bool stop = false;
  int renames = 0;
};

// Each round moves the dentry onto a new negative dentry, alternating "b" and "a". i starts at 0
// with "b", so after 40 rounds the name is "a" again.
void renamer(void *p) {
  rename_race *r = static_cast<rename_race *>(p);
  const char *names[] = {"b", "a"};
  for (int i = 0; i < 40; i++) {
    dentry *t = d_alloc_name(r->parent, names[i & 1]);
    // The target is hashed negative so d_move has a name to take. It is left unhashed afterwards,
    // and dput frees it.
    d_add(t, nullptr);
    d_move(r->moving, t);
    dput(t);
    r->renames++;
  }
  r->stop = true;
}

TEST_F(Dcache, LocklessLookupRacingARenameRetriesOrSeesTheRightName) {
  int retries = 0, hits = 0;
  // Each of the 4 seeds builds a new machine with a new "a" and a new renamer on CPU 1.
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    host::boot_head(0)->task = &init_task;
    dentry *x = child(root_, "a", S_IFREG | 0644);
    rename_race r{root_, x};
    static thread_stack_head head;
    // The head is reset for every seed before CPU 1 starts on it.
    head = thread_stack_head{};
    head.cpu = 1;
    m.start_cpu(1, &head, renamer, &r);
    qstr want = name_of(root_, "a");
    while (!r.stop) {
      unsigned seq;
      dentry *d = __d_lookup_rcu(root_, &want, &seq);
      // Two switch points between the sample and the re-check give CPU 1 room to rename in
      // between.
      host::switch_point();
      host::switch_point();
      if (!d) {
        host::yield();
        continue;
      }
      // A changed d_seq means a rename ran after the sample, so this hit does not count.
      if (read_seqcount_retry(&d->d_seq, seq)) {
        retries++;
        continue;
      }
      hits++;
      EXPECT_EQ(d->d_name.len, 1u);
      EXPECT_EQ(d->d_name.name[0], 'a');
      EXPECT_EQ(d->d_parent, root_);
    }
    while (!host::cpu_halted(1)) host::yield_to(1);
    EXPECT_EQ(r.renames, 40);
    dput(x);
    // Frees x and every unused dentry before the next seed makes "a" again.
    shrink_dcache_sb(&sb_);
    host::rcu_grace_period();
    host::take_warnings();  // callbacks queued on CPU 1 are adopted with a warning
  }
  // Across all seeds, at least one lookup must pass its re-check and at least one must fail it.
  EXPECT_GT(hits, 0);
  EXPECT_GT(retries, 0);
}

}  // namespace
