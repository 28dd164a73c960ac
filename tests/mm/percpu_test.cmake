# The real per-CPU allocator, linked ahead of the port's per-CPU stand-in.
# Chunks beyond the first live in the vmalloc window: the real vmalloc goes
# ahead of the port's stand-in.  Their window addresses are real host
# mappings (tests/host/vmap_standin.cc) whose sanitizer shadow is not usable
# under qemu-i386, so the run leaves memset/memcpy range checks out.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES
  -Wl,--start-group varnu_percpu varnu_vmalloc varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest)
set_tests_properties(${name} PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:replace_intrin=0;UBSAN_OPTIONS=print_stacktrace=1")
