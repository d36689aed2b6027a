// Every relation of the registered tables against real rows, driven by the
// generated table of relation members (support/relation_members.h): each
// relation's setters, adders and removers write the foreign key or link
// rows that the database then holds and link both sides in memory, its
// relation query and both loader forms read the right rows, and a loader
// whose rows do not bind reports the family's text. Every table also finds
// by a column list and reports a missing key with the plain no-rows error.
// The rows a relation needs (the rows that not-null foreign keys name) are
// made from the descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/db_rows.h"
#include "support/relation_members.h"

namespace rv::db {
namespace {

using test_support::NewRow;
using test_support::RelationMembers;
using test_support::Text;
using Records = RelationMembers::Records;
using Texts = std::vector<std::optional<std::string>>;

std::string KeyColumn(const TableDesc& t) { return std::string(t.columns[t.keys.front()].name); }

std::vector<const void*> Addresses(const Records& list) {
  std::vector<const void*> out;
  for (const auto& r : list) out.push_back(r.get());
  return out;
}

class DbEveryRelationPgTest : public test_support::DbPgTest {
 protected:
  // The records go with the test; the links that operations from both
  // sides made between them own in one direction only, so the sanitized
  // run's leak check sees any cycle left behind.
  void TearDown() override { held_.clear(); }

  // A new record of the table, not stored, every required column filled
  // with values no other record of the test has. The rows that its
  // not-null foreign keys name are stored first, except the one over
  // `skip` (the column the operation under test sets).
  std::shared_ptr<void> Row(const TableDesc& t, std::string_view skip = {}) {
    std::shared_ptr<void> rec = Held(t, NewRow(t, ++seed_));
    for (const RelationDesc& r : t.relations) {
      if (r.shape != RelationShape::kToOne || r.column == skip) continue;
      std::shared_ptr<void> parent = Stored(*r.other);
      CopyField(r.other->field(parent.get(), ColumnIndex(*r.other, r.referenced_column).value()),
                t.field(rec.get(), ColumnIndex(t, r.column).value()));
    }
    return rec;
  }
  std::shared_ptr<void> Stored(const TableDesc& t, std::string_view skip = {}) {
    std::shared_ptr<void> rec = Row(t, skip);
    auto inserted = InsertRecord(t, ctx_, db(), rec.get(), ColumnChoice::Infer());
    EXPECT_TRUE(inserted) << t.table << ": " << inserted.error().Message();
    return rec;
  }
  // The record's row read anew: a record without loaded relations.
  std::shared_ptr<void> Fresh(const TableDesc& t, const std::shared_ptr<void>& rec) {
    Outcome<std::shared_ptr<void>> found =
        FindRecord(t, ctx_, db(), KeyValues(t, rec.get()).front(), {});
    EXPECT_TRUE(found.ok()) << t.table << ": " << found.error->Message();
    return found.value ? Held(t, found.value) : Held(t, t.make());
  }
  std::shared_ptr<void> Held(const TableDesc& t, std::shared_ptr<void> rec) {
    held_.emplace_back(&t, rec);
    return rec;
  }

