/*
 * Maps field names to a Field and derives from one review the values that rules compare: sorted,
 * unique field values, line values, the untriaged test, paths stripped of module versions, and
 * values with a regular-expression match cut off. ClassifyField reads the kLocationFields table
 * through compile-time folds and lowers mixed-case names into a small stack buffer.
 * CollectFieldValues fills a FieldValueList whose views point either into the review's strings or
 * into the list's own hex buffer. CutFieldValues and StrippedCutFiles refill *values first and
 * then build their views from it, so those views stay valid only until that list or arena is
 * refilled.
 */
#include "engine/field_values.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "formats/markup_vocabulary.h"

namespace rv::engine {
namespace {

// Whether the key is the name of kLocationFields[I]. The name's length
// known when compiled lets the comparison be inlined (names are compared on
// every call of a location function).
template <size_t I>
bool IsName(std::string_view key) {
  // Comparing the sizes first rejects most names before memcmp is called.
  constexpr std::string_view kName = kLocationFields[I].name;
  return key.size() == kName.size() && std::memcmp(key.data(), kName.data(), kName.size()) == 0;
}

// Where the table holds the invariant's name.
constexpr size_t kInvariantAt =
    std::ranges::find(kLocationFields, Field::kInvariant, &FieldName::field) -
    std::begin(kLocationFields);
// If the table lost its "invariant" row, find would return the end and this index would equal the
// table size, so the build fails here.
static_assert(kInvariantAt < std::size(kLocationFields));

// Whether a name of the table selects a location field.
constexpr bool SelectsLocation(Field field) {
  // The "line" row maps to kNone and the "invariant" row to kInvariant, so the location lookup
  // skips both rows; ClassifyField matches the invariant separately.
  return field != Field::kNone && field != Field::kInvariant;
}

// The location field of a lower-case name: the names of location fields in
// the table compared in turn.
template <size_t... I>
Field LocationFieldAmong(std::string_view key, std::index_sequence<I...>) {
  // The fold over || stops at the first row that selects a location and whose name equals key; the
  // comma expression stores that row's field and yields true, which ends the chain.
  Field field = Field::kNone;
  (void)(((SelectsLocation(kLocationFields[I].field) && IsName<I>(key)) &&
          (field = kLocationFields[I].field, true)) ||
         ...);
  return field;
}
Field LocationField(std::string_view key) {
  // The index sequence covers every row, so a row added to kLocationFields joins the lookup with
  // no other change.
  return LocationFieldAmong(key, std::make_index_sequence<std::size(kLocationFields)>());
}
// A name longer than this selects no field.
constexpr size_t kLongestFieldName = [] {
  // This is evaluated at compile time; with the names shown, "content_hash" gives 12, which sizes
  // the lowering buffer in ClassifyField.
  size_t longest = 0;
  for (const FieldName& f : kLocationFields) longest = std::max(longest, f.name.size());
  return longest;
}();

bool IsHash(Field field) {
  // These fields hold raw bytes, which CollectFieldValues writes out as hex instead of viewing
  // them directly.
  return field == Field::kTraceHash || field == Field::kMarkerHash || field == Field::kContentHash;
}

// The result is a reference into the location, so views of text fields point into the review
// itself.
const std::string& TextOf(const proto::Review::Location& loc, Field field) {
  switch (field) {
    case Field::kWarnClass: return loc.warnclass();
    case Field::kFile: return loc.file();
    case Field::kFunction: return loc.function();
    case Field::kDetails: return loc.details();
    case Field::kMtid: return loc.mtid();
    case Field::kTool: return loc.tool();
    case Field::kLang: return loc.lang();
    case Field::kTraceHash: return loc.trace_hash();
    case Field::kMarkerHash: return loc.marker_hash();
    case Field::kContentHash: return loc.content_hash();
    case Field::kNone:
    case Field::kInvariant: break;
  }
  return loc.file();  // not reached: callers pass location fields only
}

// The views compare byte-wise; Contains depends on this sorted order for its binary search.
void SortUnique(std::vector<std::string_view>* values) {
  if (values->size() < 2) return;
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

}  // namespace

Field ClassifyField(std::string_view name) {
  // Only the exact spelling matches; "Invariant" falls through, and the location lookup never
  // returns kInvariant.
  if (IsName<kInvariantAt>(name)) return Field::kInvariant;
  // Rules mostly pass the lower-case constants: try the name as it is first.
  if (const Field f = LocationField(name); f != Field::kNone) return f;
  // A name with no upper-case ASCII byte and no non-ASCII byte cannot change when lowered, so a
  // failed first lookup is final; "content_hashes" ends here.
  if (std::none_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
      }))
    return Field::kNone;
  // Lower-case into a buffer as long as the longest field name; anything
  // longer cannot select a field. Only two code points outside ASCII have an
  // ASCII lower case: KELVIN SIGN (k) and CAPITAL I WITH DOT ABOVE (i).
  char lowered[kLongestFieldName];
  // Each code point kept adds exactly one byte, so n also counts the code points.
  size_t n = 0;
  for (size_t pos = 0; pos < name.size();) {
    char c;
    const unsigned char byte = static_cast<unsigned char>(name[pos]);
    if (byte < 0x80) {
      c = ascii::Lower(static_cast<char>(byte));
      ++pos;
    } else {
      char32_t rune;
      pos += utf8::Decode(name, pos, &rune);
      if (rune == U'\u212A') {
        c = 'k';
      } else if (rune == U'\u0130') {
        c = 'i';
      } else {
        return Field::kNone;
      }
    }
    // The check comes before the write, which keeps the buffer in bounds; "CONTENT_HASHES" returns
    // here on its thirteenth byte.
    if (n == kLongestFieldName) return Field::kNone;
    lowered[n++] = c;
  }
  // A lowered "line" or "invariant" still selects nothing, because the location lookup skips both
  // rows.
  return LocationField(std::string_view(lowered, n));
}

