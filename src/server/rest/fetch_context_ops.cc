/*
 * Implements the fetch_context helpers on FetchContext by driving each one from tables of pointers
 * to its optional text members, so one loop reaches a level's id and name through the same entry.
 * View copies the ids and names of the levels up to a given one, FillEmpty makes the seven texts
 * present, and FromQuery fills members from a URL's query string. The rest test, key, describe or
 * visit the present ids and names. Most functions that take a pointer treat null as having no
 * context.
 */
#include "server/rest/fetch_context_ops.h"

#include <array>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace rv::formats {
namespace {

using OptText = std::optional<std::string> FetchContext::*;

// The id and name member of each of the three named levels.
struct LevelFields {
  ContextLevel level;
  OptText id;
  OptText name;
  std::string_view describe;  // the opening text of DescribeContext
};
// The order matters: View and DescribeContext stop at the first entry above the level asked for,
// so entries go up from project to snapshot.
constexpr std::array<LevelFields, 3> kLevels = {{
    {ContextLevel::kProject, &FetchContext::project_id, &FetchContext::project_name, "project : {"},
    {ContextLevel::kBranch, &FetchContext::branch_id, &FetchContext::branch_name, " branch : {"},
    {ContextLevel::kSnapshot, &FetchContext::snapshot_id, &FetchContext::snapshot_name,
     " snapshot : {"},
}};

// The ids in MatchID and AsKey order.
constexpr std::array<std::pair<ContextLevel, OptText>, 4> kIds = {{
    {ContextLevel::kProject, &FetchContext::project_id},
    {ContextLevel::kBranch, &FetchContext::branch_id},
    {ContextLevel::kSnapshot, &FetchContext::snapshot_id},
    {ContextLevel::kMarker, &FetchContext::marker_id},
}};

// The seven texts FillEmpty makes present.
constexpr std::array<OptText, 7> kTexts = {&FetchContext::project_id,   &FetchContext::branch_id,
                                           &FetchContext::snapshot_id,  &FetchContext::marker_id,
                                           &FetchContext::project_name, &FetchContext::branch_name,
                                           &FetchContext::snapshot_name};

// The query keys FromQuery reads.
constexpr std::array<std::pair<std::string_view, OptText>, 7> kQueryKeys = {{
    {"project_name", &FetchContext::project_name},
    {"branch_name", &FetchContext::branch_name},
    {"snapshot_name", &FetchContext::snapshot_name},
    {"project_id", &FetchContext::project_id},
    {"branch_id", &FetchContext::branch_id},
    {"snapshot_id", &FetchContext::snapshot_id},
    {"marker_id", &FetchContext::marker_id},
}};

// The context with the ids and names of the levels up to last.
FetchContext View(const FetchContext* context, ContextLevel last) {
  FetchContext view;
  // A null context yields a default one with nothing set, not even created_by.
  if (context == nullptr) return view;
  for (const LevelFields& l : kLevels) {
    // Relies on ContextLevel ordering project before branch before snapshot; later levels and the
    // marker id stay unset.
    if (l.level > last) break;
    view.*l.id = context->*l.id;
    view.*l.name = context->*l.name;
  }
  // created_by and create_ts are copied whatever the level.
  view.created_by = context->created_by;
  view.create_ts = context->create_ts;
  return view;
}

// Query-component decoding: "%XX" and "+" for a blank; nothing when an
// escape is malformed.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A '%' needs two characters after it: in "a%4" the '%' is at 1, and 1 + 2 reaches the size
      // 3, so decoding fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = ascii::HexDigit(text[i + 1]), lo = ascii::HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%2F" gives hi 2 and lo 15, so the byte 47.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's ++i then moves past the last one.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace fetch_context {

const FetchContext& FillEmpty(FetchContext* context) {
  if (context == nullptr) {
    // With no context, returns one shared context whose seven texts are present and empty; it is
    // built once, on first use, and kept for the program's life.
    static const FetchContext* const filled = [] {
      auto* c = new FetchContext;
      for (OptText t : kTexts) (c->*t).emplace();
      return c;
    }();
    return *filled;
  }
  for (OptText t : kTexts) {
    // Only absent texts are set to empty; present values, and created_by and create_ts, are left
    // as they are.
    if (!(context->*t)) (context->*t).emplace();
  }
  return *context;
}

FetchContext ProjectView(const FetchContext* context) {
  return View(context, ContextLevel::kProject);
}
FetchContext BranchView(const FetchContext* context) {
  return View(context, ContextLevel::kBranch);
}
FetchContext SnapshotView(const FetchContext* context) {
  return View(context, ContextLevel::kSnapshot);
}

ContextLevel MatchID(const FetchContext* context, std::string_view id) {
  if (context == nullptr) return ContextLevel::kNone;
  for (const auto& [level, field] : kIds) {
    // Ids are tried in kIds order, so when several members hold the same id the earliest level
    // wins; an absent id never matches.
    if (context->*field == id) return level;
  }
  return ContextLevel::kNone;
}

void FromQuery(FetchContext* context, std::string_view url) {
  // The fragment is dropped first, so a '?' after '#' does not start a query.
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const size_t mark = url.find('?');
  if (mark == std::string_view::npos) return;
  std::string_view query = url.substr(mark + 1);
  std::array<bool, kQueryKeys.size()> seen{};
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Taking the last pair empties query and ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ";" is malformed in a query and is skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::optional<std::string> key = Unescape(pair.substr(0, eq));
    // A pair without '=' gets an empty value, so it marks its key seen but sets nothing.
    const std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair with a malformed escape in its key or value is skipped without marking its key seen.
    if (!key || !value) continue;
    for (size_t i = 0; i < kQueryKeys.size(); ++i) {
      if (kQueryKeys[i].first != *key || seen[i]) continue;
      // Only the first value of a key counts, even when it is empty.
      seen[i] = true;
      // So "?project_id=&project_id=7" leaves project_id as it was.
      if (!value->empty()) context->*kQueryKeys[i].second = *value;
    }
  }
}

