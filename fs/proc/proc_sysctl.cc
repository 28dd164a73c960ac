// /proc/sys: the registry of sysctl tables and the files that show their
// rows.
//
// A registered table is a flat array of rows with one header; its rows sit
// in the red-black tree of the directory they were registered in, next to
// the rows of every other header registered there.  Directories are
// headers of one row each, made on demand while a path is walked and
// dropped when the last registration below them goes.  Every operation on
// a row first "grabs" the row's header (its use count), and unregistration
// waits until the use count drains, so an owner may free its variables as
// soon as unregister_sysctl_table returns.
//
// A set other than the common one (a namespace's) has a tree of its own;
// each of its rows appears in the common tree as a link row that is
// followed, at every use, into the set of the calling task.
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/diagnostics.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/readdir.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/stat.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

#include "internal.h"

namespace varnu {

namespace {

// This bounds the path text built during registration, terminating zero included; a name is
// refused once the current length plus the name plus two bytes, for the slash and the zero, would
// reach it.
constexpr size_t SYSCTL_PATH_MAX = 4096;
constexpr umode_t SYSCTL_DIR_MODE = S_IFDIR | 0555;
// Link rows made by new_links carry this mode, and their data field points at the sysctl_root of
// the set they lead into.
constexpr umode_t SYSCTL_LINK_MODE = S_IFLNK | 0777;
// Readable, writable, normal data readable; error and hang-up; the event.
constexpr unsigned SYSCTL_POLL_DEFAULT = 0x45;
// proc_sys_poll returns this when the file's header can no longer be grabbed.
constexpr unsigned SYSCTL_POLL_GONE = 0x18;
// proc_sys_poll returns this when the event counter has moved since the file last looked.
constexpr unsigned SYSCTL_POLL_EVENT = 0x4B;

// This one-row directory table plus its terminator serves as the row of every set's top directory
// header.
ctl_table root_table[] = {{"", nullptr, 0, SYSCTL_DIR_MODE}, {}};

// The non-empty mark of a header being unregistered that nobody had to be
// waited for.
completion *const UNREGISTERED_MARK = reinterpret_cast<completion *>(1);

// This lock guards the trees and each header's used, count, nreg and unregistering fields;
// start_unregistering and insert_links drop it while they wait or allocate.
DEFINE_SPINLOCK(sysctl_lock);

// The mark is set only by insert_header for sysctl_mount_point, and such a directory then refuses
// every further insertion.
bool is_empty_dir(const sysctl_dir *dir) { return dir->permanently_empty; }

// Plain lexicographic order; a prefix comes first.
int namecmp(const char *name1, size_t len1, const char *name2, size_t len2) {
  // Example: comparing "ab" with "abc" compares two equal bytes, and the shorter name then sorts
  // first, giving -1.
  int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
  if (cmp == 0) cmp = len1 < len2 ? -1 : (len1 > len2 ? 1 : 0);
  return cmp;
}

// A header's node array runs parallel to its row array, so the node's index is the row's index.
ctl_table *node_row(sysctl_node *node) {
  sysctl_header *head = node->header;
  return &head->rows[node - head->node];
}

// This is valid only for headers embedded in a sysctl_dir, that is, directory headers; callers
// pass only those.
sysctl_dir *dir_of(sysctl_header *head) { return container_of(head, sysctl_dir, header); }

// --- The trees (under sysctl_lock) ----------------------------------------------------

ctl_table *find_entry(sysctl_header **phead, sysctl_dir *dir, const char *name, size_t namelen) {
  // The search is a binary descent by namecmp. Because many headers share one directory's tree,
  // the matching row's own header is passed back through phead.
  rbtree_node *n = dir->root.node;
  while (n) {
    sysctl_node *node = rb_entry(n, sysctl_node, node);
    ctl_table *entry = node_row(node);
    const char *procname = entry->procname;
    int cmp = namecmp(name, namelen, procname, strlen(procname));
    if (cmp < 0) {
      n = n->left;
    } else if (cmp > 0) {
      n = n->right;
    } else {
      *phead = node->header;
      return entry;
    }
  }
  return nullptr;
}

// The directory's path from its set's top, each directory as "name/".
void sysctl_print_dir(sysctl_dir *dir) {
  // Recursion prints from the set's top downward; no newline is printed, so callers finish the
  // line with pr_cont.
  if (dir->header.parent) sysctl_print_dir(dir->header.parent);
  pr_cont("%s/", dir->header.rows[0].procname);
}

int insert_entry(sysctl_header *head, ctl_table *entry) {
  // The tree node is the one at the same index as the row in its header.
  sysctl_node *node = &head->node[entry - head->rows];
  rbtree_root *root = &head->parent->root;
  rbtree_node **p = &root->node, *parent = nullptr;
  const char *name = entry->procname;
  size_t namelen = strlen(name);
  // A name already present in the directory, even from another header, fails with -EEXIST and
  // leaves the tree unchanged.
  while (*p) {
    parent = *p;
    ctl_table *parent_entry = node_row(rb_entry(parent, sysctl_node, node));
    const char *parent_name = parent_entry->procname;
    int cmp = namecmp(name, namelen, parent_name, strlen(parent_name));
    if (cmp < 0) {
      p = &parent->left;
    } else if (cmp > 0) {
      p = &parent->right;
    } else {
      pr_err("sysctl duplicate entry: ");
      sysctl_print_dir(head->parent);
      pr_cont("/%s\n", entry->procname);
      return -EEXIST;
    }
  }
  rb_link_node(&node->node, parent, p);
  rb_insert_color(&node->node, root);
  return 0;
}

void erase_entry(sysctl_header *head, ctl_table *entry) {
  sysctl_node *node = &head->node[entry - head->rows];
  rb_erase(&node->node, &head->parent->root);
  // Clearing marks the node as outside any tree after removal.
  rb_clear_node(&node->node);
}

// count 1 is the registration's reference on the memory, nreg 1 is the registration itself, and
// parent stays null until insert_header. node is null for set tops, which have no row in any tree.
void init_header(sysctl_header *head, sysctl_root *root, sysctl_set *set, sysctl_node *node, ctl_table *table) {
  head->rows = table;
  head->ctl_table_arg = table;
  head->used = 0;
  head->count = 1;
  head->nreg = 1;
  head->unregistering = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->node = node;
  // Each node points back at its header so that find_entry and node_row can reach the owner from
  // the tree.
  if (node)
    for (ctl_table *entry = table; entry->procname; entry++, node++) node->header = head;
}

void erase_header(sysctl_header *head) {
  // This assumes every row is in the tree; it runs only for headers whose insertion succeeded.
  for (ctl_table *entry = head->rows; entry->procname; entry++) erase_entry(head, entry);
}

// --- Use and references (under sysctl_lock) -----------------------------------------------

bool use_table(sysctl_header *p) {
  // Once unregistering is set, whether to a completion or the mark, no new user gets in, and
  // callers treat false as "gone".
  if (unlikely(p->unregistering)) return false;
  p->used++;
  return true;
}

void unuse_table(sysctl_header *p) {
  // The last user to leave wakes the unregistering thread, unless only the mark is set, since then
  // nobody waits.
  if (!--p->used && unlikely(p->unregistering) && p->unregistering != UNREGISTERED_MARK) complete(p->unregistering);
}

void free_head(rcu_callback *rcu) { kfree(container_of(rcu, sysctl_header, rcu)); }

void put_header_locked(sysctl_header *head) {
  // When the last count reference goes (the registration's, or one taken per inode), the memory is
  // freed after an RCU grace period instead of at once.
  if (!--head->count) call_rcu(&head->rcu, free_head);
}

// Makes the header invisible, waits for its users and takes its rows out
// of the tree; the lock is dropped around the wait.
void start_unregistering(sysctl_header *p) {
  // With users present, a completion on this stack is published and the thread sleeps without the
  // lock; the unuse_table that brings used to zero completes it.
  if (unlikely(p->used)) {
    completion wait;
    init_completion(&wait);
    p->unregistering = &wait;
    spin_unlock(&sysctl_lock);
    wait_for_completion(&wait);
    spin_lock(&sysctl_lock);
    // The completion lives on this stack: keep the header marked.
    p->unregistering = UNREGISTERED_MARK;
  } else {
    // With no users, the header is hidden at once.
    p->unregistering = UNREGISTERED_MARK;
  }
  // Rows leave the tree only after every user has left, and with the lock held.
  erase_header(p);
}

void drop_sysctl_table(sysctl_header *header);

// The directory with the same path as `dir` in `set`.
sysctl_dir *find_subdir(sysctl_dir *dir, const char *name, size_t namelen) {
  // This returns -ENOENT when the name is absent and -ENOTDIR when a non-directory row holds it.
  // Otherwise it returns the directory whose header owns the row, because a directory's only row
  // is its own name.
  sysctl_header *head;
  ctl_table *entry = find_entry(&head, dir, name, namelen);
  if (!entry) return ERR_PTR<sysctl_dir>(-ENOENT);
  if (!S_ISDIR(entry->mode)) return ERR_PTR<sysctl_dir>(-ENOTDIR);
  return dir_of(head);
}

sysctl_dir *xlate_dir(sysctl_set *set, sysctl_dir *dir) {
  // The top of any set maps to the top of `set`.
  if (!dir->header.parent) return &set->dir;
  // The path is rebuilt from the top down. For example, "net/ipv4" maps its "net" first, then
  // looks up "ipv4" inside that result; any missing step returns its error.
  sysctl_dir *parent = xlate_dir(set, dir->header.parent);
  if (IS_ERR(parent)) return parent;
  const char *procname = dir->header.rows[0].procname;
  return find_subdir(parent, procname, strlen(procname));
}

// Do all rows of `table` have their link (or directory) in `dir` already?
bool get_links(sysctl_dir *dir, ctl_table *table, sysctl_root *link_root, bool take) {
  // With take false this only checks. With take true it adds one nreg to the header of each found
  // row, so callers check first and take second, never leaving half the rows taken. A directory
  // matches a directory, and a link matches only when it leads into the same root.
  for (ctl_table *entry = table; entry->procname; entry++) {
    sysctl_header *head;
    ctl_table *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
    if (!link) return false;
    if (S_ISDIR(link->mode) && S_ISDIR(entry->mode)) {
      if (take) head->nreg++;
      continue;
    }
    if (S_ISLNK(link->mode) && link->data == link_root) {
      if (take) head->nreg++;
      continue;
    }
    return false;
  }
  return true;
}

void put_links(sysctl_header *header) {
  // Rows in the common set need no links, since they are the common rows themselves.
  sysctl_set *root_set = &sysctl_table_root.default_set;
  if (header->set == root_set) return;
  sysctl_dir *core_parent = xlate_dir(root_set, header->parent);
  // When the common tree has no matching directory, no links were taken, so there is nothing to
  // drop.
  if (IS_ERR(core_parent)) return;
  for (ctl_table *entry = header->rows; entry->procname; entry++) {
    sysctl_header *link_head;
    const char *name = entry->procname;
    ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
    // This drops the one nreg that insert_links took on each matching row, whether from get_links
    // or from new_links' own count; a missing row is only logged.
    if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                 (S_ISLNK(link->mode) && link->data == header->root))) {
      drop_sysctl_table(link_head);
    } else {
      pr_err("sysctl link missing during unregister: ");
      sysctl_print_dir(header->parent);
      pr_cont("/%s\n", name);
    }
  }
}