  std::optional<std::string> Key(const TableDesc& t, const std::shared_ptr<void>& rec) {
    return Text(t, rec.get(), t.keys.front());
  }
  Texts Keys(const TableDesc& t, const Records& list) {
    Texts out;
    for (const auto& r : list) out.push_back(Key(t, r));
    std::sort(out.begin(), out.end());
    return out;
  }
  Texts Keys(const TableDesc& t, std::initializer_list<std::shared_ptr<void>> list) {
    return Keys(t, Records(list));
  }
  bool Exists(const TableDesc& t, const std::shared_ptr<void>& rec) {
    return RecordExists(t, ctx_, db(), KeyValues(t, rec.get()).front()).value_or(false);
  }
  // The column as the record's row holds it.
  std::optional<std::string> StoredText(const TableDesc& t, const std::shared_ptr<void>& rec,
                                        std::string_view column) {
    Outcome<std::shared_ptr<void>> found =
        FindRecord(t, ctx_, db(), KeyValues(t, rec.get()).front(), {});
    EXPECT_TRUE(found.ok()) << t.table << ": " << found.error->Message();
    return found.value ? Text(t, found.value.get(), column) : std::nullopt;
  }
  // The other side's keys of the owner's link rows, in byte order.
  Texts LinkRows(const RelationDesc& rel, const std::optional<std::string>& owner) {
    const std::string query = "select " + QuoteName(rel.link_other_column) + "::text from " +
                              QuoteName(rel.link_table) + " where " + QuoteName(rel.link_column) +
                              "::text = $1";
    auto rows = db().Query(ctx_, query, std::vector<sql::Value>{*owner});
    EXPECT_TRUE(rows) << rows.error().Message();
    Texts out;
    if (!rows) return out;
    while ((*rows)->Next().value_or(false)) out.push_back(sql::ScanText(**rows, 0).value());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The members of the relation that points back.
  const RelationMembers& Back(const RelationMembers& m) {
    if (const RelationMembers* b =
            test_support::BackMembers(m, test_support::RegisteredRelationMembers())) {
      return *b;
    }
    const RelationDesc& rel = m.table().relations[m.relation];
    ADD_FAILURE() << "no members for " << rel.other->table << "." << rel.back_reference;
    return m;
  }

  void ToOne(const RelationMembers& m);
  void ToMany(const RelationMembers& m);
  void ManyToMany(const RelationMembers& m);
  // Both loader forms of a to-many end on fresh copies of two stored
  // owners read each owner's records (keys of the other table), each record
  // listing only the copy it was loaded for.
  // Returns the two copies the list form loaded.
  std::pair<std::shared_ptr<void>, std::shared_ptr<void>> ExpectLoadersRead(
      const RelationMembers& m, const std::shared_ptr<void>& owner,
      const std::shared_ptr<void>& owner2, const Texts& owned, const Texts& owned2);
  // A loader over the owner, whose relation reaches at least one row,
  // fails where the server refuses its statement and where a row does not
  // bind.
  void LoaderFailures(const RelationMembers& m, const std::shared_ptr<void>& owner);

  std::vector<std::pair<const TableDesc*, std::shared_ptr<void>>> held_;
  int seed_ = 0;
};

void DbEveryRelationPgTest::ToOne(const RelationMembers& m) {
  const TableDesc& t = m.table();
  const RelationDesc& rel = t.relations[m.relation];
  const TableDesc& o = *rel.other;
  const RelationMembers& back = Back(m);
  ASSERT_NE(m.set_one, nullptr);
  EXPECT_EQ(m.add, nullptr);
  EXPECT_EQ(m.remove_one != nullptr, rel.shape == RelationShape::kToOneNullable);

  // Set to a stored record: the key written, both sides linked.
  auto owner = Stored(t);
  auto o1 = Stored(o);
  auto set = m.set_one(ctx_, ex(), owner.get(), false, o1);
  ASSERT_TRUE(set) << set.error().Message();
  const std::optional<std::string> k1 = Text(o, o1.get(), rel.referenced_column);
  ASSERT_TRUE(k1);
  EXPECT_EQ(Text(t, owner.get(), rel.column), k1);
  EXPECT_EQ(StoredText(t, owner, rel.column), k1);
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{o1.get()}));
  EXPECT_EQ(Addresses(back.get(o1.get())), (std::vector<const void*>{owner.get()}));

