// The vocabulary of a filter language over full warning records: filter
// functions, markup aliases and a map of field names. The tables are built
// once by StartUp and never change afterwards; nothing in the tool
// evaluates filters over them yet, so they are plain tables of functions
// over the records rather than an expression environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/time.h"
#include "engine/marker_adapter.h"
#include "formats/rest/marker_full.h"
#include "formats/rest/review_model.h"

namespace rv::engine {

// The one value a filter function takes. A warning record is passed by
// pointer, either form of it; a null pointer, like every other alternative,
// is no warning record.
using FilterArg = std::variant<std::monostate, bool, int64_t, std::string,
                               const formats::MarkerFull*, const AdaptedMarker*>;

// Who triaged a record. Filter-language names: "login", "createdBy",
// "create_ts".
struct UserInfo {
  std::string login;
  std::string created_by;
  Time create_ts;  // the zero time when unknown

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

using FilterResult = std::variant<bool, std::string, UserInfo>;
using FilterFunction = FilterResult (*)(const FilterArg& value);

// The filter functions by name (with a review: the record's review value,
// when it reads as a review record; JSON null or any value that does not
// read as one is no review):
//   "status", "action"  the review's member; "Undecided" without a review
//   "mseverity"         the review's severity; "Unspecified" without one
//   "severity"          the record's checker severity (possibly empty);
//                       "Unspecified" for a value that is no warning record
//   "dump"              logs "afilter: dump: %v" with the value at the info
//                       level through the process logger; true
//   "triaged"           false without a review; else whether its status
//                       differs from "Undecided"
//   "get_triaged_by"    login and created_by from the review's createdBy,
//                       create_ts from its time; an empty UserInfo without
//                       a review
using FilterFunctionTable = std::map<std::string, FilterFunction, std::less<>>;

// An alias of a markup word, as a filter may write it.
struct MarkupAlias {
  std::string_view alias;
  std::string_view word;

  friend bool operator==(const MarkupAlias&, const MarkupAlias&) = default;
};

// The engine module's start-up step: builds the tables below; later calls do
// nothing. Call before the command line is read; afterwards the tables may be
// read from any thread.
void StartUp();

const FilterFunctionTable& FilterFunctions();
// Each alias once, in table order: the statuses, actions and their short
// forms ("CF", "FP", "WF", "UD"), then the severities, each its own alias.
std::span<const MarkupAlias> MarkupAliases();
// The field names of MarkerFull and of the review record in lower case
// ("warnclass", "createdby"), each to the name as the record declares it
// ("WarnClass", "CreatedBy"); "id", which both have, once.
const std::map<std::string, std::string, std::less<>>& FilterFieldNames();

// The review record a value holds; nothing when it is no warning record or
// has no review.
std::optional<formats::Review> FilterReviewOf(const FilterArg& value);
// The plain form "dump" logs: a text as itself, a number in decimal, a
// boolean as true/false, a warning record as its compact JSON, anything else
// "<nil>".
std::string FilterArgText(const FilterArg& value);

}  // namespace rv::engine