// A links header for every row of `table`, registered in `dir`.
sysctl_header *new_links(sysctl_dir *dir, ctl_table *table, sysctl_root *link_root) {
  size_t nr_entries = 0, name_bytes = 0;
  for (ctl_table *entry = table; entry->procname; entry++) {
    nr_entries++;
    name_bytes += strlen(entry->procname) + 1;
  }
  // One zeroed block holds the header, the nodes, the link rows with a zero terminator row, and
  // the names.
  auto *links = static_cast<sysctl_header *>(kzalloc(
      sizeof(sysctl_header) + sizeof(sysctl_node) * nr_entries + sizeof(ctl_table) * (nr_entries + 1) + name_bytes,
      GFP_KERNEL));
  if (!links) return nullptr;
  auto *node = reinterpret_cast<sysctl_node *>(links + 1);
  auto *link_table = reinterpret_cast<ctl_table *>(node + nr_entries);
  char *link_name = reinterpret_cast<char *>(link_table + nr_entries + 1);
  ctl_table *link = link_table;
  for (ctl_table *entry = table; entry->procname; entry++, link++) {
    size_t len = strlen(entry->procname) + 1;
    memcpy(link_name, entry->procname, len);
    link->procname = link_name;
    link->mode = SYSCTL_LINK_MODE;
    link->data = link_root;
    link_name += len;
  }
  // The links header belongs to the common set and root of `dir`, not to the set of the rows it
  // stands for.
  init_header(links, dir->header.root, dir->header.set, node, link_table);
  // nreg equals the row count because each row's link is one registration, and put_links drops one
  // per row.
  links->nreg = static_cast<int>(nr_entries);
  return links;
}

