// /sys/kernel: the directory other subsystems hang their kernel-wide sysfs
// directories under (the debugfs mount point, the memory directories), and
// its own attributes: the uevent helper and sequence number, the two RCU
// switches, the file-capabilities flag and the image's ELF notes.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/rcupdate.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

// The image's note section, bounded by the linker script.  Weak, so that a
// program without them (the host tests) sees an empty section.
extern "C" {
extern const char __start_notes[] __attribute__((weak));
extern const char __stop_notes[] __attribute__((weak));
}

namespace varnu {

kobject *kernel_kobj;

namespace {

constexpr size_t UEVENT_HELPER_PATH_LEN = 256;

ssize_t fscaps_show(kobject *, kobj_attr *, char *buf) {
  return sprintf(buf, "%d\n", file_caps_enabled);
}

ssize_t uevent_seqnum_show(kobject *, kobj_attr *, char *buf) {
  return sprintf(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

ssize_t uevent_helper_show(kobject *, kobj_attr *, char *buf) {
  return sprintf(buf, "%s\n", uevent_helper);
}

// The path as given, without a trailing newline; the buffer keeps its NUL.
ssize_t uevent_helper_store(kobject *, kobj_attr *, const char *buf, size_t count) {
  if (count + 1 > UEVENT_HELPER_PATH_LEN) return -ENOENT;
  memcpy(uevent_helper, buf, count);
  uevent_helper[count] = '\0';
  if (count && uevent_helper[count - 1] == '\n') uevent_helper[count - 1] = '\0';
  return static_cast<ssize_t>(count);
}

ssize_t int_switch_store(int *sw, const char *buf, size_t count) {
  int v;
  int err = kstrtoint(buf, 0, &v);
  if (err) return err;
  WRITE_ONCE(*sw, v);
  return static_cast<ssize_t>(count);
}

ssize_t rcu_expedited_show(kobject *, kobj_attr *, char *buf) {
  return sprintf(buf, "%d\n", READ_ONCE(rcu_expedited));
}
ssize_t rcu_expedited_store(kobject *, kobj_attr *, const char *buf, size_t count) {
  return int_switch_store(&rcu_expedited, buf, count);
}

ssize_t rcu_normal_show(kobject *, kobj_attr *, char *buf) {
  return sprintf(buf, "%d\n", READ_ONCE(rcu_normal));
}
ssize_t rcu_normal_store(kobject *, kobj_attr *, const char *buf, size_t count) {
  return int_switch_store(&rcu_normal, buf, count);
}

kobj_attr fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobj_attr uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attr uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
kobj_attr rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_show, rcu_expedited_store};
kobj_attr rcu_normal_attr = {{"rcu_normal", 0644}, rcu_normal_show, rcu_normal_store};

attribute *kernel_attrs[] = {
    &fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr,
    &rcu_expedited_attr.attr, &rcu_normal_attr.attr, nullptr,
};

const attribute_group kernel_attr_group = {.attrs = kernel_attrs};

// sysfs bounds the offset and count by the attribute's size.
ssize_t notes_read(file *, kobject *, bin_attr *, char *buf, loff_t off, size_t count) {
  memcpy(buf, __start_notes + off, count);
  return static_cast<ssize_t>(count);
}

bin_attr notes_attr = {.attr = {"notes", 0444}, .read = notes_read};

}  // namespace

int ksysfs_init() {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj) return -ENOMEM;
  int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
  if (error) goto kset_exit;
  if (__stop_notes != __start_notes) {
    notes_attr.size = static_cast<u32>(__stop_notes - __start_notes);
    error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
    if (error) goto group_exit;
  }
  return 0;

group_exit:
  sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
  kobject_put(kernel_kobj);
  kernel_kobj = nullptr;
  return error;
}

core_initcall(ksysfs_init);

}  // namespace varnu
