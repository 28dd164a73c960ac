// Kernel and module parameters: the command-line splitter, the parameter
// lock and the standard parameter types.
#include <mips/page.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/completion.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kobject.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/list.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/registry_placeholders.h>
#include <varnu/sleeping_locks.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

// --- Values allocated by charp parameters ----------------------------------

struct kmalloced_param {
  list_link list;
  char val[];
};

list_link kmalloced_params = LIST_LINK_INIT(kmalloced_params);
DEFINE_SPINLOCK(kmalloced_params_lock);

void *kmalloc_parameter(size_t size) {
  auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
  if (p == nullptr) return nullptr;
  spin_lock(&kmalloced_params_lock);
  list_add(&p->list, &kmalloced_params);
  spin_unlock(&kmalloced_params_lock);
  return p->val;
}

// Frees a value only if this type allocated it (it may point into the
// command line or at a built-in default).
void maybe_kfree_parameter(void *param) {
  if (param == nullptr) return;
  kmalloced_param *found = nullptr;
  spin_lock(&kmalloced_params_lock);
  for (kmalloced_param *p : list_entries(&kmalloced_params, kmalloced_param, list)) {
    if (p->val == param) {
      list_del(&p->list);
      found = p;
      break;
    }
  }
  spin_unlock(&kmalloced_params_lock);
  kfree(found);
}

// --- The parameter lock ----------------------------------------------------

DEFINE_MUTEX(param_lock);

// PLACEHOLDER: a loaded module's parameters are guarded by the module's own
// parameter mutex, which comes with the module loader; until then every
// parameter shares `param_lock` (correct, only coarser).
mutex *kparam_mutex(module *) { return &param_lock; }

char dash2underscore(char c) { return c == '-' ? '_' : c; }

// --- Splitting words ---------------------------------------------------------

// Splits off the next word of args, which starts on a non-blank: *param is
// its name, *val its value or NULL.  NUL-terminates the pieces in place and
// returns the start of the next word.  Nothing is written outside the word
// and the blank (or NUL) that ends it.
char *next_arg(char *args, char **param, char **val) {
  unsigned i, equals = 0;
  bool in_quote = false, quoted = false;

  if (*args == '"') {
    args++;
    in_quote = true;
    quoted = true;
  }

  for (i = 0; args[i] != '\0'; i++) {
    if (isspace(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }

  *param = args;
  if (equals == 0) {
    *val = nullptr;
  } else {
    args[equals] = '\0';
    *val = args + equals + 1;
    // A quoted value loses its quotes.  (i > equals here: the value lies
    // inside the word.)
    if (**val == '"') {
      (*val)++;
      if (args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  // i > 0 or the word began with the quote just skipped, so args[i - 1] is
  // part of the word either way.
  if (quoted && args[i - 1] == '"') args[i - 1] = '\0';

  char *next;
  if (args[i] != '\0') {
    args[i] = '\0';
    next = args + i + 1;
  } else {
    next = args + i;
  }
  return skip_spaces(next);
}

void param_check_unsafe(const kernel_param *kp) {
  if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
    pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
    add_taint(TAINT_USER, LOCK_DEBUG_STILL_OK);
  }
}

int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num_params,
              s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown) {
  for (unsigned i = 0; i < num_params; i++) {
    if (!parameq(param, params[i].name)) continue;
    if (params[i].level < min_level || params[i].level > max_level) return 0;
    // A missing value is an error unless the type allows it.
    if (val == nullptr && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG)) return -EINVAL;
    kernel_param_lock(params[i].mod);
    param_check_unsafe(&params[i]);
    int err = params[i].ops->set(val, &params[i]);
    kernel_param_unlock(params[i].mod);
    return err;
  }

  if (handle_unknown != nullptr) return handle_unknown(param, val, doing, arg);
  return -ENOENT;
}

}  // namespace

bool parameqn(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
  }
  return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

void kernel_param_lock(module *mod) { mutex_lock(kparam_mutex(mod)); }

void kernel_param_unlock(module *mod) { mutex_unlock(kparam_mutex(mod)); }

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num, s16 min_level,
                 s16 max_level, void *arg, parse_unknown_fn unknown) {
  char *err = nullptr;

  args = skip_spaces(args);
  while (*args != '\0') {
    char *param, *val;
    bool irq_was_disabled = irqs_disabled();
    args = next_arg(args, &param, &val);
    // "--" ends the options: the rest belongs to the first program.
    if (val == nullptr && strcmp(param, "--") == 0) return err != nullptr ? err : args;

    int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
    if (irq_was_disabled && !irqs_disabled()) pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

    switch (ret) {
      case 0:
        continue;
      case -ENOENT:
        pr_err("%s: Unknown parameter `%s'\n", doing, param);
        break;
      case -ENOSPC:
        pr_err("%s: `%s' too large for parameter `%s'\n", doing, val != nullptr ? val : "", param);
        break;
      default:
        pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val != nullptr ? val : "", param);
        break;
    }
    err = ERR_PTR<char>(ret);
  }
  return err;
}

