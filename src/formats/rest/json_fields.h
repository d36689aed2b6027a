// The JSON mapping of the REST records: the three key rules, value codecs and
// the generic ToJson / FromJson entry points.
//
// A record type R takes part by its key table kJsonKeys<R> (below), which
// names each key once, so that writing and reading cannot disagree: the
// codec writes and reads every record that has one by it (WriteKeys and
// ReadKeys). A record without one (written only, or read only, or read in
// a shape of its own) declares instead, in its own namespace,
//   void WriteFields(FieldWriter& w, const R& r);   // puts its keys, in field order
//   void ReadFields(FieldReader& r, R* out);         // gets its keys
// Each key is put with one of the three rules: FieldWriter::Always,
// FieldWriter::IfNotEmpty or FieldWriter::Nullable. An embedded record puts
// its keys at the same level through Embed.
//
// Reading follows one rule for every record: a key the record does not know
// is ignored, a missing key (or JSON null for a plain value) leaves the field
// at its empty value, keys match exactly (letter case included), and a value
// of the wrong JSON type or a bad time fails the whole read with an Error
// naming where it sits ("traces[0].line"). No exception leaves these functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "formats/rest/indirect.h"

namespace rv::formats {

// What is read, and "any value" fields: a generic value (objects keep their
// keys sorted, so a value read and written again comes out in sorted order).
using Json = nlohmann::json;
// What is written: keys stay in insertion order, which is field order.
using OrderedJson = nlohmann::ordered_json;

// Where a value sits in the document being read: a chain of member names and
// list indexes from the root, turned into text only for an error message.
struct JsonPath {
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);
  const JsonPath* parent = nullptr;
  std::string_view key;     // the member name, when index is kNoIndex
  size_t index = kNoIndex;  // the list index, otherwise
  // "traces[0].line"; empty for the root.
  std::string String() const;
};

namespace json_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsOptional<Indirect<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename T>
inline constexpr bool kAlwaysFalse = false;

// "json: cannot unmarshal string into "traces[0].line" of type uint32".
Error TypeError(const Json& got, std::string_view want, const JsonPath& path);
Error TimeError(const Error& cause, const JsonPath& path);
// A time as RFC 3339 text with the fraction's trailing zeros dropped.
Result<OrderedJson> EncodeTime(const Time& time);

template <typename T>
Result<OrderedJson> Encode(const T& value);
template <typename T>
Result<void> Decode(const Json& json, const JsonPath& path, T* out);

}  // namespace json_internal

class FieldWriter;
class FieldReader;

namespace json_internal {

// A record's keys: by its key table where it has one, else by its own
// WriteFields and ReadFields (below).
template <typename R>
void PutFields(FieldWriter& w, const R& record);
template <typename R>
void GetFields(FieldReader& r, R* record);

}  // namespace json_internal

// Whether a value counts as empty for FieldWriter::IfNotEmpty: empty text,
// zero, false, the zero time, an empty list or map, an absent optional or
// reference, a null generic value. An optional that holds an empty value is
// not empty.
template <typename T>
bool IsEmptyValue(const T& value) {
  if constexpr (json_internal::IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, Time>) {
    return value.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, Json>) {
    return value.is_null();
  } else if constexpr (std::is_same_v<T, std::string> || json_internal::IsVector<T>::value ||
                       json_internal::IsMap<T>::value) {
    return value.empty();
  } else {
    static_assert(json_internal::kAlwaysFalse<T>, "no empty form for this type");
  }
}

