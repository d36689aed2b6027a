# Sources and tests of the file-list comparison, the marker adapter and the
# filter vocabulary (relative to src/engine).
set(RV_ADAPTERS_SOURCES
    files_differ.cc
    marker_adapter.cc
    filter_functions.cc)
set(RV_ADAPTERS_TESTS
    files_differ_test.cc
    marker_adapter_test.cc
    filter_functions_test.cc)
