# The crash suite: a program of its own whose test cases run the daemon in child processes (the
# same program re-run with --crash-child), kill them at chosen points and check that the restarted
# daemon converges without losing anything. DARSK_CRASH_RANDOM=<n> runs n random kill points.
if(DARSK_BUILD_TESTS)
  file(GLOB crash_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/crash_*.cpp)
  add_executable(darsk_crash_suite ${crash_srcs})
  target_include_directories(darsk_crash_suite PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(darsk_crash_suite PRIVATE ${DARSK_WARNINGS})
  target_link_libraries(darsk_crash_suite PRIVATE darsk_sync_core darsk_testing GTest::gtest)
  # A few entries, so that ctest -j runs the groups side by side.
  foreach(group IN ITEMS UploadBefore UploadAnswered UploadThen Download Move Local)
    add_test(NAME crash_suite_${group}
             COMMAND darsk_crash_suite --gtest_filter=CrashSuite.${group}*)
    set_tests_properties(crash_suite_${group} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