// Builds one JSON object, key by key, in call order. The first value that
// cannot be written (a time outside the years 0001..9999) is kept and
// returned by Finish; later calls do nothing.
class FieldWriter {
 public:
  // Written whatever the value; an absent optional or reference as null.
  template <typename T>
  void Always(const char* key, const T& value) {
    if (error_) return;
    Result<OrderedJson> json = json_internal::Encode(value);
    if (!json) {
      error_ = std::move(json).error();
      return;
    }
    object_[key] = *std::move(json);
  }
  // Left out when IsEmptyValue(value).
  template <typename T>
  void IfNotEmpty(const char* key, const T& value) {
    if (!IsEmptyValue(value)) Always(key, value);
  }
  // Written as null when not set. Only optionals are nullable.
  template <typename T>
  void Nullable(const char* key, const std::optional<T>& value) {
    Always(key, value);
  }
  // Puts the keys of an embedded record (a base class of the outer record).
  template <typename Base, typename T>
  void Embed(const T& record) {
    json_internal::PutFields(*this, static_cast<const Base&>(record));
  }
  // Drops a key an embedded record put, so that the outer field owns it.
  void Remove(const char* key) { object_.erase(key); }

  Result<OrderedJson> Finish() &&;

 private:
  OrderedJson object_ = OrderedJson::object();
  std::optional<Error> error_;
};

// Reads the keys of one JSON object. The first failure is kept and returned
// by Finish; later calls do nothing.
class FieldReader {
 public:
  FieldReader(const Json& object, const JsonPath& path) : object_(object), path_(path) {}

  // Decodes the value under key into *field; a missing key leaves it alone.
  template <typename T>
  void Get(const char* key, T* field) {
    if (error_) return;
    auto it = object_.find(key);
    if (it == object_.end()) return;
    const JsonPath path{&path_, it.key()};
    if (Result<void> r = json_internal::Decode(*it, path, field); !r) error_ = std::move(r).error();
  }
  // Reads the keys of an embedded record (a base class of the outer record).
  template <typename Base, typename T>
  void Embed(T* record) {
    json_internal::GetFields(*this, static_cast<Base*>(record));
  }

  Result<void> Finish() &&;

 private:
  const Json& object_;
  const JsonPath& path_;
  std::optional<Error> error_;
};

// The rows of a key table, each made by one of the functions below them.
enum class Put {
  kAlways,      // FieldWriter::Always
  kIfNotEmpty,  // FieldWriter::IfNotEmpty
  kNullable,    // FieldWriter::Nullable
};

template <Put kPut, typename R, typename M, typename Base, typename Hidden>
struct HidingKeyRow;

// The member under key, written by the rule kPut.
template <Put kPut, typename R, typename M>
struct KeyRow {
  const char* key;
  M R::*member;

  // The same key, taking over the key of that name which an embedded record
  // (an earlier Embed row) puts: the embedded record's value is not written,
  // and its member stays empty when read.
  template <typename Base, typename Hidden>
  constexpr HidingKeyRow<kPut, R, M, Base, Hidden> Hiding(Hidden Base::*hidden) const {
    return {*this, hidden};
  }
};

template <Put kPut, typename R, typename M, typename Base, typename Hidden>
struct HidingKeyRow {
  KeyRow<kPut, R, M> row;
  Hidden Base::*hidden;
};

// The keys of the base record Base, at this level.
template <typename Base>
struct EmbedRow {};

// A member that is neither written nor read, listed so that the table
// accounts for every member of its record.
template <typename R, typename M>
struct NotInJsonRow {
  M R::*member;
};

template <typename R, typename M>
constexpr KeyRow<Put::kAlways, R, M> Always(const char* key, M R::*member) {
  return {key, member};
}
template <typename R, typename M>
constexpr KeyRow<Put::kIfNotEmpty, R, M> IfNotEmpty(const char* key, M R::*member) {
  return {key, member};
}
template <typename R, typename M>
constexpr KeyRow<Put::kNullable, R, std::optional<M>> Nullable(const char* key,
                                                               std::optional<M> R::*member) {
  return {key, member};
}
template <typename Base>
constexpr EmbedRow<Base> Embed() {
  return {};
}
template <typename R, typename M>
constexpr NotInJsonRow<R, M> NotInJson(M R::*member) {
  return {member};
}

