/*
 * Tests MatchNameOrID over a table of id, name, case-folding, empty, absent and non-UTF-8 cases,
 * and in its optional and derived-record forms. It then checks the JSON text of the snapshot list
 * element, the project list record and the project group. Those checks go through ReadText and
 * WriteText and compare exact key order, nulls and omitted keys.
 */
#include "formats/rest/projects.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/formats/rest_json_text.h"

namespace rv::formats {
namespace {

using testing::ReadText;
using testing::WriteText;

// Sets only id and name, so the result compares equal to records read from JSON that holds just
// those two keys.
NamedEntity Entity(std::string id, std::string name) {
  NamedEntity e;
  e.id = std::move(id);
  e.name = std::move(name);
  return e;
}

TEST(RestMatchNameOrIDTest, MatchesIdExactlyThenNameByMode) {
  const NamedEntity main_branch = Entity("b-1", "Main");
  const NamedEntity cyrillic = Entity("p7", "Проект");
  const NamedEntity unnamed = Entity("s9", "");
  // Ends in a byte that is not UTF-8, which folding turns into a unit above the Unicode range
  // taken from the byte itself, so it matches only that same byte.
  const NamedEntity not_utf8 = Entity("x", "a\xFF");
  // The small sharp s folds to itself, so the capital form matches but the two-letter spelling
  // does not under simple folding.
  const NamedEntity sharp_s = Entity("y", "straße");
  const NamedEntity kelvin = Entity("k", "kelvin");
  // Precomposed é, so a value spelled with E plus a combining accent fails because no
  // normalisation is done.
  const NamedEntity cafe = Entity("c", "caf\u00E9");
  constexpr NameMatch kFold = NameMatch::kFoldCase;
  constexpr NameMatch kExact = NameMatch::kExact;
  struct Case {
    const char* name;
    const NamedEntity* entity;
    std::string value;
    NameMatch mode;
    bool want;
  } cases[] = {
      {"name exactly", &main_branch, "Main", kExact, true},
      {"name in other case, exact", &main_branch, "main", kExact, false},
      {"name in other case, folded", &main_branch, "mAIN", kFold, true},
      {"id, exact", &main_branch, "b-1", kExact, true},
      {"id, folded", &main_branch, "b-1", kFold, true},
      {"id in other case is not the id", &main_branch, "B-1", kFold, false},
      {"prefix of the name", &main_branch, "Mai", kFold, false},
      {"no trimming", &main_branch, "Main ", kFold, false},
      {"empty value, named entity", &main_branch, "", kFold, false},
      {"empty value, unnamed entity", &unnamed, "", kExact, true},
      {"absent entity, empty value", nullptr, "", kFold, false},
      {"absent entity, any value", nullptr, "Main", kExact, false},
      {"cyrillic folded", &cyrillic, "пРОЕКТ", kFold, true},
      {"cyrillic exact", &cyrillic, "пРОЕКТ", kExact, false},
      {"cyrillic other word", &cyrillic, "пРОЕКТЫ", kFold, false},
      {"capital sharp s folds to sharp s", &sharp_s, "STRA\u1E9EE", kFold, true},
      {"no full folding", &sharp_s, "STRASSE", kFold, false},
      {"kelvin sign folds to k", &kelvin, "\u212Aelvin", kFold, true},
      {"accented capital folds", &cafe, "CAF\u00C9", kFold, true},
      {"no normalisation", &cafe, "CAFE\u0301", kFold, false},
      {"invalid byte equals itself", &not_utf8, "A\xFF", kFold, true},
      {"invalid bytes differ", &not_utf8, "A\xFE", kFold, false},
      {"invalid byte is not U+FFFD", &not_utf8, "A\uFFFD", kFold, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchNameOrID(c.entity, c.value, c.mode), c.want);
  }
}

TEST(RestMatchNameOrIDTest, OptionalAndEmbeddingForms) {
  SnapshotListInfo snapshot;
  snapshot.id = "s1";
  snapshot.name = "Nightly";
  EXPECT_TRUE(MatchNameOrID(&snapshot, "nightly", NameMatch::kFoldCase));
  // The optional form passes the contained record's address; the id is compared byte for byte.
  EXPECT_TRUE(MatchNameOrID(std::optional<SnapshotListInfo>(snapshot), "s1", NameMatch::kExact));
  // An empty optional becomes nullptr, which matches nothing, even an empty value.
  EXPECT_FALSE(MatchNameOrID(std::optional<NamedEntity>(), "", NameMatch::kFoldCase));
}

// The snapshot list element carries both "importTime" (the entity's) and
// "import_time" (its own, nullable); each key fills its own field.
TEST(RestProjectsTest, SnapshotListInfoKeepsBothImportTimes) {
  const std::string text = R"({"id":"s1","name":"v1","created_by":null,"created_by_id":null,)"
                           R"("review_with_comment":false,"importTime":"2024-01-02T03:04:05Z",)"
                           R"("import_time":"2024-06-07T08:09:10+02:00","sources_available":true})";
  const SnapshotListInfo s = ReadText<SnapshotListInfo>(text);
  ASSERT_TRUE(s.NamedEntity::import_time.has_value());
  ASSERT_TRUE(s.import_time.has_value());
  EXPECT_EQ(*FormatRFC3339(*s.NamedEntity::import_time, Fraction::kTrimmed),
            "2024-01-02T03:04:05Z");
  EXPECT_EQ(*FormatRFC3339(*s.import_time, Fraction::kTrimmed), "2024-06-07T08:09:10+02:00");
  EXPECT_TRUE(s.sources_available);
  // Writing gives back the same text, with the entity's keys first and the +02:00 offset kept.
  EXPECT_EQ(WriteText(s), text);

  // A default record writes the nullable texts and its own import_time as null, but leaves out
  // serial_id, time, createTime and importTime, whose rows are IfNotEmpty.
  EXPECT_EQ(WriteText(SnapshotListInfo{}),
            R"({"id":"","name":"","created_by":null,"created_by_id":null,)"
            R"("review_with_comment":false,"import_time":null,"sources_available":false})");
}

// The project reference and each branch may be absent (null).
TEST(RestProjectsTest, ProjectKeepsAbsentReferences) {
  // The group's link lacks most keys, even Always ones, and still reads, so those fields keep
  // their defaults.
  const Project p = ReadText<Project>(
      R"({"project":null,"branches":[{"id":"b1","name":"main"},null],"created_by":"ann",)"
      R"("project_groups":[{"id":"g1","name":"G","createTs":"2024-01-02T03:04:05Z",)"
      R"("links":[{"id":"l1","project_id":"p1","project":{"id":"p1","name":"P"}}]}]})");
  EXPECT_FALSE(p.project.has_value());
  ASSERT_EQ(p.branches.size(), 2u);
  EXPECT_EQ(p.branches[0], Entity("b1", "main"));
  EXPECT_FALSE(p.branches[1].has_value());
  EXPECT_EQ(p.created_by, "ann");
  // created_by_id is missing from the input, so it reads as absent, not as an empty string.
  EXPECT_FALSE(p.created_by_id.has_value());
  ASSERT_EQ(p.project_groups.size(), 1u);
  ASSERT_TRUE(p.project_groups[0].links.has_value());
  ASSERT_EQ(p.project_groups[0].links->size(), 1u);
  EXPECT_EQ((*p.project_groups[0].links)[0].project, Entity("p1", "P"));

  // A default project writes its absent project as null and its empty branches as [], while the
  // empty project_groups key is left out.
  EXPECT_EQ(WriteText(Project{}),
            R"({"project":null,"branches":[],"created_by":null,"created_by_id":null})");
}

// Absent optional texts of a group are written as null; its links are left
// out only when absent.
TEST(RestProjectsTest, ProjectGroupNullsAndLinks) {
  ProjectGroup g;
  // The default create time writes as the first instant of year 1, and the absent update time and
  // links leave their keys out.
  EXPECT_EQ(WriteText(g),
            R"({"id":"","name":"","description":null,"createdBy":"","cr_by_id":"",)"
            R"("createTs":"0001-01-01T00:00:00Z","updatedBy":null,"upd_by_id":null})");
  // A present but empty links list is written as [], unlike an absent one.
  g.links.emplace();
  g.update_ts = Time{0, 0, 0};
  EXPECT_EQ(WriteText(g), R"({"id":"","name":"","description":null,"createdBy":"","cr_by_id":"",)"
                          R"("createTs":"0001-01-01T00:00:00Z","updatedBy":null,"upd_by_id":null,)"
                          R"("updateTs":"1970-01-01T00:00:00Z","links":[]})");
  // Reading the written text back gives an equal group, so the empty links list and the set update
  // time survive the trip.
  EXPECT_EQ(ReadText<ProjectGroup>(WriteText(g)), g);
}

}  // namespace
}  // namespace rv::formats
