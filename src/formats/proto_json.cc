/*
 * Converts protobuf messages to JSON text and back. Writer walks a message by reflection and
 * appends to the caller's string. It writes only the fields that are set, in descriptor order, and
 * sorts map entries by their key text. It writes 64-bit integers, Timestamp and Duration as JSON
 * strings. If writing fails, AppendMessageJson cuts the string back to its old length. Parsing
 * clears the message, ignores unknown fields and rewrites the parser's error message so that any
 * input it quotes passes through Excerpt.
 */
#include "formats/proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/base64.h"
#include "base/bounded_json.h"
#include "base/format.h"
#include "base/time.h"
#include "base/utf8.h"

namespace rv::formats {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// WriteMessage matches these full names and writes such messages as one JSON string instead of an
// object.
constexpr std::string_view kTimestamp = "google.protobuf.Timestamp";
constexpr std::string_view kDuration = "google.protobuf.Duration";

// Writer keeps references to the options and the output string, so it must not outlive either of
// them.
class Writer {
 public:
  Writer(const JsonWriteOptions& options, std::string* out) : options_(options), out_(*out) {}

  Result<void> WriteMessage(const Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    if (d->full_name() == kTimestamp) return WriteTimestamp(m);
    if (d->full_name() == kDuration) return WriteDuration(m);
    const Reflection* r = m.GetReflection();
    out_.push_back('{');
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A repeated field with no elements and a singular field that HasField reports as unset are
      // both left out of the object.
      if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
      if (!first) out_.push_back(',');
      first = false;
      // Each member starts on a new line, one level deeper than the braces around it.
      Break(depth + 1);
      AppendString(options_.camel_case_names ? f->json_name() : f->name());
      out_.push_back(':');
      if (options_.indent) out_.push_back(' ');
      if (f->is_map()) {
        RV_TRY(WriteMap(m, f, depth + 1));
      } else if (f->is_repeated()) {
        out_.push_back('[');
        const int n = r->FieldSize(m, f);
        for (int k = 0; k < n; ++k) {
          if (k) out_.push_back(',');
          Break(depth + 2);
          RV_TRY(WriteValue(m, f, k, depth + 2));
        }
        Break(depth + 1);
        out_.push_back(']');
      } else {
        RV_TRY(WriteValue(m, f, -1, depth + 1));
      }
    }
    // An object with no members is written as "{}" with no line break inside it.
    if (!first) Break(depth);
    out_.push_back('}');
    return {};
  }

