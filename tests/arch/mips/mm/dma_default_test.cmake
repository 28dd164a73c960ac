# The real page allocator, linked ahead of the port's page stand-in.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES
  -Wl,--start-group varnu_slab varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest)
