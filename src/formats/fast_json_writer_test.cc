#include "formats/fast_json_writer.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formats/exchange_files.h"
#include "formats/proto_json.h"
#include "support/formats/exchange_texts.h"

namespace rv::formats {
namespace {

using test_support::AppendJournalJson;
using test_support::DiffReportText;

// The fast writer against the reflection writer: the same bytes after the
// same prefix, or the same error with the prefix left alone.
void ExpectSameAsReflection(const proto::Review& r) {
  const std::string prefix = "prefix\n";
  std::string fast = prefix, slow = prefix;
  const Result<void> f = AppendReviewJson(r, &fast);
  const Result<void> s = AppendMessageJson(r, {}, &slow);
  ASSERT_EQ(f.has_value(), s.has_value()) << r.ShortDebugString();
  if (!s) {
    EXPECT_EQ(f.error().Message(), s.error().Message());
    EXPECT_EQ(fast, prefix);
    return;
  }
  EXPECT_EQ(fast, slow);
}

// Random field values for the differential tests: texts with every kind of
// escape, Unicode and (rarely) invalid UTF-8; timestamps at and beyond the
// edges of their range.
struct RandomValues {
  explicit RandomValues(uint64_t seed) : rng(seed) {}

  uint64_t pick(uint64_t n) { return rng() % n; }

  std::string text() {
    static const std::vector<std::string> texts = {
        "", "a", "Fix required", "путь/файл.c", "tab\there", "quote\"back\\slash",
        "ctl\x01\x1f\x7f", "all \b\f\n\r\t", "emoji \xF0\x9F\x98\x80", std::string("nul\0in", 6),
        // Invalid UTF-8: rare, so that most records are written whole.
        "bad \xff", "surrogate \xED\xA0\x80"};
    const size_t i = pick(texts.size() * 8);
    return i < texts.size() && !valid_only ? texts[i] : texts[i % (texts.size() - 2)];
  }

  void timestamp(google::protobuf::Timestamp* ts) {
    switch (pick(8)) {
      case 0: ts->set_seconds(-62135596800 - static_cast<int64_t>(pick(2))); break;
      case 1: ts->set_seconds(253402300799 + static_cast<int64_t>(pick(2))); break;
      case 2: ts->set_seconds(-static_cast<int64_t>(pick(100000000000))); break;
      default: ts->set_seconds(static_cast<int64_t>(pick(253402300800)));
    }
    switch (pick(6)) {
      case 0: ts->set_nanos(static_cast<int32_t>(pick(1000000000))); break;
      case 1: ts->set_nanos(static_cast<int32_t>(pick(1000)) * 1000000); break;
      case 2: ts->set_nanos(static_cast<int32_t>(pick(1000000)) * 1000); break;
      case 3:
        if (pick(8) == 0) ts->set_nanos(pick(2) ? -1 : 1000000000);
        break;
      default: break;
    }
    if (valid_only) {
      constexpr int64_t kFirst = -62135596800, kLast = 253402300799;
      if (ts->seconds() < kFirst || ts->seconds() > kLast) ts->set_seconds(kLast);
      if (ts->nanos() < 0 || ts->nanos() > 999999999) ts->set_nanos(0);
    }
  }

  void review_data(proto::Review::ReviewData* d) {
    if (pick(2)) d->set_status(text());
    if (pick(2)) d->set_severity(text());
    if (pick(2)) d->set_action(text());
    if (pick(4) == 0) d->set_origin_id(text());
    if (pick(2)) timestamp(d->mutable_create_ts());
    if (pick(2)) d->set_created_by(text());
    if (pick(3) == 0) d->set_created_by_id(text());
    if (pick(3) == 0) d->set_created_from(text());
  }

