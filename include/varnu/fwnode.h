// Firmware node headers.
//
// PLACEHOLDER (driver-model issue, device properties): only the header
// record every firmware node begins with, for the interrupt domains'
// controller nodes; the property sets and their readers come with the
// driver model.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct fwnode {
  u32 type;           // the kind of node
  fwnode *secondary;  // or null
};

}  // namespace varnu
