# The host build: every portable kernel file compiled for the host in 32-bit
# mode under AddressSanitizer and UndefinedBehaviorSanitizer, the host
# processor port (tests/host), and one GoogleTest executable per
# tests/**/*_test.cc file, each a ctest entry labelled "host".
#
# This machine's kernel cannot execute 32-bit programs directly; when a probe
# finds that, the tests run under qemu-i386 (user-mode emulation, which maps
# the 32-bit program's system calls onto the host's).  LeakSanitizer cannot
# run under emulation, so leaks are checked by the host port's own
# accounting of pages and allocations instead.

set(VARNU_HOST_ARCH -m32)
set(VARNU_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
set(VARNU_HOST_HOSTED_INC -idirafter /usr/include/x86_64-linux-gnu)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-file-name=include
                OUTPUT_VARIABLE VARNU_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -m32")
set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -m32")
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -m32")

# Can this machine run a 32-bit program?
set(probe_src ${CMAKE_BINARY_DIR}/probe32.c)
file(WRITE ${probe_src} "int main(void) { return 0; }\n")
try_run(run32 compile32 ${CMAKE_BINARY_DIR}/probe32 ${probe_src}
        COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32)
set(VARNU_HOST_RUNNER "" CACHE STRING "command that runs 32-bit host test programs")
if(NOT compile32)
  message(FATAL_ERROR "cannot build 32-bit host programs: run scripts/setup")
endif()
if(NOT run32 EQUAL 0 AND NOT VARNU_HOST_RUNNER)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(VARNU_HOST_RUNNER ${QEMU_I386} CACHE STRING "" FORCE)
  message(STATUS "32-bit programs run under ${QEMU_I386}")
endif()

# GoogleTest, 32-bit, from Debian's installed sources.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_compile_options(${VARNU_SANITIZE})
add_link_options(${VARNU_SANITIZE})
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE ${VARNU_HOST_HOSTED_INC})
endforeach()

include(cmake/deps.cmake)
varnu_add_deps(-m32)

varnu_collect_sources(portable target_only)

set(VARNU_HOST_KERNEL_INC
    ${CMAKE_SOURCE_DIR}/tests/host/include ${CMAKE_SOURCE_DIR}/arch/mips/include
    ${CMAKE_SOURCE_DIR}/include)

# The slab allocator needs page descriptors for its slabs, which exist only
# over a booted memory picture (tests/mm/mm_machine.h): it is a library of
# its own that the tests of the allocator link ahead of the rest; every other
# test gets the port's allocation stand-in (tests/host/kmalloc_standin.cc).
# The per-CPU allocator likewise: its first chunk is built at start-up from
# boot memory, which the port does not run for every test.
set(VARNU_HOST_SLAB_SOURCES ${portable})
list(FILTER VARNU_HOST_SLAB_SOURCES INCLUDE REGEX "/mm/slab[^/]*\\.cc$")
set(VARNU_HOST_PERCPU_SOURCES ${portable})
list(FILTER VARNU_HOST_PERCPU_SOURCES INCLUDE REGEX "/mm/percpu\\.cc$")
# vmalloc maps pages through kernel page tables whose window addresses the
# host cannot dereference: other tests keep the port's stand-in
# (tests/host/vmalloc_standin.cc), which hands out arena memory.
set(VARNU_HOST_VMALLOC_SOURCES ${portable})
list(FILTER VARNU_HOST_VMALLOC_SOURCES INCLUDE REGEX "/mm/vmalloc\\.cc$")
list(FILTER portable EXCLUDE REGEX "/mm/slab[^/]*\\.cc$|/mm/percpu\\.cc$|/mm/vmalloc\\.cc$")

# The portable kernel code.
if(portable)
  add_library(varnu_host STATIC ${portable})
else()
  add_library(varnu_host INTERFACE)
