// Kobjects, ksets and ktypes: life cycle with the release rules, names and
// paths, rename and move, ksets and their member lists, the plain
// attribute table.
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

// Gives the warnings a code address near the caller to report as the place of the fault.
void *ret_ip() { return __builtin_return_address(0); }

// Leaves the kset the object belongs to, if any.
void kobj_kset_leave(kobject *kobj) {
  // Unlinks the entry under the kset's lock, then drops the kset reference that kobj_kset_join
  // took, so the two calls must come in pairs.
  if (!kobj->kset) return;
  struct kset *k = kobj->kset;
  spin_lock(&k->list_lock);
  list_del_init(&kobj->entry);
  spin_unlock(&k->list_lock);
  kset_put(k);
}

// Takes a kset reference before linking the object at the tail of the member list; kobj_kset_leave
// gives that reference back.
void kobj_kset_join(kobject *kobj) {
  if (!kobj->kset) return;
  kset_get(kobj->kset);
  spin_lock(&kobj->kset->list_lock);
  list_add_tail(&kobj->entry, &kobj->kset->list);
  spin_unlock(&kobj->kset->list_lock);
}

// Sets the reference count to one and clears the sysfs and uevent flags; the entry points at
// itself until the object joins a kset.
void kobject_init_internal(kobject *kobj) {
  if (!kobj) return;
  kref_init(&kobj->kref);
  list_init(&kobj->entry);
  kobj->state_in_sysfs = 0;
  kobj->state_add_uevent_sent = 0;
  kobj->state_remove_uevent_sent = 0;
  kobj->state_initialized = 1;
}

// Creates one file for each entry of the ktype's null-terminated default_attrs. The first failure
// stops the loop and is returned, and create_dir then removes the directory.
int populate_dir(kobject *kobj) {
  const struct ktype *t = get_ktype(kobj);
  if (!t || !t->default_attrs) return 0;
  for (int i = 0; t->default_attrs[i]; i++) {
    int error = sysfs_create_file(kobj, t->default_attrs[i]);
    if (error) return error;
  }
  return 0;
}

int create_dir(kobject *kobj) {
  // The directory is tagged with the namespace that the parent's child type assigns, or null when
  // there is none.
  int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
  if (error) return error;
  error = populate_dir(kobj);
  if (error) {
    sysfs_remove_dir(kobj);
    return error;
  }
  // The directory node stays referenced until kobject_del, so that it can
  // be found after a rename or move of a parent.
  kernfs_get(kobj->sd);

  // When this object's own children are namespaced, their type must be in range and registered
  // before the directory is enabled to tag them; otherwise BUG_ON stops.
  const kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
  if (ops) {
    BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
    BUG_ON(ops->type >= KOBJ_NS_TYPES);
    BUG_ON(!kobj_ns_type_registered(ops->type));
    kernfs_enable_ns(kobj->sd);
  }
  return 0;
}

