# The real slab allocator, linked ahead of the port's allocation stand-in.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES
  -Wl,--start-group varnu_slab varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest)