// The key table of record R, specialised once next to the record: a tuple
// of rows, one per member (an embedded base record is one row), in field
// order, which is the order the keys are written in.
//   template <>
//   inline constexpr auto kJsonKeys<R> = std::tuple{
//       Always("id", &R::id),
//       IfNotEmpty("name", &R::name),
//   };
template <typename R>
inline constexpr std::nullptr_t kJsonKeys = nullptr;

template <typename R>
concept HasKeyTable = !std::is_same_v<std::remove_cv_t<decltype(kJsonKeys<R>)>, std::nullptr_t>;

namespace json_internal {

template <typename R, Put kPut, typename M>
void WriteRow(FieldWriter& w, const R& record, const KeyRow<kPut, R, M>& row) {
  const M& value = record.*row.member;
  if constexpr (kPut == Put::kAlways) {
    w.Always(row.key, value);
  } else if constexpr (kPut == Put::kIfNotEmpty) {
    w.IfNotEmpty(row.key, value);
  } else {
    w.Nullable(row.key, value);
  }
}
template <typename R, Put kPut, typename M, typename Base, typename Hidden>
void WriteRow(FieldWriter& w, const R& record, const HidingKeyRow<kPut, R, M, Base, Hidden>& row) {
  // The own key owns its place, also when it is left out and the embedded
  // record's is not.
  w.Remove(row.row.key);
  WriteRow(w, record, row.row);
}
template <typename R, typename Base>
void WriteRow(FieldWriter& w, const R& record, EmbedRow<Base>) {
  w.Embed<Base>(record);
}
template <typename R, typename M>
void WriteRow(FieldWriter&, const R&, NotInJsonRow<R, M>) {}

template <typename R, Put kPut, typename M>
void ReadRow(FieldReader& r, R* record, const KeyRow<kPut, R, M>& row) {
  r.Get(row.key, &(record->*row.member));
}
template <typename R, Put kPut, typename M, typename Base, typename Hidden>
void ReadRow(FieldReader& r, R* record, const HidingKeyRow<kPut, R, M, Base, Hidden>& row) {
  record->*row.hidden = Hidden{};
  ReadRow(r, record, row.row);
}
template <typename R, typename Base>
void ReadRow(FieldReader& r, R* record, EmbedRow<Base>) {
  r.Embed<Base>(record);
}
template <typename R, typename M>
void ReadRow(FieldReader&, R*, NotInJsonRow<R, M>) {}

}  // namespace json_internal

// The keys of a record with a key table, as the codec writes and reads them.
template <HasKeyTable R>
void WriteKeys(FieldWriter& w, const R& record) {
  std::apply([&](const auto&... row) { (json_internal::WriteRow(w, record, row), ...); },
             kJsonKeys<R>);
}
template <HasKeyTable R>
void ReadKeys(FieldReader& r, R* record) {
  std::apply([&](const auto&... row) { (json_internal::ReadRow(r, record, row), ...); },
             kJsonKeys<R>);
}

namespace json_internal {

template <typename R>
void PutFields(FieldWriter& w, const R& record) {
  if constexpr (HasKeyTable<R>) {
    WriteKeys(w, record);
  } else {
    WriteFields(w, record);
  }
}
template <typename R>
void GetFields(FieldReader& r, R* record) {
  if constexpr (HasKeyTable<R>) {
    ReadKeys(r, record);
  } else {
    ReadFields(r, record);
  }
}

}  // namespace json_internal

// A value (record, list, map, text, number, time, ...) as JSON.
template <typename T>
Result<OrderedJson> ToJson(const T& value) {
  return json_internal::Encode(value);
}

// A value of type T read from JSON.
template <typename T>
Result<T> FromJson(const Json& json) {
  T value{};
  RV_TRY(json_internal::Decode(json, JsonPath{}, &value));
  return value;
}

// Parses one JSON text (nothing but blanks may follow the value) from
// outside: a text nested deeper than kMaxJsonNesting levels
// (base/bounded_json.h) is refused like malformed JSON, so every value read
// here and its copies are bounded in depth.
Result<Json> ParseJson(std::string_view text);

