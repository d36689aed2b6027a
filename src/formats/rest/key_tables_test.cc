// Every REST record against its key table: the table names every member,
// a record with every field set reads back equal, and every key written is
// a key read.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "formats/rest/auth_settings.h"
#include "formats/rest/envelope.h"
#include "formats/rest/json_fields.h"
#include "formats/rest/links.h"
#include "formats/rest/login_data.h"
#include "formats/rest/marker_full.h"
#include "formats/rest/markers.h"
#include "formats/rest/match_request.h"
#include "formats/rest/projects.h"
#include "formats/rest/review_model.h"
#include "formats/rest/users.h"
#include "support/formats/rest_json_text.h"

namespace rv::formats {
namespace {

using testing::ReadText;
using testing::WriteText;

// Converts to any member type, to count the members of an aggregate (a base
// record counts as one).
struct AnyMember {
  // Only ever named in an unevaluated operand.
  template <typename T>
  operator T() const {
    return T{};
  }
};

template <typename T, typename... Members>
constexpr size_t MemberCount() {
  if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
    return MemberCount<T, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// Records nested deeper than this (a review's comment's review ...) are left
// empty, so that filling ends.
constexpr int kMaxDepth = 3;

// Sets every field of a value to a value that is not empty and differs from
// every other value set through the same filler, so that a key read into the
// wrong member, or one member's value written under two keys, shows.
class Filler {
 public:
  template <typename T>
  void Fill(T* out, int depth = 0) {
    if constexpr (json_internal::IsOptional<T>::value) {
      Fill(&out->emplace(), depth);
    } else if constexpr (std::is_same_v<T, std::string>) {
      *out = "v" + std::to_string(Next());
    } else if constexpr (std::is_same_v<T, bool>) {
      *out = true;
    } else if constexpr (std::is_integral_v<T>) {
      *out = static_cast<T>(Next() % 100 + 1);
    } else if constexpr (std::is_same_v<T, Time>) {
      *out = Time{.seconds = 1'700'000'000 + Next(), .nanos = 250'000'000};
    } else if constexpr (std::is_same_v<T, Json>) {
      *out = Json{{"k", Next()}};
    } else if constexpr (json_internal::IsVector<T>::value) {
      Fill(&out->emplace_back(), depth);
    } else if constexpr (IsStdArray<T>::value) {
      for (auto& element : *out) Fill(&element, depth);
    } else if constexpr (json_internal::IsMap<T>::value) {
      Fill(&(*out)["k" + std::to_string(Next())], depth);
    } else {
      static_assert(HasKeyTable<T>, "a record without a key table");
      if (depth > kMaxDepth) return;
      std::apply([&](const auto&... row) { (FillRow(out, row, depth + 1), ...); }, kJsonKeys<T>);
    }
  }

 private:
  template <typename R, Put kPut, typename M>
  void FillRow(R* record, const KeyRow<kPut, R, M>& row, int depth) {
    Fill(&(record->*row.member), depth);
  }
  template <typename R, Put kPut, typename M, typename Base, typename Hidden>
  void FillRow(R* record, const HidingKeyRow<kPut, R, M, Base, Hidden>& row, int depth) {
    // Reading leaves the hidden member empty.
    record->*row.hidden = Hidden{};
    FillRow(record, row.row, depth);
  }
  template <typename R, typename Base>
  void FillRow(R* record, EmbedRow<Base>, int depth) {
    Fill(static_cast<Base*>(record), depth - 1);
  }
  template <typename R, typename M>
  void FillRow(R*, NotInJsonRow<R, M>, int) {}

  int Next() { return ++seed_; }
  int seed_ = 0;
};

// The keys a table puts at its record's level, in table order: those of an
// embedded record in its place, a hiding key in place of the key it hides.
template <typename R>
std::vector<std::string> TableKeys();

template <Put kPut, typename R, typename M>
void AddKeys(const KeyRow<kPut, R, M>& row, std::vector<std::string>* keys) {
  keys->push_back(row.key);
}
template <Put kPut, typename R, typename M, typename Base, typename Hidden>
void AddKeys(const HidingKeyRow<kPut, R, M, Base, Hidden>& row, std::vector<std::string>* keys) {
  std::erase(*keys, row.row.key);
  keys->push_back(row.row.key);
}
template <typename Base>
void AddKeys(EmbedRow<Base>, std::vector<std::string>* keys) {
  for (std::string& key : TableKeys<Base>()) keys->push_back(std::move(key));
}
template <typename R, typename M>
void AddKeys(NotInJsonRow<R, M>, std::vector<std::string>*) {}

template <typename R>
std::vector<std::string> TableKeys() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... row) { (AddKeys(row, &keys), ...); }, kJsonKeys<R>);
  return keys;
}

template <typename T>
class RestKeyTableTest : public ::testing::Test {};

using RestRecords = ::testing::Types<
    NamedEntity, SnapshotListInfo, SnapshotDescriptor, FullProjects, ProjectGroup, ProjectGroupLink,
    Project, MarkerLocation, TraceEntry, Trace, Marker, MarkerWithTrace, MarkerTrace,
    MarkerFull::Location, MarkerFull::Trace, MarkerFull, FetchContext, ReviewSource,
    CommentHistoryItem, Review, Comment, PermissionContext, Permission, Role, Organization, User,
    AuthServer, OIDCEntrypoints, OIDCAuth, TrovirAuth, AuthSettings, MatchHTTPEntry,
    MatchHTTPRequest, LoginData, GenerateLinksRequest, GenerateLinksResponse, QueryResult>;
TYPED_TEST_SUITE(RestKeyTableTest, RestRecords);

TYPED_TEST(RestKeyTableTest, TableNamesEveryMember) {
  EXPECT_EQ(MemberCount<TypeParam>(), std::tuple_size_v<decltype(kJsonKeys<TypeParam>)>);
}

TYPED_TEST(RestKeyTableTest, EveryFieldSetReadsBackEqual) {
  TypeParam full{};
  Filler().Fill(&full);
  ASSERT_NE(full, TypeParam{});
  const std::string text = WriteText(full);
  EXPECT_EQ(ReadText<TypeParam>(text), full) << text;
}

TYPED_TEST(RestKeyTableTest, EveryKeyWrittenIsRead) {
  TypeParam full{};
  Filler().Fill(&full);
  const OrderedJson written = ToJson(full).value_or(OrderedJson());
  ASSERT_TRUE(written.is_object());

  // Written in table order, each key once.
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> table_keys = TableKeys<TypeParam>();
  EXPECT_EQ(std::set<std::string>(table_keys.begin(), table_keys.end()).size(), table_keys.size())
      << "a key named twice";
  EXPECT_EQ(keys, table_keys);

  // Each key alone sets something: it is read, into a member of its own.
  for (auto it = written.begin(); it != written.end(); ++it) {
    SCOPED_TRACE(it.key());
    const Result<TypeParam> one = FromJson<TypeParam>(Json{{it.key(), Json(it.value())}});
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_NE(*one, TypeParam{});
  }
}

}  // namespace
}  // namespace rv::formats
