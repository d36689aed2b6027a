// The JSON form: a tree written as nlohmann's dump would with an indent of
// 2 but with each JSON column's document as its bytes, and read by a reader
// of the record form that takes those bytes without parsing them.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded_json.h"
#include "base/format.h"
#include "base/utf8.h"
#include "server/db/relations.h"
#include "server/db/text_forms_tree.h"

namespace rv::db {
namespace {

void Indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent), ' ');
}

// How deeply a compact document's arrays and objects nest.
int DocumentDepth(std::string_view doc) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A compact document laid out as the rest of the form, two blanks a level
// from `indent`; its tokens are copied as they are. A document deeper than
// the form's own nesting stays on one line, where its indentation would
// grow with the square of its depth.
void PutDocument(std::string_view doc, int indent, std::string& out) {
  if (DocumentDepth(doc) > kMaxJsonNesting) {
    out += doc;
    return;
  }
  int level = indent;
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(doc[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '[':
      case '{':
        out.push_back(c);
        if (i + 1 < doc.size() && doc[i + 1] == (c == '[' ? ']' : '}')) {
          out.push_back(doc[++i]);
        } else {
          level += 2;
          Indent(out, level);
        }
        break;
      case ']':
      case '}':
        level -= 2;
        Indent(out, level);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Indent(out, level);
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
}

// As nlohmann's dump with an indent of 2, documents as their bytes.
void PutJson(const Tree& v, int indent, std::string& out) {
  if (v.is_binary()) {
    PutDocument(DocumentOf(v), indent, out);
    return;
  }
  if (!v.is_structured()) {
    out += v.dump();
    return;
  }
  const bool object = v.is_object();
  out.push_back(object ? '{' : '[');
  if (v.empty()) {
    out.push_back(object ? '}' : ']');
    return;
  }
  bool first = true;
  for (const auto& [key, value] : v.items()) {
    if (!first) out.push_back(',');
    first = false;
    Indent(out, indent + 2);
    if (object) {
      out += Tree(key).dump();
      out += ": ";
    }
    PutJson(value, indent + 2, out);
  }
  Indent(out, indent);
  out.push_back(object ? '}' : ']');
}

// Where a byte of the text stands, as a message gives it.
std::string PlaceIn(std::string_view text, size_t at) {
  const std::string_view before = text.substr(0, at);
  const size_t line_start = before.rfind('\n');
  const size_t column = line_start == std::string_view::npos ? at : at - line_start - 1;
  return AtPlace(static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1,
                 static_cast<int>(column) + 1);
}

// The parser's message without the library's own prefix
// ("[json.exception.parse_error.101] "), its place given after its reason as
// every other message of the forms gives it: "parse error at line 1,
// column 14: syntax error while parsing object - unexpected end of input;
// expected '}'" becomes "syntax error while parsing object - unexpected end
// of input; expected '}' (line 1, column 14)". The message of a number out
// of range gives no place, and gets the place where the number starts in
// `text`.
Error Reworded(const Error& parsed, const std::optional<JsonParseStop>& stop,
               std::string_view text) {
  std::string m = parsed.Message();
  if (const size_t end = m.find("] "); m.starts_with("[json.exception.") && end != m.npos) {
    m.erase(0, end + 2);
  }
  int line = 0, column = 0, reason = 0;
  if (std::sscanf(m.c_str(), "parse error at line %d, column %d: %n", &line, &column, &reason) ==
          2 &&
      reason > 0) {
    return Error(m.substr(static_cast<size_t>(reason)) + AtPlace(line, column));
  }
  if (stop && stop->token.size() <= stop->read) {
    return Error(m + PlaceIn(text, stop->read - stop->token.size()));
  }
  return Error(m);
}

// Reads the record form of a table (or its relations form) into a tree
// whose JSON columns hold the byte spans of their values, compacted, as
// document nodes; every other value is parsed as outside JSON. A column or
// relation named twice in one object is refused, as the other forms refuse
// it (the keys inside a document are its bytes, kept as they are). One
// leading byte-order mark is read past, as the TOML and YAML readers read
// past it, and places are counted after it, so that a text reads alike
// with and without it. A text this reader cannot follow is parsed whole
// instead, only to word its fault: that parse takes repeated keys
// last-wins and numbers as doubles, so its tree is never the record's.
class JsonFormReader {
 public:
  explicit JsonFormReader(std::string_view text) : s_(text) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (s_.starts_with(kByteOrderMark)) s_.remove_prefix(kByteOrderMark.size());
  }

  Result<Tree> Read(const TableDesc& t, TextContent content) {
    std::optional<Tree> tree = Object(t, content, 1);
    Blank();
    if (tree && i_ == s_.size()) return std::move(*tree);
    if (fault_) return Fail(*fault_);
    if (deep_) return Fail(JsonTooDeep());
    const size_t stopped = i_;
    std::optional<JsonParseStop> stop;
    auto parsed = ParseBoundedJson<Tree>(s_, &stop);
    if (!parsed) return Fail(Reworded(parsed.error(), stop, s_));
    // The parse read past what this reader refused (a second mark, which
    // the library skips too).
    return Fail(Errorf("unexpected text%s", PlaceAt(stopped)));
  }

 private:
  void Blank() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Take(char c) {
    Blank();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // The span of the next value, checked as JSON text.
  std::optional<std::string_view> Span() {
    Blank();
    const std::optional<size_t> end = JsonValueEnd(s_, i_);
    if (!end) return std::nullopt;
    const std::string_view span = s_.substr(i_, *end - i_);
    if (!utf8::Valid(span)) return std::nullopt;
    i_ = *end;
    return span;
  }
  std::optional<Tree> Parsed() {
    const std::optional<std::string_view> span = Span();
    if (!span) return std::nullopt;
    auto tree = ParseBoundedJson<Tree>(*span);
    if (!tree) return std::nullopt;
    return std::move(*tree);
  }

  // An object of a record's members, or anything else parsed as it is.
  std::optional<Tree> Object(const TableDesc& t, TextContent content, int depth) {
    if (depth > kMaxJsonNesting) {
      deep_ = true;
      return std::nullopt;
    }
    Blank();
    if (i_ >= s_.size() || s_[i_] != '{') return Parsed();
    ++i_;
    Tree out = Tree::object();
    if (Take('}')) return out;
    do {
      Blank();
      const size_t key_at = i_;
      const std::optional<Tree> key = i_ < s_.size() && s_[i_] == '"' ? Parsed() : std::nullopt;
      if (!key || !Take(':')) return std::nullopt;
      const std::string& name = key->get_ref<const std::string&>();
      if (out.contains(name)) {
        fault_ = Errorf("duplicate key %s%s", QuotedExcerpt(name), PlaceAt(key_at));
        return std::nullopt;
      }
      std::optional<Tree> value;
      const std::optional<int> column =
          content == TextContent::kRelations ? std::nullopt : ColumnIndex(t, name);
      const std::optional<int> relation =
          content == TextContent::kRelations ? RelationIndex(t, name) : std::nullopt;
      if (column && t.columns[*column].kind == ValueKind::kJson) {
        const std::optional<std::string_view> span = Span();
        if (!span) return std::nullopt;
        const std::string doc = CompactJson(*span);
        value = doc == "null" ? Tree(nullptr) : DocumentNode(doc);
      } else if (relation) {
        value = Related(*t.relations[*relation].other, depth + 1);
      } else {
        value = Parsed();
      }
      if (!value) return std::nullopt;
      out[name] = std::move(*value);
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return out;
  }

  // A related record, or an array of them.
  std::optional<Tree> Related(const TableDesc& t, int depth) {
    Blank();
    if (i_ >= s_.size() || s_[i_] != '[') return Object(t, TextContent::kColumns, depth);
    if (depth > kMaxJsonNesting) {
      deep_ = true;
      return std::nullopt;
    }
    ++i_;
    Tree out = Tree::array();
    if (Take(']')) return out;
    do {
      std::optional<Tree> e = Object(t, TextContent::kColumns, depth + 1);
      if (!e) return std::nullopt;
      out.push_back(std::move(*e));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return out;
  }

  std::string PlaceAt(size_t at) const { return PlaceIn(s_, at); }

  std::string_view s_;
  size_t i_ = 0;
  bool deep_ = false;
  std::optional<Error> fault_;  // what the text breaks, where a parse would not tell
};

}  // namespace

Result<std::string> JsonText(const Tree& tree) {
  try {
    std::string out;
    PutJson(tree, 0, out);
    return out + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Tree> JsonTree(std::string_view text, const TableDesc& t, TextContent content) {
  return JsonFormReader(text).Read(t, content);
}

}  // namespace rv::db
