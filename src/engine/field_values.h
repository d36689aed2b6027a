// Values that rules derive from a review: field values, line values, the
// untriaged test, module-version stripping and the cut values. Free
// functions over a review, so that callers may compute them once per review
// and keep them.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/exchange_pub.pb.h"

namespace rv::engine {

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

// A location field name and the field it selects.
struct FieldName {
  std::string_view name;
  Field field;
};
// The location field names, the one table of them: ClassifyField reads it,
// and each name is also a text constant of both rule environments holding
// its own name, in this order. "line" selects no field (the line values
// stand apart), "invariant" the invariant.
inline constexpr FieldName kLocationFields[] = {
    {"line", Field::kNone},
    {"warnclass", Field::kWarnClass},
    {"function", Field::kFunction},
    {"tool", Field::kTool},
    {"lang", Field::kLang},
    {"details", Field::kDetails},
    {"trace_hash", Field::kTraceHash},
    {"marker_hash", Field::kMarkerHash},
    {"content_hash", Field::kContentHash},
    {"file", Field::kFile},
    {"invariant", Field::kInvariant},
    {"mtid", Field::kMtid},
};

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

// What the comparing functions compare of one review, for the pair index to
// derive its keys from exactly what the functions compare, and for the rule
// context to keep per review.

// Where the expression's leftmost match is cut off a value: the start
// (match_suffix_re, match_go_path) or the end (match_prefix_re).
enum class CutAt : uint8_t { kStart, kEnd };
// The value with the expression's leftmost match cut off, when that match is
// not empty and its text stands at that end of the value (what is tested is
// the matched text, not where it matched); otherwise the value itself.
std::string_view CutMatch(const RE2& re, std::string_view value, CutAt at);
// The review's field values (CollectFieldValues into *values), each cut by
// CutMatch: what match_suffix_re and match_prefix_re compare. The views
// point into the review or *values.
void CutFieldValues(const proto::Review& review, Field field, const RE2& re, CutAt at,
                    FieldValueList* values, std::vector<std::string_view>* out);
// The file of every location stripped of module versions (StripGoVersion):
// what same_go_path compares. The views point into *arena.
void StrippedFiles(const proto::Review& review, std::string* arena,
                   std::vector<std::string_view>* out);
// The file values stripped of module versions, then cut at the start by
// CutMatch: what match_go_path compares. The views point into *arena.
void StrippedCutFiles(const proto::Review& review, const RE2& re, FieldValueList* values,
                      std::string* arena, std::vector<std::string_view>* out);

}  // namespace rv::engine
