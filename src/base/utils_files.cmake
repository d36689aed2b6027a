# Shared utilities (relative to src/base).
set(RV_UTILS_SOURCES
  gzip_buffer.cc sha1.cc uuid.cc values_set.cc lang.cc intern.cc wildcard.cc checkers_help.cc
  text_template.cc base64.cc parallel.cc run_files.cc)
set(RV_UTILS_TESTS
  gzip_buffer_test.cc sha1_test.cc uuid_test.cc values_set_test.cc lang_test.cc intern_test.cc
  wildcard_test.cc checkers_help_test.cc channel_test.cc text_template_test.cc base64_test.cc parallel_test.cc
  run_files_test.cc)
