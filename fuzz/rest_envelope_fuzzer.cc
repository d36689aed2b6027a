// The reply decoders of the REST client: the input is a reply body, decoded
// as the envelope of each payload the client reads (the full project tree,
// a marker list, a marker with its traces, the login data). A payload that
// decodes is written and read again, and must come back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/rest/envelope.h"
#include "formats/rest/login_data.h"
#include "formats/rest/markers.h"
#include "formats/rest/projects.h"
#include "fuzz_support.h"

namespace {

template <typename T>
void DecodeAs(std::string_view body, std::string_view what) {
  rv::Result<T> payload = rv::formats::DecodeEnvelope<T>(body);
  if (!payload) {
    rv::fuzz::CheckQuotesExcerpts(payload.error());
    return;
  }
  // A time read from another offset may lie outside the years the writer
  // takes; that is an error of the writer, not a finding.
  rv::Result<std::string> text = rv::formats::ToJsonText(*payload);
  if (!text) return;
  rv::Result<T> back = rv::formats::FromJsonText<T>(*text);
  if (!back) {
    rv::fuzz::Finding(std::string(what) + " written does not read back: " + back.error().Message() +
                      "\n" + *text);
  }
  if (!(*back == *payload)) {
    rv::fuzz::Finding(std::string(what) + " written reads back as another value\n" + *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  DecodeAs<rv::formats::FullProjects>(body, "full projects");
  DecodeAs<std::vector<rv::formats::Marker>>(body, "markers");
  DecodeAs<rv::formats::MarkerWithTrace>(body, "marker with traces");
  DecodeAs<rv::formats::LoginData>(body, "login data");
  return 0;
}
