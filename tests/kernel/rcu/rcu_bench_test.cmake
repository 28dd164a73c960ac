# A figure for make bench, not a check: labelled bench only, so make check
# leaves it out.
set_tests_properties(${name} PROPERTIES LABELS bench)