int insert_header(sysctl_dir *dir, sysctl_header *header);

int insert_links(sysctl_header *head) {
  sysctl_set *root_set = &sysctl_table_root.default_set;
  // The common set needs no links.
  if (head->set == root_set) return 0;
  sysctl_dir *core_parent = xlate_dir(root_set, head->parent);
  if (IS_ERR(core_parent)) return 0;
  // When every link already exists, only the references are taken, with no allocation.
  if (get_links(core_parent, head->rows, head->root, false)) {
    get_links(core_parent, head->rows, head->root, true);
    return 0;
  }
  core_parent->header.nreg++;
  spin_unlock(&sysctl_lock);
  sysctl_header *links = new_links(core_parent, head->rows, head->root);
  spin_lock(&sysctl_lock);
  int err = -ENOMEM;
  if (links) {
    err = 0;
    // After relocking, another registration may have made the links meanwhile; if so, its rows are
    // taken and this block is freed unused.
    if (get_links(core_parent, head->rows, head->root, false)) {
      get_links(core_parent, head->rows, head->root, true);
      kfree(links);
    } else {
      err = insert_header(core_parent, links);
      if (err) kfree(links);
    }
  }
  drop_sysctl_table(&core_parent->header);
  return err;
}

int insert_header(sysctl_dir *dir, sysctl_header *header) {
  bool set_empty = false;
  // A permanently empty directory refuses the insertion with -EROFS.
  if (is_empty_dir(dir)) return -EROFS;
  if (header->rows == sysctl_mount_point) {
    // The mount-point table may go only into a directory with no rows, otherwise -EINVAL.
    if (!rb_empty_root(&dir->root)) return -EINVAL;
    dir->permanently_empty = true;
    set_empty = true;
  }
  dir->header.nreg++;
  header->parent = dir;
  // Links go in before the rows, and a row failure undoes them with put_links after erasing the
  // rows already inserted.
  int err = insert_links(header);
  if (err) goto fail_links;
  for (ctl_table *entry = header->rows; entry->procname; entry++) {
    err = insert_entry(header, entry);
    if (err) {
      // Only the rows before the failing one are in the tree, so only those are erased.
      for (ctl_table *e = header->rows; e != entry; e++) erase_entry(header, e);
      put_links(header);
      goto fail_links;
    }
  }
  return 0;
fail_links:
  if (set_empty) dir->permanently_empty = false;
  header->parent = nullptr;
  drop_sysctl_table(&dir->header);
  return err;
}

// Call this with sysctl_lock held. When nreg reaches zero, an inserted header loses its links,
// waits for its users, leaves the tree and drops its count, then releases its parent, which can
// cascade upward. For example, the last table under "a/b" unregisters b, and then a if a now has
// nothing left.
void drop_sysctl_table(sysctl_header *header) {
  sysctl_dir *parent = header->parent;
  if (--header->nreg) return;
  if (parent) {
    put_links(header);
    start_unregistering(header);
  }
  put_header_locked(header);
  if (parent) drop_sysctl_table(&parent->header);
}

// A new directory named `name` in one block: the directory, its node, its
// row with the terminating row, and the name.
sysctl_dir *new_dir(sysctl_set *set, const char *name, size_t namelen) {
  // One zeroed block holds the directory, its single node, its row, a zero terminator row and the
  // name.
  auto *dir = static_cast<sysctl_dir *>(
      kzalloc(sizeof(sysctl_dir) + sizeof(sysctl_node) + sizeof(ctl_table) * 2 + namelen + 1, GFP_KERNEL));
  if (!dir) return nullptr;
  auto *node = reinterpret_cast<sysctl_node *>(dir + 1);
  auto *table = reinterpret_cast<ctl_table *>(node + 1);
  char *new_name = reinterpret_cast<char *>(table + 2);
  memcpy(new_name, name, namelen);
  new_name[namelen] = '\0';
  table[0].procname = new_name;
  table[0].mode = SYSCTL_DIR_MODE;
  init_header(&dir->header, set->dir.header.root, set, node, table);
  return dir;
}

