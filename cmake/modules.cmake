# rv_module(NAME SOURCES ... DEPS ... TESTS ... TEST_DEPS ...)
# One static library per module (target rv_NAME); its unit tests become one
# executable rv_NAME_test, discovered by CTest.
function(rv_module NAME)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(rv_${NAME} STATIC ${M_SOURCES})
  target_include_directories(rv_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(rv_${NAME} PUBLIC ${M_DEPS} PRIVATE rv_warnings)
  if(M_TESTS)
    add_executable(rv_${NAME}_test ${M_TESTS})
    target_link_libraries(rv_${NAME}_test PRIVATE rv_${NAME} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main rv_warnings)
    gtest_discover_tests(rv_${NAME}_test DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
