#include "formats/fast_json_reader.h"

#include <google/protobuf/descriptor.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/time.h"

namespace rv::formats {
namespace {

using google::protobuf::Descriptor;

// Past this nesting of unknown values the text is left to protobuf, whose
// parser has a depth limit of its own.
constexpr int kMaxSkipDepth = 32;
// Whole numbers written with a fraction or an exponent are exact doubles up
// to here; beyond it, how protobuf rounds is its own business.
constexpr double kMaxWholeDouble = 9007199254740992.0;  // 2^53

// The members of one message type by both names the JSON mapping accepts,
// each with its field number and a bit of its own for the seen set.
class FieldNames {
 public:
  explicit FieldNames(const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      fields_.push_back({f->name(), f->json_name(), f->number(), uint64_t{1} << i});
      first_chars_ += f->name()[0];
      first_chars_ += f->json_name()[0];
    }
  }

  struct Field {
    std::string name, json_name;
    int number;
    uint64_t bit;
  };

  // The key is not empty. The first characters are looked at before the
  // names are compared: most comparisons end there.
  const Field* Find(std::string_view key) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if ((first_chars_[2 * i] == key[0] && Same(key, f.name)) ||
          (first_chars_[2 * i + 1] == key[0] && Same(key, f.json_name)))
        return &f;
    }
    return nullptr;
  }

 private:
  // Names are short: a loop beats a call to memcmp.
  static bool Same(std::string_view key, const std::string& name) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
      if (key[i] != name[i]) return false;
    return true;
  }

  std::vector<Field> fields_;
  std::string first_chars_;  // of each field's name and JSON name
};

template <typename M>
const FieldNames& NamesOf() {
  static const FieldNames names(M::descriptor());
  return names;
}

// Bytes that end a run of plain string bytes: the quote, the backslash, a
// line feed (protobuf ends a string there) and every byte of a multi-byte
// UTF-8 sequence. Other control characters are taken as they are, as
// protobuf takes them.
inline bool Special(unsigned char c) { return c == '"' || c == '\\' || c == '\n' || c >= 0x80; }

// Words of eight bytes with a byte b at each position at which the word has
// a special byte: only the lowest such position is exact, which is the one
// that is used.
inline uint64_t SpecialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | zero(w ^ (kOnes * '\n')) |
         (w & kHighs);
}

// The length of the well-formed UTF-8 sequence of two to four bytes at p
// (no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t Utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendUtf8(char32_t r, std::string* out) {
  char b[4];
  size_t n;
  if (r < 0x80) {
    b[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out->append(b, n);
}

// Padded standard base64, the form writers produce.
bool StrictBase64(std::string_view s, std::string* out) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  auto decoded = DecodeBase64(s);
  if (!decoded) return false;
  *out = std::move(*decoded);
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.f{1,9}]Z" only: upper-case letters, no offset, at
// most nine fraction digits, years from 0001.
bool StrictTimestamp(std::string_view s, google::protobuf::Timestamp* ts) {
  if (s.size() < 20 || s[10] != 'T' || s.back() != 'Z' || s.starts_with("0000")) return false;
  if (s[19] == '.' && s.size() - 21 > 9) return false;  // the digits between '.' and 'Z'
  if (s[19] != '.' && s.size() != 20) return false;
  Result<Time> t = ParseRFC3339(s);
  if (!t) return false;
  ts->set_seconds(t->seconds);
  ts->set_nanos(t->nanos);
  return true;
}

// A position in the text with the JSON pieces read from it. Every reader
// returns false when the text is not of the accepted forms.
class Cursor {
 public:
  Cursor(std::string_view text, Padding padding)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {
    // Words may be read from any position before word_end_.
    word_end_ = padding == Padding::kPadded ? end_ : text.size() >= 8 ? end_ - 7 : p_;
  }

