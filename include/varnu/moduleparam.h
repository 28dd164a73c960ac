// Typed parameters: named variables of the kernel and of modules, set from
// the boot command line (name=value for the kernel core, module.name=value
// for built-in modules), from the arguments of a module load, and at run
// time through /sys/module/<module>/parameters/.
//
// A file defining parameters of a built-in module first defines
// MODULE_PARAM_PREFIX as the module name and a dot ("printk."), then uses
// module_param() and friends; core_param() defines a core parameter, whose
// name has no prefix.  Built-in parameters land in the table `__param`, in
// link order.
#pragma once

#include <varnu/compiler.h>
#include <varnu/sysfs_attribute.h>
#include <varnu/type_traits.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct kernel_param;

// The type of a parameter.
struct param_ops {
  u32 flags;
  // Sets the variable from the text (NULL when the value was omitted);
  // 0 or a negative error.
  int (*set)(const char *val, const kernel_param *kp);
  // Writes the value into a page-sized buffer; its length or an error.
  int (*get)(char *buffer, const kernel_param *kp);
  // Releases what set allocated, or NULL.
  void (*free)(void *arg);
};
// The parameter may be given without "=" and a value.
constexpr u32 KERNEL_PARAM_OPS_FL_NOARG = 1 << 0;

// A string parameter's fixed buffer: its size including the NUL.
struct kparam_string {
  u32 maxlen;
  char *string;
};

// An array parameter.
struct kparam_array {
  u32 max;                // number of elements
  u32 elemsize;           // size of one element
  unsigned int *num;      // where the count of set elements goes, or NULL
  const param_ops *ops;   // the elements' type
  void *elem;             // the elements
};

struct kernel_param {
  const char *name;  // "module.name" for built-in modules, else the bare name
  module *mod;       // owning loaded module, or NULL
  const param_ops *ops;
  u16 perm;  // mode of the sysfs file; 0 = no file
  s8 level;  // initcall level at which it applies (-1: all)
  u8 flags;
  union {
    void *arg;
    const kparam_string *str;
    const kparam_array *arr;
  };
};
// Setting the parameter warns and taints the kernel.
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1 << 0;

// Handler of the words that name no parameter: (name, value or NULL, doing,
// arg) -> 0 or a negative error.
using parse_unknown_fn = int (*)(char *param, char *val, const char *doing, void *arg);

// Splits `args` (modified in place) into words and applies each: a
// parameter of the table whose level lies in [min_level, max_level] is set,
// other words go to `unknown` (without it they are errors).  Bad words are
// reported and skipped.  Returns NULL when all went well, the rest of the
// string after a "--" word, or the last error as an error pointer.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num, s16 min_level,
                 s16 max_level, void *arg, parse_unknown_fn unknown);

// Name equality in which "-" and "_" are the same character: whole names,
// or their first n characters.
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// The lock of a module's parameters (NULL: the built-in ones).
void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);

// Calls each parameter type's free operation on its variable.
void destroy_params(const kernel_param *params, unsigned num);

// --- Parameter files under /sys/module/<module>/parameters/ ------------------

// The directory of a module under /sys/module (kernel/params.cc).
struct module_kobject;
struct kset;

// The set /sys/module ("module").
extern kset *module_kset;
extern int module_sysfs_initialized;
// The subsys-level initcall: /sys/module with the built-in modules'
// version files and parameter files.
int param_sysfs_init();

// A file of a module directory: its sysfs attribute (name and mode), and
// the operations that produce its text (into one page) and take a write;
// either may be NULL.
struct module_attribute {
  attribute attr;
  ssize_t (*show)(module_attribute *mattr, module_kobject *mk, char *buf);
  ssize_t (*store)(module_attribute *mattr, module_kobject *mk, const char *buf, size_t count);
};

// The file of one parameter.
struct param_attribute {
  module_attribute mattr;
  const kernel_param *param;
};

// Reading a parameter file: the type's get under the parameter lock and a
// newline, counted; -EPERM when the type has no get.
ssize_t param_attr_show(module_attribute *mattr, module_kobject *mk, char *buf);
// Writing one: under the lock, the unsafe warning and taint, then the
// type's set with the written text as it is (a trailing newline stays part
// of a string; the number parsers accept one).  The written length, the
// set's error, or -EPERM when the type has no set.
ssize_t param_attr_store(module_attribute *mattr, module_kobject *mk, const char *buf, size_t count);

// The "version" file of a built-in module that declares a version.
struct module_version_attribute {
  module_attribute mattr;
  const char *module_name;
  const char *version;
};
// "%s\n" with the version text.
ssize_t __modver_version_show(module_attribute *mattr, module_kobject *mk, char *buf);
// The built-in modules' versions, in table order.
constexpr unsigned MODVER_COUNT = 15;
extern const module_version_attribute __modver[MODVER_COUNT];