bool FieldValueList::Contains(std::string_view value) const {
  return std::binary_search(values_.begin(), values_.end(), value);
}

void CollectFieldValues(const proto::Review& review, Field field, FieldValueList* out) {
  // Clearing both buffers makes a refill replace the earlier contents, and kNone leaves the list
  // empty.
  out->values_.clear();
  out->hex_.clear();
  if (field == Field::kNone) return;
  if (field == Field::kInvariant) {
    // The invariant is always exactly one value, even when it is empty.
    out->values_.push_back(review.invariant());
    return;
  }
  const auto& locations = review.locations();
  out->values_.reserve(locations.size());
  if (IsHash(field)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    size_t total = 0;
    // Each byte becomes two hex digits; hashes "\x01" and "\x02\x03" need 2 + 4 = 6 characters.
    for (const auto& loc : locations) total += 2 * TextOf(loc, field).size();
    out->hex_.resize(total);  // sized up front: the views below point into it
    char* p = out->hex_.data();
    for (const auto& loc : locations) {
      const std::string& bytes = TextOf(loc, field);
      // The high nibble is written first, so byte 0x0a becomes "0a"; an empty hash gives an empty
      // view, which still counts as a value.
      char* start = p;
      for (unsigned char b : bytes) {
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 0xF];
      }
      out->values_.emplace_back(start, p - start);
    }
  } else {
    for (const auto& loc : locations) out->values_.push_back(TextOf(loc, field));
  }
  // Equal hashes or texts from several locations collapse into one value.
  SortUnique(&out->values_);
}

FieldValueList FieldValues(const proto::Review* review, std::string_view name) {
  FieldValueList list;
  // A null review gives an empty list; the name is classified again on every call.
  if (review) CollectFieldValues(*review, ClassifyField(name), &list);
  return list;
}

