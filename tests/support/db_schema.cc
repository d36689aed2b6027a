/*
 * Parses a schema TOML with toml++ into SchemaTable values, one per table entry in file order, and
 * serves them through two process-wide caches, one per schema file. TableOf turns one table into
 * its capabilities, columns and relations, reading keys through Text and Flag so an absent or
 * wrongly typed key becomes empty text or false instead of an error. Read wraps the parse and
 * turns both a parse error and an empty result into a failure of the calling test.
 */
#include "support/db_schema.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace rv::test_support {
namespace {

// An absent key, or one whose value is not a string, gives the empty text.
std::string Text(const toml::table& t, std::string_view key) {
  return std::string(t[key].value_or(std::string_view()));
}

// An absent or non-boolean key reads as false.
bool Flag(const toml::table& t, std::string_view key) { return t[key].value_or(false); }

SchemaTable TableOf(const toml::table& t) {
  SchemaTable out{
      .name = Text(t, "name"), .record = Text(t, "record"), .plural = Text(t, "plural")};
  if (const toml::array* caps = t["capabilities"].as_array()) {
    for (const toml::node& c : *caps) out.capabilities.emplace_back(c.value_or(std::string_view()));
  }
  if (const toml::array* columns = t["columns"].as_array()) {
    for (const toml::node& node : *columns) {
      // Each element of `columns` is taken as a table; its missing keys give empty names and false
      // flags.
      const toml::table& c = *node.as_table();
      // A nullable column counts as defaulted even without `default`: nullable = true alone gives
      // defaulted = true.
      out.columns.push_back({.name = Text(c, "name"),
                             .kind = Text(c, "kind"),
                             .nullable = Flag(c, "nullable"),
                             .defaulted = Flag(c, "nullable") || Flag(c, "default"),
                             .key = Flag(c, "key")});
    }
  }
  if (const toml::array* relations = t["relations"].as_array()) {
    for (const toml::node& node : *relations) {
      const toml::table& r = *node.as_table();
      out.relations.push_back({.name = Text(r, "name"),
                               .shape = Text(r, "shape"),
                               .column = Text(r, "column"),
                               .other = Text(r, "other"),
                               .referenced = Text(r, "referenced"),
                               .back = Text(r, "back"),
                               .link = Text(r, "link"),
                               .link_column = Text(r, "link_column"),
                               .link_other_column = Text(r, "link_other_column")});
    }
  }
  return out;
}

std::vector<SchemaTable> Read(const char* path) {
  std::vector<SchemaTable> out;
  try {
    // toml::parse_file reports a malformed file by throwing toml::parse_error, caught below.
    const toml::table doc = toml::parse_file(path);
    if (const toml::array* tables = doc["table"].as_array()) {
      for (const toml::node& t : *tables) out.push_back(TableOf(*t.as_table()));
    }
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << path << ": " << e.description();
  }
  // Runs after a parse error too, so a bad file gives two failures: the parser's message and "no
  // tables".
  if (out.empty()) ADD_FAILURE() << path << ": no tables";
  return out;
}

}  // namespace

// Linear search; with duplicate names the first column in table order wins.
const SchemaColumn* SchemaTable::Column(std::string_view column) const {
  for (const SchemaColumn& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const std::vector<SchemaTable>& RecordSchema() {
  // Read once per process; an empty result is cached as well, so only the first caller's test
  // records the failure and later callers get no tables without a new one.
  static const std::vector<SchemaTable> tables = Read(RV_DB_SCHEMA_FILE);
  return tables;
}

const std::vector<SchemaTable>& TestSchema() {
  static const std::vector<SchemaTable> tables = Read(RV_TEST_DB_SCHEMA_FILE);
  return tables;
}

// Linear search in the given order; with duplicate names the first table wins.
const SchemaTable* SchemaTableNamed(const std::vector<SchemaTable>& tables, std::string_view name) {
  for (const SchemaTable& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace rv::test_support
