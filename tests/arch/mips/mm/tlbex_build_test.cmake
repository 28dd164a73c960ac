find_program(MIPSEL_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
target_compile_definitions(${name} PRIVATE MIPSEL_OBJDUMP="${MIPSEL_OBJDUMP}")
# The generator's decisions last for the life of the program: a second
# entry runs the test that needs a generator of its own.
add_test(NAME ${name}_fresh COMMAND ${VARNU_HOST_RUNNER} $<TARGET_FILE:${name}>
         --gtest_filter=TlbBuildFresh.*)
set_tests_properties(${name}_fresh PROPERTIES LABELS host
  ENVIRONMENT "CODEGEN_FRESH_GENERATOR=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