  // Set with insert: the other record stored first (a key the database
  // assigns read back), then named; the former one keeps its back-reference.
  auto o2 = Row(o);
  set = m.set_one(ctx_, ex(), owner.get(), true, o2);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(Exists(o, o2));
  const std::optional<std::string> k2 = Text(o, o2.get(), rel.referenced_column);
  EXPECT_NE(k2, k1);
  EXPECT_EQ(Text(t, owner.get(), rel.column), k2);
  EXPECT_EQ(StoredText(t, owner, rel.column), k2);
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{o2.get()}));
  EXPECT_EQ(Addresses(back.get(o2.get())), (std::vector<const void*>{owner.get()}));
  EXPECT_EQ(Addresses(back.get(o1.get())), (std::vector<const void*>{owner.get()}));

  auto queried = m.query(owner.get(), {}).All(ctx_, ex());
  ASSERT_TRUE(queried.ok()) << queried.error->Message();
  EXPECT_EQ(Keys(o, queried.value), Keys(o, {o2}));

  if (m.remove_one) {
    // Remove: the stored key NULL, the owner out of the other's list.
    auto removed = m.remove_one(ctx_, ex(), owner.get(), o2);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(Text(t, owner.get(), rel.column), std::nullopt);
    EXPECT_EQ(StoredText(t, owner, rel.column), std::nullopt);
    EXPECT_TRUE(m.get(owner.get()).empty());
    EXPECT_TRUE(back.get(o2.get()).empty());
    EXPECT_EQ(back.get(o1.get()).size(), 1u);  // another record's list is not touched
  }

  // The loaders on fresh records: owner names o1, a second owner o2.
  ASSERT_TRUE(m.set_one(ctx_, db(), owner.get(), false, o1));
  auto owner2 = Stored(t);
  ASSERT_TRUE(m.set_one(ctx_, db(), owner2.get(), false, o2));
  auto f1 = Fresh(t, owner);
  auto loaded = m.load_single(ctx_, ex(), f1, {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  Records got = m.get(f1.get());
  ASSERT_EQ(Keys(o, got), Keys(o, {o1}));
  EXPECT_EQ(Addresses(back.get(got[0].get())), (std::vector<const void*>{f1.get()}));

  auto g1 = Fresh(t, owner);
  auto g2 = Fresh(t, owner2);
  loaded = m.load_list(ctx_, ex(), {g1, g2}, {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  for (const auto& [g, want] : {std::pair(g1, o1), std::pair(g2, o2)}) {
    got = m.get(g.get());
    ASSERT_EQ(Keys(o, got), Keys(o, {want}));
    EXPECT_EQ(Addresses(back.get(got[0].get())), (std::vector<const void*>{g.get()}));
  }
  LoaderFailures(m, owner);
}

std::pair<std::shared_ptr<void>, std::shared_ptr<void>> DbEveryRelationPgTest::ExpectLoadersRead(
    const RelationMembers& m, const std::shared_ptr<void>& owner,
    const std::shared_ptr<void>& owner2, const Texts& owned, const Texts& owned2) {
  const TableDesc& t = m.table();
  const TableDesc& o = *t.relations[m.relation].other;
  const RelationMembers& back = Back(m);
  auto f1 = Fresh(t, owner);
  auto loaded = m.load_single(ctx_, ex(), f1, {});
  EXPECT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Keys(o, m.get(f1.get())), owned);
  for (const auto& r : m.get(f1.get())) {
    EXPECT_EQ(Addresses(back.get(r.get())), (std::vector<const void*>{f1.get()}));
  }
  auto g1 = Fresh(t, owner);
  auto g2 = Fresh(t, owner2);
  loaded = m.load_list(ctx_, ex(), {g1, g2}, {});
  EXPECT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Keys(o, m.get(g1.get())), owned);
  EXPECT_EQ(Keys(o, m.get(g2.get())), owned2);
  for (const auto& g : {g1, g2}) {
    for (const auto& r : m.get(g.get())) {
      EXPECT_EQ(Addresses(back.get(r.get())), (std::vector<const void*>{g.get()}));
    }
  }
  return {g1, g2};
}

void DbEveryRelationPgTest::ToMany(const RelationMembers& m) {
  const TableDesc& t = m.table();
  const RelationDesc& rel = t.relations[m.relation];
  const TableDesc& o = *rel.other;
  const RelationMembers& back = Back(m);
  ASSERT_NE(m.add, nullptr);
  EXPECT_EQ(m.set_one, nullptr);
  const bool nullable = rel.shape == RelationShape::kToManyNullable;
  EXPECT_EQ(m.set_many != nullptr, nullable);
  EXPECT_EQ(m.remove_many != nullptr, nullable);

  auto owner = Stored(t);
  const std::optional<std::string> key = Text(t, owner.get(), rel.referenced_column);
  ASSERT_TRUE(key);
  auto owner_only = [&](const std::shared_ptr<void>& r) {
    return Addresses(back.get(r.get())) == std::vector<const void*>{owner.get()};
  };

  // Add with insert: the key set, then the row stored.
  auto a = Row(o, rel.column);
  auto added = m.add(ctx_, ex(), owner.get(), true, {a});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(Exists(o, a));
  EXPECT_EQ(Text(o, a.get(), rel.column), key);
  EXPECT_EQ(StoredText(o, a, rel.column), key);
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{a.get()}));
  EXPECT_TRUE(owner_only(a));

  // Add of a stored row: its key rewritten.
  auto b = Stored(o);
  added = m.add(ctx_, ex(), owner.get(), false, {b});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(Text(o, b.get(), rel.column), key);
  EXPECT_EQ(StoredText(o, b, rel.column), key);
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{a.get(), b.get()}));
  EXPECT_TRUE(owner_only(b));

  auto queried = m.query(owner.get(), {}).All(ctx_, ex());
  ASSERT_TRUE(queried.ok()) << queried.error->Message();
  EXPECT_EQ(Keys(o, queried.value), Keys(o, {a, b}));

  if (nullable) {
    // Set to a stored row: every row of the owner detached first, the
    // detached record's key and back-reference cleared.
    auto set = m.set_many(ctx_, ex(), owner.get(), false, {b});
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(StoredText(o, a, rel.column), std::nullopt);
    EXPECT_EQ(Text(o, a.get(), rel.column), std::nullopt);
    EXPECT_TRUE(back.get(a.get()).empty());
    EXPECT_EQ(StoredText(o, b, rel.column), key);
    EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{b.get()}));
    EXPECT_TRUE(owner_only(b));

    // Set with insert.
    auto c = Row(o);
    set = m.set_many(ctx_, ex(), owner.get(), true, {c});
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_TRUE(Exists(o, c));
    EXPECT_EQ(StoredText(o, c, rel.column), key);
    EXPECT_EQ(StoredText(o, b, rel.column), std::nullopt);
    EXPECT_TRUE(back.get(b.get()).empty());
    EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{c.get()}));
    EXPECT_TRUE(owner_only(c));

    // Remove: the stored key NULL, the record out of the owner's list.
    auto removed = m.remove_many(ctx_, ex(), owner.get(), {c});
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(StoredText(o, c, rel.column), std::nullopt);
    EXPECT_EQ(Text(o, c.get(), rel.column), std::nullopt);
    EXPECT_TRUE(back.get(c.get()).empty());
    EXPECT_TRUE(m.get(owner.get()).empty());
    ASSERT_TRUE(m.add(ctx_, db(), owner.get(), false, {a, b}));
  }

  // The loaders on fresh records: owner holds a and b, a second owner z.
  auto owner2 = Stored(t);
  auto z = Row(o, rel.column);
  ASSERT_TRUE(m.add(ctx_, db(), owner2.get(), true, {z}));
  ExpectLoadersRead(m, owner, owner2, Keys(o, {a, b}), Keys(o, {z}));
  LoaderFailures(m, owner);
}

