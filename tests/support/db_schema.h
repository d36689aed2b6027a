// The record layer's table descriptions read straight from their TOML
// (src/server/db/schema.toml, tests/support/test_schema.toml) with toml++,
// for the tests that need the names a statement must hold without taking
// them from what is under test: neither the generated descriptors nor the
// statement writers see this reading, so a statement a test fills from it
// is an oracle of its own.
//
// A file that cannot be read or parsed fails the calling test (ADD_FAILURE
// with the parser's message) and gives no tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rv::test_support {

struct SchemaColumn {
  std::string name;
  std::string kind;        // as the file writes it: text, int16, int64, ...
  bool nullable = false;   //
  bool defaulted = false;  // nullable or `default`: an insert may leave it to the database
  bool key = false;
};

struct SchemaRelation {
  std::string name, shape, column, other, referenced, back;
  std::string link, link_column, link_other_column;  // many-to-many only
};

struct SchemaTable {
  std::string name, record, plural;
  std::vector<std::string> capabilities;
  std::vector<SchemaColumn> columns;  // in table order
  std::vector<SchemaRelation> relations;

  // The names of the columns that pass `keep`, in table order.
  template <typename Keep>
  std::vector<std::string> Names(Keep keep) const {
    std::vector<std::string> out;
    for (const SchemaColumn& c : columns) {
      if (keep(c)) out.push_back(c.name);
    }
    return out;
  }
  std::vector<std::string> Keys() const {
    return Names([](const SchemaColumn& c) { return c.key; });
  }
  const SchemaColumn* Column(std::string_view column) const;
};

// The tables of src/server/db/schema.toml, in its order (read once).
const std::vector<SchemaTable>& RecordSchema();
// The tables of tests/support/test_schema.toml, in its order (read once).
const std::vector<SchemaTable>& TestSchema();
// The table of `tables` named `name`, or nullptr.
const SchemaTable* SchemaTableNamed(const std::vector<SchemaTable>& tables, std::string_view name);

}  // namespace rv::test_support