// The subdirectory `name` of `dir`, made when missing; the walk's
// registration moves from `dir` to it.
sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t namelen) {
  // The new directory belongs to the same set as its parent.
  sysctl_set *set = dir->header.set;
  sysctl_dir *created = nullptr;
  spin_lock(&sysctl_lock);
  sysctl_dir *subdir = find_subdir(dir, name, namelen);
  if (!IS_ERR(subdir)) goto found;
  if (PTR_ERR(subdir) != -ENOENT) goto failed;
  // The lock cannot be held across the allocation, so the lookup is repeated once it is retaken.
  spin_unlock(&sysctl_lock);
  created = new_dir(set, name, namelen);
  spin_lock(&sysctl_lock);
  // This is the error when the allocation failed.
  subdir = ERR_PTR<sysctl_dir>(-ENOMEM);
  if (!created) goto failed;
  // Another task may have made it meanwhile.
  subdir = find_subdir(dir, name, namelen);
  if (!IS_ERR(subdir)) goto found;
  if (PTR_ERR(subdir) != -ENOENT) goto failed;
  if (int err = insert_header(dir, &created->header)) {
    subdir = ERR_PTR<sysctl_dir>(err);
    goto failed;
  }
  subdir = created;
found:
  subdir->header.nreg++;
failed:
  if (IS_ERR(subdir)) {
    pr_err("sysctl could not get directory: ");
    sysctl_print_dir(dir);
    pr_cont("/%*.*s %ld\n", static_cast<int>(namelen), static_cast<int>(namelen), name, PTR_ERR(subdir));
  }
  drop_sysctl_table(&dir->header);
  // When `created` was inserted, its parent link and the walk's reference keep it alive; otherwise
  // nreg goes to zero and, with no parent, its memory is freed.
  if (created) drop_sysctl_table(&created->header);
  spin_unlock(&sysctl_lock);
  return subdir;
}

// --- Row checks ---------------------------------------------------------------------------

__printf(3, 4) int sysctl_err(const char *path, const ctl_table *table, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_format vaf = {fmt, &args};
  pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
  va_end(args);
  // Every reported problem gives -EINVAL.
  return -EINVAL;
}

bool needs_data(proc_handler *h) {
  // These are the handlers that work on data and maxlen, so rows using them must set both.
  return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
         h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
         h == proc_doulongvec_ms_jiffies_minmax;
}

int sysctl_check_table(const char *path, ctl_table *table) {
  int err = 0;
  // Every row is checked and each problem logged; the result is -EINVAL if any problem was found.
  for (; table->procname; table++) {
    if (table->child) err = sysctl_err(path, table, "Not a file");
    if (needs_data(table->proc_handler)) {
      if (!table->data) err = sysctl_err(path, table, "No data");
      if (!table->maxlen) err = sysctl_err(path, table, "No maxlen");
    }
    if (!table->proc_handler) err = sysctl_err(path, table, "No proc_handler");
    // Only read and write permission bits are allowed. For example, 0755 masks to 0644, which
    // differs, so it is reported.
    if ((table->mode & 0666) != table->mode) err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
  }
  return err;
}

// --- Nested tables ------------------------------------------------------------------------

int count_subheaders(ctl_table *table) {
  // A missing or empty table counts as one header. Example: rows x, y and d, whose child is {z},
  // give 1 for d's child plus 1 for the files, 2 in all.
  if (!table || !table->procname) return 1;
  int nr_subheaders = 0;
  int has_files = 0;
  for (ctl_table *entry = table; entry->procname; entry++) {
    if (entry->child)
      nr_subheaders += count_subheaders(entry->child);
    else
      has_files = 1;
  }
  return nr_subheaders + has_files;
}

