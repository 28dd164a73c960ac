# The real per-CPU allocator, linked ahead of the port's per-CPU stand-in.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES
  -Wl,--start-group varnu_percpu varnu_host varnu_hostport -Wl,--end-group gmock gtest)
