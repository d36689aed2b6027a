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
  rest/envelope.cc
  rest/review_ops.cc
  rest/query_result_writers.cc
  rest/fetch_context_ops.cc
  rest/optional_fields_ops.cc
  rest/clone.cc
  rest/login_data.cc
  rest/users.cc
  rest/model_state.cc
  rest/mapping_state.cc
  rest/mapping_queries.cc
  rest/matcher_state.cc)
set(RV_REST_TESTS
  rest/json_fields_test.cc
  rest/projects_test.cc
  rest/markers_test.cc
  rest/records_test.cc
  rest/envelope_test.cc
  rest/server_ops_test.cc
  rest/server_state_test.cc)

# The matcher's start-up expressions need RE2. The module target is created
# after this file is read, so the link is added once the folder is done.
cmake_language(DEFER CALL target_link_libraries rv_formats PUBLIC PkgConfig::RE2)