  // A random review: every member present or not, texts and timestamps
  // from text() and timestamp().
  void review(proto::Review* out) {
    proto::Review& r = *out;
    if (pick(4)) r.set_invariant(text());
    if (pick(2)) r.set_id(pick(2) ? rng() : pick(10));
    if (pick(2)) review_data(r.mutable_review_data());
    for (int i = static_cast<int>(pick(3)); i > 0; --i) {
      auto* c = r.add_comments();
      if (pick(2)) c->set_text(text());
      if (pick(3) == 0) c->set_format(text());
      if (pick(2)) timestamp(c->mutable_create_ts());
      if (pick(3) == 0) timestamp(c->mutable_update_ts());
      if (pick(2)) c->set_createdby(text());
      if (pick(4) == 0) c->set_origin_id(text());
      if (pick(3) == 0) c->set_review_id(pick(2) ? rng() : 0);
      if (pick(3) == 0) c->set_created_by_id(text());
    }
    for (int i = static_cast<int>(pick(4)); i > 0; --i) {
      auto* l = r.add_locations();
      if (pick(2)) l->set_warnclass(text());
      if (pick(2)) l->set_file(text());
      if (pick(2)) l->set_line(static_cast<uint32_t>(pick(2) ? rng() : pick(3)));
      if (pick(2)) l->set_details(text());
      if (pick(2)) l->set_mtid(text());
      if (pick(2)) l->set_function(text());
      if (pick(2)) l->set_content_hash(std::string(pick(7), static_cast<char>(pick(256))));
      if (pick(3) == 0) l->set_trace_hash(std::string(pick(5), static_cast<char>(pick(256))));
      if (pick(3) == 0) l->set_marker_hash(std::string(pick(5), static_cast<char>(pick(256))));
      if (pick(2)) l->set_tool(text());
      if (pick(2)) l->set_lang(text());
      if (pick(3) == 0) {
        auto* a = l->mutable_artifact();
        if (pick(2)) a->set_content(std::string(pick(9), static_cast<char>(pick(256))));
        if (pick(2)) a->set_index(static_cast<uint32_t>(pick(3)));
        if (pick(2)) a->set_lines(static_cast<uint32_t>(rng()));
        if (pick(2)) a->set_gzipped(pick(2));
      }
    }
    if (pick(3) == 0) {
      auto* m = r.mutable_meta();
      if (pick(2)) timestamp(m->mutable_create_ts());
      if (pick(2)) m->set_created_by(text());
      if (pick(2)) m->set_trovir_version(text());
      if (pick(2)) m->mutable_project()->set_id(text());
      if (pick(2)) m->mutable_branch()->set_name(text());
      for (int i = static_cast<int>(pick(4)); i > 0; --i)
        (*m->mutable_properties())[text() + std::to_string(pick(3))] = text();
    }
  }

  std::mt19937_64 rng;
  // Only values every writer can write (valid UTF-8, timestamps in range):
  // for records large enough that a rare bad value would be in nearly all.
  bool valid_only = false;
};

TEST(FastJsonWriterTest, RandomReviewsGiveTheReflectionWritersBytesAndErrors) {
  RandomValues random(20);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    proto::Review r;
    random.review(&r);
    ExpectSameAsReflection(r);
  }
}

// Forms where the two writers could part: the edges of the timestamp range,
// values at zero that are present, escapes at the ends of a text, a map in
// an order unlike its keys' and an invalid key after a valid one.
TEST(FastJsonWriterTest, EdgeCases) {
  std::vector<proto::Review> cases(10);
  cases[0].mutable_review_data()->mutable_create_ts();
  cases[1].mutable_review_data()->mutable_create_ts()->set_seconds(-62135596800);
  cases[2].mutable_review_data()->mutable_create_ts()->set_seconds(253402300799);
  cases[2].mutable_review_data()->mutable_create_ts()->set_nanos(999999999);
  cases[3].mutable_review_data()->mutable_create_ts()->set_seconds(253402300800);
  cases[4].add_comments()->set_review_id(0);
  cases[4].mutable_comments(0)->set_format("");
  cases[4].add_locations()->mutable_artifact()->set_index(0);
  cases[5].set_invariant("\"\x01middle\\\n");
  for (const char* k : {"b", "a", "\xc3\xa9", "A", ""})
    (*cases[6].mutable_meta()->mutable_properties())[k] = k;
  (*cases[7].mutable_meta()->mutable_properties())["a"] = "ok";
  (*cases[7].mutable_meta()->mutable_properties())["b\xff"] = "ok";
  (*cases[8].mutable_meta()->mutable_properties())["a"] = "\xff";
  cases[9].mutable_meta()->mutable_project();
  cases[9].add_locations()->set_content_hash(std::string("\0\xff\x10", 3));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameAsReflection(cases[i]);
  }
}

