# Sources and tests of the REST record shapes, relative to src/formats.
set(RV_REST_SOURCES
  rest/json_fields.cc
  rest/projects.cc
  rest/markers.cc
  rest/review_model.cc
  rest/marker_full.cc
  rest/auth_settings.cc
  rest/links.cc
  rest/match_request.cc
  rest/envelope.cc)
set(RV_REST_TESTS
  rest/json_fields_test.cc
  rest/projects_test.cc
  rest/markers_test.cc
  rest/records_test.cc
  rest/envelope_test.cc)
