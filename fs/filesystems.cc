// The registry of filesystem types: registration under a unique name,
// lookup by name (asking for the type's module when it is missing), the
// list as text for /proc/filesystems and the root mount, and the old
// sysfs(2) call.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/namei.h>
#include <varnu/fs_placeholders.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

fs_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);

void get_filesystem(fs_type *type) { try_module_get(type->owner); }

void put_filesystem(fs_type *type) { module_put(type->owner); }

// The link that points at the type named by the first `len` characters of
// `name`, or the final null link.
static fs_type **find_filesystem(const char *name, size_t len) {
  fs_type **p;
  for (p = &file_systems; *p; p = &(*p)->next)
    if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len]) break;
  return p;
}

int register_filesystem(fs_type *type) {
  BUG_ON(strchr(type->name, '.'));
  if (type->next) return -EBUSY;
  int res = 0;
  write_lock(&file_systems_lock);
  fs_type **p = find_filesystem(type->name, strlen(type->name));
  if (*p)
    res = -EBUSY;
  else
    *p = type;
  write_unlock(&file_systems_lock);
  return res;
}

int unregister_filesystem(fs_type *type) {
  write_lock(&file_systems_lock);
  for (fs_type **p = &file_systems; *p; p = &(*p)->next) {
    if (*p == type) {
      *p = type->next;
      type->next = nullptr;
      write_unlock(&file_systems_lock);
      // Nobody may still be walking through the record when it goes.
      synchronize_rcu();
      return 0;
    }
  }
  write_unlock(&file_systems_lock);
  return -EINVAL;
}

static fs_type *__get_fs_type(const char *name, size_t len) {
  read_lock(&file_systems_lock);
  fs_type *fs = *find_filesystem(name, len);
  if (fs && !try_module_get(fs->owner)) fs = nullptr;
  read_unlock(&file_systems_lock);
  return fs;
}

fs_type *get_fs_type(const char *name) {
  const char *dot = strchr(name, '.');
  size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
  fs_type *fs = __get_fs_type(name, len);
  if (!fs && __request_module(true, "fs-%.*s", static_cast<int>(len), name) == 0) fs = __get_fs_type(name, len);
  if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
    put_filesystem(fs);
    fs = nullptr;
  }
  return fs;
}

// Lines are written while the text so far is shorter than a page minus 80.
int get_filesystem_list(char *buf) {
  constexpr int limit = 4096 - 80;
  int len = 0;
  read_lock(&file_systems_lock);
  for (fs_type *t = file_systems; t && len < limit; t = t->next)
    len += sprintf(buf + len, "%s\t%s\n", (t->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", t->name);
  read_unlock(&file_systems_lock);
  return len;
}

int filesystems_proc_show(seq_file *m, void *) {
  read_lock(&file_systems_lock);
  for (fs_type *t = file_systems; t; t = t->next)
    seq_printf(m, "%s\t%s\n", (t->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", t->name);
  read_unlock(&file_systems_lock);
  return 0;
}

// --- sysfs(2) ------------------------------------------------------------------------

// The position of the type named by a user string.
static long fs_index(const char __user *uname) {
  filename *name = getname(uname);
  if (IS_ERR(name)) return PTR_ERR(name);
  long index = 0, res = -EINVAL;
  read_lock(&file_systems_lock);
  for (fs_type *t = file_systems; t; t = t->next, index++) {
    if (strcmp(t->name, name->name) == 0) {
      res = index;
      break;
    }
  }
  read_unlock(&file_systems_lock);
  putname(name);
  return res;
}

static long fs_name(unsigned index, char __user *buf) {
  read_lock(&file_systems_lock);
  fs_type *t = file_systems;
  for (; t && index; t = t->next, index--) {
  }
  if (t && !try_module_get(t->owner)) t = nullptr;
  read_unlock(&file_systems_lock);
  if (!t) return -EINVAL;
  long res = copy_to_user(buf, t->name, strlen(t->name) + 1) ? -EFAULT : 0;
  put_filesystem(t);
  return res;
}

static long fs_maxindex() {
  long index = 0;
  read_lock(&file_systems_lock);
  for (fs_type *t = file_systems; t; t = t->next) index++;
  read_unlock(&file_systems_lock);
  return index;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
  switch (option) {
    case 1:
      return fs_index(reinterpret_cast<const char __user *>(arg1));
    case 2:
      return fs_name(static_cast<unsigned>(arg1), reinterpret_cast<char __user *>(arg2));
    case 3:
      return fs_maxindex();
    default:
      return -EINVAL;
  }
}

}  // namespace varnu