  bool AtEnd() const { return p_ == end_; }
  unsigned char Peek() const { return p_ < end_ ? *p_ : 0; }
  bool Eat(char c) {
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }
  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  // A string, decoded into out (nullptr: only checked).
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    if (out) out->clear();
    const unsigned char* run = p_;
    for (;;) {
      if (!Plain()) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        if (out) out->append(reinterpret_cast<const char*>(run), p_ - run);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(reinterpret_cast<const char*>(run), p_ - run);
        if (!Escape(out)) return false;
        run = p_;
        continue;
      }
      if (c == '\n') return false;
      const size_t n = Utf8Sequence(p_, end_);
      if (n == 0) return false;
      p_ += n;
    }
  }

  // A string of plain ASCII bytes only, returned in place: member names,
  // timestamps, base64 and digit strings.
  bool AsciiString(std::string_view* out) {
    if (!Eat('"')) return false;
    const unsigned char* begin = p_;
    if (!Plain() || *p_ != '"') return false;
    *out = std::string_view(reinterpret_cast<const char*>(begin), p_ - begin);
    ++p_;
    return true;
  }

  // A JSON number; integral: without fraction and exponent.
  bool Number(std::string_view* text, bool* integral) {
    const unsigned char* begin = p_;
    Eat('-');
    if (Eat('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      Digits();
    } else {
      return false;
    }
    *integral = true;
    if (Eat('.')) {
      *integral = false;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      *integral = false;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    *text = std::string_view(reinterpret_cast<const char*>(begin), p_ - begin);
    // Beyond double's range protobuf's parser refuses, even for values it
    // would ignore.
    double v;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    return ec == std::errc() && ptr == text->data() + text->size();
  }

  // An unsigned integer of T's range: a JSON number of a whole value, or a
  // string of digits with an optional '+'.
  template <typename T>
  bool Unsigned(T* out) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    uint64_t v;
    if (Peek() == '"') {
      std::string_view s;
      if (!AsciiString(&s)) return false;
      if (s.starts_with('+')) s.remove_prefix(1);
      if (s.empty()) return false;
      for (char c : s)
        if (c < '0' || c > '9') return false;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    } else {
      std::string_view s;
      bool integral;
      if (!Number(&s, &integral)) return false;
      if (integral) {
        if (s == "-0") {
          v = 0;
        } else {
          auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec != std::errc() || ptr != s.data() + s.size()) return false;
        }
      } else {
        double d;
        std::from_chars(s.data(), s.data() + s.size(), d);  // checked by Number
        if (!(d >= 0 && d <= kMaxWholeDouble) || std::trunc(d) != d) return false;
        v = static_cast<uint64_t>(d);
      }
    }
    if (v > kMax) return false;
    *out = static_cast<T>(v);
    return true;
  }

  bool Bool(bool* out) {
    if (Literal("true")) {
      *out = true;
      return true;
    }
    if (Literal("false")) {
      *out = false;
      return true;
    }
    return false;
  }

  bool Timestamp(google::protobuf::Timestamp* ts) {
    std::string_view s;
    return AsciiString(&s) && StrictTimestamp(s, ts);
  }

  bool Bytes(std::string* out) {
    std::string_view s;
    return AsciiString(&s) && StrictBase64(s, out);
  }

  // Any JSON value, checked as protobuf's parser checks it, and dropped.
  bool SkipValue(int depth) {
    if (depth > kMaxSkipDepth) return false;
    switch (Peek()) {
      case '"': return String(nullptr);
      case '{':
        ++p_;
        Blanks();
        if (Eat('}')) return true;
        for (;;) {
          if (!String(nullptr)) return false;
          Blanks();
          if (!Eat(':')) return false;
          Blanks();
          if (!SkipValue(depth + 1)) return false;
          Blanks();
          if (Eat(',')) {
            Blanks();
            continue;
          }
          return Eat('}');
        }
      case '[':
        ++p_;
        Blanks();
        if (Eat(']')) return true;
        for (;;) {
          if (!SkipValue(depth + 1)) return false;
          Blanks();
          if (Eat(',')) {
            Blanks();
            continue;
          }
          return Eat(']');
        }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        std::string_view s;
        bool integral;
        return Number(&s, &integral);
      }
    }
  }

 private:
  // Moves past plain string bytes to the next special one; false at the
  // end of the text.
  bool Plain() {
    if constexpr (std::endian::native == std::endian::little) {
      while (p_ < word_end_) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (const uint64_t m = SpecialBytes(w)) {
          p_ += std::countr_zero(m) / 8;
          return p_ < end_;
        }
        p_ += 8;
      }
    }
    while (p_ < end_ && !Special(*p_)) ++p_;
    return p_ < end_;
  }

  bool Digits() {
    const unsigned char* begin = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != begin;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool Hex4(char32_t* out) {
    if (end_ - p_ < 4) return false;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = ascii::HexDigit(p_[i]);
      if (d < 0) return false;
      v = v << 4 | static_cast<char32_t>(d);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // The escape at the backslash; a lone surrogate is left to protobuf.
  bool Escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char c;
    switch (*p_++) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        char32_t r;
        if (!Hex4(&r)) return false;
        if (r >= 0xDC00 && r <= 0xDFFF) return false;
        if (r >= 0xD800 && r <= 0xDBFF) {
          char32_t low;
          if (!Eat('\\') || !Eat('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) AppendUtf8(r, out);
        return true;
      }
      default: return false;
    }
    if (out) out->push_back(c);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* word_end_;
};

// The members of an object in order: on_field(number) reads the value of
// each known member (null and a member given twice are protobuf's), unknown
// members are checked and skipped.
template <typename OnField>
bool ReadObject(Cursor& c, const FieldNames& names, OnField&& on_field) {
  if (!c.Eat('{')) return false;
  c.Blanks();
  if (c.Eat('}')) return true;
  uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    // Names with escapes or beyond ASCII are rare enough for protobuf.
    if (!c.AsciiString(&key) || key.empty()) return false;
    c.Blanks();
    if (!c.Eat(':')) return false;
    c.Blanks();
    if (const FieldNames::Field* f = names.Find(key)) {
      if ((seen & f->bit) || c.Peek() == 'n') return false;
      seen |= f->bit;
      if (!on_field(f->number)) return false;
    } else if (!c.SkipValue(0)) {
      return false;
    }
    c.Blanks();
    if (c.Eat(',')) {
      c.Blanks();
      continue;
    }
    return c.Eat('}');
  }
}

// The elements of an array in order, none of them null.
template <typename OnItem>
bool ReadArray(Cursor& c, OnItem&& on_item) {
  if (!c.Eat('[')) return false;
  c.Blanks();
  if (c.Eat(']')) return true;
  for (;;) {
    if (c.Peek() == 'n' || !on_item()) return false;
    c.Blanks();
    if (c.Eat(',')) {
      c.Blanks();
      continue;
    }
    return c.Eat(']');
  }
}

using Review = proto::Review;

bool ReadReviewData(Cursor& c, Review::ReviewData* m) {
  using M = Review::ReviewData;
  return ReadObject(c, NamesOf<M>(), [&](int number) {
    switch (number) {
      case M::kStatusFieldNumber: return c.String(m->mutable_status());
      case M::kSeverityFieldNumber: return c.String(m->mutable_severity());
      case M::kActionFieldNumber: return c.String(m->mutable_action());
      case M::kOriginIdFieldNumber: return c.String(m->mutable_origin_id());
      case M::kCreateTsFieldNumber: return c.Timestamp(m->mutable_create_ts());
      case M::kCreatedByFieldNumber: return c.String(m->mutable_created_by());
      case M::kCreatedByIdFieldNumber: return c.String(m->mutable_created_by_id());
      case M::kCreatedFromFieldNumber: return c.String(m->mutable_created_from());
      default: return false;
    }
  });
}

bool ReadComment(Cursor& c, Review::Comment* m) {
  using M = Review::Comment;
  return ReadObject(c, NamesOf<M>(), [&](int number) {
    switch (number) {
      case M::kTextFieldNumber: return c.String(m->mutable_text());
      case M::kFormatFieldNumber: return c.String(m->mutable_format());
      case M::kCreateTsFieldNumber: return c.Timestamp(m->mutable_create_ts());
      case M::kUpdateTsFieldNumber: return c.Timestamp(m->mutable_update_ts());
      case M::kCreatedByFieldNumber: return c.String(m->mutable_createdby());
      case M::kOriginIdFieldNumber: return c.String(m->mutable_origin_id());
      case M::kReviewIdFieldNumber: {
        uint64_t v;
        if (!c.Unsigned(&v)) return false;
        m->set_review_id(v);
        return true;
      }
      case M::kCreatedByIdFieldNumber: return c.String(m->mutable_created_by_id());
      default: return false;
    }
  });
}

bool ReadArtifact(Cursor& c, Review::Artifact* m) {
  using M = Review::Artifact;
  return ReadObject(c, NamesOf<M>(), [&](int number) {
    uint32_t v;
    switch (number) {
      case M::kContentFieldNumber: return c.Bytes(m->mutable_content());
      case M::kIndexFieldNumber:
        if (!c.Unsigned(&v)) return false;
        m->set_index(v);
        return true;
      case M::kLinesFieldNumber:
        if (!c.Unsigned(&v)) return false;
        m->set_lines(v);
        return true;
      case M::kGzippedFieldNumber: {
        bool b;
        if (!c.Bool(&b)) return false;
        m->set_gzipped(b);
        return true;
      }
      default: return false;
    }
  });
}

bool ReadLocation(Cursor& c, Review::Location* m) {
  using M = Review::Location;
  return ReadObject(c, NamesOf<M>(), [&](int number) {
    switch (number) {
      case M::kWarnClassFieldNumber: return c.String(m->mutable_warnclass());
      case M::kFileFieldNumber: return c.String(m->mutable_file());
      case M::kLineFieldNumber: {
        uint32_t v;
        if (!c.Unsigned(&v)) return false;
        m->set_line(v);
        return true;
      }
      case M::kDetailsFieldNumber: return c.String(m->mutable_details());
      case M::kMtidFieldNumber: return c.String(m->mutable_mtid());
      case M::kFunctionFieldNumber: return c.String(m->mutable_function());
      case M::kContentHashFieldNumber: return c.Bytes(m->mutable_content_hash());
      case M::kTraceHashFieldNumber: return c.Bytes(m->mutable_trace_hash());
      case M::kMarkerHashFieldNumber: return c.Bytes(m->mutable_marker_hash());
      case M::kToolFieldNumber: return c.String(m->mutable_tool());
      case M::kLangFieldNumber: return c.String(m->mutable_lang());
      case M::kArtifactFieldNumber: return ReadArtifact(c, m->mutable_artifact());
      default: return false;
    }
  });
}

bool ReadContainer(Cursor& c, proto::ReviewExportMeta::Container* m) {
  using M = proto::ReviewExportMeta::Container;
  return ReadObject(c, NamesOf<M>(), [&](int number) {
    switch (number) {
      case M::kIdFieldNumber: return c.String(m->mutable_id());
      case M::kNameFieldNumber: return c.String(m->mutable_name());
      default: return false;
    }
  });
}

// A map of texts to texts, each key once.
bool ReadTextMap(Cursor& c, google::protobuf::Map<std::string, std::string>* map) {
  if (!c.Eat('{')) return false;
  c.Blanks();
  if (c.Eat('}')) return true;
  std::string key;
  for (;;) {
    if (!c.String(&key)) return false;
    c.Blanks();
    if (!c.Eat(':')) return false;
    c.Blanks();
    auto [it, inserted] = map->try_emplace(key);
    if (!inserted || !c.String(&it->second)) return false;
    c.Blanks();
    if (c.Eat(',')) {
      c.Blanks();
      continue;
    }
    return c.Eat('}');
  }
}

bool ReadMeta(Cursor& c, proto::ReviewExportMeta* m) {
  using M = proto::ReviewExportMeta;
  return ReadObject(c, NamesOf<M>(), [&](int number) {
    switch (number) {
      case M::kCreateTsFieldNumber: return c.Timestamp(m->mutable_create_ts());
      case M::kCreatedByFieldNumber: return c.String(m->mutable_created_by());
      case M::kTrovirVersionFieldNumber: return c.String(m->mutable_trovir_version());
      case M::kProjectFieldNumber: return ReadContainer(c, m->mutable_project());
      case M::kBranchFieldNumber: return ReadContainer(c, m->mutable_branch());
      case M::kPropertiesFieldNumber: return ReadTextMap(c, m->mutable_properties());
      default: return false;
    }
  });
}

bool ReadReview(Cursor& c, Review* m) {
  return ReadObject(c, NamesOf<Review>(), [&](int number) {
    switch (number) {
      case Review::kInvariantFieldNumber: return c.String(m->mutable_invariant());
      case Review::kReviewDataFieldNumber: return ReadReviewData(c, m->mutable_review_data());
      case Review::kCommentsFieldNumber:
        return ReadArray(c, [&] { return ReadComment(c, m->add_comments()); });
      case Review::kLocationsFieldNumber:
        return ReadArray(c, [&] { return ReadLocation(c, m->add_locations()); });
      case Review::kIdFieldNumber: {
        uint64_t v;
        if (!c.Unsigned(&v)) return false;
        m->set_id(v);
        return true;
      }
      case Review::kMetaFieldNumber: return ReadMeta(c, m->mutable_meta());
      default: return false;
    }
  });
}

}  // namespace

bool FastReviewFromJson(std::string_view json, proto::Review* review, Padding padding) {
  Cursor c(json, padding);
  c.Blanks();
  if (!ReadReview(c, review)) return false;
  c.Blanks();
  return c.AtEnd();
}

}  // namespace rv::formats
