// PLACEHOLDER stand-ins for the driver model's class calls (the `dm`
// branch builds the real ones, which replace these weak definitions):
// classes cannot be created yet, so no device nodes are made.
#include <varnu/compiler.h>
#include <varnu/device_placeholder.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu {

__weak class_ *class_create(module *, const char *) { return ERR_PTR<class_>(-ENOSYS); }
__weak void class_destroy(class_ *) {}
__weak device *device_create(class_ *, device *, dev_t, void *, const char *, ...) {
  return ERR_PTR<device>(-ENODEV);
}
__weak device *device_create_with_groups(class_ *, device *, dev_t, void *, const attribute_group **, const char *,
                                         ...) {
  return ERR_PTR<device>(-ENODEV);
}
__weak void device_destroy(class_ *, dev_t) {}
__weak void *dev_get_drvdata(const device *) { return nullptr; }
__weak void class_set_devnode(class_ *, char *(*)(device *, umode_t *)) {}
__weak dev_t device_devt(const device *) { return 0; }

}  // namespace varnu
