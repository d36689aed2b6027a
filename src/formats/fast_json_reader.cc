#include "formats/fast_json_reader.h"

#include <google/protobuf/descriptor.h>
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/base64.h"
#include "base/time.h"

namespace rv::formats {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using simdjson::dom::element;
using simdjson::dom::element_type;

// The fields of a message type by both names the JSON mapping accepts.
const std::unordered_map<std::string, const FieldDescriptor*>& FieldsByName(const Descriptor* d) {
  static std::mutex mu;
  static std::unordered_map<
      const Descriptor*, std::unique_ptr<std::unordered_map<std::string, const FieldDescriptor*>>>
      cache;
  std::lock_guard lock(mu);
  auto& slot = cache[d];
  if (!slot) {
    slot = std::make_unique<std::unordered_map<std::string, const FieldDescriptor*>>();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      slot->emplace(f->name(), f);
      slot->emplace(f->json_name(), f);
    }
  }
  return *slot;
}

// A field found in a thread's own copy of the name table, so that the lock
// is taken once per message type and thread.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  thread_local std::unordered_map<const Descriptor*,
                                  const std::unordered_map<std::string, const FieldDescriptor*>*>
      local;
  auto& table = local[d];
  if (!table) table = &FieldsByName(d);
  // Heterogeneous lookup needs C++20 hash support in the map's type; a short
  // string copy is cheap next to parsing.
  auto it = table->find(std::string(key));
  return it == table->end() ? nullptr : it->second;
}

// A non-negative decimal without a sign, a leading zero or anything else.
template <typename T>
bool Digits(std::string_view s, T* out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// An integer of the field's kind from a JSON integer or a digit string.
template <typename T>
bool Integer(element v, T* out) {
  using Limits = std::numeric_limits<T>;
  switch (v.type()) {
    case element_type::INT64: {
      const int64_t i = v.get_int64().value_unsafe();
      if (i < static_cast<int64_t>(Limits::min())) return false;
      if (i >= 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max())) return false;
      *out = static_cast<T>(i);
      return true;
    }
    case element_type::UINT64: {
      const uint64_t u = v.get_uint64().value_unsafe();
      if (u > static_cast<uint64_t>(Limits::max())) return false;
      *out = static_cast<T>(u);
      return true;
    }
    case element_type::STRING: {
      std::string_view s = v.get_string().value_unsafe();
      return Digits(s, out);
    }
    default: return false;
  }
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
bool StrictTimestamp(std::string_view s, int64_t* seconds, int32_t* nanos) {
  if (s.size() < 20 || s[10] != 'T' || s.back() != 'Z' || s.starts_with("0000")) return false;
  if (s[19] == '.' && s.size() - 21 > 9) return false;  // the digits between '.' and 'Z'
  if (s[19] != '.' && s.size() != 20) return false;
  Result<Time> t = ParseRFC3339(s);
  if (!t) return false;
  *seconds = t->seconds;
  *nanos = t->nanos;
  return true;
}

bool ReadObject(simdjson::dom::object object, Message* m);

bool ReadTimestamp(element v, Message* m) {
  if (v.type() != element_type::STRING) return false;
  int64_t seconds;
  int32_t nanos;
  if (!StrictTimestamp(v.get_string().value_unsafe(), &seconds, &nanos)) return false;
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  r->SetInt64(m, d->FindFieldByNumber(1), seconds);
  r->SetInt32(m, d->FindFieldByNumber(2), nanos);
  return true;
}

bool ReadMessageValue(element v, Message* m) {
  if (m->GetDescriptor()->full_name() == "google.protobuf.Timestamp") return ReadTimestamp(v, m);
  // Other well-known types have JSON forms of their own.
  if (m->GetDescriptor()->file()->name().starts_with("google/protobuf/")) return false;
  if (v.type() != element_type::OBJECT) return false;
  return ReadObject(v.get_object().value_unsafe(), m);
}

// One value of a singular field, or one element of a repeated one.
bool ReadValue(element v, const FieldDescriptor* f, Message* m) {
  const Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      if (v.type() != element_type::STRING) return false;
      std::string_view s = v.get_string().value_unsafe();
      std::string bytes;
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        if (!StrictBase64(s, &bytes)) return false;
      } else {
        bytes.assign(s);
      }
      rep ? r->AddString(m, f, std::move(bytes)) : r->SetString(m, f, std::move(bytes));
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!Integer(v, &x)) return false;
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!Integer(v, &x)) return false;
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!Integer(v, &x)) return false;
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!Integer(v, &x)) return false;
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (v.type() != element_type::BOOL) return false;
      const bool b = v.get_bool().value_unsafe();
      rep ? r->AddBool(m, f, b) : r->SetBool(m, f, b);
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ReadMessageValue(v, rep ? r->AddMessage(m, f) : r->MutableMessage(m, f));
    default: return false;  // enumerations and floating point: left to protobuf
  }
}

