# Kernel source collection, shared by the target and host builds.
#
# Every .cc file under the kernel directories is portable and compiles in both
# builds, unless its first line says "// target-only" (processor code: inline
# assembly, CP0, the exception path).  Assembly (.S) is always target-only.
# New files are picked up when CMake re-runs (CONFIGURE_DEPENDS), so parallel
# work never edits a shared source list.

set(VARNU_KERNEL_DIRS init arch/mips lib kernel mm fs net drivers crypto block ipc security sound)

function(varnu_collect_sources out_portable out_target_only)
  set(portable)
  set(target_only)
  foreach(dir ${VARNU_KERNEL_DIRS})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir})
      continue()
    endif()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.S)
    foreach(f ${files})
      # The vDSO's user-mode code is linked on its own (cmake/target.cmake).
      if(f MATCHES "/arch/mips/vdso/user/")
        continue()
      endif()
      if(f MATCHES "\\.S$")
        list(APPEND target_only ${f})
      else()
        file(STRINGS ${f} first LIMIT_COUNT 1)
        if(first MATCHES "^// *target-only")
          list(APPEND target_only ${f})
        else()
          list(APPEND portable ${f})
        endif()
      endif()
    endforeach()
  endforeach()
  list(SORT portable)
  list(SORT target_only)
  set(${out_portable} ${portable} PARENT_SCOPE)
  set(${out_target_only} ${target_only} PARENT_SCOPE)
endfunction()

set(VARNU_COMMON_CXX_FLAGS
    -std=gnu++20 -ffreestanding -nostdinc -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-strict-aliasing -fno-common
    -fno-tree-loop-distribute-patterns -fno-stack-protector
    -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Werror=return-type -Werror=implicit-fallthrough)