// Joins the kset, makes the sysfs directory and sets state_in_sysfs. On failure it undoes each
// step taken, so the object is left unadded with its parent cleared.
int kobject_add_internal(kobject *kobj) {
  if (!kobj) return -ENOENT;
  if (!kobj->name || !kobj->name[0]) {
    __warn_printf("lib/kobject", 209, ret_ip(), "kobject: (%p): attempted to be registered with empty name!\n",
                  static_cast<void *>(kobj));
    return -EINVAL;
  }

  // kobj->parent owns the reference taken here, and kobject_del drops it. With a kset and no
  // parent, the kset's own kobject becomes the parent, so members appear under the kset's
  // directory.
  kobject *parent = kobject_get(kobj->parent);
  if (kobj->kset) {
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }

  int error = create_dir(kobj);
  if (error) {
    kobj_kset_leave(kobj);
    kobject_put(parent);
    kobj->parent = nullptr;
    if (error == -EEXIST)
      __warn_printf("lib/kobject", 237, ret_ip(),
                    "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                    "directory.\n",
                    "kobject_add_internal", kobject_name(kobj));
    else
      __warn_printf("lib/kobject", 242, ret_ip(), "%s failed for %s (error: %d parent: %s)\n",
                    "kobject_add_internal", kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
    return error;
  }
  kobj->state_in_sysfs = 1;
  return 0;
}

// The parent pointer is stored without a reference; kobject_add_internal takes one.
__printf(3, 0) int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs) {
  int retval = kobject_set_name_vargs(kobj, fmt, vargs);
  if (retval) {
    printk(KERN_ERR "kobject: can not set name properly!\n");
    return retval;
  }
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

// Fills the path of kobj into the `length` bytes of path, backwards.
void fill_kobj_path(kobject *kobj, char *path, int length) {
  // Example: object b under a gives length 5. Writing starts before the terminator at index 4: b
  // goes at 3, '/' at 2, a at 1 and '/' at 0, giving "/a/b". The buffer must already be zeroed, as
  // kobject_get_path's kzalloc makes it, to supply the terminator.
  --length;
  for (kobject *parent = kobj; parent; parent = parent->parent) {
    int cur = static_cast<int>(strlen(kobject_name(parent)));
    length -= cur;
    memcpy(path + length, kobject_name(parent), static_cast<size_t>(cur));
    *(path + --length) = '/';
  }
}

// Counts each name plus its slash, plus one byte for the terminator. Any nameless object on the
// chain gives 0, which kobject_get_path turns into a null result.
int get_kobj_path_length(kobject *kobj) {
  int length = 1;
  kobject *parent = kobj;
  do {
    if (!kobject_name(parent)) return 0;
    length += static_cast<int>(strlen(kobject_name(parent))) + 1;
    parent = parent->parent;
  } while (parent);
  return length;
}

void kobject_cleanup(kobject *kobj) {
  const struct ktype *t = get_ktype(kobj);
  // The name is read before release runs because release may free the object itself, as
  // dynamic_kobj_release and kset_release do.
  const char *name = kobj->name;

  // A remove event goes out only if an add event was sent and no remove event has been sent yet.
  if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
  if (kobj->state_in_sysfs) kobject_del(kobj);
  if (t && t->release) t->release(kobj);
  if (name) kfree_const(name);
}

void kobject_release(struct kref *kref) { kobject_cleanup(container_of(kref, kobject, kref)); }

void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

// The kobject is embedded in the kset, so the whole kset is freed starting from the member's
// address.
void kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }

}  // namespace

const sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};
const struct ktype dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};
const struct ktype kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

const void *kobject_namespace(kobject *kobj) {
  // A kobject's namespace tag comes from its parent's child type; when a type applies, the
  // object's ktype must provide namespace_.
  const kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
  if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE) return nullptr;
  return kobj->ktype->namespace_(kobj);
}

char *kobject_get_path(kobject *kobj, gfp_t gfp) {
  int len = get_kobj_path_length(kobj);
  if (len == 0) return nullptr;
  auto *path = static_cast<char *>(kzalloc(static_cast<size_t>(len), gfp));
  if (!path) return nullptr;
  fill_kobj_path(kobj, path, len);
  return path;
}

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs) {
  // A null format keeps an existing name unchanged.
  if (kobj->name && !fmt) return 0;

  const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
  if (!s) return -ENOMEM;

  // A slash would make a path separator of the name: it becomes '!'.
  if (strchr(s, '/')) {
    // The copy gives writable storage for the replacement, so "a/b" becomes "a!b".
    char *t = kstrdup(s, GFP_KERNEL);
    kfree_const(s);
    if (!t) return -ENOMEM;
    strreplace(t, '/', '!');
    s = t;
  }
  // The old name is freed only after the new one is ready, so any failure above leaves the name
  // unchanged.
  kfree_const(kobj->name);
  kobj->name = s;
  return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  int retval = kobject_set_name_vargs(kobj, fmt, vargs);
  va_end(vargs);
  return retval;
}

void kobject_init(kobject *kobj, const struct ktype *t) {
  const char *err_str;
  if (!kobj) {
    err_str = "invalid kobject pointer!";
    goto error;
  }
  if (!t) {
    err_str = "must have a ktype to be initialized properly!\n";
    goto error;
  }
  // A second init only warns: it still resets the count to one and the state flags, discarding any
  // references already held.
  if (kobj->state_initialized) {
    printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
           static_cast<void *>(kobj));
    dump_stack();
  }
  kobject_init_internal(kobj);
  kobj->ktype = t;
  return;

