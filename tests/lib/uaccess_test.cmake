# The checked user-access layer over test stand-ins for the processor's
# half (tests/lib/uaccess_fake), found before any other processor headers.
target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/uaccess_fake
  ${CMAKE_SOURCE_DIR}/tests)
