// PLACEHOLDER for the driver model's classes and class devices (the `dm`
// branch builds them): only what the memory, misc and hardware-RNG devices
// call, with the driver model's names and parameters.  The record `class`
// is spelled `class_` (a C++ keyword).  The stand-in definitions in
// drivers/char/device_placeholder.cc are weak: class_create gives an error
// pointer and the device calls do nothing until the real ones are joined.
#pragma once

#include <varnu/fs.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct class_;
struct module;
struct attribute_group;

class_ *class_create(module *owner, const char *name);
void class_destroy(class_ *cls);
device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
device *device_create_with_groups(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void device_destroy(class_ *cls, dev_t devt);
void *dev_get_drvdata(const device *dev);

// PLACEHOLDER accessors of fields of the records above: `cls->devnode =
// devnode` and `dev->devt` once the records exist.
void class_set_devnode(class_ *cls, char *(*devnode)(device *dev, umode_t *mode));
dev_t device_devt(const device *dev);

}  // namespace varnu