ssize_t param_attr_show(module_attribute *mattr, module_kobject *, char *buf) {
  const kernel_param *kp = container_of(mattr, param_attribute, mattr)->param;
  if (kp->ops->get == nullptr) return -EPERM;

  kernel_param_lock(kp->mod);
  int count = kp->ops->get(buf, kp);
  kernel_param_unlock(kp->mod);
  if (count < 0) return count;
  // The getters leave at least the page's last byte free; the newline
  // may take it, and then the text has no NUL (the length is what counts).
  if (count > static_cast<int>(PAGE_SIZE) - 1) count = static_cast<int>(PAGE_SIZE) - 1;
  buf[count++] = '\n';
  if (count < static_cast<int>(PAGE_SIZE)) buf[count] = '\0';
  return count;
}

ssize_t param_attr_store(module_attribute *mattr, module_kobject *, const char *buf, size_t count) {
  const kernel_param *kp = container_of(mattr, param_attribute, mattr)->param;
  if (kp->ops->set == nullptr) return -EPERM;

  kernel_param_lock(kp->mod);
  param_check_unsafe(kp);
  int err = kp->ops->set(buf, kp);
  kernel_param_unlock(kp->mod);
  return err == 0 ? static_cast<ssize_t>(count) : err;
}

ssize_t __modver_version_show(module_attribute *mattr, module_kobject *, char *buf) {
  const module_version_attribute *vattr = container_of(mattr, module_version_attribute, mattr);
  return scnprintf(buf, PAGE_SIZE, "%s\n", vattr->version);
}

#define MODVER(mod, ver) {{{"version", 0444}, __modver_version_show, nullptr}, mod, ver}
const module_version_attribute __modver[MODVER_COUNT] = {
    MODVER("cifs", "2.09"),        MODVER("ubifs", "1"),       MODVER("eeprom_93cx6", "1.0"),
    MODVER("sg", "3.5.36"),        MODVER("libata", "3.00"),   MODVER("ubi", "1"),
    MODVER("uinput", "0.3"),       MODVER("tda18271", "0.4"),  MODVER("btusb", "0.8"),
    MODVER("btintel", "0.1"),      MODVER("btzzr", "0.1"),     MODVER("btrtl", "0.1"),
    MODVER("tcp_cubic", "2.3"),    MODVER("bluetooth", "2.22"), MODVER("hidp", "1.2"),
};
#undef MODVER

void destroy_params(const kernel_param *params, unsigned num) {
  for (unsigned i = 0; i < num; i++) {
    if (params[i].ops->free != nullptr) params[i].ops->free(params[i].arg);
  }
}

// --- Numbers -------------------------------------------------------------------

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                 \
  int param_set_##name(const char *val, const kernel_param *kp) {                        \
    if (val == nullptr) return -EINVAL;                                                   \
    return strtolfn(val, 0, static_cast<type *>(kp->arg));                               \
  }                                                                                       \
  int param_get_##name(char *buffer, const kernel_param *kp) {                           \
    return scnprintf(buffer, PAGE_SIZE, format, *static_cast<type *>(kp->arg));          \
  }                                                                                       \
  const param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)

#undef STANDARD_PARAM_DEF

// --- Allocated strings ---------------------------------------------------------

