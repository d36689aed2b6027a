#include "formats/fast_json_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/parallel.h"
#include "base/time.h"
#include "base/utf8.h"
#include "formats/proto_json.h"

namespace rv::formats {
namespace {

using google::protobuf::Descriptor;
using Review = proto::Review;
using Journal = proto::ReviewModificationJournal;
using Report = proto::ReviewDiffReport;
using Pair = proto::ReviewDiffReport::ReviewPair;

constexpr int kJournalIndent = 4;
constexpr int kReportIndent = 4;

// The members of a message type in declaration order (the order of every
// written form), each with its name as it is written before the value.
struct MemberOrder {
  explicit MemberOrder(const Descriptor* d) : descriptor(d) {
    for (int i = 0; i < d->field_count(); ++i)
      members.emplace_back(d->field(i)->number(), "\"" + d->field(i)->name() + "\":");
  }
  const Descriptor* descriptor;
  std::vector<std::pair<int, std::string>> members;
};

template <typename M>
const MemberOrder& OrderOf() {
  static const MemberOrder order(M::descriptor());
  return order;
}

// The entry type of map field `number` of M.
template <typename M>
const Descriptor* EntryOf(int number) {
  return M::descriptor()->FindFieldByNumber(number)->message_type();
}

// The failure of member `number` of M when the writer has no case for it:
// a member the schema gained without the writer, which would otherwise be
// left out of every record written.
template <typename M>
std::unexpected<Error> NoCase(int number) {
  const Descriptor* d = M::descriptor();
  return Fail(Errorf("the JSON writer has no case for field %s of message %s",
                     d->FindFieldByNumber(number)->name(), d->full_name()));
}

// Bytes a string cannot hold as they are: the quote, the backslash and the
// control characters, and the bytes above ASCII, after which the text is
// checked as UTF-8.
constexpr auto kAttention = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// kIndent 0: the compact form. kIndent > 0: the multi-line form, every
// member and element on its own line indented by kIndent blanks per level,
// one blank after each member's colon.
template <int kIndent>
class Writer {
 public:
  explicit Writer(std::string* out, int depth = 0) : out_(out), depth_(depth) {}

