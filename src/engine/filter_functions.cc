/*
 * Builds, once and on first use, the tables a filter language reads: functions by name, markup
 * aliases, and a map from lower-case field names to declared names. Functions that read a review
 * get it through FilterReviewOf, which finds the review JSON in either record form and decodes it,
 * so a missing or malformed review reads the same as none. A compile-time check ties the full
 * record's field list to its JSON key table, so the field-name map follows that table's fields and
 * order.
 */
#include "engine/filter_functions.h"

#include <tuple>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/logger.h"
#include "formats/markup_vocabulary.h"
#include "formats/rest/json_fields.h"

namespace rv::engine {
namespace {

using formats::kUndecided;
using formats::kUnspecified;

// The fixed aliases of the statuses, then of the actions; the severities
// follow, each its own alias. An alias already taken is dropped, so the
// repeated "Undecided" pair leaves no trace.
constexpr MarkupAlias kFixedAliases[] = {
    {"Confirmed", formats::kConfirmed},
    {"CF", formats::kConfirmed},
    {"FalsePositive", formats::kFalsePositive},
    {"FP", formats::kFalsePositive},
    {"WontFix", formats::kWontFix},
    {"WF", formats::kWontFix},
    {"Unclear", formats::kUnclear},
    {"Undecided", kUndecided},
    {"UD", kUndecided},
    {"FixRequired", formats::kFixRequired},
    {"FixSubmitted", formats::kFixSubmitted},
    {"Ignore", formats::kIgnore},
    {"Undecided", kUndecided},
};

// Field names as the records declare them, in declaration order (for the
// full record: the order of its key table, checked below).
constexpr std::string_view kMarkerFullFields[] = {
    "ID",
    "File",
    "Function",
    "Line",
    "LocID",
    "Lang",
    "Tool",
    "WarnClass",
    "MTid",
    "Msg",
    "Details",
    "Flags",
    "Traces",
    "CheckerSeverity",
    "CheckerReliability",
    "CheckerSituation",
    "CheckerOrigin",
    "Review",
    "ReviewHistory",
    "Comments",
    "Invariant",
    "Tags",
    "OrigFunc",
    "CheckerLabels",
};

// Whether a JSON key and a declared name name the same field: they agree
// letter for letter, letter case and underscores aside ("checker_severity"
// and "CheckerSeverity", "locID" and "LocID").
constexpr bool SameFieldName(std::string_view key, std::string_view name) {
  // Indexes into key and name; each skips runs of underscores before every comparison.
  size_t k = 0;
  size_t n = 0;
  while (true) {
    while (k < key.size() && key[k] == '_') ++k;
    while (n < name.size() && name[n] == '_') ++n;
    // Trailing underscores are skipped first, so "id_" still equals "ID"; a name that runs out
    // early, as "Line" against "LineNo", fails.
    if (k == key.size() || n == name.size()) return k == key.size() && n == name.size();
    // Both indexes advance together, one letter each, compared in lower case.
    if (ascii::Lower(key[k++]) != ascii::Lower(name[n++])) return false;
  }
}

// Unpacks one index per row of the key table; fails when the counts differ or when any row's key
// differs from the name at the same position.
template <size_t... kRow>
constexpr bool FieldsFollowKeys(std::index_sequence<kRow...>) {
  constexpr const auto& keys = formats::kJsonKeys<formats::MarkerFull>;
  return sizeof...(kRow) == std::size(kMarkerFullFields) &&
         (SameFieldName(std::get<kRow>(keys).key, kMarkerFullFields[kRow]) && ...);
}
// A field of the full record's key table missing here, or listed out of
// its place, fails the build.
static_assert(
    FieldsFollowKeys(std::make_index_sequence<
                     std::tuple_size_v<decltype(formats::kJsonKeys<formats::MarkerFull>)>>()),
    "kMarkerFullFields must name the fields of MarkerFull's key table, in its order");

// The review record's field names; "ID" is also in the full record's list, so the map gets one
// "id" entry, not two.
constexpr std::string_view kReviewFields[] = {
    "ID",   "Status",      "Severity",           "Action",        "CreatedBy", "CreatedByID",
    "Time", "CreatedFrom", "CreatedFromContext", "ReviewerAttrs", "Comment",   "RawID",
};

// The review value of a warning record; nullptr when the value is no
// warning record.
const formats::Json* ReviewValueOf(const FilterArg& value) {
  // A full record holds its review by value, while an adapted one points at it; a null pointer of
  // either form falls through to nullptr.
  if (const auto* full = std::get_if<const formats::MarkerFull*>(&value); full && *full)
    return &(*full)->review;
  if (const auto* adapted = std::get_if<const AdaptedMarker*>(&value); adapted && *adapted)
    return (*adapted)->review;
  return nullptr;
}

FilterResult StatusFn(const FilterArg& value) {
  std::optional<formats::Review> review = FilterReviewOf(value);
  // A decoded review returns its status as it is, even when empty.
  return review ? review->status : std::string(kUndecided);
}

FilterResult ActionFn(const FilterArg& value) {
  std::optional<formats::Review> review = FilterReviewOf(value);
  return review ? review->action : std::string(kUndecided);
}

FilterResult MarkupSeverityFn(const FilterArg& value) {
  std::optional<formats::Review> review = FilterReviewOf(value);
  // Without a review, the severity reads kUnspecified rather than kUndecided.
  return review ? review->severity : std::string(kUnspecified);
}

// Reads the record's own checker severity, not the review, so a record without a review still
// yields one.
FilterResult CheckerSeverityFn(const FilterArg& value) {
  if (const auto* full = std::get_if<const formats::MarkerFull*>(&value); full && *full)
    return (*full)->checker_severity;
  if (const auto* adapted = std::get_if<const AdaptedMarker*>(&value); adapted && *adapted)
    return (*adapted)->checker_severity;
  return std::string(kUnspecified);
}

FilterResult DumpFn(const FilterArg& value) {
  GlobalLogger().Infof("afilter: dump: %v", FilterArgText(value));
  // The value only reaches the log; the result is true for every argument.
  return true;
}

FilterResult TriagedFn(const FilterArg& value) {
  std::optional<formats::Review> review = FilterReviewOf(value);
  // An empty status differs from kUndecided, so a review object without a status counts as
  // triaged.
  return review.has_value() && review->status != kUndecided;
}

FilterResult TriagedByFn(const FilterArg& value) {
  std::optional<formats::Review> review = FilterReviewOf(value);
  if (!review) return UserInfo{};
  // Both login and created_by take the review's created_by.
  return UserInfo{review->created_by, review->created_by, review->time};
}

constexpr std::pair<std::string_view, FilterFunction> kFunctions[] = {
    {"status", &StatusFn},
    {"action", &ActionFn},
    {"mseverity", &MarkupSeverityFn},
    {"severity", &CheckerSeverityFn},
    {"dump", &DumpFn},
    {"triaged", &TriagedFn},
    {"get_triaged_by", &TriagedByFn},
};

// The module's state, filled once in Module and only read afterwards.
struct State {
  FilterFunctionTable functions;
  std::vector<MarkupAlias> aliases;
  std::map<std::string, std::string, std::less<>> field_names;
};

State& Module() {
  // A function-local static is initialized once, even under concurrent first calls; the heap
  // object is never freed, so the references handed out stay valid until exit.
  static State* state = [] {
    auto* s = new State;
    for (const auto& [name, fn] : kFunctions) s->functions.emplace(name, fn);

    // Keeps the first alias of each spelling, in table order, so the second "Undecided" pair is
    // dropped.
    auto add_alias = [s](MarkupAlias alias) {
      for (const MarkupAlias& taken : s->aliases)
        if (taken.alias == alias.alias) return;
      s->aliases.push_back(alias);
    };
    for (const MarkupAlias& alias : kFixedAliases) add_alias(alias);
    // Each review severity maps to itself and is appended after the fixed aliases.
    for (std::string_view severity : formats::kReviewSeverities) add_alias({severity, severity});

    for (std::string_view field : kMarkerFullFields)
      s->field_names.emplace(ascii::Lower(field), std::string(field));
    for (std::string_view field : kReviewFields)
      s->field_names.emplace(ascii::Lower(field), std::string(field));
    return s;
  }();
  return *state;
}

}  // namespace

void StartUp() { (void)Module(); }
const FilterFunctionTable& FilterFunctions() { return Module().functions; }
std::span<const MarkupAlias> MarkupAliases() { return Module().aliases; }
const std::map<std::string, std::string, std::less<>>& FilterFieldNames() {
  return Module().field_names;
}

std::optional<formats::Review> FilterReviewOf(const FilterArg& value) {
  const formats::Json* review = ReviewValueOf(value);
  // Only an object can hold a review record's members.
  if (review == nullptr || !review->is_object()) return std::nullopt;
  Result<formats::Review> decoded = formats::FromJson<formats::Review>(*review);
  // A review object whose members fail to decode, such as a numeric status, is also no review.
  if (!decoded) return std::nullopt;
  return *std::move(decoded);
}

std::string FilterArgText(const FilterArg& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, const formats::MarkerFull*> ||
                             std::is_same_v<T, const AdaptedMarker*>) {
          // A null pointer of either record form prints like the empty alternative.
          if (v == nullptr) return "<nil>";
          Result<std::string> json;
          if constexpr (std::is_same_v<T, const AdaptedMarker*>) {
            // An adapted record is first copied into a full record, so both forms print in the
            // same JSON shape.
            json = formats::ToJsonText(ToMarkerFull(*v));
          } else {
            json = formats::ToJsonText(*v);
          }
          // On a serialization failure, the error's message is returned in place of the JSON.
          return json ? *std::move(json) : json.error().Message();
        } else {
          // Booleans, integers and texts go through Format's "%v".
          return Format("%v", v);
        }
      },
      value);
}

}  // namespace rv::engine