int param_set_charp(const char *val, const kernel_param *kp) {
  if (val == nullptr) return -EINVAL;
  size_t len = strlen(val);
  if (len > 1024) {
    pr_err("%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }

  char **var = static_cast<char **>(kp->arg);
  char *old = *var;
  if (slab_is_available()) {
    // The copy is made before the old value goes, so a failed allocation
    // leaves the parameter as it was.
    char *copy = static_cast<char *>(kmalloc_parameter(len + 1));
    if (copy == nullptr) return -ENOMEM;
    memcpy(copy, val, len + 1);
    *var = copy;
  } else {
    // Early boot: the command line outlives the parameter's use.
    *var = const_cast<char *>(val);
  }
  maybe_kfree_parameter(old);
  return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp) {
  const char *s = *static_cast<char **>(kp->arg);
  return scnprintf(buffer, PAGE_SIZE, "%s", s);
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

// --- Booleans --------------------------------------------------------------------

int param_set_bool(const char *val, const kernel_param *kp) {
  // No value means true.
  if (val == nullptr) val = "1";
  return kstrtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const kernel_param *kp) {
  return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

const param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};

// Once set, stays set.  The caller holds the parameter lock, so the value
// cannot change between the check and the store.
int param_set_bool_enable_only(const char *val, const kernel_param *kp) {
  bool *var = static_cast<bool *>(kp->arg);
  bool new_value;
  kernel_param dummy = *kp;
  dummy.arg = &new_value;

  int err = param_set_bool(val, &dummy);
  if (err != 0) return err;
  if (!new_value && *var) return -EROFS;
  *var = new_value;
  return 0;
}

const param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
                                              param_get_bool, nullptr};

int param_set_invbool(const char *val, const kernel_param *kp) {
  bool boolval;
  kernel_param dummy = *kp;
  dummy.arg = &boolval;
  int ret = param_set_bool(val, &dummy);
  if (ret == 0) *static_cast<bool *>(kp->arg) = !boolval;
  return ret;
}

int param_get_invbool(char *buffer, const kernel_param *kp) {
  return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

const param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

int param_set_bint(const char *val, const kernel_param *kp) {
  bool v;
  kernel_param dummy = *kp;
  dummy.arg = &v;
  int ret = param_set_bool(val, &dummy);
  if (ret == 0) *static_cast<int *>(kp->arg) = v;
  return ret;
}

const param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};

// --- Arrays -------------------------------------------------------------------------

namespace {

int param_array(module *mod, const char *name, const char *val, unsigned max, void *elem, int elemsize,
                int (*set)(const char *, const kernel_param *), s8 level, unsigned *num) {
  kernel_param kp = {};
  kp.name = name;
  kp.mod = mod;
  kp.level = level;
  kp.arg = elem;

  // Each piece is cut at its comma in place; the text is the parameter's
  // own copy (the command line or the store buffer).
  char *p = const_cast<char *>(val);
  *num = 0;
  char save;
  do {
    if (*num == max) {
      pr_err("%s: can only take %i arguments\n", name, max);
      return -EINVAL;
    }
    size_t len = strcspn(p, ",");

    save = p[len];
    p[len] = '\0';
    int ret = set(p, &kp);
    if (ret != 0) return ret;
    kp.arg = static_cast<char *>(kp.arg) + elemsize;
    p += len + 1;
    (*num)++;
  } while (save == ',');
  return 0;
}

int param_array_set(const char *val, const kernel_param *kp) {
  const kparam_array *arr = kp->arr;
  unsigned int temp_num;
  if (val == nullptr) return -EINVAL;
  return param_array(kp->mod, kp->name, val, arr->max, arr->elem, arr->elemsize, arr->ops->set, kp->level,
                     arr->num != nullptr ? arr->num : &temp_num);
}

// The elements joined by commas, cut to one page.  Each element's getter
// may fill a whole page, so it writes into a scratch page first.
int param_array_get(char *buffer, const kernel_param *kp) {
  const kparam_array *arr = kp->arr;
  char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (tmp == nullptr) return -ENOMEM;

  kernel_param p = *kp;
  int off = 0;
  int room = static_cast<int>(PAGE_SIZE) - 1;  // the NUL's place stays free
  unsigned count = arr->num != nullptr ? *arr->num : arr->max;
  for (unsigned i = 0; i < count; i++) {
    if (i != 0 && off < room) buffer[off++] = ',';
    p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
    int ret = arr->ops->get(tmp, &p);
    if (ret < 0) {
      kfree(tmp);
      return ret;
    }
    if (ret > room - off) ret = room - off;
    memcpy(buffer + off, tmp, ret);
    off += ret;
  }
  buffer[off] = '\0';
  kfree(tmp);
  return off;
}

void param_array_free(void *arg) {
  const kparam_array *arr = static_cast<const kparam_array *>(arg);
  if (arr->ops->free == nullptr) return;
  unsigned count = arr->num != nullptr ? *arr->num : arr->max;
  for (unsigned i = 0; i < count; i++) arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

}  // namespace

const param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

// --- Fixed-size strings -------------------------------------------------------------

int param_set_copystring(const char *val, const kernel_param *kp) {
  const kparam_string *kps = kp->str;
  if (val == nullptr) return -EINVAL;
  if (strlen(val) + 1 > kps->maxlen) {
    pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
    return -ENOSPC;
  }
  strcpy(kps->string, val);
  return 0;
}

int param_get_string(char *buffer, const kernel_param *kp) {
  const kparam_string *kps = kp->str;
  size_t n = strnlen(kps->string, kps->maxlen);
  if (n > PAGE_SIZE - 1) n = PAGE_SIZE - 1;
  memcpy(buffer, kps->string, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

const param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// --- /sys/module ------------------------------------------------------------------

kset *module_kset;
int module_sysfs_initialized;

struct module_param_attrs;

// A module's directory: its object, the loaded module (none for a built-in
// one), and its "parameters" group.
struct module_kobject {
  kobject kobj;
  module *mod;
  module_param_attrs *mp;
  completion *kobj_completion;  // completed by the object's release, if set
};

// A module directory's "parameters" group: one file per parameter with a
// mode, in a grown array whose attribute list stays NUL-terminated.
struct module_param_attrs {
  unsigned num;
  param_attribute *attrs;
  attribute_group grp;
};

namespace {

module_kobject *to_module_kobject(kobject *kobj) { return container_of(kobj, module_kobject, kobj); }
module_attribute *to_module_attr(attribute *attr) { return container_of(attr, module_attribute, attr); }

ssize_t module_attr_show(kobject *kobj, attribute *attr, char *buf) {
  module_attribute *attribute = to_module_attr(attr);
  if (!attribute->show) return -EIO;
  return attribute->show(attribute, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  module_attribute *attribute = to_module_attr(attr);
  if (!attribute->store) return -EIO;
  return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

const sysfs_ops module_sysfs_ops = {module_attr_show, module_attr_store};

void module_kobj_release(kobject *kobj) {
  module_kobject *mk = to_module_kobject(kobj);
  if (mk->kobj_completion) complete(mk->kobj_completion);
}

const ktype module_ktype = {module_kobj_release, &module_sysfs_ops, nullptr, nullptr, nullptr};

// Only module objects send uevents of their own.
int uevent_filter(kset *, kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

const kset_uevent_ops module_uevent_ops = {uevent_filter, nullptr, nullptr};

// The module object named `name`, made when missing; the caller owns one
// reference.
module_kobject *locate_module_kobject(const char *name) {
  if (kobject *kobj = kset_find_obj(module_kset, name)) return to_module_kobject(kobj);
  auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  BUG_ON(!mk);
  mk->mod = nullptr;
  mk->kobj.kset = module_kset;
  int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
  // PLACEHOLDER: the module object's write-only "uevent" file comes with the
  // module-info files of the module lifetime code (not built yet).
  if (err) {
    kobject_put(&mk->kobj);
    pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
    return nullptr;
  }
  // One reference stays with the directory; this one is the caller's.
  kobject_get(&mk->kobj);
  return mk;
}

void free_module_param_attrs(module_kobject *mk) {
  if (!mk->mp) return;
  kfree(mk->mp->grp.attrs);
  kfree(mk->mp->attrs);
  kfree(mk->mp);
  mk->mp = nullptr;
}

// Adds the file of `kp` (named `name`) to the module's group, which is not
// registered meanwhile.
int add_sysfs_param(module_kobject *mk, const kernel_param *kp, const char *name) {
  if (!mk->mp) {
    mk->mp = static_cast<module_param_attrs *>(kzalloc(sizeof(module_param_attrs), GFP_KERNEL));
    if (!mk->mp) return -ENOMEM;
    mk->mp->grp.name = "parameters";
    mk->mp->grp.attrs = static_cast<attribute **>(kzalloc(sizeof(attribute *), GFP_KERNEL));
    if (!mk->mp->grp.attrs) {
      free_module_param_attrs(mk);
      return -ENOMEM;
    }
  }
  module_param_attrs *mp = mk->mp;
  unsigned num = mp->num;
  auto *attrs = static_cast<param_attribute *>(krealloc(mp->attrs, sizeof(param_attribute) * (num + 1), GFP_KERNEL));
  if (!attrs) return -ENOMEM;
  mp->attrs = attrs;
  auto *list = static_cast<attribute **>(krealloc(mp->grp.attrs, sizeof(attribute *) * (num + 2), GFP_KERNEL));
  if (!list) return -ENOMEM;
  mp->grp.attrs = list;
  param_attribute *pattr = &attrs[num];
  pattr->param = kp;
  pattr->mattr.show = param_attr_show;
  pattr->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
  pattr->mattr.attr.name = name;
  pattr->mattr.attr.mode = kp->perm;
  mp->num = num + 1;
  // The array may have moved: point the list at its entries again.
  for (unsigned i = 0; i < mp->num; i++) list[i] = &attrs[i].mattr.attr;
  list[mp->num] = nullptr;
  return 0;
}

void kernel_add_sysfs_param(const char *name, const kernel_param *kparam, size_t name_skip) {
  module_kobject *mk = locate_module_kobject(name);
  if (!mk) return;
  // The group is registered again with the new file.
  if (mk->mp) sysfs_remove_group(&mk->kobj, &mk->mp->grp);
  int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
  BUG_ON(err);
  err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
  BUG_ON(err);
  kobject_uevent(&mk->kobj, KOBJ_ADD);
  kobject_put(&mk->kobj);
}

// Every built-in parameter with a mode: under its module, or "kernel"
// when its name has no module prefix.
void param_sysfs_builtin() {
  constexpr size_t MODULE_NAME_LEN = 60;
  for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    if (kp->perm == 0) continue;
    char modname[MODULE_NAME_LEN];
    size_t name_len;
    const char *dot = strchr(kp->name, '.');
    if (!dot) {
      strscpy(modname, "kernel", sizeof(modname));
      name_len = 0;
    } else {
      name_len = static_cast<size_t>(dot - kp->name) + 1;
      strscpy(modname, kp->name, name_len < sizeof(modname) ? name_len : sizeof(modname));
    }
    kernel_add_sysfs_param(modname, kp, name_len);
  }
}

void version_sysfs_builtin() {
  for (const module_version_attribute &vattr : __modver) {
    module_kobject *mk = locate_module_kobject(vattr.module_name);
    if (!mk) continue;
    int err = sysfs_create_file(&mk->kobj, &vattr.mattr.attr);
    WARN_ON_ONCE(err);
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
  }
}

}  // namespace

int param_sysfs_init() {
  module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
  if (!module_kset) {
    printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/params.cc", __LINE__);
    return -ENOMEM;
  }
  module_sysfs_initialized = 1;
  version_sysfs_builtin();
  param_sysfs_builtin();
  return 0;
}
subsys_initcall(param_sysfs_init);

// For tests: takes every module directory down again.  Built-in module
// objects live for ever otherwise.
void param_sysfs_reset_for_test() {
  if (!module_kset) return;
  while (!list_empty(&module_kset->list)) {
    kobject *kobj = list_first_entry(&module_kset->list, kobject, entry);
    module_kobject *mk = to_module_kobject(kobj);
    if (mk->mp) sysfs_remove_group(kobj, &mk->mp->grp);
    kobject_del(kobj);
    kobject_put(kobj);
    free_module_param_attrs(mk);
    kfree(mk);
  }
  kset_unregister(module_kset);
  module_kset = nullptr;
  module_sysfs_initialized = 0;
}

}  // namespace varnu