  Result<void> WriteReview(const Review& m) {
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case Review::kInvariantFieldNumber: return Text(key, m.invariant(), m, number);
        case Review::kReviewDataFieldNumber:
          if (!m.has_review_data()) return {};
          key();
          return WriteReviewData(m.review_data());
        case Review::kCommentsFieldNumber:
          return List(key, m.comments(), [&](const auto& c) { return WriteComment(c); });
        case Review::kLocationsFieldNumber:
          return List(key, m.locations(), [&](const auto& l) { return WriteLocation(l); });
        case Review::kIdFieldNumber:
          if (m.id() != 0) {
            key();
            QuotedNumber(m.id());
          }
          return {};
        case Review::kMetaFieldNumber:
          if (!m.has_meta()) return {};
          key();
          return WriteMeta(m.meta());
        default: return NoCase<Review>(number);
      }
    });
  }

  // One element of a list at the writer's depth (a journal action, a diff
  // report's pair or review): its separator (after the first), line break
  // and object.
  template <typename M>
  Result<void> WriteElement(const M& m, bool first) {
    if (!first) out_->push_back(',');
    Break(depth_);
    if constexpr (std::is_same_v<M, Journal::Action>) {
      return WriteAction(m);
    } else if constexpr (std::is_same_v<M, Review>) {
      return WriteReview(m);
    } else {
      static_assert(std::is_same_v<M, Pair>);
      return WriteReviewPair(m);
    }
  }

  // The journal. list(items, depth) writes the elements of its (non-empty)
  // actions list at that depth in place of the writer and returns the
  // string the writer goes on in.
  template <typename Lists>
  Result<void> WriteJournal(const Journal& m, Lists&& list) {
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case Journal::kActionsFieldNumber:
          return StreamedList(key, m.actions_size(),
                              [&](int depth) { return list(m.actions(), depth); });
        case Journal::kAffectedSourceSnapshotsFieldNumber:
          return SnapshotMap(key, m.affected_source_snapshots(), number);
        case Journal::kAffectedTargetSnapshotsFieldNumber:
          return SnapshotMap(key, m.affected_target_snapshots(), number);
        default: return NoCase<Journal>(number);
      }
    });
  }

  // The diff report. list(items, depth) writes the elements of one of its
  // (non-empty) lists as the journal's actions are written.
  template <typename Lists>
  Result<void> WriteDiffReport(const Report& m, Lists&& list) {
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      auto elements = [&](const auto& items) {
        return [&](int depth) { return list(items, depth); };
      };
      switch (number) {
        case Report::kMatchedFieldNumber:
          return StreamedList(key, m.matched_size(), elements(m.matched()));
        case Report::kOnlyV1FieldNumber:
          return StreamedList(key, m.only_v1_size(), elements(m.only_v1()));
        case Report::kOnlyV2FieldNumber:
          return StreamedList(key, m.only_v2_size(), elements(m.only_v2()));
        default: return NoCase<Report>(number);
      }
    });
  }

  // The empty record of message type d, written to find a member without
  // a case: every member this writer has a case for is absent from it and
  // writes nothing. Nullopt when d is no type this writer writes.
  std::optional<Result<void>> WriteEmpty(const Descriptor* d) {
    // Its lists are empty: nothing is streamed, the writer goes on as it was.
    const auto no_lists = [&](const auto&, int) -> Result<std::string*> { return out_; };
    if (d == Review::descriptor()) return WriteReview({});
    if (d == Journal::descriptor()) return WriteJournal({}, no_lists);
    if (d == Report::descriptor()) return WriteDiffReport({}, no_lists);
    if (d == Pair::descriptor()) return WriteReviewPair({});
    if (d == Review::ReviewData::descriptor()) return WriteReviewData({});
    if (d == Review::Comment::descriptor()) return WriteComment({});
    if (d == Review::Location::descriptor()) return WriteLocation({});
    if (d == Review::Artifact::descriptor()) return WriteArtifact({});
    if (d == proto::ReviewExportMeta::descriptor()) return WriteMeta({});
    if (d == proto::ReviewExportMeta::Container::descriptor()) return WriteContainer({});
    if (d == Journal::Action::descriptor()) return WriteAction({});
    if (d == Journal::Snapshot::descriptor()) return WriteSnapshot({});
    if (d == Journal::SnapshotList::descriptor()) return WriteSnapshotList({});
    if (d == Journal::InvariantList::descriptor()) return WriteInvariantList({});
    return std::nullopt;
  }

  Result<void> WriteSnapshotList(const Journal::SnapshotList& m) {
    using M = Journal::SnapshotList;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kSnapshotsFieldNumber:
          return List(key, m.snapshots(), [&](const auto& v) { return WriteSnapshot(v); });
        case M::kInvariantsFieldNumber: {
          if (m.invariants().empty()) return {};
          key();
          return SortedMap(m.invariants(), EntryOf<M>(number),
                           [&](const auto& v) { return WriteInvariantList(v); });
        }
        default: return NoCase<M>(number);
      }
    });
  }

 private:
  // The object's members in declaration order: member(number, key) writes
  // the member when it is present, key() its separator and name.
  // A member's values are written one level deeper than its object.
  template <typename M, typename Member>
  Result<void> Object(const M& m, Member&& member) {
    (void)m;
    out_->push_back('{');
    bool first = true;
    ++depth_;
    for (const auto& [number, name] : OrderOf<M>().members) {
      auto key = [&, &name = name] {
        if (!first) out_->push_back(',');
        first = false;
        Break(depth_);
        out_->append(name);
        if constexpr (kIndent > 0) out_->push_back(' ');
      };
      RV_TRY(member(number, key));
    }
    --depth_;
    if (!first) Break(depth_);
    out_->push_back('}');
    return {};
  }

  // The elements one level deeper than the member.
  template <typename Items, typename Item>
  Result<void> List(auto&& key, const Items& items, Item&& item) {
    if (items.empty()) return {};
    key();
    out_->push_back('[');
    ++depth_;
    for (int i = 0; i < items.size(); ++i) {
      if (i) out_->push_back(',');
      Break(depth_);
      RV_TRY(item(items[i]));
    }
    --depth_;
    Break(depth_);
    out_->push_back(']');
    return {};
  }

  // A list of `size` elements that elements(depth) writes one level deeper
  // than the member, in place of the writer, returning the string the
  // writer goes on in. Left out when empty.
  template <typename Elements>
  Result<void> StreamedList(auto&& key, int size, Elements&& elements) {
    if (size == 0) return {};
    key();
    out_->push_back('[');
    ++depth_;
    out_ = RV_TRY(elements(depth_));
    --depth_;
    Break(depth_);
    out_->push_back(']');
    return {};
  }

  // Entries sorted by key bytes, one level deeper than the member; each key
  // is checked (as field 1 of the map's entry type) before it is written,
  // then its value.
  template <typename Map, typename Value>
  Result<void> SortedMap(const Map& map, const Descriptor* entry, Value&& value) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out_->push_back('{');
    ++depth_;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k) out_->push_back(',');
      Break(depth_);
      RV_TRY(String(entries[k]->first, entry, 1));
      out_->push_back(':');
      if constexpr (kIndent > 0) out_->push_back(' ');
      RV_TRY(value(entries[k]->second));
    }
    --depth_;
    if (!entries.empty()) Break(depth_);
    out_->push_back('}');
    return {};
  }

  void Break(int depth) {
    if constexpr (kIndent > 0) {
      out_->push_back('\n');
      out_->append(static_cast<size_t>(depth) * kIndent, ' ');
    } else {
      (void)depth;
    }
  }

  // An implicit text member: left out when empty.
  template <typename M>
  Result<void> Text(auto&& key, const std::string& s, const M&, int number) {
    if (s.empty()) return {};
    key();
    return String(s, M::descriptor(), number);
  }
  // An explicit one: written when set.
  template <typename M>
  Result<void> OptionalText(auto&& key, bool has, const std::string& s, const M&, int number) {
    if (!has) return {};
    key();
    return String(s, M::descriptor(), number);
  }

  // A text member: field `number` of message type d.
  Result<void> String(std::string_view s, const Descriptor* d, int number) {
    if (!AppendString(s)) {
      return Fail(
          Errorf("field %s contains invalid UTF-8", d->FindFieldByNumber(number)->full_name()));
    }
    return {};
  }

  // The quoted, minimally escaped text; false (with out_ holding anything)
  // when it is not UTF-8.
  bool AppendString(std::string_view s) {
    out_->push_back('"');
    size_t plain = 0;
    bool checked = false;
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = s[i];
      if (!kAttention[c]) continue;
      if (c >= 0x80) {
        if (!checked && !utf8::Valid(s)) return false;
        checked = true;
        continue;
      }
      out_->append(s.data() + plain, i - plain);
      plain = i + 1;
      AppendJsonEscape(c, out_);
    }
    out_->append(s.data() + plain, s.size() - plain);
    out_->push_back('"');
    return true;
  }

  void Bytes(auto&& key, const std::string& b) {
    if (b.empty()) return;
    key();
    out_->push_back('"');
    AppendBase64(b, out_);
    out_->push_back('"');
  }

  template <typename T>
  void Number(T v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, res.ptr);
  }
  void QuotedNumber(uint64_t v) {
    out_->push_back('"');
    Number(v);
    out_->push_back('"');
  }

  // RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits.
  Result<void> Timestamp(auto&& key, bool has, const google::protobuf::Timestamp& ts) {
    if (!has) return {};
    key();
    constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
    const int64_t s = ts.seconds();
    const int32_t nanos = ts.nanos();
    if (s < Time::kZeroSeconds || s > kLast || nanos < 0 || nanos > 999999999) {
      // Out of range (or nearly so): the general formatter words the error.
      Time t{.seconds = s, .nanos = nanos, .offset_seconds = 0};
      auto text = FormatRFC3339(t, Fraction::kGroups);
      if (!text) return Fail(Errorf("invalid google.protobuf.Timestamp: %w", text.error()));
      AppendString(*text);
      return {};
    }
    int64_t days = s / 86400, rem = s % 86400;
    if (rem < 0) rem += 86400, --days;
    int64_t y;
    unsigned mo, d;
    CivilFromDays(days, &y, &mo, &d);
    char buf[32];
    char* p = buf;
    auto two = [&](unsigned v) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    *p++ = '"';
    two(static_cast<unsigned>(y / 100));
    two(static_cast<unsigned>(y % 100));
    *p++ = '-';
    two(mo);
    *p++ = '-';
    two(d);
    *p++ = 'T';
    two(static_cast<unsigned>(rem / 3600));
    *p++ = ':';
    two(static_cast<unsigned>(rem / 60 % 60));
    *p++ = ':';
    two(static_cast<unsigned>(rem % 60));
    if (nanos != 0) {
      int digits = 9;
      uint32_t n = static_cast<uint32_t>(nanos);
      if (n % 1000000 == 0) {
        digits = 3;
        n /= 1000000;
      } else if (n % 1000 == 0) {
        digits = 6;
        n /= 1000;
      }
      *p++ = '.';
      for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + n % 10);
        n /= 10;
      }
      p += digits;
    }
    *p++ = 'Z';
    *p++ = '"';
    out_->append(buf, p);
    return {};
  }

  Result<void> WriteReviewData(const Review::ReviewData& m) {
    using M = Review::ReviewData;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kStatusFieldNumber: return Text(key, m.status(), m, number);
        case M::kSeverityFieldNumber: return Text(key, m.severity(), m, number);
        case M::kActionFieldNumber: return Text(key, m.action(), m, number);
        case M::kOriginIdFieldNumber: return Text(key, m.origin_id(), m, number);
        case M::kCreateTsFieldNumber: return Timestamp(key, m.has_create_ts(), m.create_ts());
        case M::kCreatedByFieldNumber: return Text(key, m.created_by(), m, number);
        case M::kCreatedByIdFieldNumber:
          return OptionalText(key, m.has_created_by_id(), m.created_by_id(), m, number);
        case M::kCreatedFromFieldNumber:
          return OptionalText(key, m.has_created_from(), m.created_from(), m, number);
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteComment(const Review::Comment& m) {
    using M = Review::Comment;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kTextFieldNumber: return Text(key, m.text(), m, number);
        case M::kFormatFieldNumber: return OptionalText(key, m.has_format(), m.format(), m, number);
        case M::kCreateTsFieldNumber: return Timestamp(key, m.has_create_ts(), m.create_ts());
        case M::kUpdateTsFieldNumber: return Timestamp(key, m.has_update_ts(), m.update_ts());
        case M::kCreatedByFieldNumber: return Text(key, m.createdby(), m, number);
        case M::kOriginIdFieldNumber: return Text(key, m.origin_id(), m, number);
        case M::kReviewIdFieldNumber:
          if (m.has_review_id()) {
            key();
            QuotedNumber(m.review_id());
          }
          return {};
        case M::kCreatedByIdFieldNumber:
          return OptionalText(key, m.has_created_by_id(), m.created_by_id(), m, number);
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteArtifact(const Review::Artifact& m) {
    using M = Review::Artifact;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kContentFieldNumber: Bytes(key, m.content()); return {};
        case M::kIndexFieldNumber:
          if (m.has_index()) {
            key();
            Number(m.index());
          }
          return {};
        case M::kLinesFieldNumber:
          if (m.has_lines()) {
            key();
            Number(m.lines());
          }
          return {};
        case M::kGzippedFieldNumber:
          if (m.gzipped()) {
            key();
            *out_ += "true";
          }
          return {};
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteLocation(const Review::Location& m) {
    using M = Review::Location;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kWarnClassFieldNumber: return Text(key, m.warnclass(), m, number);
        case M::kFileFieldNumber: return Text(key, m.file(), m, number);
        case M::kLineFieldNumber:
          if (m.line() != 0) {
            key();
            Number(m.line());
          }
          return {};
        case M::kDetailsFieldNumber: return Text(key, m.details(), m, number);
        case M::kMtidFieldNumber: return Text(key, m.mtid(), m, number);
        case M::kFunctionFieldNumber: return Text(key, m.function(), m, number);
        case M::kContentHashFieldNumber: Bytes(key, m.content_hash()); return {};
        case M::kTraceHashFieldNumber: Bytes(key, m.trace_hash()); return {};
        case M::kMarkerHashFieldNumber: Bytes(key, m.marker_hash()); return {};
        case M::kToolFieldNumber: return Text(key, m.tool(), m, number);
        case M::kLangFieldNumber: return Text(key, m.lang(), m, number);
        case M::kArtifactFieldNumber:
          if (!m.has_artifact()) return {};
          key();
          return WriteArtifact(m.artifact());
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteContainer(const proto::ReviewExportMeta::Container& m) {
    using M = proto::ReviewExportMeta::Container;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kIdFieldNumber: return Text(key, m.id(), m, number);
        case M::kNameFieldNumber: return Text(key, m.name(), m, number);
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteProperties(const google::protobuf::Map<std::string, std::string>& map) {
    const Descriptor* entry =
        EntryOf<proto::ReviewExportMeta>(proto::ReviewExportMeta::kPropertiesFieldNumber);
    return SortedMap(map, entry, [&](const std::string& v) { return String(v, entry, 2); });
  }

  Result<void> WriteMeta(const proto::ReviewExportMeta& m) {
    using M = proto::ReviewExportMeta;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kCreateTsFieldNumber: return Timestamp(key, m.has_create_ts(), m.create_ts());
        case M::kCreatedByFieldNumber: return Text(key, m.created_by(), m, number);
        case M::kTrovirVersionFieldNumber: return Text(key, m.trovir_version(), m, number);
        case M::kProjectFieldNumber:
          if (!m.has_project()) return {};
          key();
          return WriteContainer(m.project());
        case M::kBranchFieldNumber:
          if (!m.has_branch()) return {};
          key();
          return WriteContainer(m.branch());
        case M::kPropertiesFieldNumber:
          if (m.properties().empty()) return {};
          key();
          return WriteProperties(m.properties());
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteAction(const Journal::Action& m) {
    using M = Journal::Action;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kKindFieldNumber:
          if (m.kind() != 0) {
            key();
            if (Journal::ActionKind_IsValid(m.kind())) {
              AppendString(Journal::ActionKind_Name(m.kind()));
            } else {
              Number(static_cast<int>(m.kind()));
            }
          }
          return {};
        case M::kSourceInvariantFieldNumber: return Text(key, m.source_invariant(), m, number);
        case M::kTargetInvariantFieldNumber:
          return OptionalText(key, m.has_target_invariant(), m.target_invariant(), m, number);
        case M::kRuleFieldNumber: return Text(key, m.rule(), m, number);
        case M::kSourceIdFieldNumber:
        case M::kTargetIdFieldNumber: {
          const uint64_t id = number == M::kSourceIdFieldNumber ? m.source_id() : m.target_id();
          if (id != 0) {
            key();
            QuotedNumber(id);
          }
          return {};
        }
        case M::kOldFieldNumber:
          if (!m.has_old()) return {};
          key();
          return WriteReviewData(m.old());
        case M::kNewFieldNumber:
          if (!m.has_new_()) return {};
          key();
          return WriteReviewData(m.new_());
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteReviewPair(const Pair& m) {
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case Pair::kV1FieldNumber:
          if (!m.has_v1()) return {};
          key();
          return WriteReview(m.v1());
        case Pair::kV2FieldNumber:
          if (!m.has_v2()) return {};
          key();
          return WriteReview(m.v2());
        case Pair::kRuleFieldNumber: return OptionalText(key, m.has_rule(), m.rule(), m, number);
        default: return NoCase<Pair>(number);
      }
    });
  }

  Result<void> WriteSnapshot(const Journal::Snapshot& m) {
    using M = Journal::Snapshot;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kProjectFieldNumber:
          if (!m.has_project()) return {};
          key();
          return WriteContainer(m.project());
        case M::kBranchFieldNumber:
          if (!m.has_branch()) return {};
          key();
          return WriteContainer(m.branch());
        case M::kIdFieldNumber: return Text(key, m.id(), m, number);
        case M::kNameFieldNumber: return Text(key, m.name(), m, number);
        default: return NoCase<M>(number);
      }
    });
  }

  Result<void> WriteInvariantList(const Journal::InvariantList& m) {
    using M = Journal::InvariantList;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      if (number != M::kInvariantsFieldNumber) return NoCase<M>(number);
      return List(key, m.invariants(),
                  [&](const std::string& v) { return String(v, M::descriptor(), number); });
    });
  }

  Result<void> SnapshotMap(auto&& key,
                           const google::protobuf::Map<std::string, Journal::SnapshotList>& map,
                           int number) {
    if (map.empty()) return {};
    key();
    return SortedMap(map, EntryOf<Journal>(number),
                     [&](const Journal::SnapshotList& v) { return WriteSnapshotList(v); });
  }

  std::string* out_;
  int depth_;  // of the object being written
};