// The journal writer against the reflection writer's four-blank form: the
// same bytes, or the same error and no parts. `workers` 0 keeps the
// default thread count.
void ExpectJournalSameAsReflection(const proto::ReviewModificationJournal& j, size_t workers = 0) {
  std::vector<std::string> parts = {"kept"};
  const Result<void> f = AppendJournalJson(j, &parts, workers);
  const Result<std::string> s = MessageToJson(j, {.indent = 4});
  ASSERT_EQ(f.has_value(), s.has_value()) << (s ? "" : s.error().Message());
  if (!s) {
    EXPECT_EQ(f.error().Message(), s.error().Message());
    EXPECT_EQ(parts, std::vector<std::string>{"kept"});
    return;
  }
  std::string joined;
  for (size_t i = 1; i < parts.size(); ++i) joined += parts[i];
  EXPECT_EQ(parts[0], "kept");
  EXPECT_EQ(joined, *s);
}

proto::ReviewModificationJournal RandomJournal(RandomValues& random, int most_actions) {
  using J = proto::ReviewModificationJournal;
  auto pick = [&](uint64_t n) { return random.pick(n); };
  J j;
  for (int i = static_cast<int>(pick(most_actions + 1)); i > 0; --i) {
    auto* a = j.add_actions();
    // Both named kinds, and a number without a name.
    if (pick(2)) a->set_kind(static_cast<J::ActionKind>(pick(3) == 0 ? 7 : pick(2)));
    if (pick(4)) a->set_source_invariant(random.text());
    if (pick(2)) a->set_target_invariant(random.text());
    if (pick(4)) a->set_rule(random.text());
    if (pick(2)) a->set_source_id(pick(2) ? random.rng() : pick(3));
    if (pick(2)) a->set_target_id(pick(2) ? random.rng() : pick(3));
    if (pick(4)) random.review_data(a->mutable_old());
    if (pick(4)) random.review_data(a->mutable_new_());
  }
  for (auto* map : {j.mutable_affected_source_snapshots(), j.mutable_affected_target_snapshots()}) {
    for (int n = static_cast<int>(pick(4)); n > 0; --n) {
      J::SnapshotList& list = (*map)[random.text() + std::to_string(pick(5))];
      for (int s = static_cast<int>(pick(3)); s > 0; --s) {
        auto* snapshot = list.add_snapshots();
        if (pick(2)) snapshot->mutable_project()->set_id(random.text());
        if (pick(2)) snapshot->mutable_project()->set_name(random.text());
        if (pick(3) == 0) snapshot->mutable_branch();
        if (pick(2)) snapshot->set_id(random.text());
        if (pick(2)) snapshot->set_name(random.text());
      }
      for (int k = static_cast<int>(pick(4)); k > 0; --k) {
        J::InvariantList& invariants = (*list.mutable_invariants())[random.text()];
        for (int v = static_cast<int>(pick(4)); v > 0; --v)
          invariants.add_invariants(random.text());
      }
    }
  }
  return j;
}

TEST(FastJsonWriterTest, RandomJournalsGiveTheReflectionWritersBytesAndErrors) {
  RandomValues random(21);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    ExpectJournalSameAsReflection(RandomJournal(random, 6));
  }
}

// Journals long enough to be written on several threads: the parts join to
// the same text whatever the thread count, and a failing action deep in the
// list is the error (the first one in list order when there are several).
TEST(FastJsonWriterTest, JournalsWrittenOnSeveralThreads) {
  RandomValues random(22);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    proto::ReviewModificationJournal j;
    for (int i = 0; i < 3000; ++i) {
      auto* a = j.add_actions();
      a->set_kind(proto::ReviewModificationJournal::Update);
      a->set_source_invariant("inv-" + std::to_string(i));
      a->set_source_id(static_cast<uint64_t>(i) + 1);
      a->mutable_new_()->set_status(i % 7 ? "Confirmed" : "путь \x01");
      a->mutable_new_()->set_created_by(std::string(static_cast<size_t>(i % 300), 'x'));
    }
    if (round % 3 == 1) j.mutable_actions(2500)->set_rule("bad \xff");
    if (round % 3 == 2) {
      j.mutable_actions(1700)->mutable_old()->set_created_by("bad \xff");
      j.mutable_actions(2900)->set_rule("also bad \xfe");
    }
    if (round % 2) (*j.mutable_affected_target_snapshots())["s"].add_snapshots()->set_id("1");
    for (size_t workers : {1u, 3u, 7u}) {
      SCOPED_TRACE(workers);
      ExpectJournalSameAsReflection(j, workers);
    }
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ExpectJournalSameAsReflection(RandomJournal(random, 1500), 3);
  }
}