// Each level registers its files at `path`, then appends "name/" for each child and recurses,
// cutting the path back at `pos` after every child.
int register_leaf_sysctl_tables(char *path, char *pos, sysctl_header ***subheader, sysctl_set *set,
                                ctl_table *table) {
  int nr_files = 0, nr_dirs = 0;
  for (ctl_table *entry = table; entry->procname; entry++) {
    if (entry->child)
      nr_dirs++;
    else
      nr_files++;
  }
  ctl_table *files = table;
  ctl_table *copy = nullptr;
  // Rows with and without children mixed: register a copy of the files.
  if (nr_dirs && nr_files) {
    copy = static_cast<ctl_table *>(kzalloc(sizeof(ctl_table) * (nr_files + 1), GFP_KERNEL));
    if (!copy) return -ENOMEM;
    ctl_table *new_entry = copy;
    for (ctl_table *entry = table; entry->procname; entry++)
      if (!entry->child) *new_entry++ = *entry;
    files = copy;
  }
  // A level of files, or an empty level, is registered; a level of only directories registers
  // nothing, which matches count_subheaders.
  if (nr_files || !nr_dirs) {
    sysctl_header *header = __register_sysctl_table(set, path, files);
    if (!header) {
      kfree(copy);
      return -ENOMEM;
    }
    // ctl_table_arg is set to the copy, or null. Either counts as one subheader when the table is
    // unregistered.
    header->ctl_table_arg = copy;
    *(*subheader)++ = header;
  }
  for (ctl_table *entry = table; entry->procname; entry++) {
    if (!entry->child) continue;
    size_t namelen = strlen(entry->procname);
    // This is the same limit as append_path, giving -ENAMETOOLONG.
    if (static_cast<size_t>(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX) return -ENAMETOOLONG;
    memcpy(pos, entry->procname, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    int err = register_leaf_sysctl_tables(path, pos + namelen + 1, subheader, set, entry->child);
    *pos = '\0';
    if (err) return err;
  }
  return 0;
}

// Appends "name/" to the path text; false when it would not fit.
bool append_path(char *path, char **pos, const char *name) {
  size_t namelen = strlen(name);
  if (static_cast<size_t>(*pos - path) + namelen + 2 >= SYSCTL_PATH_MAX) return false;
  memcpy(*pos, name, namelen);
  (*pos)[namelen] = '/';
  (*pos)[namelen + 1] = '\0';
  *pos += namelen + 1;
  return true;
}

sysctl_header *__register_sysctl_paths(sysctl_set *set, const ctl_path *path, ctl_table *table) {
  ctl_table *ctl_table_arg = table;
  // The count is taken from the original table, and unregister_sysctl_table recounts ctl_table_arg
  // the same way, so the table must not change while registered.
  int nr_subheaders = count_subheaders(table);
  char *new_path = static_cast<char *>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
  if (!new_path) return nullptr;
  sysctl_header *header = nullptr;
  char *pos = new_path;
  *pos = '\0';
  // Each ctl_path element is appended as "name/"; a path too long returns null.
  for (; path->procname; path++)
    if (!append_path(new_path, &pos, path->procname)) goto out;
  // A chain of lone directory rows becomes part of the path.
  while (table->procname && table->child && !table[1].procname) {
    if (!append_path(new_path, &pos, table->procname)) goto out;
    table = table->child;
  }
  // A single subheader is one flat registration, and it keeps the caller's original table so the
  // recount at unregistration is 1 as well.
  if (nr_subheaders == 1) {
    header = __register_sysctl_table(set, new_path, table);
    if (header) header->ctl_table_arg = ctl_table_arg;
  } else {
    // This block is a header followed by the subheader pointers. It is never inserted into a tree;
    // it only records ctl_table_arg for unregistration.
    header = static_cast<sysctl_header *>(
        kzalloc(sizeof(sysctl_header) + sizeof(sysctl_header *) * nr_subheaders, GFP_KERNEL));
    if (!header) goto out;
    auto **subheaders = reinterpret_cast<sysctl_header **>(header + 1);
    sysctl_header **subheader = subheaders;
    header->ctl_table_arg = ctl_table_arg;
    // On failure, the subheaders registered so far are unregistered in reverse order and their
    // copies freed.
    if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
      while (subheader > subheaders) {
        sysctl_header *subh = *(--subheader);
        ctl_table *copy = subh->ctl_table_arg;
        unregister_sysctl_table(subh);
        kfree(copy);
      }
      kfree(header);
      header = nullptr;
    }
  }
out:
  kfree(new_path);
  return header;
}

// --- Following links and walking directories --------------------------------------------------

sysctl_set *lookup_header_set(sysctl_root *root) {
  sysctl_set *set = &root->default_set;
  // A root with a lookup hook chooses the set; otherwise the common one is used.
  if (root->lookup) set = root->lookup(root);
  return set;
}

// Replaces the grabbed link (head, entry) by the grabbed row it stands for.
int sysctl_follow_link(sysctl_header **phead, ctl_table **pentry) {
  int ret = -ENOENT;
  spin_lock(&sysctl_lock);
  // A link row's data is the root of the set it leads into.
  auto *root = static_cast<sysctl_root *>((*pentry)->data);
  sysctl_set *set = lookup_header_set(root);
  sysctl_dir *dir = xlate_dir(set, (*phead)->parent);
  if (IS_ERR(dir)) {
    ret = static_cast<int>(PTR_ERR(dir));
  } else {
    const char *procname = (*pentry)->procname;
    sysctl_header *head = nullptr;
    ctl_table *entry = find_entry(&head, dir, procname, strlen(procname));
    // The swap happens only when the target's header can be grabbed, and the link's header is
    // released then. On failure the caller still holds the link's header, and the result is
    // -ENOENT or the error from xlate_dir.
    if (entry && use_table(head)) {
      unuse_table(*phead);
      *phead = head;
      *pentry = entry;
      ret = 0;
    }
  }
  spin_unlock(&sysctl_lock);
  return ret;
}

ctl_table *lookup_entry(sysctl_header **phead, sysctl_dir *dir, const char *name, size_t namelen) {
  sysctl_header *head;
  spin_lock(&sysctl_lock);
  ctl_table *entry = find_entry(&head, dir, name, namelen);
  // A row is returned only with its header grabbed; the caller releases it with
  // sysctl_head_finish.
  if (entry && use_table(head))
    *phead = head;
  else
    entry = nullptr;
  spin_unlock(&sysctl_lock);
  return entry;
}

// From `node` on, the first row whose header can be used (grabbed).
sysctl_node *first_usable_entry(rbtree_node *node) {
  // Rows of headers being unregistered are skipped, since their headers cannot be grabbed.
  for (; node; node = rb_next(node)) {
    sysctl_node *n = rb_entry(node, sysctl_node, node);
    if (use_table(n->header)) return n;
  }
  return nullptr;
}

// The result comes grabbed, or as a null pair when the directory has nothing usable.
void first_entry(sysctl_dir *dir, sysctl_header **phead, ctl_table **pentry) {
  spin_lock(&sysctl_lock);
  sysctl_node *n = first_usable_entry(rb_first(&dir->root));
  spin_unlock(&sysctl_lock);
  *phead = n ? n->header : nullptr;
  *pentry = n ? node_row(n) : nullptr;
}

void next_entry(sysctl_header **phead, ctl_table **pentry) {
  sysctl_header *head = *phead;
  sysctl_node *node = &head->node[*pentry - head->rows];
  spin_lock(&sysctl_lock);
  // The lock stays held across the release and rb_next, so an unregistering thread woken by this
  // release cannot erase the node before the walk moves past it.
  unuse_table(head);
  sysctl_node *n = first_usable_entry(rb_next(&node->node));
  spin_unlock(&sysctl_lock);
  *phead = n ? n->header : nullptr;
  *pentry = n ? node_row(n) : nullptr;
}

// --- Use of headers by the file code --------------------------------------------------------------

sysctl_header *sysctl_head_grab(sysctl_header *head) {
  spin_lock(&sysctl_lock);
  // When the header is unregistering, an -ENOENT error pointer is returned.
  if (!use_table(head)) head = ERR_PTR<sysctl_header>(-ENOENT);
  spin_unlock(&sysctl_lock);
  return head;
}

void sysctl_head_finish(sysctl_header *head) {
  // A null header is accepted, as proc_sys_lookup may pass one.
  if (!head) return;
  spin_lock(&sysctl_lock);
  unuse_table(head);
  spin_unlock(&sysctl_lock);
}

// The /proc/sys directory itself has no header: it shows the common top.
sysctl_header *grab_header(inode *ino) {
  sysctl_header *head = PROC_I(ino)->sysctl;
  // The /proc/sys inode, made by proc_mkdir, has no header, so the common set's top stands in for
  // it.
  if (!head) head = &sysctl_table_root.default_set.dir.header;
  return sysctl_head_grab(head);
}

// --- Permissions ---------------------------------------------------------------------------------------

int test_perm(int mode, int op) {
  // Root uses the owner triplet and the root group the group triplet; everyone else uses the low
  // one. For example, 0644 gives root read and write but others read only.
  if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
    mode >>= 6;
  else if (in_egroup_p(GLOBAL_ROOT_GID))
    mode >>= 3;
  if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0) return 0;
  return -EACCES;
}

