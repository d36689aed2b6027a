# Sources and tests of the REST record shapes, relative to src/formats.
set(RV_REST_SOURCES)
set(RV_REST_TESTS)