// The report writer against the reflection writer in both forms: the same
// bytes, in pieces that are never empty, or the same error; the check
// fails exactly when the writing does, with the same error.
void ExpectReportSameAsReflection(const proto::ReviewDiffReport& report, size_t workers = 0) {
  const Result<void> checked = CheckDiffReportJson(report, workers);
  for (int indent : {0, 4}) {
    SCOPED_TRACE(indent);
    std::string fast;
    bool empty_piece = false;
    const Result<void> f = WriteDiffReportJson(
        report, indent,
        [&](std::string_view bytes) -> Result<void> {
          empty_piece |= bytes.empty();
          fast += bytes;
          return {};
        },
        workers);
    const Result<std::string> s = MessageToJson(report, {.indent = indent});
    ASSERT_EQ(f.has_value(), s.has_value()) << (s ? "" : s.error().Message());
    ASSERT_EQ(checked.has_value(), s.has_value());
    EXPECT_FALSE(empty_piece);
    if (!s) {
      EXPECT_EQ(f.error().Message(), s.error().Message());
      EXPECT_EQ(checked.error().Message(), s.error().Message());
      continue;
    }
    EXPECT_EQ(fast, *s);
  }
}

// A random report of up to most_reviews reviews per list: pairs with
// either side or both, with or without a rule; lists often empty.
proto::ReviewDiffReport RandomReport(RandomValues& random, int most_reviews) {
  auto pick = [&](uint64_t n) { return random.pick(n); };
  auto count = [&] { return pick(3) == 0 ? 0 : static_cast<int>(pick(most_reviews + 1)); };
  proto::ReviewDiffReport report;
  for (int i = count(); i > 0; --i) {
    auto* pair = report.add_matched();
    if (pick(4)) random.review(pair->mutable_v1());
    if (pick(4)) random.review(pair->mutable_v2());
    if (pick(2)) pair->set_rule(pick(4) ? "match_loc(warnclass)" : random.text());
  }
  for (auto* list : {report.mutable_only_v1(), report.mutable_only_v2()}) {
    for (int i = count(); i > 0; --i) random.review(list->Add());
  }
  return report;
}

TEST(FastJsonWriterTest, RandomDiffReportsGiveTheReflectionWritersBytesAndErrors) {
  RandomValues random(23);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    ExpectReportSameAsReflection(RandomReport(random, 4));
  }
}

// Reports whose members are present but empty, and the members' edges:
// an empty pair, a present empty rule, empty reviews.
TEST(FastJsonWriterTest, DiffReportEdgeCases) {
  std::vector<proto::ReviewDiffReport> cases(6);
  cases[1].add_matched();
  cases[2].add_matched()->set_rule("");
  cases[3].add_matched()->mutable_v2();
  cases[3].add_only_v2();
  cases[4].add_only_v1()->set_invariant("\"\\\x01 \xe2\x80\xa8 <>");
  cases[5].add_matched()->set_rule("bad \xc3");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectReportSameAsReflection(cases[i]);
  }
}

