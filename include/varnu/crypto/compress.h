// Registration of the compression algorithms "deflate" and "lzo".
#pragma once

namespace varnu {

int deflate_mod_init();
void deflate_mod_fini();
int lzo_mod_init();
void lzo_mod_fini();
// Bytes of the LZO compression dictionary each transform holds.
unsigned int lzo_work_area_size();

}  // namespace varnu