int sysctl_perm(sysctl_header *head, ctl_table *table, int op) {
  sysctl_root *root = head->root;
  // A root's permissions hook overrides the row's own mode.
  int mode = root->permissions ? root->permissions(head, table) : table->mode;
  return test_perm(mode, op);
}

// --- Inodes ---------------------------------------------------------------------------------------------------

inode *proc_sys_make_inode(super_block *sb, sysctl_header *head, ctl_table *table) {
  sysctl_root *root = head->root;
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  spin_lock(&sysctl_lock);
  // Each inode holds one count reference on the header, keeping its memory even after
  // unregistration; sysctl_head_put is the matching release.
  head->count++;
  spin_unlock(&sysctl_lock);
  proc_inode *ei = PROC_I(ino);
  ei->sysctl = head;
  ei->sysctl_entry = table;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
  ino->i_mode = table->mode;
  // File rows hold only permission bits, so the regular-file type is added here, while directory
  // rows already carry S_IFDIR.
  if (!S_ISDIR(table->mode)) {
    ino->i_mode |= S_IFREG;
    ino->i_op = &proc_sys_inode_operations;
    ino->i_fop = &proc_sys_file_operations;
  } else {
    ino->i_op = &proc_sys_dir_operations;
    ino->i_fop = &proc_sys_dir_file_operations;
    if (is_empty_dir(dir_of(head))) make_empty_dir_inode(ino);
  }
  if (root->set_ownership) root->set_ownership(head, table, &ino->i_uid, &ino->i_gid);
  return ino;
}

dentry *proc_sys_lookup(inode *dir, dentry *d, unsigned int) {
  sysctl_header *head = grab_header(dir);
  if (IS_ERR(head)) return ERR_CAST<dentry>(head);
  sysctl_dir *ctl_dir = dir_of(head);
  sysctl_header *h = nullptr;
  dentry *err = ERR_PTR<dentry>(-ENOENT);
  ctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
  if (p) {
    // A link is replaced by its target in the caller's set, and the inode is made for that target.
    int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p) : 0;
    if (ret) {
      err = ERR_PTR<dentry>(ret);
    } else if (inode *ino = proc_sys_make_inode(dir->i_sb, h, p); !ino) {
      err = ERR_PTR<dentry>(-ENOMEM);
    } else {
      d_set_d_op(d, &proc_sys_dentry_operations);
      d_add(d, ino);
      err = nullptr;
    }
  }
  // h is null when the name was not found.
  if (h) sysctl_head_finish(h);
  sysctl_head_finish(head);
  return err;
}

ssize_t proc_sys_call_handler(file *f, char __user *buf, size_t count, loff_t *ppos, int write) {
  inode *ino = file_inode(f);
  sysctl_header *head = grab_header(ino);
  if (IS_ERR(head)) return PTR_ERR(head);
  // The header stays grabbed for the whole call, so the row cannot be unregistered while its
  // handler runs.
  ctl_table *table = PROC_I(ino)->sysctl_entry;
  ssize_t error = -EPERM;
  // The right is checked again at every call: the task may have lost it
  // since the file was opened.
  if (!sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ)) {
    error = -EINVAL;
    if (table->proc_handler) {
      // res goes in as the buffer size and comes back as the bytes handled, which is returned when
      // the handler succeeds.
      size_t res = count;
      error = table->proc_handler(table, write, buf, &res, ppos);
      if (!error) error = static_cast<ssize_t>(res);
    }
  }
  sysctl_head_finish(head);
  return error;
}

ssize_t proc_sys_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  return proc_sys_call_handler(f, buf, count, ppos, 0);
}

ssize_t proc_sys_write(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  return proc_sys_call_handler(f, const_cast<char __user *>(buf), count, ppos, 1);
}

int proc_sys_open(inode *ino, file *f) {
  sysctl_header *head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table *table = PROC_I(ino)->sysctl_entry;
  // The event count at open is kept in private_data, so the first poll reports any change since
  // the open.
  if (table->poll)
    f->private_data = reinterpret_cast<void *>(static_cast<unsigned long>(atomic_read(&table->poll->event)));
  sysctl_head_finish(head);
  return 0;
}

unsigned int proc_sys_poll(file *f, poll_table_struct *wait) {
  inode *ino = file_inode(f);
  sysctl_header *head = grab_header(ino);
  if (IS_ERR(head)) return SYSCTL_POLL_GONE;
  ctl_table *table = PROC_I(ino)->sysctl_entry;
  unsigned ret = SYSCTL_POLL_DEFAULT;
  if (table->proc_handler && table->poll) {
    // private_data holds the last event count this file saw.
    unsigned long event = reinterpret_cast<unsigned long>(f->private_data);
    poll_wait(f, &table->poll->wait, wait);
    unsigned long now = static_cast<unsigned long>(atomic_read(&table->poll->event));
    if (event != now) {
      // One event per change.
      f->private_data = reinterpret_cast<void *>(now);
      ret = SYSCTL_POLL_EVENT;
    }
  }
  sysctl_head_finish(head);
  return ret;
}

// --- Listing ------------------------------------------------------------------------------------------------------

