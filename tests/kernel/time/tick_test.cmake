# The test counts the ticks handed to the timer wheel's per-tick work: the
# tick code's calls to update_process_times go to the test's own function.
target_link_options(${name} PRIVATE "-Wl,--wrap=_ZN5varnu20update_process_timesEi")
# Resume asks for a clock-was-set pass from a worker; the test has no
# workqueues, so the request lands in the test's own function.
target_link_options(${name} PRIVATE "-Wl,--wrap=_ZN5varnu21clock_was_set_delayedEv")
