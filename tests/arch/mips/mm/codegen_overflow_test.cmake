# The program itself gets placeholders exactly as large as the BMIPS4380
# code; each variant below makes one or two of them a word too small.
find_program(MIPSEL_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
target_compile_definitions(${name} PRIVATE MIPSEL_OBJDUMP="${MIPSEL_OBJDUMP}")
foreach(variant setup_pgd tlbl tlbs tlbm)
  set(v ${name}_${variant})
  if(variant STREQUAL setup_pgd)
    set(defs SETUP_PGD_SPACE_WORDS=6 "EXPECT_TLB_STOP=\"tlbmiss_handler_setup_pgd space exceeded\""
        CLEAR_SPACE_WORDS=42 EXPECT_CLEAR_STOP=1 COPY_SPACE_WORDS=118 EXPECT_COPY_STOP=1)
  elseif(variant STREQUAL tlbl)
    set(defs TLBL_SPACE_WORDS=59 "EXPECT_TLB_STOP=\"TLB load handler fastpath space exceeded\"")
  elseif(variant STREQUAL tlbs)
    set(defs TLBS_SPACE_WORDS=49 "EXPECT_TLB_STOP=\"TLB store handler fastpath space exceeded\"")
  else()
    set(defs TLBM_SPACE_WORDS=48 "EXPECT_TLB_STOP=\"TLB modify handler fastpath space exceeded\"")
  endif()
  add_executable(${v} ${src})
  target_compile_options(${v} PRIVATE ${VARNU_HOST_HOSTED_INC} -O1 -g)
  target_compile_definitions(${v} PRIVATE MIPSEL_OBJDUMP="${MIPSEL_OBJDUMP}" ${defs})
  target_link_libraries(${v} PRIVATE
    -Wl,--start-group varnu_host varnu_hostport varnu_fpuemu_port -Wl,--end-group gmock gtest_main)
  add_test(NAME ${v} COMMAND ${VARNU_HOST_RUNNER} $<TARGET_FILE:${v}>)
  set_tests_properties(${v} PROPERTIES LABELS host
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endforeach()