bool proc_sys_fill_cache(file *f, dir_context *ctx, sysctl_header *head, ctl_table *table) {
  dentry *dir = f->f_path.dentry;
  const char *name = table->procname;
  u32 len = static_cast<u32>(strlen(name));
  qstr qname{};
  qname.name = reinterpret_cast<const unsigned char *>(name);
  qname.hash_len = hashlen_create(full_name_hash(dir, name, len), len);
  // A cached dentry is reused; otherwise a parallel lookup is started and the inode made here.
  dentry *child = d_lookup(dir, &qname);
  if (!child) {
    waitqueue_head wq;
    init_waitqueue_head(&wq);
    child = d_alloc_parallel(dir, &qname, &wq);
    if (IS_ERR(child)) return false;
    // When another lookup finished first, the dentry is no longer in lookup and is used as it is.
    if (d_in_lookup(child)) {
      inode *ino = proc_sys_make_inode(dir->d_sb, head, table);
      if (!ino) {
        d_lookup_done(child);
        dput(child);
        return false;
      }
      d_set_d_op(child, &proc_sys_dentry_operations);
      // d_splice_alias may hand back a different dentry that already aliases the inode, and that
      // one is then used.
      dentry *res = d_splice_alias(ino, child);
      d_lookup_done(child);
      if (unlikely(res)) {
        dput(child);
        if (IS_ERR(res)) return false;
        child = res;
      }
    }
  }
  inode *ino = d_inode(child);
  u64 ino_nr = ino->i_ino;
  // The type bits shifted down by 12 give the directory-entry type code dir_emit takes.
  unsigned type = ino->i_mode >> 12;
  // The dentry can be released before emitting because the number, the type and the row's name,
  // still held through the grabbed header, have already been taken.
  dput(child);
  return dir_emit(ctx, name, static_cast<int>(len), ino_nr, type);
}

bool proc_sys_link_fill_cache(file *f, dir_context *ctx, sysctl_header *head, ctl_table *table) {
  // The link takes its own grab because following it swaps which header is held.
  head = sysctl_head_grab(head);
  if (IS_ERR(head)) return false;
  bool ret = true;
  // A link that cannot be followed is counted but not shown.
  if (!S_ISLNK(table->mode) || !sysctl_follow_link(&head, &table)) ret = proc_sys_fill_cache(f, ctx, head, table);
  sysctl_head_finish(head);
  return ret;
}

bool scan(sysctl_header *head, ctl_table *table, unsigned long *pos, file *f, dir_context *ctx) {
  // Rows before ctx->pos are skipped, and unshown links still use a position. For example, with
  // ctx->pos 5, positions 2 to 4 are skipped and the row at 5 is emitted, making ctx->pos 6.
  if ((*pos)++ < static_cast<unsigned long>(ctx->pos)) return true;
  bool res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(f, ctx, head, table)
                                  : proc_sys_fill_cache(f, ctx, head, table);
  // The position advances only on success, so a full buffer resumes at the same row next time.
  if (res) ctx->pos = static_cast<loff_t>(*pos);
  return res;
}

int proc_sys_readdir(file *f, dir_context *ctx) {
  sysctl_header *head = grab_header(file_inode(f));
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  sysctl_dir *ctl_dir = dir_of(head);
  if (dir_emit_dots(f, ctx)) {
    // Positions 0 and 1 belong to the dots.
    unsigned long pos = 2;
    sysctl_header *h;
    ctl_table *entry;
    for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
      if (!scan(h, entry, &pos, f, ctx)) {
        // On an early stop, the header that next_entry would have released is released here.
        sysctl_head_finish(h);
        break;
      }
    }
  }
  sysctl_head_finish(head);
  return 0;
}

// --- Attributes ------------------------------------------------------------------------------------------------------

int proc_sys_permission(inode *ino, int mask) {
  // Sysctl files are never executable.
  if ((mask & MAY_EXEC) && S_ISREG(ino->i_mode)) return -EACCES;
  sysctl_header *head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table *table = PROC_I(ino)->sysctl_entry;
  int error;
  // A null row means the /proc/sys directory itself, which may be searched and read but not
  // written.
  if (!table)  // the /proc/sys directory itself
    error = (mask & MAY_WRITE) ? -EACCES : 0;
  else
    error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
  sysctl_head_finish(head);
  return error;
}

int proc_sys_setattr(dentry *d, iattr *attr) {
  inode *ino = d_inode(d);
  // Changes of mode, owner or group are refused with -EPERM; other attributes change only the
  // inode.
  if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) return -EPERM;
  if (int error = setattr_prepare(d, attr)) return error;
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, I_DIRTY);
  return 0;
}

int proc_sys_getattr(const path *p, kstat *stat, u32, unsigned int) {
  inode *ino = d_inode(p->dentry);
  sysctl_header *head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table *table = PROC_I(ino)->sysctl_entry;
  generic_fillattr(ino, stat);
  // The row's current mode is shown with the inode's type bits.
  if (table) stat->mode = static_cast<umode_t>((stat->mode & S_IFMT) | table->mode);
  sysctl_head_finish(head);
  return 0;
}

// --- Dentries ------------------------------------------------------------------------------------------------------------

bool header_unregistering(const dentry *d) {
  inode *ino = d_inode(d);
  sysctl_header *head = ino ? PROC_I(ino)->sysctl : nullptr;
  // This reads the field without the lock; both the completion and the mark count as
  // unregistering.
  return head && READ_ONCE(head->unregistering) != nullptr;
}

int proc_sys_revalidate(dentry *d, unsigned int flags) {
  // In an RCU walk the answer is always -ECHILD.
  if (flags & LOOKUP_RCU) return -ECHILD;
  // A dentry stays valid until its header starts unregistering.
  return !header_unregistering(d);
}

// Once the header is unregistering, the dentry is dropped on its last put rather than kept.
int proc_sys_delete(const dentry *d) { return header_unregistering(d); }

int sysctl_is_seen(sysctl_header *p) {
  sysctl_set *set = p->set;
  int res;
  spin_lock(&sysctl_lock);
  // An unregistering header is never seen; a set without an is_seen hook is always seen.
  if (p->unregistering)
    res = 0;
  else if (!set->is_seen)
    res = 1;
  else
    res = set->is_seen(set);
  spin_unlock(&sysctl_lock);
  return res;
}

