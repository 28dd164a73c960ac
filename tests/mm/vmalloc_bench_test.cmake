# A figure for make bench, not a check: labelled bench only.  The real
# vmalloc and slab allocator are linked ahead of the port's stand-ins.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES
  -Wl,--start-group varnu_vmalloc varnu_slab varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest)
set_tests_properties(${name} PROPERTIES LABELS bench
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=4;UBSAN_OPTIONS=print_stacktrace=1")