// The compact JSON text of a value, escaped as the server's own encoder does:
// "<", ">" and "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and
// \u2029; bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const OrderedJson& json);

template <typename T>
Result<std::string> ToJsonText(const T& value) {
  OrderedJson json = RV_TRY(ToJson(value));
  return JsonText(json);
}

template <typename T>
Result<T> FromJsonText(std::string_view text) {
  Json json = RV_TRY(ParseJson(text));
  return FromJson<T>(json);
}

namespace json_internal {

template <typename T>
Result<void> DecodeInteger(const Json& json, const JsonPath& path, std::string_view want, T* out) {
  if (json.is_number_unsigned()) {
    const uint64_t u = json.get<uint64_t>();
    if (!std::in_range<T>(u)) return Fail(TypeError(json, want, path));
    *out = static_cast<T>(u);
  } else if (json.is_number_integer()) {
    const int64_t i = json.get<int64_t>();
    if (!std::in_range<T>(i)) return Fail(TypeError(json, want, path));
    *out = static_cast<T>(i);
  } else {
    return Fail(TypeError(json, want, path));
  }
  return {};
}

template <typename T>
constexpr std::string_view IntegerName() {
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  return "integer";
}

template <typename T>
Result<OrderedJson> Encode(const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (!value.has_value()) return OrderedJson(nullptr);
    return Encode(*value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return OrderedJson(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    return EncodeTime(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return OrderedJson(value);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    OrderedJson list = OrderedJson::array();
    for (const auto& element : value) list.push_back(RV_TRY(Encode(element)));
    return list;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, element] : value) object[key] = RV_TRY(Encode(element));
    return object;
  } else {
    FieldWriter writer;
    PutFields(writer, value);
    return std::move(writer).Finish();
  }
}

template <typename T>
Result<void> Decode(const Json& json, const JsonPath& path, T* out) {
  if constexpr (IsOptional<T>::value) {
    if (json.is_null()) {
      out->reset();
      return {};
    }
    return Decode(json, path, &out->emplace());
  } else if constexpr (std::is_same_v<T, Json>) {
    *out = json;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    // null clears a list or map, like an absent one.
    if (json.is_null()) {
      out->clear();
      return {};
    }
    if constexpr (IsVector<T>::value) {
      if (!json.is_array()) return Fail(TypeError(json, "array", path));
      out->clear();
      out->reserve(json.size());
      size_t index = 0;
      for (const Json& element : json) {
        typename T::value_type item{};
        RV_TRY(Decode(element, JsonPath{&path, {}, index++}, &item));
        out->push_back(std::move(item));
      }
    } else {
      if (!json.is_object()) return Fail(TypeError(json, "object", path));
      for (auto it = json.begin(); it != json.end(); ++it)
        RV_TRY(Decode(*it, JsonPath{&path, it.key()}, &(*out)[it.key()]));
    }
  } else if (json.is_null()) {
    // null leaves a plain value as it is.
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) return Fail(TypeError(json, "string", path));
    *out = json.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) return Fail(TypeError(json, "bool", path));
    *out = json.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(json, path, IntegerName<T>(), out);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!json.is_string()) return Fail(TypeError(json, "time", path));
    Result<Time> time = ParseRFC3339(json.get_ref<const std::string&>());
    if (!time) return Fail(TimeError(time.error(), path));
    *out = *time;
  } else if constexpr (IsArray<T>::value) {
    // A fixed-size list: missing elements stay empty, extra ones are ignored.
    if (!json.is_array()) return Fail(TypeError(json, "array", path));
    for (size_t i = 0; i < out->size() && i < json.size(); ++i)
      RV_TRY(Decode(json[i], JsonPath{&path, {}, i}, &(*out)[i]));
  } else {
    if (!json.is_object()) return Fail(TypeError(json, "object", path));
    FieldReader reader(json, path);
    GetFields(reader, out);
    return std::move(reader).Finish();
  }
  return {};
}

}  // namespace json_internal
}  // namespace rv::formats