void DbEveryRelationPgTest::ManyToMany(const RelationMembers& m) {
  const TableDesc& t = m.table();
  const RelationDesc& rel = t.relations[m.relation];
  const TableDesc& o = *rel.other;
  const RelationMembers& back = Back(m);
  ASSERT_NE(m.add, nullptr);
  ASSERT_NE(m.set_many, nullptr);
  ASSERT_NE(m.remove_many, nullptr);
  EXPECT_EQ(m.set_one, nullptr);
  const std::string other_key(back.table().relations[back.relation].referenced_column);
  auto K = [&](const std::shared_ptr<void>& r) { return Text(o, r.get(), other_key); };

  auto owner = Stored(t);
  const std::optional<std::string> key = Text(t, owner.get(), rel.referenced_column);
  auto owner_only = [&](const std::shared_ptr<void>& r) {
    return Addresses(back.get(r.get())) == std::vector<const void*>{owner.get()};
  };

  // Add with insert: the record stored, its key (read back) in the link row.
  auto a = Row(o);
  auto added = m.add(ctx_, ex(), owner.get(), true, {a});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(Exists(o, a));
  EXPECT_EQ(LinkRows(rel, key), (Texts{K(a)}));
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{a.get()}));
  EXPECT_TRUE(owner_only(a));

  auto b = Stored(o);
  added = m.add(ctx_, ex(), owner.get(), false, {b});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(LinkRows(rel, key), Keys(o, {a, b}));
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{a.get(), b.get()}));
  EXPECT_TRUE(owner_only(b));

  auto queried = m.query(owner.get(), {}).All(ctx_, ex());
  ASSERT_TRUE(queried.ok()) << queried.error->Message();
  EXPECT_EQ(Keys(o, queried.value), Keys(o, {a, b}));

  // Set to b: only its link row stays, b lists the owner once; a keeps the
  // owner in memory.
  auto set = m.set_many(ctx_, ex(), owner.get(), false, {b});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(LinkRows(rel, key), (Texts{K(b)}));
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{b.get()}));
  EXPECT_TRUE(owner_only(b));
  EXPECT_TRUE(owner_only(a));

  // Set with insert.
  auto c = Row(o);
  set = m.set_many(ctx_, ex(), owner.get(), true, {c});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(Exists(o, c));
  EXPECT_EQ(LinkRows(rel, key), (Texts{K(c)}));
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{c.get()}));
  EXPECT_TRUE(owner_only(c));

  // Remove: the owner's own list by identity, the other records' lists by
  // the owner's key. d's copy is no entry of the owner's list, and d's own
  // list is not looked at; e's list holds another record of the owner's
  // row (linked from e's side), which goes.
  auto d = Stored(o);
  ASSERT_TRUE(m.add(ctx_, db(), owner.get(), false, {d}));
  auto e = Stored(o);
  auto twin = Fresh(t, owner);
  ASSERT_TRUE(back.add(ctx_, db(), e.get(), false, {twin}));
  EXPECT_EQ(LinkRows(rel, key), Keys(o, {c, d, e}));
  auto removed = m.remove_many(ctx_, ex(), owner.get(), {Fresh(o, d), e});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(LinkRows(rel, key), (Texts{K(c)}));
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{c.get(), d.get()}));
  EXPECT_TRUE(owner_only(d));
  EXPECT_TRUE(back.get(e.get()).empty());
  removed = m.remove_many(ctx_, ex(), owner.get(), {c});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(LinkRows(rel, key).empty());
  EXPECT_EQ(Addresses(m.get(owner.get())), (std::vector<const void*>{d.get()}));
  EXPECT_TRUE(back.get(c.get()).empty());

  // The loaders on fresh records: one record per link row; owner linked to
  // x and y, a second owner to x.
  auto x = Stored(o);
  auto y = Stored(o);
  ASSERT_TRUE(m.add(ctx_, db(), owner.get(), false, {x, y}));
  auto owner2 = Stored(t);
  ASSERT_TRUE(m.add(ctx_, db(), owner2.get(), false, {x}));
  const auto [g1, g2] = ExpectLoadersRead(m, owner, owner2, Keys(o, {x, y}), Keys(o, {x}));
  ASSERT_EQ(m.get(g2.get()).size(), 1u);
  for (const auto& r : m.get(g1.get())) EXPECT_NE(r, m.get(g2.get())[0]);
  LoaderFailures(m, owner);
}

