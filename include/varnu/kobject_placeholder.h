// PLACEHOLDER for the kernel object (the `kobj` branch's
// include/varnu/kobject.h replaces this header, with the same member and
// function names): a name, a parent, a type whose release runs at the last
// reference.  Definitions: weak, in fs/char_dev_placeholders.cc.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kref.h>

namespace varnu {

struct kobject;
struct ktype {
  void (*release)(kobject *kobj);
};
using kobj_type = ktype;

struct kobject {
  const char *name;
  kobject *parent;
  const struct ktype *ktype;
  struct kref kref;
};

void kobject_init(kobject *kobj, const struct ktype *ktype);
kobject *kobject_get(kobject *kobj);
void kobject_put(kobject *kobj);
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);

}  // namespace varnu
