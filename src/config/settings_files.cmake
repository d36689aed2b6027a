# Sources of the configuration record, limits and language (relative to src/config).
set(RV_SETTINGS_SOURCES)
set(RV_SETTINGS_TESTS)
