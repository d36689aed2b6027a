// SQL text that a caller hands to the record layer: the clauses of query
// modifiers, select and FROM items, IN left sides, the upsert options and
// the select lists of the finders. These texts are written into statements
// as they are (or by the identifier-path rule of QuoteIdentifier), so they
// must never carry outside input: values travel as `?` arguments.
//
// A SqlFragment is therefore made, implicitly, only from a string literal
// (or another constant expression): the constructor is consteval, so a
// runtime std::string, string_view or char pointer does not convert. A
// column of a table description (ColumnName, the generated constants
// `Rec::col::<name>`) converts too. Text that the program builds itself
// from trusted pieces goes through the explicit UnsafeRaw, which marks the
// place for review.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace rv::db {

// The name of a column as its table's description gives it; made only at
// compile time, by the generated per-table constants.
class ColumnName {
 public:
  explicit consteval ColumnName(const char* name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }
  friend constexpr bool operator==(ColumnName a, ColumnName b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;
};

class SqlFragment;
SqlFragment UnsafeRaw(std::string text);

class SqlFragment {
 public:
  // A literal: the program's own text.
  consteval SqlFragment(const char* text) : text_(text) {}  // NOLINT: implicit by design
  // A column of a description, written by the rule of the place it goes to.
  constexpr SqlFragment(ColumnName column) : text_(column.name()) {}  // NOLINT

  std::string_view text() const { return text_; }
  std::string str() const { return std::string(text_); }

 private:
  friend SqlFragment UnsafeRaw(std::string text);
  explicit SqlFragment(std::shared_ptr<const std::string> owned)
      : text_(*owned), owned_(std::move(owned)) {}

  std::string_view text_;                     // the literal's, or *owned_
  std::shared_ptr<const std::string> owned_;  // built texts only
};

// A text built at run time that the caller vouches for: it holds no outside
// input (values go as `?` arguments). Every use is a place to review.
inline SqlFragment UnsafeRaw(std::string text) {
  return SqlFragment(std::make_shared<const std::string>(std::move(text)));
}

namespace detail {
// The record layer's own clauses, built only from description constants
// (quoted table, column and link-table names) by the query starter and the
// relation algorithms.
inline SqlFragment DescriptionSql(std::string text) { return UnsafeRaw(std::move(text)); }
}  // namespace detail

}  // namespace rv::db
