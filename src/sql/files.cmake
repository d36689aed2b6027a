set(RV_SQL_SOURCES executor.cc fake_executor.cc)
set(RV_SQL_TESTS executor_test.cc)
