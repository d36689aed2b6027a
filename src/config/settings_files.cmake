# Sources of the configuration record, limits and language (relative to src/config).
set(RV_SETTINGS_SOURCES
  env_values.cc
  environment.cc
  url.cc
  env_reader.cc
  options.cc
  limits.cc
  language.cc)
set(RV_SETTINGS_TESTS
  env_values_test.cc
  environment_test.cc
  url_test.cc
  options_test.cc
  limits_test.cc
  language_test.cc)