 private:
  // With indent 2 and depth 3 this writes a newline and then 6 spaces; with indent 0 it writes
  // nothing, which gives compact output.
  void Break(int depth) {
    if (!options_.indent) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * options_.indent, ' ');
  }

  // Entries are sorted by key text, so the output does not depend on the map's storage order. The
  // comparison is on text, so integer keys 10 and 9 come out as "10" before "9".
  Result<void> WriteMap(const Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    const int n = r->FieldSize(m, f);
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    struct Entry {
      std::string key;
      const Message* entry;
    };
    std::vector<Entry> entries;
    entries.reserve(n);
    for (int k = 0; k < n; ++k) {
      const Message& e = r->GetRepeatedMessage(m, f, k);
      entries.push_back({KeyText(e, key_field), &e});
    }
    // A stable sort keeps entries with equal key text in the order reflection gave them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    out_.push_back('{');
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k) out_.push_back(',');
      Break(depth + 1);
      // Only string keys can fail this check, because the other key texts are made of ASCII digits
      // or "true"/"false".
      RV_TRY(CheckUtf8(entries[k].key, key_field));
      AppendString(entries[k].key);
      out_.push_back(':');
      if (options_.indent) out_.push_back(' ');
      RV_TRY(WriteValue(*entries[k].entry, value_field, -1, depth + 1));
    }
    if (!entries.empty()) Break(depth);
    out_.push_back('}');
    return {};
  }

  static std::string KeyText(const Message& e, const FieldDescriptor* f) {
    const Reflection* r = e.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: return r->GetString(e, f);
      case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(e, f));
      case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(e, f));
      case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(e, f));
      case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(e, f));
      case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(e, f) ? "true" : "false";
      // Any other type gives an empty key text.
      default: return {};
    }
  }

  // One value of field f: element k of a repeated field, or the field itself (k < 0).
  Result<void> WriteValue(const Message& m, const FieldDescriptor* f, int k, int depth) {
    const Reflection* r = m.GetReflection();
    const bool rep = k >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendNumber(rep ? r->GetRepeatedInt32(m, f, k) : r->GetInt32(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendNumber(rep ? r->GetRepeatedUInt32(m, f, k) : r->GetUInt32(m, f));
        return {};
      // 64-bit integers are written inside quotes, for example "12".
      case FieldDescriptor::CPPTYPE_INT64:
        out_.push_back('"');
        AppendNumber(rep ? r->GetRepeatedInt64(m, f, k) : r->GetInt64(m, f));
        out_.push_back('"');
        return {};
      case FieldDescriptor::CPPTYPE_UINT64:
        out_.push_back('"');
        AppendNumber(rep ? r->GetRepeatedUInt64(m, f, k) : r->GetUInt64(m, f));
        out_.push_back('"');
        return {};
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(rep ? r->GetRepeatedDouble(m, f, k) : r->GetDouble(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(rep ? r->GetRepeatedFloat(m, f, k) : r->GetFloat(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, k) : r->GetBool(m, f)) ? "true" : "false";
        return {};
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = rep ? r->GetRepeatedEnumValue(m, f, k) : r->GetEnumValue(m, f);
        // An enum number that has no named value is written as a bare number.
        if (const auto* ev = f->enum_type()->FindValueByNumber(v)) {
          AppendString(ev->name());
        } else {
          AppendNumber(v);
        }
        return {};
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // The reflection call may return a reference into scratch, so scratch must stay alive
        // while s is in use.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, k, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        // Bytes are written as base64 inside quotes and are not checked as UTF-8.
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out_.push_back('"');
          AppendBase64(s, &out_);
          out_.push_back('"');
          return {};
        }
        RV_TRY(CheckUtf8(s, f));
        AppendString(s);
        return {};
      }
      // The caller has already added the nesting level, so a nested message is written at the
      // depth it is given.
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(rep ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f), depth);
    }
    return {};
  }

  static Result<void> CheckUtf8(std::string_view s, const FieldDescriptor* f) {
    if (utf8::Valid(s)) return {};
    return Fail(Errorf("field %s contains invalid UTF-8", f->full_name()));
  }

  template <typename T>
  void AppendNumber(T v) {
    // 24 bytes hold the longest 64-bit value, "-9223372036854775808", which is 20 characters.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  template <typename T>
  void AppendFloat(T v) {
    // JSON numbers cannot hold NaN or infinities, so these are written as quoted words.
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      char buf[32];
      // Without a precision, to_chars writes the shortest text that reads back as the same value.
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, res.ptr);
    }
  }

  // Runs of bytes that need no escape are copied in one append. Only control bytes, the quote and
  // the backslash are escaped. For example, a"b is written as "a", then \", then "b". Bytes of
  // 0x80 and above pass through unchanged, which is why callers check UTF-8 first.
  void AppendString(std::string_view s) {
    out_.push_back('"');
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = s[i];
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.substr(plain, i - plain));
      plain = i + 1;
      AppendJsonEscape(c, &out_);
    }
    out_.append(s.substr(plain));
    out_.push_back('"');
  }

  // Field 1 holds the seconds and field 2 holds the nanos.
  static void SecondsAndNanos(const Message& m, int64_t* seconds, int32_t* nanos) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    *seconds = r->GetInt64(m, d->FindFieldByNumber(1));
    *nanos = r->GetInt32(m, d->FindFieldByNumber(2));
  }

  Result<void> WriteTimestamp(const Message& m) {
    Time t;
    SecondsAndNanos(m, &t.seconds, &t.nanos);
    // The time is formatted with a zero UTC offset.
    t.offset_seconds = 0;
    auto text = FormatRFC3339(t, Fraction::kGroups);
    if (!text) return Fail(Errorf("invalid google.protobuf.Timestamp: %w", text.error()));
    AppendString(*text);
    return {};
  }

  Result<void> WriteDuration(const Message& m) {
    int64_t seconds;
    int32_t nanos;
    SecondsAndNanos(m, &seconds, &nanos);
    constexpr int64_t kMax = 315576000000;
    // Besides the range limits, the two fields must not have opposite signs.
    if (seconds < -kMax || seconds > kMax || nanos <= -1000000000 || nanos >= 1000000000 ||
        (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0))
      return Fail(Errorf("invalid google.protobuf.Duration: %v seconds, %v nanos", seconds, nanos));
    std::string text;
    // The sign can come from nanos alone: 0 seconds and -500000000 nanos is written as "-0.500s".
    if (seconds < 0 || nanos < 0) text.push_back('-');
    text += std::to_string(seconds < 0 ? -seconds : seconds);
    if (nanos != 0) {
      const int32_t n = nanos < 0 ? -nanos : nanos;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%09d", n);
      std::string_view digits(buf, 9);
      // The nanos are cut to 3 or 6 digits when the dropped digits are all zero. For example,
      // 500000000 gives "500" and 1000 gives "000001", while 1500 keeps all nine digits,
      // "000001500".
      if (n % 1000000 == 0) {
        digits = digits.substr(0, 3);
      } else if (n % 1000 == 0) {
        digits = digits.substr(0, 6);
      }
      text += '.';
      text += digits;
    }
    text += 's';
    AppendString(text);
    return {};
  }

  const JsonWriteOptions& options_;
  std::string& out_;
};

}  // namespace

Result<void> AppendMessageJson(const Message& message, const JsonWriteOptions& options,
                               std::string* out) {
  // On failure the string is cut back to mark, so any text the caller had before the call stays as
  // it was.
  const size_t mark = out->size();
  Writer w(options, out);
  auto r = w.WriteMessage(message, 0);
  if (!r) out->resize(mark);
  return r;
}

