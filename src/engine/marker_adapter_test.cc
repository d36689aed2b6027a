/*
 * Tests the marker adapter: AdaptMarkers makes one record per marker that shares the marker's
 * review and comments and looks checker attributes up by normalised language and class, and
 * ToMarkerFull turns such a record into one that owns every field. MakeMarker gives every marker
 * field a non-empty value, so each test can tell what was copied, shared or dropped. kWantTraces
 * is MakeMarker's traces without the location hints. UnsetFields walks kMarkerFullKeys to confirm
 * that no field of a record is empty before it is copied out.
 */
#include "engine/marker_adapter.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace rv::engine {
namespace {

using formats::Json;

// Even the fields the adapter drops (hint, id, flags, optionals, tags) get values, so a dropped
// field shows up as empty in the result rather than matching by chance.
formats::Marker MakeMarker(std::string lang, std::string warn_class) {
  formats::Marker m;
  m.file = "src/a.c";
  m.function = "f";
  m.line = 7;
  m.hint = "hint";
  m.id = "m1";
  m.loc_id = 3;
  m.lang = std::move(lang);
  m.tool = "tool";
  m.warn_class = std::move(warn_class);
  m.mtid = "mt";
  m.msg = "message";
  m.details = "details";
  m.flags = 5;
  m.invariant = "inv";
  // Two traces: one with two entries, the second holding empty texts, a zero and false, and one
  // with an empty name and no entries, so the trace copy meets its empty cases.
  m.traces = {{"path",
               {formats::TraceEntry{{"t.c", "g", 2, "thint"}, 4, true, "note"},
                formats::TraceEntry{{"u.c", "", 9, ""}, 0, false, ""}}},
              {"", {}}};
  m.review = Json::parse(R"({"status":"Confirmed","createdBy":"ann"})");
  m.comments.resize(2);
  m.comments[0].text = "first";
  m.comments[1].text = "second";
  m.optionals = {{"extra", Json(1)}};
  m.tags = {"tag"};
  return m;
}

// The same traces as MakeMarker's with each entry's location hint ("thint" and "") left out; the
// entry's remaining values appear flattened, in the same order.
const std::vector<formats::MarkerFull::Trace> kWantTraces = {
    {"path", {{"t.c", "g", 2, 4, true, "note"}, {"u.c", "", 9, 0, false, ""}}},
    {"", {}},
};

// No table and no markers gives an empty result, not a failure.
TEST(AdaptMarkersTest, EmptyList) { EXPECT_TRUE(AdaptMarkers({}, {}).empty()); }

TEST(AdaptMarkersTest, CopiesTheMarkerAndSharesReviewAndComments) {
  // Two markers with different languages and classes show that the records come out one per
  // marker, in marker order.
  const std::vector<formats::Marker> markers = {MakeMarker("C", "NULL"), MakeMarker("Go", "X")};
  const std::vector<AdaptedMarker> adapted = AdaptMarkers({}, markers);
  ASSERT_EQ(adapted.size(), 2u);
  EXPECT_EQ(adapted[1].lang, "Go");
  EXPECT_EQ(adapted[1].warn_class, "X");

  const AdaptedMarker& a = adapted[0];
  EXPECT_EQ(a.file, "src/a.c");
  EXPECT_EQ(a.function, "f");
  EXPECT_EQ(a.line, 7u);
  EXPECT_EQ(a.loc_id, 3u);
  EXPECT_EQ(a.lang, "C");
  EXPECT_EQ(a.tool, "tool");
  EXPECT_EQ(a.warn_class, "NULL");
  EXPECT_EQ(a.mtid, "mt");
  EXPECT_EQ(a.msg, "message");
  EXPECT_EQ(a.details, "details");
  EXPECT_EQ(a.invariant, "inv");
  // Shared with the marker, not copied.
  EXPECT_EQ(a.review, &markers[0].review);
  // The span's data pointer is the vector's own, so no comment was copied, and its size still
  // covers both comments.
  EXPECT_EQ(a.comments.data(), markers[0].comments.data());
  EXPECT_EQ(a.comments.size(), 2u);
  // Deep-copied, location hints dropped.
  EXPECT_EQ(a.traces, kWantTraces);
  // Not carried over; without a table the checker attributes are empty.
  EXPECT_EQ(a.id, "");
  EXPECT_EQ(a.flags, 0u);
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(a.checker_origin.has_value());
  EXPECT_EQ(a.checker_severity, "");
  EXPECT_EQ(a.checker_reliability, "");
  EXPECT_EQ(a.checker_situation, "");
  EXPECT_TRUE(a.checker_labels.empty());
}

TEST(AdaptMarkersTest, CheckerAttributes) {
  // Four entries, each filed under CheckerKey(language, warn_class) for every language it lists;
  // the second entry has no labels, which a matching marker must receive as an empty list.
  const std::vector<CheckerEntry> table = {
      // Both languages normalise to the same name: one key.
      {"NULL", "sit", "High", "Major", {"C", "C_Cpp"}, std::vector<std::string>{"l1", "l2"}},
      {"NULL", "", "Low", "Minor", {"Java"}, std::nullopt},
      // "Go" and "go" normalise alike, so the later entry replaces the earlier.
      {"LEAK", "early", "", "Major", {"Go"}, std::vector<std::string>{"old"}},
      {"LEAK", "late", "", "Critical", {"go"}, std::vector<std::string>{"new"}},
  };
  // Each case becomes one marker; want reuses CheckerEntry only for the attributes that marker
  // should get, its warn_class and languages left empty.
  struct Case {
    const char* lang;
    const char* warn_class;
    CheckerEntry want;  // severity, reliability, situation, labels
  };
  // "c" and "C_Cpp" reach the "C" entry through normalisation, "JAVA" matches "Java" despite the
  // case and gets empty labels from the absent list, and "GO" gets the later LEAK entry. "Python"
  // has no entry, and "null" shows that the class is matched as written, so both get empty texts.
  const Case cases[] = {
      {"C", "NULL", {"", "sit", "High", "Major", {}, std::vector<std::string>{"l1", "l2"}}},
      {"c", "NULL", {"", "sit", "High", "Major", {}, std::vector<std::string>{"l1", "l2"}}},
      {"C_Cpp", "NULL", {"", "sit", "High", "Major", {}, std::vector<std::string>{"l1", "l2"}}},
      {"JAVA", "NULL", {"", "", "Low", "Minor", {}, std::vector<std::string>{}}},
      {"GO", "LEAK", {"", "late", "", "Critical", {}, std::vector<std::string>{"new"}}},
      {"Python", "NULL", {"", "", "", "", {}, std::vector<std::string>{}}},
      {"C", "null", {"", "", "", "", {}, std::vector<std::string>{}}},
  };
  std::vector<formats::Marker> markers;
  for (const Case& c : cases) markers.push_back(MakeMarker(c.lang, c.warn_class));
  const std::vector<AdaptedMarker> adapted = AdaptMarkers(table, markers);
  // One result per marker, in case order, so index i below is case i.
  ASSERT_EQ(adapted.size(), std::size(cases));
  for (size_t i = 0; i < adapted.size(); ++i) {
    // Names a failing case by its language and class.
    SCOPED_TRACE(std::string(cases[i].lang) + " " + cases[i].warn_class);
    const CheckerEntry& want = cases[i].want;
    EXPECT_EQ(adapted[i].checker_severity, want.severity);
    EXPECT_EQ(adapted[i].checker_reliability, want.reliability);
    EXPECT_EQ(adapted[i].checker_situation, want.situation);
    // Every case's want sets labels, so the dereference always has a value.
    EXPECT_EQ(adapted[i].checker_labels, *want.labels);
  }
}

// Pins the exact key bytes: "C" normalises to "CXX", the class follows with no separator, and the
// bytes are hashed with XXH64 and seed 0.
TEST(CheckerKeyTest, HashesTheNormalisedLanguageThenTheClass) {
  constexpr std::string_view kBytes = "CXXNULL";
  EXPECT_EQ(CheckerKey("C", "NULL"), XXH64(kBytes.data(), kBytes.size(), 0));
  // Lower-case "c" and "CXX" normalise alike and so share a key.
  EXPECT_EQ(CheckerKey("c", "NULL"), CheckerKey("CXX", "NULL"));
  EXPECT_NE(CheckerKey("C", "NULL"), CheckerKey("Java", "NULL"));
}

// Whether a field of an adapted record holds nothing.
template <typename T>
bool Unset(const T& value) {
  // Any other field type counts as unset when formats::IsEmptyValue says it is empty.
  return formats::IsEmptyValue(value);
}
// The review view is unset when it is absent or points at JSON null.
bool Unset(const Json* review) { return review == nullptr || review->is_null(); }
// The comment view is unset when it covers no element.
bool Unset(std::span<const formats::Comment> comments) { return comments.empty(); }

// The keys of the fields of `marker` that hold nothing.
std::vector<std::string> UnsetFields(const AdaptedMarker& marker) {
  std::vector<std::string> unset;
  // std::apply unpacks the key table's rows. The fold then visits each row in table order, reads
  // the field through the row's member pointer and adds the row's key when Unset finds it empty,
  // so keys come out in table order.
  std::apply(
      [&](const auto&... row) {
        ((Unset(marker.*row.member) ? unset.push_back(row.key) : void()), ...);
      },
      formats::kMarkerFullKeys<AdaptedMarker>);
  return unset;
}

// Every field gets a value before the copy, so comparing with want checks each field rather than
// fields that are equal only by being empty.
TEST(ToMarkerFullTest, CopiesEverythingOut) {
  std::vector<formats::Marker> markers = {MakeMarker("C", "NULL")};
  const std::vector<CheckerEntry> table = {
      {"NULL", "sit", "High", "Major", {"C"}, std::vector<std::string>{"l1"}}};
  std::vector<AdaptedMarker> adapted = AdaptMarkers(table, markers);
  ASSERT_EQ(adapted.size(), 1u);
  // What the adapter leaves empty, set as a record from elsewhere would have
  // it, each value its own: every field has something to copy.
  adapted[0].id = "id-1";
  adapted[0].flags = 6;
  adapted[0].checker_origin = "origin";
  adapted[0].review_history = {Json::parse(R"({"status":"Undecided"})")};
  adapted[0].tags = {"t1", "t2"};
  adapted[0].orig_func = "orig";
  // Stops the test if any field listed in kMarkerFullKeys is still empty, so the comparison below
  // covers every field.
  ASSERT_EQ(UnsetFields(adapted[0]), std::vector<std::string>{});
  const std::vector<formats::MarkerFull> full = ToMarkerFull(adapted);
  ASSERT_EQ(full.size(), 1u);

  formats::MarkerFull want;
  want.id = "id-1";
  want.file = "src/a.c";
  want.function = "f";
  want.line = 7;
  want.loc_id = 3;
  want.lang = "C";
  want.tool = "tool";
  want.warn_class = "NULL";
  want.mtid = "mt";
  want.msg = "message";
  want.details = "details";
  want.flags = 6;
  want.traces = kWantTraces;
  // From the single table entry, in CheckerEntry order: situation "sit", reliability "High",
  // severity "Major".
  want.checker_severity = "Major";
  want.checker_reliability = "High";
  want.checker_situation = "sit";
  want.checker_origin = "origin";
  // The expected review and comments are copies of the marker's own values.
  want.review = markers[0].review;
  want.review_history = {Json::parse(R"({"status":"Undecided"})")};
  want.comments = markers[0].comments;
  want.invariant = "inv";
  want.tags = {"t1", "t2"};
  want.orig_func = "orig";
  want.checker_labels = {"l1"};
  EXPECT_EQ(full[0], want);

  // The copy no longer depends on the marker list.
  adapted.clear();
  // The marker list is what the review and comment views pointed into; reading full afterwards
  // shows that the copy owns them.
  markers.clear();
  EXPECT_EQ(full[0].review.at("status"), "Confirmed");
  EXPECT_EQ(full[0].comments.at(1).text, "second");

  // A record not made by the adapter has no review view: null.
  EXPECT_TRUE(ToMarkerFull(AdaptedMarker{}).review.is_null());
}

}  // namespace
}  // namespace rv::engine
