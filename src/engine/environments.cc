#include "engine/environments.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <ranges>

#include "base/format.h"
#include "engine/field_values.h"
#include "engine/status.h"
#include "formats/markup_vocabulary.h"

namespace rv::engine {
namespace {

using rules::Kind;
using rules::Value;
using Args = std::span<const Value* const>;

// What a function is bound to.
struct Binding {
  RuleContext* ctx;
  uint16_t status_type;  // the environment's opaque type "Status"
};

using Impl = void (*)(const Binding& b, Args args, Value* out);

void SetBool(Value* out, bool v) {
  out->kind = Kind::kBool;
  out->b = v;
}

// The review in slot 0 (first) or 1 (second) of the current pair.
template <int kSlot>
proto::Review* Slot(const Binding& b) {
  return kSlot == 0 ? b.ctx->First() : b.ctx->Second();
}

bool Untriaged(const proto::Review* r) { return r && IsUntriaged(*r); }

// Whether two sorted lists share a value.
template <typename T>
bool SortedShare(std::span<const T> a, std::span<const T> b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto order = a[i] <=> b[j];  // one comparison of texts per step
    if (order == 0) return true;
    if (order < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// The slot's values, kept by the context for the slot's review.
template <int kSlot>
const FieldValueList& ValuesOf(const Binding& b, Field field) {
  return b.ctx->FieldValuesOf(kSlot, field);
}

template <int kSlot>
std::span<const int64_t> LinesOf(const Binding& b) {
  return b.ctx->LineValuesOf(kSlot);
}

// --- Functions ---------------------------------------------------------------

void Any(const Binding&, Args, Value* out) { SetBool(out, true); }

void UnprocessedPair(const Binding& b, Args, Value* out) { SetBool(out, Untriaged(Slot<1>(b))); }
void UnprocessedSingle(const Binding& b, Args, Value* out) { SetBool(out, Untriaged(Slot<0>(b))); }
void ProcessedPair(const Binding& b, Args, Value* out) { SetBool(out, !Untriaged(Slot<1>(b))); }
void ProcessedSingle(const Binding& b, Args, Value* out) { SetBool(out, !Untriaged(Slot<0>(b))); }

// Also triaged_v2 of the single-review environment: its empty slot has no
// review data, which counts as triaged.
template <int kSlot>
void Triaged(const Binding& b, Args, Value* out) {
  SetBool(out, !Untriaged(Slot<kSlot>(b)));
}

void MatchInv(const Binding& b, Args, Value* out) {
  const proto::Review* s = Slot<0>(b);
  const proto::Review* t = Slot<1>(b);
  SetBool(out, s && t && s->invariant() == t->invariant());
}

template <int kSlot>
void MatchInvOf(const Binding& b, Args args, Value* out) {
  const proto::Review* r = Slot<kSlot>(b);
  SetBool(out, r && std::any_of(args.begin(), args.end(),
                                [&](const Value* v) { return v->s == r->invariant(); }));
}

template <int kSlot>
void MatchIdOf(const Binding& b, Args args, Value* out) {
  const proto::Review* r = Slot<kSlot>(b);
  if (!r) return SetBool(out, false);
  const auto id = static_cast<int64_t>(r->id());
  SetBool(out, std::any_of(args.begin(), args.end(), [&](const Value* v) { return v->i == id; }));
}

// How match_loc and match_loc_strict compare the two lists of one field.
enum class LocTest { kShare, kEqual };

template <LocTest kTest>
void MatchLoc(const Binding& b, Args args, Value* out) {
  for (const Value* arg : args) {
    bool pass;
    if (arg->s == "line") {
      std::span<const int64_t> a = LinesOf<0>(b), c = LinesOf<1>(b);
      pass = kTest == LocTest::kShare ? SortedShare(a, c) : std::ranges::equal(a, c);
    } else {
      const Field field = ClassifyField(arg->s);
      std::span<const std::string_view> a = ValuesOf<0>(b, field).Values();
      std::span<const std::string_view> c = ValuesOf<1>(b, field).Values();
      pass = kTest == LocTest::kShare ? SortedShare(a, c) : std::ranges::equal(a, c);
    }
    if (!pass) return SetBool(out, false);
  }
  SetBool(out, true);
}

template <int kSlot>
void MatchFieldOf(const Binding& b, Args args, Value* out) {
  const std::string& name = args[0]->s;
  const Value& value = *args[1];
  switch (value.kind) {
    case Kind::kInt:
      if (name != "line") {
        b.ctx->RecordError(Errorf("cannot convert %v to int as line number", value.i));
        return SetBool(out, false);
      }
      return SetBool(out, std::ranges::binary_search(LinesOf<kSlot>(b), value.i));
    case Kind::kText:
      return SetBool(out, ValuesOf<kSlot>(b, ClassifyField(name)).Contains(value.s));
    default: return SetBool(out, false);
  }
}

template <int kSlot>
void MatchReOf(const Binding& b, Args args, Value* out) {
  const RE2* re = b.ctx->Regex(args[1]->s);
  if (!re) return SetBool(out, false);
  for (std::string_view v : ValuesOf<kSlot>(b, ClassifyField(args[0]->s)).Values())
    if (RE2::PartialMatch(v, *re)) return SetBool(out, true);
  SetBool(out, false);
}

template <int kSlot>
void MatchRangeOf(const Binding& b, Args args, Value* out) {
  const int64_t low = args[0]->i, high = args[1]->i;
  const std::span<const int64_t> lines = LinesOf<kSlot>(b);
  if (low < 0 && high < 0) return SetBool(out, !lines.empty());
  SetBool(out, std::any_of(lines.begin(), lines.end(),
                           [&](int64_t v) { return v >= low && (high <= 0 || v <= high); }));
}

// The expressions of a cutting function: args[first] for the first review,
// args[first + 1] (when given, else the same) for the second. False when one
// does not compile (recorded; the second is then not looked at).
bool SideExpressions(const Binding& b, Args args, size_t first, const RE2** re1, const RE2** re2) {
  *re1 = b.ctx->Regex(args[first]->s);
  if (!*re1) return false;
  *re2 = *re1;
  if (args.size() > first + 1) *re2 = b.ctx->Regex(args[first + 1]->s);
  return *re2 != nullptr;
}

// match_suffix_re and match_prefix_re. In the single-review environment the
// second slot is empty, so the result is false once the expressions are
// obtained (and failures recorded).
template <CutAt kAt>
void MatchCut(const Binding& b, Args args, Value* out) {
  if (args.size() < 2) {
    b.ctx->RecordError(Error("expected at least one argument"));
    return SetBool(out, false);
  }
  const RE2* re1 = nullptr;
  const RE2* re2 = nullptr;
  if (!SideExpressions(b, args, 1, &re1, &re2)) return SetBool(out, false);
  const Field field = ClassifyField(args[0]->s);
  SetBool(out, SortedShare(b.ctx->CutValuesOf(0, field, *re1, kAt),
                           b.ctx->CutValuesOf(1, field, *re2, kAt)));
}

void SameGoPath(const Binding& b, Args, Value* out) {
  SetBool(out, SortedShare(b.ctx->StrippedFilesOf(0), b.ctx->StrippedFilesOf(1)));
}

// In the single-review environment false, once the expressions are obtained.
void MatchGoPath(const Binding& b, Args args, Value* out) {
  const RE2* re1 = nullptr;
  const RE2* re2 = nullptr;
  if (!SideExpressions(b, args, 0, &re1, &re2)) return SetBool(out, false);
  SetBool(out, SortedShare(b.ctx->StrippedCutFilesOf(0, *re1), b.ctx->StrippedCutFilesOf(1, *re2)));
}

template <int kSlot>
void ReviewOf(const Binding& b, Args args, Value* out) {
  const proto::Review* r = Slot<kSlot>(b);
  if (!r || !r->has_review_data() || args.empty()) return SetBool(out, false);
  const auto& data = r->review_data();
  const std::string* fields[] = {&data.status(), &data.severity(), &data.action()};
  for (size_t k = 0; k < args.size() && k < 3; ++k)
    if (args[k]->s != "*" && args[k]->s != *fields[k]) return SetBool(out, false);
  SetBool(out, true);
}

template <int kSlot>
void ReviewCtOf(const Binding& b, Args, Value* out) {
  out->kind = Kind::kTime;
  out->t = Time{};
  const proto::Review* r = Slot<kSlot>(b);
  if (!r || !r->has_review_data()) return;
  out->t.seconds = 0;
  const auto& data = r->review_data();
  if (!data.has_create_ts()) return;
  // Normalised as a time value is: nanoseconds within [0, 1e9).
  int64_t seconds = data.create_ts().seconds();
  int64_t nanos = data.create_ts().nanos();
  seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000, --seconds;
  out->t.seconds = seconds;
  out->t.nanos = static_cast<int32_t>(nanos);
}

template <int kSlot>
void ReviewedByOf(const Binding& b, Args, Value* out) {
  out->kind = Kind::kText;
  const proto::Review* r = Slot<kSlot>(b);
  if (r && r->has_review_data()) {
    out->s = r->review_data().created_by();
  } else {
    out->s.clear();
  }
}

void SetStatusIf(const Binding& b, Args args, Value* out) {
  proto::Review* r = Slot<0>(b);
  if (!args[0]->b || !r) return SetBool(out, false);
  static const Status kEmpty;
  const Status* status = StatusOf(*args[1]);
  if (auto applied = SetStatus(*r, status ? *status : kEmpty); !applied) {
    b.ctx->Logger().Errorf("failed to apply set_status_if: %w", applied.error());
    return SetBool(out, false);
  }
  SetBool(out, true);
}

// Fills the members of the tuple in order from the texts, at most four.
void FillStatus(Args texts, Status* s) {
  std::string* members[] = {&s->status, &s->severity, &s->action, &s->comment};
  for (size_t k = 0; k < texts.size() && k < 4; ++k) *members[k] = texts[k]->s;
}

void MakeStatus(const Binding& b, Args args, Value* out) {
  Status s;
  FillStatus(args, &s);
  *out = MakeStatusValue(std::move(s), b.status_type);
}

void StatusWithComment(const Binding& b, Args args, Value* out) {
  *out = MakeStatusValue(Status{.status = args[0]->s, .comment = args[1]->s}, b.status_type);
}

void FullStatus(const Binding& b, Args args, Value* out) {
  Status s{.comment = args[0]->s};
  FillStatus(args.subspan(1), &s);
  *out = MakeStatusValue(std::move(s), b.status_type);
}

// --- The table ---------------------------------------------------------------

// Parameter and result types, with kStatus standing for the environment's
// opaque type and kNo for "none" (no such parameter, not variadic).
enum class Ty : uint8_t { kNo, kBool, kInt, kText, kTime, kAny, kStatus };

// When a call may be skipped, and when it has no effect at all.
struct Effect {
  // What the pair index reads: when a call only reads the pair.
  PureWhen pure;
  // When a call has no effect at all, on any pair: records no error and
  // changes no review. Unlike `pure`, which the index may be stricter in,
  // this is exactly what the function does.
  PureWhen quiet;
};

// The vocabulary of each argument position that has one
// (rules::FunctionDecl::vocabularies): the markup tuple's members a call
// fills from its arguments, whose words a rule's literals and constants are
// checked against when it compiles.
using Words = std::array<const rules::Vocabulary*, 4>;

struct FunctionSpec {
  FunctionId id;
  std::string_view name;
  std::array<Ty, 2> params;  // fixed parameters, up to the first kNo
  Ty variadic;               // ("more") type of further arguments; kNo: none allowed
  Ty result;
  Impl pair;    // nullptr: not in the pair environment
  Impl single;  // nullptr: not in the single-review environment
  Effect effect;
  PairTest test;  // what the pair index reads: the test a true result implies
  Words words;    // by argument position; nullptr: any text
};

using enum Ty;
using enum PureWhen;
using enum PairTest;
using enum LocTest;
using enum CutAt;
using F = FunctionId;

// The effects of the table's rows. A call that only reads the pair is
// quiet for the same arguments.
constexpr Effect kPure{kAlways, kAlways};
constexpr Effect kPureIfValue{kKnownFieldValue, kKnownFieldValue};
constexpr Effect kPureIfPattern{kKnownPattern, kKnownPattern};
constexpr Effect kPureIfPatterns{kKnownPatterns, kKnownPatterns};
constexpr Effect kPureIfExprs{kKnownExpressions, kKnownExpressions};
// No effect, yet never one the index may skip.
constexpr Effect kQuiet{kNever, kAlways};
constexpr Effect kChanges{kNever, kNever};

// The words of the table's rows: status, severity and action from the first
// argument (status) or from the second (full_status, after its comment), a
// status alone (status_with_comment, before its comment).
constexpr Words kFree{};
constexpr Words kMarkupFirst{&kStatusWords, &kSeverityWords, &kActionWords};
constexpr Words kMarkupSecond{nullptr, &kStatusWords, &kSeverityWords, &kActionWords};
constexpr Words kStatusFirst{&kStatusWords};

// In rows with both implementations, "source" reads the first review, which
// the single-review environment holds the working copy in.
// clang-format off
constexpr FunctionSpec kFunctions[] = {
    // id                   name                   params            more   result   pair              single             effect           test                    words
    {F::kAny,               "any",                 {},               kNo,   kBool,   Any,              Any,               kPure,           kNone,                  kFree},
    {F::kUnprocessed,       "unprocessed",         {},               kNo,   kBool,   UnprocessedPair,  UnprocessedSingle, kPure,           kNone,                  kFree},
    {F::kProcessed,         "processed",           {},               kNo,   kBool,   ProcessedPair,    ProcessedSingle,   kPure,           kNone,                  kFree},
    {F::kTriagedV1,         "triaged_v1",          {},               kNo,   kBool,   Triaged<0>,       Triaged<0>,        kPure,           kNone,                  kFree},
    {F::kTriagedV2,         "triaged_v2",          {},               kNo,   kBool,   Triaged<1>,       Triaged<1>,        kPure,           kNone,                  kFree},
    {F::kMatchInv,          "match_inv",           {},               kNo,   kBool,   MatchInv,         nullptr,           kPure,           kInvariant,             kFree},
    {F::kMatchSourceInv,    "match_source_inv",    {},               kText, kBool,   MatchInvOf<0>,    MatchInvOf<0>,     kPure,           kSourcePasses,          kFree},
    {F::kMatchTargetInv,    "match_target_inv",    {},               kText, kBool,   MatchInvOf<1>,    nullptr,           kPure,           kTargetPasses,          kFree},
    {F::kMatchSourceId,     "match_source_id",     {},               kInt,  kBool,   MatchIdOf<0>,     MatchIdOf<0>,      kPure,           kSourcePasses,          kFree},
    {F::kMatchTargetId,     "match_target_id",     {},               kInt,  kBool,   MatchIdOf<1>,     nullptr,           kPure,           kTargetPasses,          kFree},
    {F::kMatchLoc,          "match_loc",           {},               kText, kBool,   MatchLoc<kShare>, nullptr,           kPure,           kShareValues,           kFree},
    {F::kMatchLocStrict,    "match_loc_strict",    {},               kText, kBool,   MatchLoc<kEqual>, nullptr,           kPure,           kEqualValues,           kFree},
    {F::kMatchSource,       "match_source",        {kText, kAny},    kNo,   kBool,   MatchFieldOf<0>,  MatchFieldOf<0>,   kPureIfValue,    kSourcePasses,          kFree},
    {F::kMatchTarget,       "match_target",        {kText, kAny},    kNo,   kBool,   MatchFieldOf<1>,  nullptr,           kPureIfValue,    kTargetPasses,          kFree},
    {F::kMatchSourceRe,     "match_source_re",     {kText, kText},   kNo,   kBool,   MatchReOf<0>,     MatchReOf<0>,      kPureIfPattern,  kSourcePasses,          kFree},
    {F::kMatchTargetRe,     "match_target_re",     {kText, kText},   kNo,   kBool,   MatchReOf<1>,     nullptr,           kPureIfPattern,  kTargetPasses,          kFree},
    {F::kMatchSourceRange,  "match_source_range",  {kInt, kInt},     kNo,   kBool,   MatchRangeOf<0>,  MatchRangeOf<0>,   kPure,           kSourcePasses,          kFree},
    {F::kMatchTargetRange,  "match_target_range",  {kInt, kInt},     kNo,   kBool,   MatchRangeOf<1>,  nullptr,           kPure,           kTargetPasses,          kFree},
    {F::kMatchSuffixRe,     "match_suffix_re",     {kText},          kText, kBool,   MatchCut<kStart>, nullptr,           kPureIfPatterns, kShareCutStarts,        kFree},
    {F::kMatchPrefixRe,     "match_prefix_re",     {kText},          kText, kBool,   MatchCut<kEnd>,   MatchCut<kEnd>,    kPureIfPatterns, kShareCutEnds,          kFree},
    {F::kSourceReview,      "source_review",       {},               kText, kBool,   ReviewOf<0>,      ReviewOf<0>,       kQuiet,          kNone,                  kFree},
    {F::kTargetReview,      "target_review",       {},               kText, kBool,   ReviewOf<1>,      nullptr,           kQuiet,          kNone,                  kFree},
    {F::kSourceReviewCt,    "source_review_ct",    {},               kNo,   kTime,   ReviewCtOf<0>,    ReviewCtOf<0>,     kQuiet,          kNone,                  kFree},
    {F::kTargetReviewCt,    "target_review_ct",    {},               kNo,   kTime,   ReviewCtOf<1>,    nullptr,           kQuiet,          kNone,                  kFree},
    {F::kSourceReviewedBy,  "source_reviewed_by",  {},               kNo,   kText,   ReviewedByOf<0>,  ReviewedByOf<0>,   kQuiet,          kNone,                  kFree},
    {F::kTargetReviewedBy,  "target_reviewed_by",  {},               kNo,   kText,   ReviewedByOf<1>,  nullptr,           kQuiet,          kNone,                  kFree},
    {F::kSetStatusIf,       "set_status_if",       {kBool, kStatus}, kNo,   kBool,   SetStatusIf,      SetStatusIf,       kChanges,        kNone,                  kFree},
    {F::kSameGoPath,        "same_go_path",        {},               kNo,   kBool,   SameGoPath,       nullptr,           kPure,           kShareStrippedFiles,    kFree},
    {F::kMatchGoPath,       "match_go_path",       {kText},          kText, kBool,   MatchGoPath,      MatchGoPath,       kPureIfExprs,    kShareStrippedCutFiles, kFree},
    {F::kStatus,            "status",              {},               kText, kStatus, nullptr,          MakeStatus,        kQuiet,          kNone,                  kMarkupFirst},
    {F::kStatusWithComment, "status_with_comment", {kText, kText},   kNo,   kStatus, nullptr,          StatusWithComment, kQuiet,          kNone,                  kStatusFirst},
    {F::kFullStatus,        "full_status",         {kText},          kText, kStatus, nullptr,          FullStatus,        kQuiet,          kNone,                  kMarkupSecond},
};
// clang-format on
static_assert(std::size(kFunctions) == kFunctionCount);

constexpr bool IdsInOrder() {
  for (int k = 0; k < kFunctionCount; ++k)
    if (static_cast<int>(kFunctions[k].id) != k) return false;
  return true;
}
static_assert(IdsInOrder(), "kFunctions is indexed by FunctionId");

// The rule constants: the location field names, then the markup vocabulary,
// each word once. The words with blanks or quotes are reachable only as
// literals.
constexpr auto kConstantNames = [] {
  std::array<std::string_view, std::size(kLocationFields) + formats::kMarkupWords.size()> names{};
  std::ranges::copy(
      formats::kMarkupWords,
      std::ranges::copy(kLocationFields | std::views::transform(&FieldName::name), names.begin())
          .out);
  return names;
}();
static_assert(kConstantNames.size() == 24);

rules::Type TypeOf(Ty t, rules::Type status) {
  switch (t) {
    case kBool: return rules::kBoolType;
    case kInt: return rules::kIntType;
    case kText: return rules::kTextType;
    case kTime: return rules::kTimeType;
    case kAny: return rules::kAnyType;
    case kStatus: return status;
    case kNo: break;
  }
  return {};
}

const FunctionSpec& SpecOf(FunctionId id) { return kFunctions[static_cast<int>(id)]; }

}  // namespace

bool PassesAlone(FunctionId id, std::span<const rules::Value* const> args,
                 const proto::Review& review, RuleContext* context) {
  const PairTest test = SpecOf(id).test;
  assert(test == PairTest::kSourcePasses || test == PairTest::kTargetPasses);
  // The filter functions only read the review.
  auto* r = const_cast<proto::Review*>(&review);
  // The context may have seen another review at this address.
  context->ForgetValues();
  if (test == PairTest::kSourcePasses) {
    context->SetPair(r, nullptr);
  } else {
    context->SetPair(nullptr, r);
  }
  Value out;
  SpecOf(id).pair(Binding{context, 0}, args, &out);
  context->SetPair(nullptr, nullptr);
  return out.IsTrue();
}

std::string_view FunctionName(FunctionId id) { return SpecOf(id).name; }
PureWhen FunctionPureWhen(FunctionId id) { return SpecOf(id).effect.pure; }
PairTest FunctionPairTest(FunctionId id) { return SpecOf(id).test; }
PureWhen FunctionQuietWhen(FunctionId id) { return SpecOf(id).effect.quiet; }

bool HasFunction(EnvironmentMode mode, FunctionId id) {
  const FunctionSpec& f = SpecOf(id);
  return (mode == EnvironmentMode::kPair ? f.pair : f.single) != nullptr;
}

std::span<const std::string_view> ConstantNames() { return kConstantNames; }

rules::Environment NewEnvironment(EnvironmentMode mode, RuleContext* context) {
  rules::Environment env;
  const rules::Type status = env.AddOpaqueType("Status");
  for (std::string_view name : kConstantNames)
    env.AddConstant(std::string(name), Value::Text(std::string(name)));
  const Binding binding{context, status.opaque};
  for (const FunctionSpec& f : kFunctions) {
    const Impl impl = mode == EnvironmentMode::kPair ? f.pair : f.single;
    if (!impl) continue;
    rules::FunctionDecl decl;
    decl.name = std::string(f.name);
    for (Ty p : f.params)
      if (p != kNo) decl.params.push_back(TypeOf(p, status));
    if (f.variadic != kNo) decl.variadic = TypeOf(f.variadic, status);
    decl.result = TypeOf(f.result, status);
    size_t worded = f.words.size();  // up to the last position that has words
    while (worded > 0 && !f.words[worded - 1]) --worded;
    for (size_t k = 0; k < worded; ++k)
      decl.vocabularies.push_back(f.words[k] ? *f.words[k] : rules::Vocabulary{});
    decl.call = [binding, impl](Args args, Value* out) { impl(binding, args, out); };
    decl.id = static_cast<int>(f.id);
    env.AddFunction(std::move(decl));
  }
  return env;
}

}  // namespace rv::engine