Result<std::string> MessageToJson(const Message& message, const JsonWriteOptions& options) {
  std::string out;
  RV_TRY(AppendMessageJson(message, options, &out));
  return out;
}

namespace {

// The bytes about a syntax fault without the parts of characters at its
// ends: the parser cuts them out of the text by bytes.
std::string_view WholeCharactersAbout(std::string_view around) {
  // A UTF-8 character has at most three continuation bytes, so at most three are dropped from the
  // front. utf8::CutTail gives the number of bytes to drop from the back.
  for (int k = 0;
       k < 3 && !around.empty() && (static_cast<unsigned char>(around[0]) & 0xC0) == 0x80; ++k) {
    around.remove_prefix(1);
  }
  around.remove_suffix(utf8::CutTail(around));
  return around;
}

// A value as the parser's message gives it, the input in it as an excerpt:
// a text in double quotes, a time's fault as "Field '<name>', <reason>:
// <value>" or "..., value is <value>", anything else as it is.
std::string ValueExcerpt(std::string_view value) {
  // For example, "abc" with its quotes is passed to Excerpt as abc and then quoted again.
  if (value.size() >= 2 && value.starts_with('"') && value.ends_with('"')) {
    return "\"" + Excerpt(value.substr(1, value.size() - 2)) + "\"";
  }
  if (value.starts_with("Field '")) {
    for (std::string_view before : {": ", ", value is "}) {
      if (const size_t at = value.find(before); at != std::string_view::npos) {
        return std::string(value.substr(0, at + before.size())) +
               Excerpt(value.substr(at + before.size()));
      }
    }
  }
  return Excerpt(value);
}

// The protobuf parser's message with the input it quotes as excerpts. A
// syntax fault is its reason, the bytes about the place and a caret under
// it, a line each, which become one line; a value a field does not take is
// "(<path>): invalid value <value> for type <type>", the path holding the
// input's map keys. Any other message is quoted as an excerpt whole.
std::string ParserMessage(std::string_view m) {
  // A syntax fault must be exactly three lines. A message with one line break, or with more than
  // two, is joined into one line through OneLine.
  if (const size_t first = m.find('\n'); first != std::string_view::npos) {
    const size_t second = m.find('\n', first + 1);
    if (second == std::string_view::npos || m.find('\n', second + 1) != std::string_view::npos) {
      return Excerpt(OneLine(m));
    }
    const std::string_view around = m.substr(first + 1, second - first - 1);
    return Excerpt(m.substr(0, first)) + " " + Excerpt(WholeCharactersAbout(around)) + " " +
           Excerpt(m.substr(second + 1));
  }
  static constexpr std::string_view kInvalid = ": invalid value ";
  static constexpr std::string_view kForType = " for type ";
  const size_t value_at = m.find(kInvalid);
  // The type is found with rfind, so a value that itself contains " for type " stays part of the
  // value.
  const size_t type_at = m.rfind(kForType);
  // If " for type " starts before the end of ": invalid value ", the message does not have the
  // expected shape and is quoted whole.
  if (value_at == std::string_view::npos || type_at == std::string_view::npos ||
      type_at < value_at + kInvalid.size()) {
    return Excerpt(m);
  }
  std::string_view path = m.substr(0, value_at);
  std::string out;
  if (path.size() >= 2 && path.starts_with('(') && path.ends_with(')')) {
    out = "(" + Excerpt(path.substr(1, path.size() - 2)) + ")";
  } else {
    out = Excerpt(path);
  }
  const size_t value_from = value_at + kInvalid.size();
  return out + std::string(kInvalid) + ValueExcerpt(m.substr(value_from, type_at - value_from)) +
         std::string(m.substr(type_at));
}

}  // namespace

Result<void> MessageFromJson(std::string_view json, Message* message) {
  // The message is cleared first, so nothing from earlier contents is left when parsing fails
  // partway.
  message->Clear();
  google::protobuf::util::JsonParseOptions options;
  // Fields the message does not declare are skipped and do not cause an error.
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), message, options);
  if (status.ok()) return {};
  return Fail(
      Error(ParserMessage(std::string_view(status.message().data(), status.message().size()))));
}

Result<void> MessageFromOutsideJson(std::string_view json, Message* message) {
  message->Clear();
  // The nesting check runs before the parser sees the text. If it fails, the message is left
  // cleared and the parser is never called.
  RV_TRY(CheckJsonNesting(json));
  return MessageFromJson(json, message);
}

void AppendJsonEscape(unsigned char c, std::string* out) {
  switch (c) {
    case '"': *out += "\\\""; break;
    case '\\': *out += "\\\\"; break;
    case '\b': *out += "\\b"; break;
    case '\f': *out += "\\f"; break;
    case '\n': *out += "\\n"; break;
    case '\r': *out += "\\r"; break;
    case '\t': *out += "\\t"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out->append(u, 6);
    }
  }
}

}  // namespace rv::formats
