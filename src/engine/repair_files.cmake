# Validation and repair of review lists, review stream codecs and markup
# request records (relative to src/engine).
set(RV_REPAIR_SOURCES
    validate.cc
    repair.cc
    review_codecs.cc
    markup_requests.cc)
set(RV_REPAIR_TESTS
    repair_test.cc
    review_codecs_test.cc
    markup_requests_test.cc)
