// Values that rules derive from a review: field values, line values, the
// untriaged test and module-version stripping. Free functions over a review,
// so that callers may compute them once per review and keep them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/exchange_pub.pb.h"

namespace rv::engine {

// The location field names. Each is also a text constant of both rule
// environments holding its own name.
inline constexpr std::string_view kLocationFieldNames[] = {
    "line",       "warnclass",   "function",     "tool", "lang",      "details",
    "trace_hash", "marker_hash", "content_hash", "file", "invariant", "mtid"};

// What a field name selects for field values.
enum class Field : uint8_t {
  kNone,  // nothing: "line", the empty name and every unknown name
  kInvariant,
  kWarnClass,
  kFile,
  kFunction,
  kDetails,
  kMtid,
  kTool,
  kLang,
  kTraceHash,
  kMarkerHash,
  kContentHash,
};
// How many Field values there are.
inline constexpr size_t kFieldCount = static_cast<size_t>(Field::kContentHash) + 1;

// "invariant", written exactly so, selects the invariant. Any other name is
// lower-cased code point by code point and selects the location field of
// that name, so "WarnClass" selects kWarnClass, while "Invariant", "line" and
// "LINE" select nothing.
Field ClassifyField(std::string_view name);

// The field values of one review for one field: sorted byte-wise, duplicates
// removed. Texts are views into the review; hashes, as lower-case hex, live in
// the list's own storage. A list stays valid while the review's invariant and
// locations are unchanged (rules never change them). It is move-only because
// it may point into itself; moving keeps the views valid.
class FieldValueList {
 public:
  FieldValueList() = default;
  FieldValueList(FieldValueList&&) = default;
  FieldValueList& operator=(FieldValueList&&) = default;
  FieldValueList(const FieldValueList&) = delete;
  FieldValueList& operator=(const FieldValueList&) = delete;

  std::span<const std::string_view> Values() const { return values_; }
  bool Empty() const { return values_.empty(); }
  bool Contains(std::string_view value) const;

 private:
  friend void CollectFieldValues(const proto::Review& review, Field field, FieldValueList* out);
  std::vector<std::string_view> values_;
  std::vector<char> hex_;  // a vector, not a string: its buffer survives moves
};

// Fills *out with the field values of the review, reusing its storage.
void CollectFieldValues(const proto::Review& review, Field field, FieldValueList* out);
// The field values for a field name; none for an absent review.
FieldValueList FieldValues(const proto::Review* review, std::string_view name);

// Fills *out with the sorted, unique line of every location (the field's
// unsigned 32 bits, widened).
void CollectLineValues(const proto::Review& review, std::vector<int64_t>* out);
// The line values; none for an absent review.
std::vector<int64_t> LineValues(const proto::Review* review);

// Whether the review has review data whose status, severity and action are
// exactly "Undecided", "Unspecified" and "Undecided" (the untriaged words of
// formats/markup_vocabulary.h).
bool IsUntriaged(const proto::Review& review);

// Removes module versions from a path. A text shorter than two bytes comes
// back unchanged. Otherwise an "@" starts a skipped stretch and is itself
// dropped; the stretch ends at a "/" or "\", which is kept. Invalid UTF-8
// comes out as U+FFFD, one per bad byte. The result is at most three times
// as long as the path.
std::string StripGoVersion(std::string_view path);
// The same, appended to *out.
void AppendStripGoVersion(std::string_view path, std::string* out);

}  // namespace rv::engine
