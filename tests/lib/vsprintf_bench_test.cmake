# A bench program: runs under make bench only, never in make check.
set_tests_properties(${name} PROPERTIES LABELS bench)
