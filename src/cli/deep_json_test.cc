// The readers of JSON from outside, each fed a document nested far past the
// limit: every one fails as it fails for malformed JSON instead of
// overflowing the stack while copying, masking or dumping the value; at the
// limit, each reads the document.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_json.h"
#include "base/gzip_buffer.h"
#include "client/cli_base.h"
#include "formats/proto_json.h"
#include "formats/rest/envelope.h"
#include "formats/rest/markers.h"
#include "migrate/records.h"
#include "net/debug_record.h"
#include "proto/exchange_pub.pb.h"

namespace rv {
namespace {

// What a reader made of a text: "" when it read it, else its failure.
using Reader = std::function<std::string(std::string_view text)>;

template <typename T>
std::string Outcome(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

std::string StoredValue(std::string_view json) { return GZipData(json).value_or(""); }

// A debug record's body: its malformed form (which gives the size of the
// body) is the failure, anything else counts as read.
Reader DebugBody(std::string content_type) {
  return [content_type](std::string_view text) -> std::string {
    const std::string malformed = "<" + std::to_string(text.size()) + " bytes of malformed JSON>";
    return net::ShowBody(content_type, text) == malformed ? "malformed" : "";
  };
}

// levels arrays, one inside the other.
std::string Arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

constexpr const char* kDecoderRefusal = "json: nested deeper than 256 levels";
constexpr const char* kDebugRefusal = "malformed";
// The bounded reader's own message, for a reader whose other messages are
// not the decoder's either.
constexpr const char* kReaderRefusal = "nested deeper than 256 levels";

TEST(DeepJsonTest, EveryOutsideReaderRefusesDeepDocuments) {
  const struct {
    const char* name;
    // The document around the nested value, and how many levels it adds.
    std::function<std::string(const std::string& inner)> document;
    int own_levels;
    Reader read;
    const char* refusal;
  } readers[] = {
      {"match reply",
       [](const std::string& in) { return R"({"status":"ok","result":)" + in + "}"; }, 1,
       [](std::string_view text) {
         formats::QueryResult reply;
         return Outcome(client::JsonInto(&reply)(text));
       },
       kDecoderRefusal},
      {"markers reply",
       [](const std::string& in) { return R"({"result":[{"id":"m1","review":)" + in + "}]}"; }, 3,
       [](std::string_view text) {
         return Outcome(formats::DecodeEnvelope<std::vector<formats::Marker>>(text));
       },
       kDecoderRefusal},
      {"trace reply, under a key the reader ignores",
       [](const std::string& in) {
         return R"({"result":{"id":"m1","traces":[{"unknown":)" + in + "}]}}";
       },
       4,
       [](std::string_view text) {
         return Outcome(formats::DecodeEnvelope<formats::MarkerWithTrace>(text));
       },
       kDecoderRefusal},
      {"stored review", [](const std::string& in) { return R"({"ID":7,"Unknown":)" + in + "}"; }, 1,
       [](std::string_view text) { return Outcome(migrate::UnpackReview(StoredValue(text))); },
       kDecoderRefusal},
      {"stored comment", [](const std::string& in) { return R"({"iD":"c","x":)" + in + "}"; }, 1,
       [](std::string_view text) { return Outcome(migrate::UnpackComment(StoredValue(text))); },
       kDecoderRefusal},
      {"journal read by to-match, under a key the reader ignores",
       [](const std::string& in) { return R"({"actions":[],"ignored":)" + in + "}"; }, 1,
       [](std::string_view text) {
         proto::ReviewModificationJournal journal;
         return Outcome(formats::MessageFromOutsideJson(text, &journal));
       },
       kReaderRefusal},
      {"debug record of a JSON body",
       [](const std::string& in) { return R"({"password":"pw","ignored":)" + in + "}"; }, 1,
       DebugBody("application/json"), kDebugRefusal},
      {"debug record of JSON under a text type",
       [](const std::string& in) { return R"({"password":"pw","ignored":)" + in + "}"; }, 1,
       DebugBody("text/plain"), kDebugRefusal},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read(r.document(Arrays(kMaxJsonNesting - r.own_levels))), "");
    EXPECT_EQ(r.read(r.document(Arrays(kMaxJsonNesting - r.own_levels + 1))), r.refusal);
    EXPECT_EQ(r.read(r.document(Arrays(200000))), r.refusal);
  }
}

}  // namespace
}  // namespace rv