void CollectLineValues(const proto::Review& review, std::vector<int64_t>* out) {
  out->clear();
  // Each line is widened to int64_t, so the largest unsigned 32-bit line stays positive.
  for (const auto& loc : review.locations()) out->push_back(loc.line());
  if (out->size() < 2) return;
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

std::vector<int64_t> LineValues(const proto::Review* review) {
  std::vector<int64_t> lines;
  if (review) CollectLineValues(*review, &lines);
  return lines;
}

bool IsUntriaged(const proto::Review& review) {
  // A review without review data never counts as untriaged.
  if (!review.has_review_data()) return false;
  const auto& data = review.review_data();
  // The comparison is exact, so "undecided" or "Undecided " with a trailing space does not match.
  return data.status() == formats::kUndecided && data.severity() == formats::kUnspecified &&
         data.action() == formats::kUndecided;
}

void AppendStripGoVersion(std::string_view path, std::string* out) {
  // A path of fewer than two bytes comes back unchanged, even "@" or an invalid byte.
  if (path.size() < 2) {
    out->append(path);
    return;
  }
  bool skipping = false;
  for (size_t pos = 0; pos < path.size();) {
    const char c = path[pos];
    // A "@" met while already skipping is dropped too, so "@@/x" becomes "/x".
    if (static_cast<unsigned char>(c) < 0x80) {
      ++pos;
      if (c == '/' || c == '\\') {
        skipping = false;
        out->push_back(c);
      } else if (c == '@') {
        skipping = true;
      } else if (!skipping) {
        out->push_back(c);
      }
      continue;
    }
    char32_t rune;
    // Non-ASCII bytes inside a skipped stretch are dropped without regard to their validity, so
    // "a@\xff/b" becomes "a/b".
    const size_t n = utf8::Decode(path, pos, &rune);
    if (!skipping) {
      if (rune == utf8::kRuneError) {
        // The replacement takes three bytes for one bad input byte, which bounds the output at
        // three times the input.
        utf8::Append(*out, utf8::kRuneError);
      } else {
        out->append(path.substr(pos, n));
      }
    }
    pos += n;
  }
}

std::string StripGoVersion(std::string_view path) {
  std::string out;
  // The output only grows beyond the input size when replacements are written.
  out.reserve(path.size());
  AppendStripGoVersion(path, &out);
  return out;
}

std::string_view CutMatch(const RE2& re, std::string_view value, CutAt at) {
  re2::StringPiece m;
  // One submatch asks for the whole leftmost match; no match, or an empty one, returns the value
  // unchanged.
  if (!re.Match(value, 0, value.size(), RE2::UNANCHORED, &m, 1) || m.empty()) return value;
  const std::string_view text(m.data(), m.size());
  if (at == CutAt::kStart && value.starts_with(text)) value.remove_prefix(text.size());
  // For example, a pattern matching ".go" on "a.go" matches at the end and leaves "a".
  if (at == CutAt::kEnd && value.ends_with(text)) value.remove_suffix(text.size());
  return value;
}

void CutFieldValues(const proto::Review& review, Field field, const RE2& re, CutAt at,
                    FieldValueList* values, std::vector<std::string_view>* out) {
  // The views in *out point into the review or into values' hex buffer, so refilling *values
  // invalidates them.
  CollectFieldValues(review, field, values);
  out->clear();
  for (std::string_view v : values->Values()) out->push_back(CutMatch(re, v, at));
}

namespace {

// Strips the texts into the arena and lists views of the results.
template <typename Range, typename Proj>
void StripInto(const Range& elements, Proj proj, std::string* arena,
               std::vector<std::string_view>* views) {
  // The bound of three bytes per input byte matches the worst case of AppendStripGoVersion.
  size_t bound = 0;
  for (const auto& e : elements) bound += 3 * std::string_view(proj(e)).size();
  arena->clear();
  arena->reserve(bound);  // no reallocation below, so the views stay valid
  views->clear();
  for (const auto& e : elements) {
    // The start offset is taken before appending, so the view covers exactly this element's
    // output.
    const size_t start = arena->size();
    AppendStripGoVersion(proj(e), arena);
    views->emplace_back(arena->data() + start, arena->size() - start);
  }
}

}  // namespace

void StrippedFiles(const proto::Review& review, std::string* arena,
                   std::vector<std::string_view>* out) {
  // Every location gives one view, in location order and with no sorting or removal of duplicates.
  StripInto(
      review.locations(),
      [](const proto::Review::Location& l) -> std::string_view { return l.file(); }, arena, out);
}

void StrippedCutFiles(const proto::Review& review, const RE2& re, FieldValueList* values,
                      std::string* arena, std::vector<std::string_view>* out) {
  // Unlike StrippedFiles, this works from the sorted, unique file values.
  CollectFieldValues(review, Field::kFile, values);
  StripInto(
      values->Values(), [](std::string_view v) { return v; }, arena, out);
  // Cutting returns a narrower view of the same arena text, so the views remain valid.
  for (std::string_view& v : *out) v = CutMatch(re, v, CutAt::kStart);
}

}  // namespace rv::engine