// The standard types.
extern const param_ops param_ops_byte;
extern const param_ops param_ops_short;
extern const param_ops param_ops_ushort;
extern const param_ops param_ops_int;
extern const param_ops param_ops_uint;
extern const param_ops param_ops_long;
extern const param_ops param_ops_ulong;
extern const param_ops param_ops_ullong;
extern const param_ops param_ops_charp;
extern const param_ops param_ops_bool;
extern const param_ops param_ops_bool_enable_only;
extern const param_ops param_ops_invbool;
extern const param_ops param_ops_bint;
extern const param_ops param_ops_string;
extern const param_ops param_array_ops;

int param_set_byte(const char *val, const kernel_param *kp);
int param_get_byte(char *buffer, const kernel_param *kp);
int param_set_short(const char *val, const kernel_param *kp);
int param_get_short(char *buffer, const kernel_param *kp);
int param_set_ushort(const char *val, const kernel_param *kp);
int param_get_ushort(char *buffer, const kernel_param *kp);
int param_set_int(const char *val, const kernel_param *kp);
int param_get_int(char *buffer, const kernel_param *kp);
int param_set_uint(const char *val, const kernel_param *kp);
int param_get_uint(char *buffer, const kernel_param *kp);
int param_set_long(const char *val, const kernel_param *kp);
int param_get_long(char *buffer, const kernel_param *kp);
int param_set_ulong(const char *val, const kernel_param *kp);
int param_get_ulong(char *buffer, const kernel_param *kp);
int param_set_ullong(const char *val, const kernel_param *kp);
int param_get_ullong(char *buffer, const kernel_param *kp);
int param_set_charp(const char *val, const kernel_param *kp);
int param_get_charp(char *buffer, const kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const kernel_param *kp);
int param_get_bool(char *buffer, const kernel_param *kp);
int param_set_bool_enable_only(const char *val, const kernel_param *kp);
int param_set_invbool(const char *val, const kernel_param *kp);
int param_get_invbool(char *buffer, const kernel_param *kp);
int param_set_bint(const char *val, const kernel_param *kp);
int param_set_copystring(const char *val, const kernel_param *kp);
int param_get_string(char *buffer, const kernel_param *kp);

// C types behind the standard type names, for the definition macros.
#define __param_type_byte unsigned char
#define __param_type_short short
#define __param_type_ushort unsigned short
#define __param_type_int int
#define __param_type_uint unsigned int
#define __param_type_long long
#define __param_type_ulong unsigned long
#define __param_type_ullong unsigned long long
#define __param_type_charp char *
#define __param_type_bool bool
#define __param_type_bool_enable_only bool
#define __param_type_invbool bool
#define __param_type_bint int

}  // namespace varnu

// The built-in parameters, in link order (bounds set by the linker; weak,
// so that a host program without parameters sees an empty table).
extern "C" const varnu::kernel_param __start___param[] __attribute__((weak));
extern "C" const varnu::kernel_param __stop___param[] __attribute__((weak));

namespace varnu {
inline unsigned builtin_param_count() { return static_cast<unsigned>(__stop___param - __start___param); }
}  // namespace varnu

#define __param_check(name, p, type)                                                   \
  static_assert(::varnu::is_same_v<::varnu::remove_cv_t<__typeof__(*(p))>, __param_type_##type>, \
                "parameter " #name " is not of type " #type)

// The record itself, in the `__param` section.
#define __module_param_call(prefix, name, ops_, arg_, perm_, level_, flags_)   \
  static const ::varnu::kernel_param __param_##name __used __section("__param") \
      __aligned(sizeof(void *)) = {prefix #name, nullptr, ops_, perm_, level_, flags_, {(void *)(arg_)}}

#define module_param_cb(name, ops, arg, perm) __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
  __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, ::varnu::KERNEL_PARAM_FL_UNSAFE)

#define module_param_named(name, value, type, perm) \
  __param_check(name, &(value), type);              \
  module_param_cb(name, &::varnu::param_ops_##type, &(value), perm)
#define module_param_named_unsafe(name, value, type, perm) \
  __param_check(name, &(value), type);                     \
  module_param_cb_unsafe(name, &::varnu::param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

// A core parameter (under /sys/module/kernel): no module prefix.
#define core_param(name, var, type, perm) \
  __param_check(name, &(var), type);      \
  __module_param_call("", name, &::varnu::param_ops_##type, &(var), perm, -1, 0)

// A string copied into the fixed buffer `string` of `len` bytes.
#define module_param_string(name, string, len, perm)                                          \
  static const ::varnu::kparam_string __param_string_##name = {len, string};                 \
  __module_param_call(MODULE_PARAM_PREFIX, name, &::varnu::param_ops_string, &__param_string_##name, \
                      perm, -1, 0)

// An array of elements of a standard type, given as comma-separated values;
// nump (or NULL) receives the count.
#define module_param_array_named(name, array, type, nump, perm)                                    \
  __param_check(name, &(array)[0], type);                                                         \
  static const ::varnu::kparam_array __param_arr_##name = {ARRAY_SIZE(array), sizeof((array)[0]), nump, \
                                                           &::varnu::param_ops_##type, array};    \
  __module_param_call(MODULE_PARAM_PREFIX, name, &::varnu::param_array_ops, &__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)