bool IsEmpty(const FetchContext* context) {
  if (context == nullptr) return true;
  for (const auto& [level, field] : kIds) {
    // Only the four ids count: names alone leave a context empty, while a present but empty id
    // makes it non-empty.
    if (context->*field) return false;
  }
  return true;
}

// Gives the same result as IsEmpty, which already treats null as empty.
bool IsZero(const FetchContext* context) { return context == nullptr || IsEmpty(context); }

std::string AsKey(const FetchContext& context) {
  std::string key;
  for (const auto& [level, field] : kIds) {
    if (!key.empty()) key.push_back('-');
    // Absent ids write "-", so a context with only project id "p" gives "p" followed by six
    // dashes.
    key += (context.*field).value_or("-");
  }
  return key;
}

Context AsContext(const FetchContext* context, const Context& ctx) {
  // A null context returns ctx unchanged.
  if (context == nullptr) return ctx;
  constexpr std::array<std::pair<KeyType, OptText>, 3> kKeys = {{
      {kProjectIDKey, &FetchContext::project_id},
      {kBranchIDKey, &FetchContext::branch_id},
      {kSnapshotIDKey, &FetchContext::snapshot_id},
  }};
  Context out = ctx;
  for (const auto& [key, field] : kKeys) {
    // Each present id, even an empty one, is layered on with WithValue; names and the marker id
    // are not added.
    if (context->*field) out = out.WithValue(key, *(context->*field));
  }
  return out;
}

std::string DescribeContext(const FetchContext* context, ContextLevel level) {
  std::string out;
  // Null gives an empty string.
  if (context == nullptr) return out;
  for (const LevelFields& l : kLevels) {
    if (l.level > level) break;
    out += l.describe;
    // For level branch with project name "a" and branch id "7" only, the text is "project : {name
    // = a} branch : {, id = 7}".
    if (const auto& name = context->*l.name) out += "name = " + *name;
    if (const auto& id = context->*l.id) out += ", id = " + *id;
    out += '}';
  }
  return out;
}

std::string Info(const FetchContext* context) {
  // Otherwise all six ids and names are printed quoted, absent ones as '', and the marker id is
  // left out.
  if (context == nullptr) return "<unresolved>";
  constexpr std::array<std::pair<std::string_view, OptText>, 6> kParts = {{
      {"projectID = ", &FetchContext::project_id},
      {", branchID = ", &FetchContext::branch_id},
      {", snapshotID = ", &FetchContext::snapshot_id},
      {", project = ", &FetchContext::project_name},
      {", branch = ", &FetchContext::branch_name},
      {", snapshot = ", &FetchContext::snapshot_name},
  }};
  std::string out;
  for (const auto& [label, field] : kParts) {
    out += label;
    out += '\'';
    out += (context->*field).value_or("");
    out += '\'';
  }
  return out;
}

void VisitPairs(
    const FetchContext& context,
    const std::function<void(ContextLevel, const std::string&, const std::string&)>& visit) {
  for (const LevelFields& l : kLevels) {
    const auto& id = context.*l.id;
    const auto& name = context.*l.name;
    // A level lacking its id or its name is skipped, and the marker level is never visited.
    if (id && name) visit(l.level, *id, *name);
  }
}

}  // namespace fetch_context
}  // namespace rv::formats
