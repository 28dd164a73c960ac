# CPU 1's idle task is the test's own: fork_idle goes to the test's function.
target_link_options(${name} PRIVATE "-Wl,--wrap=_ZN5varnu9fork_idleEi")
