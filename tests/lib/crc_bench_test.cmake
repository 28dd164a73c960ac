# The CRC throughput figures for make bench: labelled "bench" only, so make
# check does not run it.  The CRC code is compiled a second time here,
# optimised and without sanitizers, so that it meets zlib (built the same
# way) on equal terms.
add_library(crc_bench_objs OBJECT ${CMAKE_SOURCE_DIR}/lib/crc32.cc)
target_compile_options(crc_bench_objs PRIVATE ${VARNU_COMMON_CXX_FLAGS}
  "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -O2 -fno-sanitize=all)
target_include_directories(crc_bench_objs PRIVATE ${VARNU_HOST_KERNEL_INC})
target_compile_definitions(crc_bench_objs PRIVATE VARNU_HOST=1)
target_sources(${name} PRIVATE $<TARGET_OBJECTS:crc_bench_objs>)
set_tests_properties(${name} PROPERTIES LABELS bench)