// Writes a message in the kIndent form with its big lists streamed:
// write_message(writer, list) writes it, calling list(items, depth) for each
// big list. The text before each list, each list's chunks (encoded on
// several threads with WriteInOrder) and the text after the last list go to
// write in order, never empty. The first failure, an element's or write's,
// ends the writing.
template <int kIndent, typename WriteMessage>
Result<void> StreamMessage(WriteMessage&& write_message,
                           const std::function<Result<void>(std::string& bytes)>& write,
                           size_t workers) {
  std::string pending;
  auto flush = [&]() -> Result<void> {
    if (pending.empty()) return {};
    RV_TRY(write(pending));
    pending.clear();
    return {};
  };
  auto list = [&](const auto& items, int depth) -> Result<std::string*> {
    RV_TRY(flush());
    RV_TRY(WriteInOrder(
        static_cast<size_t>(items.size()),
        [&](size_t i, std::string* out) {
          return Writer<kIndent>(out, depth).WriteElement(items[static_cast<int>(i)], i == 0);
        },
        [&](std::string& bytes, std::span<const size_t>) { return write(bytes); },
        {.workers = workers}));
    return &pending;
  };
  Writer<kIndent> writer(&pending);
  RV_TRY(write_message(writer, list));
  return flush();
}

template <int kIndent>
Result<void> StreamDiffReport(const Report& report,
                              const std::function<Result<void>(std::string& bytes)>& write,
                              size_t workers) {
  return StreamMessage<kIndent>(
      [&](Writer<kIndent>& writer, auto& list) { return writer.WriteDiffReport(report, list); },
      write, workers);
}

