# A figure for make bench, not a check: labelled bench only, so make check
# leaves it out.  The host malloc reference frees whole pages in a loop:
# a small quarantine keeps AddressSanitizer within the 32-bit address space.
set_tests_properties(${name} PROPERTIES LABELS bench
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=4;UBSAN_OPTIONS=print_stacktrace=1")