error:
  printk(KERN_ERR "kobject (%p): %s\n", static_cast<void *>(kobj), err_str);
  dump_stack();
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) {
  if (!kobj) return -EINVAL;
  // The object must have passed kobject_init; the format makes its name, and parent may be null.
  if (!kobj->state_initialized) {
    printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
           kobject_name(kobj), static_cast<void *>(kobj));
    dump_stack();
    return -EINVAL;
  }
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

int kobject_init_and_add(kobject *kobj, const struct ktype *t, kobject *parent, const char *fmt, ...) {
  kobject_init(kobj, t);
  va_list args;
  va_start(args, fmt);
  // Once kobject_init has set the count to one, a failed add still leaves that reference for the
  // caller to drop with kobject_put, which also frees the name.
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

// The event environment of a rename or move: "DEVPATH_OLD=" and the path
// before the change.  The caller frees *devpath and *devpath_string
// whatever the result.
static int old_devpath_env(kobject *kobj, const char **devpath, char **devpath_string, char *envp[2]) {
  *devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!*devpath) return -ENOMEM;
  *devpath_string = static_cast<char *>(kmalloc(strlen(*devpath) + 15, GFP_KERNEL));
  if (!*devpath_string) return -ENOMEM;
  sprintf(*devpath_string, "DEVPATH_OLD=%s", *devpath);
  envp[0] = *devpath_string;
  envp[1] = nullptr;
  return 0;
}

int kobject_rename(kobject *kobj, const char *new_name) {
  int error = 0;
  const char *devpath = nullptr;
  const char *dup_name = nullptr, *name;
  char *devpath_string = nullptr;
  char *envp[2];

  // The reference keeps the object alive through the rename; an object without a parent is
  // refused.
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  if (!kobj->parent) {
    kobject_put(kobj);
    return -EINVAL;
  }

  // The old path is captured before the directory changes so that the move event can carry it.
  error = old_devpath_env(kobj, &devpath, &devpath_string, envp);
  if (error) goto out;

  // dup_name holds the new copy until the rename succeeds and the old name after that; the out
  // path frees whichever one it holds.
  name = dup_name = kstrdup_const(new_name, GFP_KERNEL);
  if (!name) {
    error = -ENOMEM;
    goto out;
  }

  error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
  if (error) goto out;

  // Install the new name and free the old one.
  dup_name = kobj->name;
  kobj->name = name;
  kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
  kfree_const(dup_name);
  kfree(devpath_string);
  kfree(devpath);
  kobject_put(kobj);
  return error;
}

int kobject_move(kobject *kobj, kobject *new_parent) {
  int error;
  kobject *old_parent;
  const char *devpath = nullptr;
  char *devpath_string = nullptr;
  char *envp[2];

  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  new_parent = kobject_get(new_parent);
  // With no new parent, a kset member moves under its kset's kobject; any other object ends up
  // with no parent.
  if (!new_parent && kobj->kset) new_parent = kobject_get(&kobj->kset->kobj);

  error = old_devpath_env(kobj, &devpath, &devpath_string, envp);
  if (error) goto out;
  error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
  if (error) goto out;
  old_parent = kobj->parent;
  kobj->parent = new_parent;
  // kobj->parent now owns the reference on the new parent. Clearing the local keeps the out path
  // from dropping that reference, and the old parent's reference is released.
  new_parent = nullptr;
  kobject_put(old_parent);
  kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
  kobject_put(new_parent);
  kobject_put(kobj);
  kfree(devpath_string);
  kfree(devpath);
  return error;
}

void kobject_del(kobject *kobj) {
  if (!kobj) return;
  // The node is saved first, and the reference create_dir took on it is dropped only after the
  // directory is gone; the parent reference goes last, after the object leaves its kset.
  kernfs_node *sd = kobj->sd;
  sysfs_remove_dir(kobj);
  kernfs_put(sd);
  kobj->state_in_sysfs = 0;
  kobj_kset_leave(kobj);
  kobject_put(kobj->parent);
  kobj->parent = nullptr;
}