// The cause of a NULL read into a key field, by the key's kind.
std::string NullKeyCause(const TableDesc& t) {
  return t.columns[t.keys.front()].kind == ValueKind::kText
             ? "sql: Scan error on column index 0: converting NULL to string is unsupported"
             : "sql: Scan error on column index 0: converting NULL to int64 is unsupported";
}

// The loader texts by shape: to-one loaders name the other record type,
// the others its table; many-to-many reads by position.
std::string QueryText(const RelationDesc& rel) {
  const bool to_one =
      rel.shape == RelationShape::kToOneNullable || rel.shape == RelationShape::kToOne;
  return "failed to eager load " + std::string(to_one ? rel.other->record : rel.other->table);
}
std::string BindText(const RelationDesc& rel) {
  switch (rel.shape) {
    case RelationShape::kToOneNullable:
    case RelationShape::kToOne:
      return "failed to bind eager loaded slice " + std::string(rel.other->record) +
             ": failed to bind pointers to obj: " + NullKeyCause(*rel.other);
    case RelationShape::kToManyNullable:
    case RelationShape::kToMany:
      return "failed to bind eager loaded slice " + std::string(rel.other->table) +
             ": failed to bind pointers to obj: " + NullKeyCause(*rel.other);
    case RelationShape::kManyToMany:
      return "failed to scan eager loaded results for " + std::string(rel.other->table) + ": " +
             NullKeyCause(*rel.other);
  }
  return {};
}

