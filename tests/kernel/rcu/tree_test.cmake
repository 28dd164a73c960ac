# The test's own show_stack (the kernel library defines one too, in the
# trap code the tick's CPU-time timers bring in) is the one used.
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
