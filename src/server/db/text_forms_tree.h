// What the text forms share, private to the server/db module (only
// text_forms.cc and the forms' sources include it): the tree every form
// goes through, the document nodes of JSON columns in it, and each form's
// text of a tree and tree of a text, which the forms' table dispatches to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ordered_json.h"
#include "server/db/record.h"

namespace rv::db {

// Every form goes through one tree: records are written to it and read
// from it once, and each form only converts it to and from its own text.
// Object keys keep their order, and are found by a hash index, so that
// reading an object of many keys stays linear.
using Tree = OrderedJson;

// A JSON column's document in a form's tree: a binary value holding its
// compact text, with or without where a YAML text holds it (text_forms.cc
// says why), and that text again.
Tree DocumentNode(std::string_view compact);
Tree DocumentNodeAt(std::string_view compact, int line, int column);
std::string_view DocumentOf(const Tree& v);

// " (line L, column C)", counted from 1.
std::string AtPlace(int line, int column);

// What a text of a form holds: a record's columns, or its loaded relations.
enum class TextContent { kColumns, kRelations };

// Each form's text of a tree, and its tree of a text (text_form_json.cc,
// text_form_toml.cc, text_form_yaml.cc). The JSON form reads the record
// form of a table, or its relations form, knowing which keys hold
// documents.
Result<std::string> JsonText(const Tree& tree);
Result<Tree> JsonTree(std::string_view text, const TableDesc& t, TextContent content);
Result<std::string> TomlText(const Tree& tree);
Result<Tree> TomlTree(std::string_view text);
Result<std::string> YamlText(const Tree& tree);
Result<Tree> YamlTree(std::string_view text);

}  // namespace rv::db