void DbEveryRelationPgTest::LoaderFailures(const RelationMembers& m,
                                           const std::shared_ptr<void>& owner) {
  const TableDesc& t = m.table();
  const RelationDesc& rel = t.relations[m.relation];
  const RelationMembers::Mods refused = {qm::Where("no_such_column = 1")};
  // Every row reads NULL as the other table's key, by name or in the
  // key's place.
  const RelationMembers::Mods unbound = {
      qm::Distinct(UnsafeRaw("NULL AS " + QuoteName(KeyColumn(*rel.other))))};
  for (bool single : {true, false}) {
    SCOPED_TRACE(single ? "single" : "list");
    auto run = [&](const RelationMembers::Mods& mods) {
      auto fresh = Fresh(t, owner);
      return single ? m.load_single(ctx_, ex(), fresh, mods)
                    : m.load_list(ctx_, ex(), {fresh}, mods);
    };
    auto r = run(refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(QueryText(rel) + ": ")) << r.error().Message();
    EXPECT_EQ(sql::SqlState(r.error()), "42703");
    r = run(unbound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), BindText(rel));
  }
}

// Every relation of the registered tables has one entry of members, and
// each goes through its shape's operations against real rows.
TEST_F(DbEveryRelationPgTest, EveryRelationRoundTripsThroughItsMembers) {
  std::map<std::pair<const TableDesc*, int>, int> seen;
  for (const RelationMembers& m : test_support::RegisteredRelationMembers()) {
    const TableDesc& t = m.table();
    const RelationDesc& rel = t.relations[m.relation];
    SCOPED_TRACE(std::string(t.table) + "." + std::string(rel.name));
    ++seen[{&t, m.relation}];
    switch (rel.shape) {
      case RelationShape::kToOneNullable:
      case RelationShape::kToOne: ToOne(m); break;
      case RelationShape::kToManyNullable:
      case RelationShape::kToMany: ToMany(m); break;
      case RelationShape::kManyToMany: ManyToMany(m); break;
    }
  }
  for (const TableDesc* t : RegisteredTables()) {
    for (size_t i = 0; i < t->relations.size(); ++i) {
      EXPECT_EQ((seen[{t, static_cast<int>(i)}]), 1) << t->table << "." << t->relations[i].name;
    }
  }
  EXPECT_EQ(seen.size(), test_support::RegisteredRelationMembers().size());
}