// A map of texts to texts, each key once.
bool ReadMap(element v, const FieldDescriptor* f, Message* m) {
  if (v.type() != element_type::OBJECT) return false;
  const Descriptor* entry = f->message_type();
  const FieldDescriptor* key = entry->map_key();
  const FieldDescriptor* value = entry->map_value();
  if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING ||
      value->cpp_type() != FieldDescriptor::CPPTYPE_STRING ||
      value->type() == FieldDescriptor::TYPE_BYTES)
    return false;
  std::unordered_set<std::string_view> seen;
  const Reflection* r = m->GetReflection();
  const simdjson::dom::object entries = v.get_object().value_unsafe();
  for (auto [k, val] : entries) {
    if (!seen.insert(k).second || val.type() != element_type::STRING) return false;
    Message* e = r->AddMessage(m, f);
    e->GetReflection()->SetString(e, key, std::string(k));
    e->GetReflection()->SetString(e, value, std::string(val.get_string().value_unsafe()));
  }
  return true;
}

bool ReadObject(simdjson::dom::object object, Message* m) {
  const Descriptor* d = m->GetDescriptor();
  std::vector<bool> seen(static_cast<size_t>(d->field_count()), false);
  for (auto [key, v] : object) {
    if (key.empty()) return false;  // protobuf refuses a member without a name
    const FieldDescriptor* f = FindField(d, key);
    if (!f) continue;  // unknown fields are ignored
    if (seen[static_cast<size_t>(f->index())]) return false;
    seen[static_cast<size_t>(f->index())] = true;
    if (v.type() == element_type::NULL_VALUE) return false;
    if (f->is_map()) {
      if (!ReadMap(v, f, m)) return false;
    } else if (f->is_repeated()) {
      if (v.type() != element_type::ARRAY) return false;
      const simdjson::dom::array items = v.get_array().value_unsafe();
      for (element item : items) {
        if (item.type() == element_type::NULL_VALUE || !ReadValue(item, f, m)) return false;
      }
    } else if (f->containing_oneof() && !f->containing_oneof()->is_synthetic()) {
      return false;  // which member wins is protobuf's business
    } else if (!ReadValue(v, f, m)) {
      return false;
    }
  }
  return true;
}

}  // namespace

static_assert(simdjson::SIMDJSON_PADDING <= 64, "callers promise 64 bytes after the text");

bool FastMessageFromJson(std::string_view json, Message* message, bool padded) {
  // \u escapes (surrogates above all) are where JSON readers differ.
  if (json.find("\\u") != std::string_view::npos) return false;
  thread_local simdjson::dom::parser parser;
  element root;
  if (parser.parse(json.data(), json.size(), !padded).get(root) != simdjson::SUCCESS) return false;
  if (root.type() != element_type::OBJECT) return false;
  return ReadObject(root.get_object().value_unsafe(), message);
}

}  // namespace rv::formats