endif()
if(portable)
  target_compile_options(varnu_host PRIVATE ${VARNU_COMMON_CXX_FLAGS}
    "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -O1 -g)
  target_include_directories(varnu_host PRIVATE ${VARNU_HOST_KERNEL_INC})
  target_compile_definitions(varnu_host PRIVATE VARNU_HOST=1)
  target_link_libraries(varnu_host PUBLIC varnu_zlib varnu_lzo)
endif()

add_library(varnu_slab STATIC ${VARNU_HOST_SLAB_SOURCES})
target_compile_options(varnu_slab PRIVATE ${VARNU_COMMON_CXX_FLAGS}
  "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -O1 -g)
target_include_directories(varnu_slab PRIVATE ${VARNU_HOST_KERNEL_INC})
target_compile_definitions(varnu_slab PRIVATE VARNU_HOST=1)
add_library(varnu_percpu STATIC ${VARNU_HOST_PERCPU_SOURCES})
target_compile_options(varnu_percpu PRIVATE ${VARNU_COMMON_CXX_FLAGS}
  "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -O1 -g)
target_include_directories(varnu_percpu PRIVATE ${VARNU_HOST_KERNEL_INC})
target_compile_definitions(varnu_percpu PRIVATE VARNU_HOST=1)
add_library(varnu_vmalloc STATIC ${VARNU_HOST_VMALLOC_SOURCES})
target_compile_options(varnu_vmalloc PRIVATE ${VARNU_COMMON_CXX_FLAGS}
  "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -O1 -g)
target_include_directories(varnu_vmalloc PRIVATE ${VARNU_HOST_KERNEL_INC})
target_compile_definitions(varnu_vmalloc PRIVATE VARNU_HOST=1)
# Its window addresses are real host mappings of arena frames (see
# tests/host/vmap_standin.cc), but under qemu-i386 the sanitizer's shadow of
# the window overlaps the emulator's own mappings: no address checks here.
target_compile_options(varnu_vmalloc PRIVATE -fno-sanitize=address)

# The host processor port: hosted code that stands in for the processor
# (simulated CPUs, fibers, virtual time, the page arena, the user-memory
# model, register fakes) and for kernel services not built yet.  Its
# main.cc is the main program of every host test.
file(GLOB hostport_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*.cc)
list(FILTER hostport_sources EXCLUDE REGEX "_test\\.cc$|_ktest\\.cc$")
# Forking a thread reaches the floating-point emulator (the thread set-up
# and its undo): its fake processor port serves every program that forks.
list(APPEND hostport_sources ${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fake_port.cc)
add_library(varnu_hostport STATIC ${hostport_sources})
target_compile_options(varnu_hostport PRIVATE ${VARNU_HOST_HOSTED_INC} -O1 -g -Wall -Wextra
  -Wno-unused-parameter -Wno-missing-field-initializers)
target_include_directories(varnu_hostport PUBLIC ${CMAKE_SOURCE_DIR}/tests ${VARNU_HOST_KERNEL_INC})
target_compile_definitions(varnu_hostport PUBLIC VARNU_HOST=1)
target_link_libraries(varnu_hostport PUBLIC gmock gtest)

# The floating-point emulator's fake port as a library: a program whose
# kernel code reaches the processor's trap and thread code (signals sent by
# the tick's timers, exit, fork) takes it from here; the emulator's own
# tests compile it in.
add_library(varnu_fpuemu_port STATIC ${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fake_port.cc)
target_compile_options(varnu_fpuemu_port PRIVATE ${VARNU_HOST_HOSTED_INC} -O0 -g)
target_include_directories(varnu_fpuemu_port PRIVATE ${CMAKE_SOURCE_DIR}/arch/mips/fpu-emulator)
target_link_libraries(varnu_fpuemu_port PUBLIC varnu_hostport)

# One test program per tests/**/*_test.cc.
file(GLOB_RECURSE host_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cc)
list(FILTER host_tests EXCLUDE REGEX "/tests/sim/")
foreach(src ${host_tests})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  string(REGEX REPLACE "\\.cc$" "" name ${rel})
  string(REPLACE "/" "_" name ${name})
  add_executable(${name} ${src})
  # Test programs are unoptimised: they spend their time in the kernel code
  # they call (optimised), and -O0 compiles them several times faster.
  target_compile_options(${name} PRIVATE ${VARNU_HOST_HOSTED_INC} -O0 -g)
  # The kernel and the port reference each other: link them as a group.
  # main() comes from the port (tests/host/main.cc).
  target_link_libraries(${name} PRIVATE
    -Wl,--start-group varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest)
  add_test(NAME ${name} COMMAND ${VARNU_HOST_RUNNER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS host
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  # A test that needs more (extra flags, data files, labels) says so in a
  # file next to it, <name>_test.cmake, which sees ${name} and ${src}.
  string(REGEX REPLACE "\\.cc$" ".cmake" extra ${src})
  if(EXISTS ${extra})
    include(${extra})
  endif()
endforeach()