// The shape rules of the loader texts above, pinned to literal texts of one
// relation per shape and key kind.
TEST_F(DbEveryRelationPgTest, LoaderTextsAreTheFamilysWords) {
  const std::map<std::string, std::pair<std::string, std::string>> fixed = {
      {"attachments.CRBy",
       {"failed to eager load User",
        "failed to bind eager loaded slice User: failed to bind pointers to obj: sql: Scan error "
        "on column index 0: converting NULL to string is unsupported"}},
      {"copy_action_rule.ActionCopyAction",
       {"failed to eager load CopyAction",
        "failed to bind eager loaded slice CopyAction: failed to bind pointers to obj: sql: Scan "
        "error on column index 0: converting NULL to int64 is unsupported"}},
      {"users.CRByOrganizations",
       {"failed to eager load organizations",
        "failed to bind eager loaded slice organizations: failed to bind pointers to obj: sql: "
        "Scan error on column index 0: converting NULL to string is unsupported"}},
      {"search_results.ResultSearchIndices",
       {"failed to eager load search_index",
        "failed to bind eager loaded slice search_index: failed to bind pointers to obj: sql: "
        "Scan error on column index 0: converting NULL to int64 is unsupported"}},
      {"comments.GroupReviews",
       {"failed to eager load group_review",
        "failed to scan eager loaded results for group_review: sql: Scan error on column index 0: "
        "converting NULL to int64 is unsupported"}},
      {"group_review.Comments",
       {"failed to eager load comments",
        "failed to scan eager loaded results for comments: sql: Scan error on column index 0: "
        "converting NULL to string is unsupported"}},
  };
  int matched = 0;
  for (const TableDesc* t : RegisteredTables()) {
    for (const RelationDesc& rel : t->relations) {
      auto f = fixed.find(std::string(t->table) + "." + std::string(rel.name));
      if (f == fixed.end()) continue;
      SCOPED_TRACE(f->first);
      EXPECT_EQ(QueryText(rel), f->second.first);
      EXPECT_EQ(BindText(rel), f->second.second);
      ++matched;
    }
  }
  EXPECT_EQ(matched, static_cast<int>(fixed.size()));
}

// Every registered table finds by a column list, the other fields left at
// their zero, and reports a key no row has with the no-rows error itself.
TEST_F(DbEveryRelationPgTest, EveryTableFindsByColumnsAndMissesWithNoRows) {
  for (const TableDesc* t : RegisteredTables()) {
    SCOPED_TRACE(t->table);
    auto rec = Stored(*t);
    // A filled column that is no key, then the key.
    std::vector<int> chosen;
    for (int c : t->required) {
      if (!t->columns[c].key) {
        chosen.push_back(c);
        break;
      }
    }
    chosen.push_back(t->keys.front());
    std::vector<SqlFragment> columns;
    std::string list;
    for (int c : chosen) {
      columns.push_back(UnsafeRaw(std::string(t->columns[c].name)));
      list += (list.empty() ? "" : ",") + QuoteName(t->columns[c].name);
    }
    Outcome<std::shared_ptr<void>> found =
        FindRecord(*t, ctx_, ex(), KeyValues(*t, rec.get()).front(), columns);
    ASSERT_TRUE(found.ok()) << found.error->Message();
    EXPECT_EQ(Last().query, "select " + list + " from " + QuoteName(t->table) + " where " +
                                QuoteName(KeyColumn(*t)) + "=$1");
    for (int c = 0; c < static_cast<int>(t->columns.size()); ++c) {
      SCOPED_TRACE(t->columns[c].name);
      if (std::find(chosen.begin(), chosen.end(), c) != chosen.end()) {
        EXPECT_EQ(Text(*t, found.value.get(), c), Text(*t, rec.get(), c));
      } else {
        EXPECT_TRUE(IsZero(ReadField(*t, found.value.get(), c)));
      }
    }

    // A record never stored: its key names no row.
    auto missing = Row(*t);
    for (const std::vector<SqlFragment>& cols : {std::vector<SqlFragment>{}, columns}) {
      Outcome<std::shared_ptr<void>> none =
          FindRecord(*t, ctx_, ex(), KeyValues(*t, missing.get()).front(), cols);
      ASSERT_FALSE(none.ok());
      EXPECT_EQ(none.error->Kind(), ErrorKind::kNoRows);
      EXPECT_EQ(none.error->Message(), sql::kNoRowsMessage);
      EXPECT_EQ(none.error->Cause(), nullptr);
      EXPECT_EQ(none.value, nullptr);
    }
  }
}

}  // namespace
}  // namespace rv::db