// The first error of the elements of items in list order, each encoded
// alone (into a scratch buffer) on up to `workers` threads besides the
// calling one. An element fails alike in every form: only its values can.
template <typename Items>
Result<void> FirstElementFailure(const Items& items, size_t workers) {
  return FirstFailure(
      static_cast<size_t>(items.size()),
      [&](size_t i) {
        thread_local std::string scratch;
        scratch.clear();
        return Writer<0>(&scratch).WriteElement(items[static_cast<int>(i)], true);
      },
      workers);
}

// The first member without a case of the message types the writer writes,
// reached from the three records it writes through their message-typed
// members (a map through its values; a timestamp is written as a value),
// or a type so reached that it has no writer for.
Result<void> FindMissingCase() {
  std::string scratch;
  Writer<0> writer(&scratch);
  std::vector<const Descriptor*> todo = {Review::descriptor(), Journal::descriptor(),
                                         Report::descriptor()};
  std::vector<const Descriptor*> seen = todo;
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    if (!d->options().map_entry()) {
      std::optional<Result<void>> written = writer.WriteEmpty(d);
      if (!written)
        return Fail(Errorf("the JSON writer has no case for message %s", d->full_name()));
      RV_TRY(*written);
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const Descriptor* type = d->field(i)->message_type();
      if (type == nullptr || type == google::protobuf::Timestamp::descriptor() ||
          std::find(seen.begin(), seen.end(), type) != seen.end())
        continue;
      seen.push_back(type);
      todo.push_back(type);
    }
  }
  return {};
}

