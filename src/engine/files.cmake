# Sources of the review matching engine (relative to src/engine).
set(RV_ENGINE_SOURCES
    status.cc
    field_values.cc
    regex_cache.cc
    environments.cc
    pair_index.cc)
set(RV_ENGINE_TESTS
    status_test.cc
    field_values_test.cc
    regex_cache_test.cc
    environments_test.cc
    pair_index_test.cc)
