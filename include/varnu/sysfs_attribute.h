// The name and mode of a sysfs attribute file, for headers that embed one
// without needing the rest of sysfs.
#pragma once

#include <varnu/types.h>

namespace varnu {

typedef u16 umode_t;

struct attribute {
  const char *name;
  umode_t mode;
};

}  // namespace varnu