int proc_sys_compare(const dentry *d, unsigned int len, const char *str, const qstr *name) {
  inode *ino = READ_ONCE(d->d_inode);
  // Nonzero means no match, so a negative dentry never matches.
  if (!ino) return 1;
  if (name->len != len) return 1;
  if (memcmp(name->name, str, len)) return 1;
  sysctl_header *head = READ_ONCE(PROC_I(ino)->sysctl);
  // A name matches only while its header is still seen, so a set's is_seen hook can keep a cached
  // dentry from matching.
  return !head || !sysctl_is_seen(head);
}

}  // namespace

const inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

// This empty table is recognised by its address in insert_header and marks a directory permanently
// empty.
ctl_table sysctl_mount_point[] = {{}};

// The common root's top header starts with nreg and count at 1 and no parent, so drop_sysctl_table
// is never asked to free it.
sysctl_root sysctl_table_root = {
    .default_set =
        {
            .is_seen = nullptr,
            .dir =
                {
                    .header =
                        {
                            .rows = root_table,
                            .used = 0,
                            .count = 1,
                            .nreg = 1,
                            .unregistering = nullptr,
                            .ctl_table_arg = root_table,
                            .root = &sysctl_table_root,
                            .set = &sysctl_table_root.default_set,
                            .parent = nullptr,
                            .node = nullptr,
                            .rcu = {},
                        },
                    .root = {},
                    .permanently_empty = false,
                },
        },
    .lookup = nullptr,
    .set_ownership = nullptr,
    .permissions = nullptr,
};

// --- Registration ----------------------------------------------------------------------------------------

sysctl_header *__register_sysctl_table(sysctl_set *set, const char *path, ctl_table *table) {
  // The node array sits directly after the header in the same allocation.
  sysctl_root *root = set->dir.header.root;
  size_t nr_entries = 0;
  for (ctl_table *entry = table; entry->procname; entry++) nr_entries++;
  auto *header =
      static_cast<sysctl_header *>(kzalloc(sizeof(sysctl_header) + sizeof(sysctl_node) * nr_entries, GFP_KERNEL));
  if (!header) return nullptr;
  init_header(header, root, set, reinterpret_cast<sysctl_node *>(header + 1), table);
  // Any failure frees the header, dumps the stack and returns null.
  if (sysctl_check_table(path, table)) goto fail;

  {
    spin_lock(&sysctl_lock);
    sysctl_dir *dir = &set->dir;
    dir->header.nreg++;  // the walk's reference
    spin_unlock(&sysctl_lock);

    // "a//b/" walks "a", then "b".
    for (const char *name = path;;) {
      while (*name == '/') name++;
      if (!*name) break;
      // strchrnul marks the end of the component, or the end of the text.
      const char *nextname = strchrnul(name, '/');
      // get_subdir moves the walk's reference onto the returned directory; on error it has already
      // dropped it.
      dir = get_subdir(dir, name, static_cast<size_t>(nextname - name));
      if (IS_ERR(dir)) goto fail;
      name = nextname;
    }

    spin_lock(&sysctl_lock);
    // insert_header takes the header's own reference on the directory, so the walk's reference is
    // dropped in either outcome.
    int err = insert_header(dir, header);
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    if (!err) return header;
  }
fail:
  kfree(header);
  dump_stack();
  return nullptr;
}

sysctl_header *register_sysctl(const char *path, ctl_table *table) {
  return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

sysctl_header *register_sysctl_paths(const ctl_path *path, ctl_table *table) {
  return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

sysctl_header *register_sysctl_table(ctl_table *table) {
  // An empty path list registers the table under the top.
  static const ctl_path null_path[] = {{}};
  return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(sysctl_header *header) {
  if (!header) return;
  // The recount decides the layout: more than one means the block of subheader pointers built by
  // __register_sysctl_paths.
  int nr_subheaders = count_subheaders(header->ctl_table_arg);
  if (unlikely(nr_subheaders > 1)) {
    auto **subheaders = reinterpret_cast<sysctl_header **>(header + 1);
    // Subheaders are unregistered in reverse order of registration, each freeing its files copy
    // afterwards.
    for (int i = nr_subheaders - 1; i >= 0; i--) {
      sysctl_header *subh = subheaders[i];
      ctl_table *copy = subh->ctl_table_arg;
      unregister_sysctl_table(subh);
      kfree(copy);
    }
    kfree(header);
    return;
  }
  spin_lock(&sysctl_lock);
  // This drops the registration's nreg and, when it was the last one, waits for the header's users
  // before returning.
  drop_sysctl_table(header);
  spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *)) {
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  // The set's top has no node and uses root_table, with nreg and count at 1 from init_header.
  init_header(&set->dir.header, root, set, nullptr, root_table);
}

// The set must be empty before it is retired, and a warning is raised otherwise.
void retire_sysctl_set(sysctl_set *set) { WARN_ON(!rb_empty_root(&set->dir.root)); }

void register_sysctl_root(sysctl_root *) {}

void proc_sys_poll_notify(ctl_table_poll *poll) {
  if (!poll) return;
  // The counter is raised before the wake-up so a woken poller sees the change.
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}

void sysctl_head_put(sysctl_header *head) {
  spin_lock(&sysctl_lock);
  // This drops one count reference, such as the one proc_sys_make_inode takes, and frees the
  // header after a grace period when it was the last.
  put_header_locked(head);
  spin_unlock(&sysctl_lock);
}

int proc_sys_init() {
  proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
  if (!proc_sys_root) return -ENOMEM;
  // /proc/sys keeps its proc_dir_entry but takes the sysctl directory operations, and its inodes
  // have no header.
  proc_sys_root->proc_iops = &proc_sys_dir_operations;
  proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
  proc_sys_root->nlink = 0;
  return sysctl_init();
}

}  // namespace varnu
