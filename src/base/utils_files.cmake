# Shared utilities (relative to src/base).
set(RV_UTILS_SOURCES)
set(RV_UTILS_TESTS)
