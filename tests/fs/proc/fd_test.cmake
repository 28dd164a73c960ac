# The test reaches the proc filesystem's private header (fs/proc/internal.h).
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
