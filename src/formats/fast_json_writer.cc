#include "formats/fast_json_writer.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/time.h"
#include "base/utf8.h"
#include "formats/proto_json.h"

namespace rv::formats {
namespace {

using google::protobuf::Descriptor;
using Review = proto::Review;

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

class Writer {
 public:
  explicit Writer(std::string* out) : out_(*out) {}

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
      }
      return {};
    });
  }

 private:
  // The object's members in declaration order: member(number, key) writes
  // the member when it is present, key() its separator and name.
  template <typename M, typename Member>
  Result<void> Object(const M& m, Member&& member) {
    (void)m;
    out_.push_back('{');
    bool first = true;
    for (const auto& [number, name] : OrderOf<M>().members) {
      auto key = [&, &name = name] {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(name);
      };
      RV_TRY(member(number, key));
    }
    out_.push_back('}');
    return {};
  }

  template <typename Items, typename Item>
  Result<void> List(auto&& key, const Items& items, Item&& item) {
    if (items.empty()) return {};
    key();
    out_.push_back('[');
    for (int i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      RV_TRY(item(items[i]));
    }
    out_.push_back(']');
    return {};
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
    out_.push_back('"');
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
      out_.append(s.data() + plain, i - plain);
      plain = i + 1;
      AppendJsonEscape(c, &out_);
    }
    out_.append(s.data() + plain, s.size() - plain);
    out_.push_back('"');
    return true;
  }

  void Bytes(auto&& key, const std::string& b) {
    if (b.empty()) return;
    key();
    out_.push_back('"');
    AppendBase64(b, &out_);
    out_.push_back('"');
  }

  template <typename T>
  void Number(T v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void QuotedNumber(uint64_t v) {
    out_.push_back('"');
    Number(v);
    out_.push_back('"');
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
    out_.append(buf, p);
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
      }
      return {};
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
      }
      return {};
    });
  }

  Result<void> WriteArtifact(const Review::Artifact& m) {
    using M = Review::Artifact;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kContentFieldNumber: Bytes(key, m.content()); break;
        case M::kIndexFieldNumber:
          if (m.has_index()) {
            key();
            Number(m.index());
          }
          break;
        case M::kLinesFieldNumber:
          if (m.has_lines()) {
            key();
            Number(m.lines());
          }
          break;
        case M::kGzippedFieldNumber:
          if (m.gzipped()) {
            key();
            out_ += "true";
          }
          break;
      }
      return {};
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
      }
      return {};
    });
  }

  Result<void> WriteContainer(const proto::ReviewExportMeta::Container& m) {
    using M = proto::ReviewExportMeta::Container;
    return Object(m, [&](int number, auto&& key) -> Result<void> {
      switch (number) {
        case M::kIdFieldNumber: return Text(key, m.id(), m, number);
        case M::kNameFieldNumber: return Text(key, m.name(), m, number);
      }
      return {};
    });
  }

  // Entries sorted by key bytes; each key is checked before it is written,
  // then its value.
  Result<void> WriteProperties(const google::protobuf::Map<std::string, std::string>& map) {
    const Descriptor* entry =
        proto::ReviewExportMeta::descriptor()
            ->FindFieldByNumber(proto::ReviewExportMeta::kPropertiesFieldNumber)
            ->message_type();
    std::vector<const google::protobuf::MapPair<std::string, std::string>*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out_.push_back('{');
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k) out_.push_back(',');
      RV_TRY(String(entries[k]->first, entry, 1));
      out_.push_back(':');
      RV_TRY(String(entries[k]->second, entry, 2));
    }
    out_.push_back('}');
    return {};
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
      }
      return {};
    });
  }

  std::string& out_;
};

}  // namespace

Result<void> AppendReviewJson(const proto::Review& review, std::string* out) {
  const size_t mark = out->size();
  Result<void> r = Writer(out).WriteReview(review);
  if (!r) out->resize(mark);
  return r;
}

}  // namespace rv::formats
