# rv_module(NAME SOURCES ... DEPS ... PRIVATE_DEPS ... TESTS ... PG_TESTS ...
#           TEST_DEPS ...)
# One static library per module (target rv_NAME); its unit tests become one
# executable rv_NAME_test, discovered by CTest. PG_TESTS, the tests against a
# real PostgreSQL, become rv_NAME_pg_test with the PostgreSQL fixture
# (tests/support/pg_fixture.h) and the CTest label `pg`. DEPS are what the module's
# headers include (linked PUBLIC, so users compile against them too);
# PRIVATE_DEPS what only its sources use. TEST_DEPS are what the tests link
# beyond the module: a private dependency they include themselves, and the
# test support libraries they use (tests/support/CMakeLists.txt: the test
# HTTP server, the fake history server, the in-memory SQL executor, the
# record layer's test tables, the collected journal and diff texts; the
# PostgreSQL fixture is linked into every PG_TESTS program). The tests
# include from tests/ as well as src/ (support/...).
function(rv_module NAME)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;PG_TESTS;TEST_DEPS" ${ARGN})
  add_library(rv_${NAME} STATIC ${M_SOURCES})
  target_include_directories(rv_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(rv_${NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} rv_warnings)
  if(M_TESTS AND RV_TESTS)
    add_executable(rv_${NAME}_test ${M_TESTS})
    target_include_directories(rv_${NAME}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(rv_${NAME}_test PRIVATE rv_${NAME} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main rv_warnings rv_test_code)
    gtest_discover_tests(rv_${NAME}_test DISCOVERY_TIMEOUT 60)
  endif()
  if(M_PG_TESTS AND RV_TESTS)
    add_executable(rv_${NAME}_pg_test ${M_PG_TESTS})
    target_include_directories(rv_${NAME}_pg_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(rv_${NAME}_pg_test PRIVATE rv_${NAME} rv_test_pg ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main rv_warnings rv_test_code)
    gtest_discover_tests(rv_${NAME}_pg_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pg)
  endif()
endfunction()