const Result<void>& MissingCase() {
  static const Result<void> missing = FindMissingCase();
  return missing;
}

}  // namespace

Result<void> CheckJsonWriterCases() { return MissingCase(); }

Result<void> AppendReviewJson(const proto::Review& review, std::string* out) {
  if (const Result<void>& missing = MissingCase(); !missing) return Fail(missing.error());
  const size_t mark = out->size();
  Result<void> r = Writer<0>(out).WriteReview(review);
  if (!r) out->resize(mark);
  return r;
}

Result<void> WriteJournalJson(const proto::ReviewModificationJournal& journal,
                              const std::function<Result<void>(std::string& bytes)>& write,
                              size_t workers) {
  RV_TRY(CheckJsonWriterCases());
  return StreamMessage<kJournalIndent>(
      [&](Writer<kJournalIndent>& writer, auto& list) {
        return writer.WriteJournal(journal, list);
      },
      write, workers);
}

Result<void> CheckDiffReportJson(const proto::ReviewDiffReport& report, size_t workers) {
  // The report's members are lists: only their elements can fail, and the
  // first failing one in the written order gives the report's error.
  RV_TRY(CheckJsonWriterCases());
  RV_TRY(FirstElementFailure(report.matched(), workers));
  RV_TRY(FirstElementFailure(report.only_v1(), workers));
  return FirstElementFailure(report.only_v2(), workers);
}

Result<void> WriteDiffReportJson(const proto::ReviewDiffReport& report, int indent,
                                 const std::function<Result<void>(std::string_view)>& write,
                                 size_t workers) {
  RV_TRY(CheckJsonWriterCases());
  auto hand_over = [&](std::string& bytes) { return write(bytes); };
  if (indent == 0) return StreamDiffReport<0>(report, hand_over, workers);
  assert(indent == kReportIndent);
  return StreamDiffReport<kReportIndent>(report, hand_over, workers);
}

}  // namespace rv::formats