kobject *kobject_get(kobject *kobj) {
  if (!kobj) return nullptr;
  if (!kobj->state_initialized)
    __warn_printf("lib/kobject", 595, ret_ip(),
                  "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                  kobject_name(kobj), static_cast<void *>(kobj));
  // Taking a reference on an object nobody holds any more is a bug of the
  // caller: warned once per boot.
  static bool warned;
  // The count after the increment is below two only if it was zero before (0 becomes 1), meaning
  // the object had already been released.
  if (atomic_add_return(1, &kobj->kref.refcount) < 2 && !warned) {
    warned = true;
    __warn("include/varnu/kref", 46, ret_ip());
  }
  return kobj;
}

void kobject_put(kobject *kobj) {
  if (!kobj) return;
  if (!kobj->state_initialized)
    __warn_printf("lib/kobject", 688, ret_ip(),
                  "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
                  kobject_name(kobj), static_cast<void *>(kobj));
  // When the count reaches zero, kobject_release runs kobject_cleanup: remove event, sysfs
  // removal, ktype release and freeing of the name.
  kref_put(&kobj->kref, kobject_release);
}

kobject *kobject_create() {
  // Zeroed memory keeps state_initialized at 0, so kobject_init does not report a double init.
  auto *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
  if (!kobj) return nullptr;
  kobject_init(kobj, &dynamic_kobj_ktype);
  return kobj;
}

kobject *kobject_create_and_add(const char *name, kobject *parent) {
  kobject *kobj = kobject_create();
  if (!kobj) return nullptr;
  int retval = kobject_add(kobj, parent, "%s", name);
  if (retval) {
    printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
    // Dropping the only reference frees the object through dynamic_kobj_release.
    kobject_put(kobj);
    kobj = nullptr;
  }
  return kobj;
}

// --- Ksets ---------------------------------------------------------------------------

void kset_init(kset *k) {
  // Only the embedded kobject's counters and the member list are set up here; the caller must set
  // the ktype.
  kobject_init_internal(&k->kobj);
  list_init(&k->list);
  spin_lock_init(&k->list_lock);
}

int kset_register(kset *k) {
  if (!k) return -EINVAL;
  // Registration resets the embedded kobject's count, so the kset must not be referenced
  // beforehand; on success an add event is sent.
  kset_init(k);
  int err = kobject_add_internal(&k->kobj);
  if (err) return err;
  kobject_uevent(&k->kobj, KOBJ_ADD);
  return 0;
}

void kset_unregister(kset *k) {
  if (!k) return;
  // Removes the directory, then drops the registration reference; the ktype's release runs once no
  // other reference remains.
  kobject_del(&k->kobj);
  kobject_put(&k->kobj);
}

kobject *kset_find_obj(kset *k, const char *name) {
  kobject *ret = nullptr;
  spin_lock(&k->list_lock);
  for (kobject *o : list_entries(&k->list, kobject, entry)) {
    // Only the first name match is checked. The object returned carries a reference that the
    // caller must drop.
    if (kobject_name(o) && !strcmp(kobject_name(o), name)) {
      // A member whose count already reached zero is dying: not returned.
      if (atomic_inc_not_zero(&o->kref.refcount)) ret = o;
      break;
    }
  }
  spin_unlock(&k->list_lock);
  return ret;
}

kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj) {
  auto *k = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
  if (!k) return nullptr;
  int retval = kobject_set_name(&k->kobj, "%s", name);
  if (retval) {
    kfree(k);
    return nullptr;
  }
  k->uevent_ops = u;
  k->kobj.parent = parent_kobj;
  k->kobj.ktype = &kset_ktype;
  // No enclosing kset means parent_kobj is used as given, and the add takes its reference.
  k->kobj.kset = nullptr;
  retval = kset_register(k);
  if (retval) {
    // A failed registration never joined a kset and left nothing in sysfs, so the name and memory
    // are freed directly.
    kfree_const(k->kobj.name);
    kfree(k);
    return nullptr;
  }
  return k;
}

// --- Plain attributes ---------------------------------------------------------------------

ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf) {
  // The attribute is embedded in a kobj_attr; a missing show handler gives -EIO.
  auto *a = container_of(attr, kobj_attr, attr);
  if (!a->show) return -EIO;
  return a->show(kobj, a, buf);
}

ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *a = container_of(attr, kobj_attr, attr);
  // A missing store handler likewise gives -EIO.
  if (!a->store) return -EIO;
  return a->store(kobj, a, buf, count);
}

}  // namespace varnu
