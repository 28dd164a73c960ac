# The clock discipline asks for a CMOS-clock sync from a worker; the test
# has no workqueues, so the request lands in the test's own function.
target_link_options(${name} PRIVATE "-Wl,--wrap=_ZN5varnu21ntp_notify_cmos_timerEv")