// Reports long enough to be encoded on several threads: the same text
// whatever the thread count, and the first failure in written order
// (matched before only_v1 before only_v2, earlier before later) is the
// error, found by the check too.
TEST(FastJsonWriterTest, DiffReportsWrittenOnSeveralThreads) {
  proto::ReviewDiffReport base;
  for (int i = 0; i < 2500; ++i) {
    auto* pair = base.add_matched();
    pair->mutable_v1()->set_invariant("inv-" + std::to_string(i));
    pair->mutable_v1()->set_id(static_cast<uint64_t>(i) + 1);
    pair->mutable_v2()->add_locations()->set_file(std::string(static_cast<size_t>(i % 400), 'f'));
    pair->set_rule(i % 5 ? "r" : "путь \t");
    base.add_only_v1()->set_invariant("v1-" + std::to_string(i));
    if (i % 2) base.add_only_v2()->mutable_review_data()->set_status("Confirmed");
  }
  struct Case {
    const char* name;
    std::function<void(proto::ReviewDiffReport&)> spoil;
  };
  const Case cases[] = {
      {"whole", [](auto&) {}},
      {"late in only_v2", [](auto& r) { r.mutable_only_v2(1200)->set_invariant("\xff"); }},
      {"only_v1 before only_v2",
       [](auto& r) {
         r.mutable_only_v2(3)->set_invariant("\xfe");
         r.mutable_only_v1(2400)->mutable_review_data()->set_created_by("\xff");
       }},
      {"earliest of several in matched",
       [](auto& r) {
         r.mutable_matched(2499)->set_rule("\xff");
         r.mutable_matched(1700)->mutable_v2()->mutable_locations(0)->set_tool("\xfe");
         r.mutable_matched(900)->mutable_v1()->add_comments()->mutable_create_ts()->set_nanos(-1);
         r.mutable_only_v1(0)->set_invariant("\xff");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ReviewDiffReport report = base;
    c.spoil(report);
    for (size_t workers : {1u, 3u, 7u}) {
      SCOPED_TRACE(workers);
      ExpectReportSameAsReflection(report, workers);
    }
  }
  RandomValues random(24);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    random.valid_only = round % 2;
    ExpectReportSameAsReflection(RandomReport(random, 1500), 3);
  }
}

// The text form of a long report, encoded on several threads, is its
// headings and, in order, the text of each record as the one record of a
// report (too short to be encoded on several threads) gives it; the check
// of every form fails exactly as its writing does.
TEST(FastJsonWriterTest, DiffReportTextFormIsItsRecordsInOrder) {
  RandomValues random(25);
  // The text of a report's one record: its text less the headings.
  auto record = [](const proto::ReviewDiffReport& one) -> Result<std::string> {
    std::string text = RV_TRY(DiffReportText(one, "text"));
    for (const char* heading : {"Matched:\n", "Only V1:\n", "Only V2:\n"})
      text.erase(text.find(heading), std::string_view(heading).size());
    return text;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    random.valid_only = round % 2;
    const proto::ReviewDiffReport report = RandomReport(random, 1500);
    std::string expected = "Matched:\n";
    std::optional<Error> first_error;
    auto add = [&](const proto::ReviewDiffReport& one) {
      Result<std::string> text = record(one);
      if (text) {
        expected += *text;
      } else if (!first_error) {
        first_error = text.error();
      }
    };
    for (const auto& pair : report.matched()) {
      proto::ReviewDiffReport one;
      *one.add_matched() = pair;
      add(one);
    }
    for (const auto* list : {&report.only_v1(), &report.only_v2()}) {
      expected += list == &report.only_v1() ? "Only V1:\n" : "Only V2:\n";
      for (const auto& review : *list) {
        proto::ReviewDiffReport one;
        *(list == &report.only_v1() ? one.add_only_v1() : one.add_only_v2()) = review;
        add(one);
      }
    }
    const Result<std::string> text = DiffReportText(report, "text");
    ASSERT_EQ(text.has_value(), !first_error);
    if (first_error) {
      EXPECT_EQ(text.error().Message(), first_error->Message());
    } else {
      EXPECT_EQ(*text, expected);
    }
    for (const char* format : {"text", "json", "jsonf", "", "xml"}) {
      SCOPED_TRACE(format);
      const Result<void> checked = CheckDiffReport(report, format);
      const Result<std::string> written = DiffReportText(report, format);
      ASSERT_EQ(checked.has_value(), written.has_value());
      if (!checked) {
        EXPECT_EQ(checked.error().Message(), written.error().Message());
      }
    }
  }
}

// The message types the writers write: the three records and, through
// their message-typed members, every type they hold.
std::vector<const google::protobuf::Descriptor*> WrittenTypes() {
  std::vector<const google::protobuf::Descriptor*> types = {
      proto::Review::descriptor(), proto::ReviewModificationJournal::descriptor(),
      proto::ReviewDiffReport::descriptor()};
  for (size_t i = 0; i < types.size(); ++i) {
    for (int f = 0; f < types[i]->field_count(); ++f) {
      const google::protobuf::Descriptor* type = types[i]->field(f)->message_type();
      if (type && std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
  }
  return types;
}

// Sets every field of *m, and of the messages in it, to a value that is
// written: scalars off their zero, two elements in each list and map,
// nested messages filled alike. Of each oneof only one member can be set:
// the one `turn` picks (modulo its size). Values depend on the field and
// on `salt` (the path to the message), so that no two fields or elements
// look alike; texts hold escapes and a letter beyond ASCII.
void FillEveryField(google::protobuf::Message* m, int turn, int salt = 0, int depth = 0) {
  using google::protobuf::FieldDescriptor;
  constexpr int kMostDepth = 8;  // for a type that holds itself
  const google::protobuf::Descriptor* d = m->GetDescriptor();
  const google::protobuf::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const auto* oneof = f->real_containing_oneof();
        oneof && oneof->field(turn % oneof->field_count()) != f)
      continue;
    for (int item = 0; item < (f->is_repeated() ? 2 : 1); ++item) {
      const int v = 1000 + f->number() * 10 + salt * 3 + item;
      const std::string text = f->name() + "-" + std::to_string(v) + " \xc3\xa9\t\"";
      const bool add = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          add ? r->AddDouble(m, f, v + 0.5) : r->SetDouble(m, f, v + 0.5);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          add ? r->AddFloat(m, f, v + 0.5f) : r->SetFloat(m, f, v + 0.5f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          add ? r->AddBool(m, f, item == 0) : r->SetBool(m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // A named value other than zero, another one for each element.
          std::vector<int> named;
          for (int k = 0; k < f->enum_type()->value_count(); ++k) {
            if (f->enum_type()->value(k)->number() != 0)
              named.push_back(f->enum_type()->value(k)->number());
          }
          ASSERT_FALSE(named.empty()) << f->full_name();
          const int e = named[static_cast<size_t>(item + salt) % named.size()];
          add ? r->AddEnumValue(m, f, e) : r->SetEnumValue(m, f, e);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          const std::string value =
              f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\0\xff", 2) + text : text;
          add ? r->AddString(m, f, value) : r->SetString(m, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth == kMostDepth) break;
          FillEveryField(add ? r->AddMessage(m, f) : r->MutableMessage(m, f), turn,
                         (salt * 7 + f->number() * 2 + item) % 1000, depth + 1);
          break;
      }
    }
  }
}

// Every field of every written message type set at once (each member of a
// oneof in turn): the fast writer gives the reflection writer's bytes, so
// a member the schema gains without a case in the fast writer fails here.
TEST(FastJsonWriterTest, EveryFieldOfTheSchemaIsWrittenAsByReflection) {
  const Result<void> cases = CheckJsonWriterCases();
  ASSERT_TRUE(cases) << cases.error().Message();
  int turns = 1;
  for (const google::protobuf::Descriptor* type : WrittenTypes()) {
    // The real oneofs come before the synthetic ones of explicit members.
    for (int k = 0; k < type->real_oneof_decl_count(); ++k)
      turns = std::max(turns, type->oneof_decl(k)->field_count());
  }
  for (int turn = 0; turn < turns; ++turn) {
    SCOPED_TRACE(turn);
    proto::Review review;
    FillEveryField(&review, turn);
    ExpectSameAsReflection(review);
    proto::ReviewModificationJournal journal;
    FillEveryField(&journal, turn);
    ExpectJournalSameAsReflection(journal);
    proto::ReviewDiffReport report;
    FillEveryField(&report, turn);
    ExpectReportSameAsReflection(report);
  }
}

// A failing write ends the writing: its error is returned and nothing is
// handed over after it.
TEST(FastJsonWriterTest, DiffReportWriteFailureEndsTheWriting) {
  proto::ReviewDiffReport report;
  for (int i = 0; i < 3000; ++i) report.add_only_v1()->set_invariant(std::string(1000, 'x'));
  for (int fail_at : {0, 1, 2}) {
    SCOPED_TRACE(fail_at);
    int calls = 0;
    const Result<void> r = WriteDiffReportJson(report, 4, [&](std::string_view) -> Result<void> {
      if (calls++ == fail_at) return Fail(Error("disk full"));
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "disk full");
    EXPECT_EQ(calls, fail_at + 1);
  }
}

}  // namespace
}  // namespace rv::formats
