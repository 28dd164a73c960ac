# The test reaches the proc filesystem's private header (fs/proc/internal.h).
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
# The tracing check is the fixture's to answer (tests/fs/proc/pid_fixture.h).
target_link_options(${name} PRIVATE -Wl,--wrap=_ZN5varnu17ptrace_may_accessEPNS_11task_structEj)
