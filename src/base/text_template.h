// A small text-template engine over JSON data.
//
// Syntax, inside "{{" and "}}":
//   {{.a.b}}  {{$}}  {{$e.x}}  {{.}}     print a value in its plain form
//   {{"text"}}  {{12}}  {{true}}         print a literal
//   {{if P}} ... {{else if Q}} ... {{else}} ... {{end}}
//   {{range P}} / {{range $e := P}} / {{range $i, $e := P}} ... {{else}} ... {{end}}
//   {{/* comment */}}
//   "{{- " trims the white space before the action, " -}}" the white space after it.
//
// Values print without escaping: a text unchanged, a number in decimal (an
// integer without a fraction), a boolean as true/false, null as "<nil>", a
// list as "[a b]", an object as "map[k:v]" in key order, and a missing map
// entry as "<no value>". A field of a missing entry or of null is missing too;
// a field of any other non-object value is an error.
//
// Truthiness in {{if}}: false, 0, "", an empty list or object, null and a
// missing entry are false; everything else is true.
//
// {{range}} walks a list (index and element) or an object (key and value, in
// key order) with "." set to the element; null or a missing entry gives no
// iterations; anything else is an error. Its {{else}} runs when there was no
// iteration. Variables declared by a range are visible in its body only; "$"
// is the whole data.
//
// There are no functions, no pipelines with "|" and no variable assignment
// outside {{range}}.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv {

namespace text_template_internal {
struct Node;
}  // namespace text_template_internal

// The members of the data's top level that an execution may read: all of
// them when the template uses the data as a whole ({{.}} or {{range .}}
// outside a range, {{$}} anywhere), else those that begin a field chain on
// it ({{.A.b}} outside a range and {{$.A}} anywhere read A). Data without
// the other members fills the template alike.
struct TemplateFields {
  bool all = false;
  std::set<std::string, std::less<>> names;

  bool Reads(std::string_view name) const { return all || names.contains(name); }
};

// A parsed template. Immutable and cheap to copy (copies share the tree); safe
// to execute from several threads at once.
class Template {
 public:
  const std::string& Name() const { return name_; }

  // Fills the template from the data. Errors read
  // "template: NAME:LINE: what went wrong".
  Result<std::string> Execute(const nlohmann::json& data) const;
  // As Execute, appending to *out; on failure *out holds the text written
  // before the failure.
  Result<void> ExecuteTo(const nlohmann::json& data, std::string* out) const;

  // What Execute may read of its data, so that a caller can leave out the
  // values no execution reads.
  TemplateFields Fields() const;

 private:
  friend Result<Template> ParseTemplate(std::string_view name, std::string_view text);

  std::string name_;
  std::shared_ptr<const text_template_internal::Node> root_;
};

// How deeply {{if}} and {{range}} blocks may nest, each {{else if}} counting
// as one more level. Parsing and execution recurse once per level, so an
// unbounded depth would overflow the stack on hostile input.
inline constexpr int kMaxTemplateNesting = 256;

// Parses a template. Errors read "template: NAME:LINE: what went wrong", the
// line being that of the action at fault (counted from 1).
Result<Template> ParseTemplate(std::string_view name, std::string_view text);

}  // namespace rv
