# The real vmalloc and slab allocator, linked ahead of the port's stand-ins.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES
  -Wl,--start-group varnu_vmalloc varnu_slab varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest)
