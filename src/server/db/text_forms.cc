#include "server/db/text_forms.h"

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/ascii.h"
#include "base/bounded_json.h"
#include "base/format.h"
#include "base/ordered_json.h"
#include "base/utf8.h"
#include "base/variants.h"
#include "server/db/relations.h"

namespace rv::db {
namespace {

// Every form goes through one tree: records are written to it and read
// from it once, and each form only converts it to and from its own text.
// Object keys keep their order, and are found by a hash index, so that
// reading an object of many keys stays linear.
using Tree = OrderedJson;

// ---- Documents of JSON columns --------------------------------------------

// A JSON column's document is its bytes: it goes through every form as its
// text, never as a parsed tree, so that numbers, repeated keys, escapes and
// depth stay as they are; only blanks between tokens go. In a form's tree
// it is a binary value holding that compact text, which no form's reader
// makes otherwise. One read from a YAML text, where any value may be
// tagged as a document, carries where it stands in the text as the binary
// value's subtype, for the message of a value that cannot be a document.

Tree DocumentNode(std::string_view compact) {
  return Tree::binary(Tree::binary_t::container_type(compact.begin(), compact.end()));
}

Tree DocumentNodeAt(std::string_view compact, int line, int column) {
  Tree v = DocumentNode(compact);
  v.get_binary().set_subtype(static_cast<uint64_t>(line) << 32 | static_cast<uint32_t>(column));
  return v;
}

// " (line L, column C)", counted from 1, or nothing where no place is known.
std::string AtPlace(int line, int column) { return Format(" (line %d, column %d)", line, column); }
std::string PlaceOf(const Tree& document) {
  const Tree::binary_t& bytes = document.get_binary();
  if (!bytes.has_subtype()) return "";
  return AtPlace(static_cast<int>(bytes.subtype() >> 32),
                 static_cast<int>(bytes.subtype() & 0xFFFFFFFF));
}

// A value's kind as a message names it: a document is a text of the form
// tagged as JSON, where a form's reader made it.
std::string KindOf(const Tree& v) {
  if (v.is_binary()) return "a text tagged !json" + PlaceOf(v);
  return v.type_name();
}

std::string_view DocumentOf(const Tree& v) {
  const Tree::binary_t& bytes = v.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first document node inside a value, or nothing.
const Tree* DocumentInside(const Tree& v) {
  if (v.is_binary()) return &v;
  if (!v.is_structured()) return nullptr;
  for (const Tree& e : v) {
    if (const Tree* found = DocumentInside(e)) return found;
  }
  return nullptr;
}

Error InvalidDocument(std::string_view text) {
  return Errorf("invalid JSON document %q", Excerpt(text));
}

// The document of a JSON column read from a form: the text of a document
// node (the JSON form's bytes, a YAML text tagged as JSON) and, in TOML, of
// a string; any other value is a document written as a tree. The JSON
// form's reader checked and compacted its documents already.
Result<std::string> DocumentText(const Tree& v, TextForm form) {
  if (v.is_binary() && form == TextForm::kJson) return std::string(DocumentOf(v));
  if (v.is_binary() || (form == TextForm::kToml && v.is_string())) {
    const std::string_view text =
        v.is_binary() ? DocumentOf(v) : std::string_view(v.get_ref<const std::string&>());
    if (!IsJsonText(text)) return Fail(InvalidDocument(text));
    return CompactJson(text);
  }
  if (const Tree* inside = DocumentInside(v)) {
    return Fail(Errorf("a text tagged as JSON inside a document%s", PlaceOf(*inside)));
  }
  // Each form's reader lets only valid UTF-8 into the tree, so this does
  // not fail; the library's exception is still kept inside.
  try {
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// ---- Values of columns ----------------------------------------------------

Result<Tree> TextValue(const std::string& v) {
  if (!utf8::Valid(v)) return Fail(Error("the text is not valid UTF-8"));
  return Tree(v);
}

// The one place that writes and reads the elements of a text array.
Result<Tree> ArrayValue(const std::vector<std::string>& elements) {
  Tree out = Tree::array();
  for (const std::string& e : elements) out.push_back(RV_TRY(TextValue(e)));
  return out;
}
Result<std::vector<std::string>> ArrayElements(const Tree& v) {
  if (!v.is_array()) return Fail(Errorf("expected an array of texts, got %s", v.type_name()));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Tree& e : v) {
    if (e.is_null()) return Fail(Error("a text array cannot hold a NULL element"));
    if (!e.is_string()) return Fail(Errorf("expected a text element, got %s", KindOf(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The tree of a present value; nothing for a value every form leaves out.
Result<std::optional<Tree>> Value(const std::string& v) { return RV_TRY(TextValue(v)); }
Result<std::optional<Tree>> Value(int16_t v) { return Tree(v); }
Result<std::optional<Tree>> Value(int64_t v) { return Tree(v); }
Result<std::optional<Tree>> Value(bool v) { return Tree(v); }
Result<std::optional<Tree>> Value(const Time& v) {
  return Tree(RV_TRY(FormatRFC3339(v, Fraction::kTrimmed)));
}
Result<std::optional<Tree>> Value(const Json& v) {
  if (v.text.empty()) return std::nullopt;
  if (!IsJsonText(v.text)) return Fail(InvalidDocument(v.text));
  return DocumentNode(CompactJson(v.text));
}
Result<std::optional<Tree>> Value(const std::optional<std::vector<std::string>>& v) {
  if (!v) return std::nullopt;
  return RV_TRY(ArrayValue(*v));
}
template <typename T>
Result<std::optional<Tree>> Value(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return Value(*v);
}

Error WrongType(std::string_view expected, const Tree& v) {
  return Errorf("expected %s, got %s", expected, KindOf(v));
}

Result<void> Read(const Tree& v, std::string* f) {
  if (!v.is_string()) return Fail(WrongType("a text", v));
  *f = v.get<std::string>();
  return {};
}
Result<void> Read(const Tree& v, int64_t* f) {
  if (!v.is_number_integer()) return Fail(WrongType("an integer", v));
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(Errorf("%s is out of range for int64", v.dump()));
  }
  *f = v.get<int64_t>();
  return {};
}
Result<void> Read(const Tree& v, int16_t* f) {
  int64_t wide = 0;
  RV_TRY(Read(v, &wide));
  if (wide < std::numeric_limits<int16_t>::min() || wide > std::numeric_limits<int16_t>::max()) {
    return Fail(Errorf("%d is out of range for int16", wide));
  }
  *f = static_cast<int16_t>(wide);
  return {};
}
Result<void> Read(const Tree& v, bool* f) {
  if (!v.is_boolean()) return Fail(WrongType("a boolean", v));
  *f = v.get<bool>();
  return {};
}
Result<void> Read(const Tree& v, Time* f) {
  if (!v.is_string()) return Fail(WrongType("an RFC 3339 time", v));
  const std::string text = v.get<std::string>();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf("invalid time %q: %w", Excerpt(text), t.error()));
  // A time read is one that can be written: year 0000, which the parser
  // takes (a server's texts may hold it), is refused as writing refuses it.
  if (auto written = FormatRFC3339(*t, Fraction::kTrimmed); !written) {
    return Fail(Errorf("invalid time %q: %w", Excerpt(text), written.error()));
  }
  *f = *t;
  return {};
}
Result<void> Read(const Tree& v, std::optional<std::vector<std::string>>* f) {
  if (v.is_null()) {
    f->reset();
    return {};
  }
  *f = RV_TRY(ArrayElements(v));
  return {};
}
template <typename T>
Result<void> Read(const Tree& v, std::optional<T>* f) {
  if (v.is_null()) {
    f->reset();
    return {};
  }
  T plain{};
  RV_TRY(Read(v, &plain));
  *f = std::move(plain);
  return {};
}

Result<std::optional<Tree>> FieldValue(const FieldRef& field) {
  return std::visit([](auto* p) { return Value(*p); }, field);
}
Result<void> ReadField(const Tree& v, const FieldRef& field, TextForm form) {
  return std::visit(
      [&](auto* p) -> Result<void> {
        using V = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<V, Json>) {
          p->text = RV_TRY(DocumentText(v, form));
          return {};
        } else if constexpr (std::is_same_v<V, std::optional<Json>>) {
          if (v.is_null()) {
            p->reset();
          } else {
            *p = Json{RV_TRY(DocumentText(v, form))};
          }
          return {};
        } else {
          return Read(v, p);
        }
      },
      field);
}

// ---- Records --------------------------------------------------------------

Error InColumn(std::string_view column, const Error& cause) {
  return Errorf("column %q: %w", column, cause);
}
Error InRelation(std::string_view relation, const Error& cause) {
  return Errorf("%s: %w", relation, cause);
}

Result<void> PutColumns(const TableDesc& t, const void* record, Tree& out) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    auto v = FieldValue(db::ReadField(t, record, static_cast<int>(i)));
    if (!v) return Fail(InColumn(t.columns[i].name, v.error()));
    if (*v) out[std::string(t.columns[i].name)] = std::move(**v);
  }
  return {};
}

// A related record: its columns only, its own R and L being left out of
// every form as any record's are.
Result<Tree> Related(const TableDesc& t, const void* record) {
  Tree out = Tree::object();
  RV_TRY(PutColumns(t, record, out));
  return out;
}

// Every relation of a present R: a to-one relation as its record or, when
// absent, null (left out in TOML, which has no null), a to-many one as the
// list of its records, [] when empty.
Result<void> PutRelations(const TableDesc& t, const void* record, TextForm form, Tree& out) {
  void* loaded = t.loaded(const_cast<void*>(record), WhenAbsent::kNull);
  if (loaded == nullptr) return {};
  for (size_t i = 0; i < t.relations.size(); ++i) {
    const RelationDesc& rel = t.relations[i];
    const RelationSlot slot = t.slot(loaded, static_cast<int>(i));
    Tree value;
    if (slot.one) {
      const std::shared_ptr<void> other = slot.one->GetAny();
      if (!other && form == TextForm::kToml) continue;
      if (other) {
        auto v = Related(*rel.other, other.get());
        if (!v) return Fail(InRelation(rel.name, v.error()));
        value = std::move(*v);
      }
    } else {
      value = Tree::array();
      for (size_t j = 0; j < slot.many->size(); ++j) {
        const std::shared_ptr<void> other = (*slot.many)[j].GetAny();
        if (!other) continue;
        auto v = Related(*rel.other, other.get());
        if (!v) return Fail(InRelation(rel.name, v.error()));
        value.push_back(std::move(*v));
      }
    }
    out[std::string(rel.name)] = std::move(value);
  }
  return {};
}

// Reads the columns of an object into a record; any other key is refused.
Result<void> ReadObject(const TableDesc& t, void* record, const Tree& in, TextForm form) {
  if (!in.is_object()) return Fail(Errorf("%s: %w", t.table, WrongType("an object", in)));
  for (const auto& [key, value] : in.items()) {
    const auto index = ColumnIndex(t, key);
    if (!index) return Fail(Errorf("%s: unknown key %q", t.table, key));
    auto read = ReadField(value, t.field(record, *index), form);
    if (!read) return Fail(Errorf("%s: %w", t.table, InColumn(key, read.error())));
  }
  return {};
}

// A new record read from the columns of an object of table `t`.
Result<AnyLink> ReadRelated(const TableDesc& t, const Tree& in, TextForm form) {
  std::shared_ptr<void> record = t.make();
  RV_TRY(ReadObject(t, record.get(), in, form));
  return AnyLink::Strong(std::move(record));
}

Result<void> ReadRelations(const TableDesc& t, void* loaded, const Tree& in, TextForm form) {
  for (const auto& [key, value] : in.items()) {
    const std::optional<int> found = RelationIndex(t, key);
    if (!found) continue;  // refused by the caller
    const int i = *found;
    const RelationDesc& rel = t.relations[i];
    const RelationSlot slot = t.slot(loaded, i);
    if (value.is_null()) continue;
    if (slot.one) {
      auto link = ReadRelated(*rel.other, value, form);
      if (!link) return Fail(InRelation(rel.name, link.error()));
      *slot.one = std::move(*link);
      continue;
    }
    if (!value.is_array()) {
      return Fail(InRelation(rel.name, WrongType("an array of objects", value)));
    }
    for (const Tree& entry : value) {
      auto link = ReadRelated(*rel.other, entry, form);
      if (!link) return Fail(InRelation(rel.name, link.error()));
      slot.many->push_back(std::move(*link));
    }
  }
  return {};
}

// ---- JSON -----------------------------------------------------------------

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

Result<std::string> JsonText(const Tree& tree) {
  try {
    std::string out;
    PutJson(tree, 0, out);
    return out + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// Reads the record form of a table (or its relations form) into a tree
// whose JSON columns hold the byte spans of their values, compacted, as
// document nodes; every other value is parsed as outside JSON. A column or
// relation named twice in one object is refused, as the other forms refuse
// it (the keys inside a document are its bytes, kept as they are). A text
// this reader cannot follow is parsed whole instead, whose parser then
// reports its fault in its own words.
class JsonFormReader {
 public:
  explicit JsonFormReader(std::string_view text) : s_(text) {}

  Result<Tree> Read(const TableDesc& t, bool relations) {
    std::optional<Tree> tree = Object(t, relations ? kRelations : kColumns, 1);
    Blank();
    if (tree && i_ == s_.size()) return std::move(*tree);
    if (fault_) return Fail(*fault_);
    if (deep_) return Fail(JsonTooDeep());
    auto parsed = ParseBoundedJson<Tree>(s_);
    if (!parsed) return Fail(parsed.error());
    // Only an object this reader cannot follow gets here (a key that is no
    // text, say); the parse shows what it is.
    return parsed;
  }

 private:
  enum Members { kColumns, kRelations };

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
  std::optional<Tree> Object(const TableDesc& t, Members members, int depth) {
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
        fault_ = Errorf("duplicate key %q%s", Excerpt(name), PlaceAt(key_at));
        return std::nullopt;
      }
      std::optional<Tree> value;
      const std::optional<int> column = members == kRelations ? std::nullopt : ColumnIndex(t, name);
      const std::optional<int> relation =
          members == kRelations ? RelationIndex(t, name) : std::nullopt;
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
    if (i_ >= s_.size() || s_[i_] != '[') return Object(t, kColumns, depth);
    if (depth > kMaxJsonNesting) {
      deep_ = true;
      return std::nullopt;
    }
    ++i_;
    Tree out = Tree::array();
    if (Take(']')) return out;
    do {
      std::optional<Tree> e = Object(t, kColumns, depth + 1);
      if (!e) return std::nullopt;
      out.push_back(std::move(*e));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return out;
  }

  // Where a byte of the text stands, as a message gives it.
  std::string PlaceAt(size_t at) const {
    const std::string_view before = s_.substr(0, at);
    const size_t line_start = before.rfind('\n');
    const size_t column = line_start == std::string_view::npos ? at : at - line_start - 1;
    return AtPlace(static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1,
                   static_cast<int>(column) + 1);
  }

  std::string_view s_;
  size_t i_ = 0;
  bool deep_ = false;
  std::optional<Error> fault_;  // what the text breaks, where a parse would not tell
};

// ---- TOML -----------------------------------------------------------------

// The formatter writes some texts so that they do not read back as
// themselves: a multi-line string loses a first line feed to the reader, a
// multi-line literal cannot hold three quotes in a row, and a key holding
// a tab, a line feed or a single quote is written bare. Such a text goes into the
// formatter's tree as a placeholder, which is then replaced by the text as
// a basic string.
bool FormatterMangles(std::string_view text, bool key) {
  if (key) return text.find_first_of("\t\n'") != std::string_view::npos;
  return text.find('\n') != std::string_view::npos &&
         (text[0] == '\n' || text.find("'''") != std::string_view::npos);
}

// A basic string, every control character and line separator escaped.
std::string TomlBasicString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t n = utf8::Decode(text, i, &rune);
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (rune < 0x20 || rune == 0x7F || rune == 0x85 || rune == 0x2028 || rune == 0x2029) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(rune));
          out += escape;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The texts held by placeholders while a tree is converted.
struct TomlPlaceholders {
  // Occurs in no text or key of the tree: each occurrence in the
  // formatter's output starts a placeholder, prefix + index + "z".
  std::string prefix;
  std::vector<std::string_view> texts;

  std::string Hold(std::string_view text) {
    texts.push_back(text);
    return prefix + std::to_string(texts.size() - 1) + "z";
  }
};

// Adds every text and key of the tree; whether the formatter mangles one.
bool CollectTomlTexts(const Tree& v, std::vector<std::string_view>& all) {
  bool mangled = false;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      all.push_back(key);
      mangled |= FormatterMangles(key, true);
      mangled |= CollectTomlTexts(value, all);
    }
  } else if (v.is_array()) {
    for (const Tree& e : v) mangled |= CollectTomlTexts(e, all);
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    all.push_back(text);
    mangled |= FormatterMangles(text, false);
  } else if (v.is_binary()) {
    all.push_back(DocumentOf(v));  // compact: no line feed, no tab
  }
  return mangled;
}

Result<void> AddToToml(const Tree& v, toml::array& out, TomlPlaceholders* held);

Result<std::unique_ptr<toml::node>> TomlNode(const Tree& v, TomlPlaceholders* held) {
  switch (v.type()) {
    case Tree::value_t::object: {
      auto table = std::make_unique<toml::table>();
      for (const auto& [key, value] : v.items()) {
        auto node = TomlNode(value, held);
        if (!node) return Fail(Errorf("%s: %w", key, node.error()));
        if (held != nullptr && FormatterMangles(key, true)) {
          table->insert(held->Hold(key), std::move(**node));
        } else {
          table->insert(key, std::move(**node));
        }
      }
      return std::unique_ptr<toml::node>(std::move(table));
    }
    case Tree::value_t::array: {
      auto array = std::make_unique<toml::array>();
      for (const Tree& e : v) RV_TRY(AddToToml(e, *array, held));
      return std::unique_ptr<toml::node>(std::move(array));
    }
    case Tree::value_t::string: {
      const std::string& text = v.get_ref<const std::string&>();
      return std::unique_ptr<toml::node>(std::make_unique<toml::value<std::string>>(
          held != nullptr && FormatterMangles(text, false) ? held->Hold(text) : text));
    }
    case Tree::value_t::binary:
      // TOML has neither null nor tags: a document is always its text.
      return std::unique_ptr<toml::node>(
          std::make_unique<toml::value<std::string>>(std::string(DocumentOf(v))));
    case Tree::value_t::boolean:
      return std::unique_ptr<toml::node>(std::make_unique<toml::value<bool>>(v.get<bool>()));
    case Tree::value_t::number_integer:
      return std::unique_ptr<toml::node>(std::make_unique<toml::value<int64_t>>(v.get<int64_t>()));
    case Tree::value_t::number_unsigned:
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(Errorf("%s is beyond the integers TOML holds", v.dump()));
      }
      return std::unique_ptr<toml::node>(std::make_unique<toml::value<int64_t>>(v.get<int64_t>()));
    case Tree::value_t::number_float:
      return std::unique_ptr<toml::node>(std::make_unique<toml::value<double>>(v.get<double>()));
    default: return Fail(Error("TOML has no null"));
  }
}

Result<void> AddToToml(const Tree& v, toml::array& out, TomlPlaceholders* held) {
  auto node = TomlNode(v, held);
  if (!node) return Fail(node.error());
  out.push_back(std::move(**node));
  return {};
}

// The formatter's text with each placeholder, a literal string or a bare
// key, replaced by its text as a basic string.
std::string ReplacePlaceholders(const std::string& formatted, const TomlPlaceholders& held) {
  std::string out;
  out.reserve(formatted.size());
  size_t from = 0;
  for (;;) {
    const size_t at = formatted.find(held.prefix, from);
    if (at == std::string::npos) break;
    size_t end = at + held.prefix.size();
    size_t index = 0;
    while (end < formatted.size() && IsDigit(formatted[end])) {
      index = index * 10 + static_cast<size_t>(formatted[end++] - '0');
    }
    ++end;  // the closing "z"
    size_t begin = at;
    if (begin > 0 && formatted[begin - 1] == '\'' && end < formatted.size() &&
        formatted[end] == '\'') {
      --begin;
      ++end;
    }
    out.append(formatted, from, begin - from);
    out += TomlBasicString(held.texts[index]);
    from = end;
  }
  out.append(formatted, from);
  return out;
}

Result<std::string> TomlText(const Tree& tree) {
  std::vector<std::string_view> all;
  TomlPlaceholders held;
  const bool mangled = CollectTomlTexts(tree, all);
  for (int n = 0; mangled; ++n) {
    held.prefix = "rvtoml" + std::to_string(n) + "x";
    if (std::none_of(all.begin(), all.end(), [&](std::string_view text) {
          return text.find(held.prefix) != std::string_view::npos;
        })) {
      break;
    }
  }
  auto root = TomlNode(tree, mangled ? &held : nullptr);
  if (!root) return Fail(root.error());
  std::ostringstream out;
  out << toml::toml_formatter(**root);
  std::string text = std::move(out).str();
  if (mangled) text = ReplacePlaceholders(text, held);
  if (!text.empty()) text.push_back('\n');
  return text;
}

// The parser bounds the nesting of inline arrays and tables only: dotted
// keys and table headers nest tables without bound, and the parser, the
// tables' destructors and every walk over them recurse once per level, so
// a short text of deep dotted keys overflows the stack. This scan reads a
// text only as far as nesting needs, never recursing past the limit, and
// refuses it where a value would be held deeper. A line it does not follow
// is skipped (the parser then refuses it or reads it). A header counts one
// level per key and an array of tables one more; a header under arrays of
// tables nests deeper than that, at most twice as deep, which the walk
// over the parsed tables then counts exactly.
class TomlNestingScan {
 public:
  explicit TomlNestingScan(std::string_view text) : s_(text) {}

  Result<void> Run() {
    int table = 1;  // the level of the current table, the root's being 1
    for (;;) {
      SkipBlanks(true);
      if (Done()) return {};
      if (s_[i_] == '[') {
        const bool array = s_.substr(i_, 2) == "[[";
        i_ += array ? 2 : 1;
        const int parts = Key();
        if (parts > 0) table = 1 + parts + (array ? 1 : 0);
        if (table > kMaxJsonNesting) return Fail(JsonTooDeep());
      } else {
        const int parts = Key();
        if (parts > 0 && Take('=') && !Deeper(table + parts - 1)) Value(table + parts - 1);
        if (deep_) return Fail(JsonTooDeep());
      }
      SkipLine();
    }
  }

 private:
  bool Done() const { return i_ >= s_.size(); }

  // Blanks and comments, and with lines line feeds.
  void SkipBlanks(bool lines) {
    while (!Done()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || (lines && c == '\n')) {
        ++i_;
      } else if (c == '#') {
        SkipLine();
      } else {
        return;
      }
    }
  }
  void SkipLine() {
    while (!Done() && s_[i_] != '\n') ++i_;
  }
  bool Take(char c) {
    SkipBlanks(false);
    if (Done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Deeper(int level) {
    if (level > kMaxJsonNesting) deep_ = true;
    return deep_;
  }

  // A quoted string, from its opening quote; whether it closed.
  bool String() {
    const char q = s_[i_];
    const std::string triple(3, q);
    const bool multi = s_.substr(i_, 3) == triple;
    i_ += multi ? 3 : 1;
    while (!Done()) {
      const char c = s_[i_];
      if (c == '\\' && q == '"') {
        i_ += 2;
      } else if (c == q && (!multi || s_.substr(i_, 3) == triple)) {
        i_ += multi ? 3 : 1;
        // A multi-line string may end in one or two quotes of its own.
        for (int extra = 0; multi && extra < 2 && !Done() && s_[i_] == q; ++extra) ++i_;
        return true;
      } else if (c == '\n' && !multi) {
        return false;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // A dotted key: how many keys it has, 0 where there is none.
  int Key() {
    int parts = 0;
    for (;;) {
      SkipBlanks(false);
      if (Done()) return 0;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        if (!String()) return 0;
      } else {
        const size_t start = i_;
        while (!Done() && BareKeyByte(s_[i_])) ++i_;
        if (i_ == start) return 0;
      }
      ++parts;
      SkipBlanks(false);
      if (Done() || s_[i_] != '.') return parts;
      ++i_;
    }
  }
  // Bytes of bare keys, and any non-ASCII byte: taking more than the
  // parser does only follows more lines.
  static bool BareKeyByte(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  // A value held at `level`; whether it was followed to its end.
  bool Value(int level) {
    SkipBlanks(false);
    if (Done()) return false;
    const char c = s_[i_];
    if (c == '"' || c == '\'') return String();
    if (c == '[') {
      if (Deeper(level + 1)) return false;
      ++i_;
      for (;;) {
        SkipBlanks(true);
        if (Done()) return false;
        if (s_[i_] == ']') break;
        if (!Value(level + 1)) return false;
        SkipBlanks(true);
        if (!Done() && s_[i_] == ',') ++i_;
      }
      ++i_;
      return true;
    }
    if (c == '{') {
      if (Deeper(level + 1)) return false;
      ++i_;
      for (;;) {
        SkipBlanks(false);
        if (Done()) return false;
        if (s_[i_] == '}') break;
        const int parts = Key();
        if (parts == 0 || !Take('=') || Deeper(level + parts)) return false;
        if (!Value(level + parts)) return false;
        SkipBlanks(false);
        if (!Done() && s_[i_] == ',') ++i_;
      }
      ++i_;
      return true;
    }
    // Anything else runs to the end of the value.
    const size_t start = i_;
    while (!Done() && std::string_view(",]}#\n").find(s_[i_]) == std::string_view::npos) ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool deep_ = false;
};

Result<Tree> TreeOfToml(const toml::node& n, int depth) {
  if ((n.is_table() || n.is_array()) && depth > kMaxJsonNesting) return Fail(JsonTooDeep());
  if (const toml::table* table = n.as_table()) {
    Tree out = Tree::object();
    for (const auto& [key, value] : *table) {
      auto v = TreeOfToml(value, depth + 1);
      if (!v) return Fail(Errorf("%s: %w", key.str(), v.error()));
      out[std::string(key.str())] = std::move(*v);
    }
    return out;
  }
  if (const toml::array* array = n.as_array()) {
    Tree out = Tree::array();
    for (const toml::node& e : *array) out.push_back(RV_TRY(TreeOfToml(e, depth + 1)));
    return out;
  }
  if (const auto* s = n.as_string()) return Tree(s->get());
  if (const auto* i = n.as_integer()) return Tree(i->get());
  if (const auto* b = n.as_boolean()) return Tree(b->get());
  if (const auto* f = n.as_floating_point()) {
    if (!std::isfinite(f->get())) return Fail(Error("JSON has no infinite or NaN numbers"));
    return Tree(f->get());
  }
  if (const auto* dt = n.as_date_time(); dt && dt->get().offset) {
    std::ostringstream text;
    text << dt->get();
    return Tree(std::move(text).str());
  }
  return Fail(Error("a date or time without an offset"));
}

Result<Tree> TomlTree(std::string_view text) {
  RV_TRY(TomlNestingScan(text).Run());
  try {
    const toml::table table = toml::parse(text);
    return TreeOfToml(table, 1);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("%s (line %d, column %d)", e.description(), e.source().begin.line,
                       e.source().begin.column));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// ---- YAML -----------------------------------------------------------------

// Whether a key can be written plain: it reads back as itself under any
// schema.
bool PlainKey(std::string_view key) {
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) {
    return false;
  }
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  static constexpr std::string_view kWords[] = {"true", "false", "null", "yes", "no",
                                                "on",   "off",   "y",    "n"};
  for (std::string_view w : kWords) {
    if (ascii::EqualFold(w, key)) return false;
  }
  return true;
}

// The emitter replaces the Unicode noncharacters by U+FFFD and writes DEL
// raw, which YAML does not allow in a text, and writes U+2028 and U+2029
// raw, which YAML 1.1 readers take as line breaks. Those, and U+0001, go to
// the emitter marked: U+0001 followed by "0" (U+0001 itself), "x" (DEL),
// "L" (U+2028), "P" (U+2029), "u" and four hex digits or "U" and eight.
// The emitter escapes U+0001 as "\x01", so a mark in its output is "\x01"
// and its tag, which UnmarkYaml turns into the escape of the character
// marked ("\L" and "\P" read the same in every YAML version).
bool Noncharacter(char32_t rune) {
  return (rune >= 0xFDD0 && rune <= 0xFDEF) || (rune & 0xFFFE) == 0xFFFE;
}

std::string MarkedForYaml(const std::string& text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\x01' || c == '\x7F' || c == '\xE2' || c == '\xEF' || c == '\xF0' || c == '\xF1' ||
           c == '\xF2' || c == '\xF3' || c == '\xF4';
  });
  if (plain) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t n = utf8::Decode(text, i, &rune);
    if (rune == 0x01) {
      out +=
          "\x01"
          "0";
    } else if (rune == 0x7F) {
      out += "\x01x";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\x01L" : "\x01P";
    } else if (Noncharacter(rune)) {
      char mark[16];
      std::snprintf(mark, sizeof mark, rune > 0xFFFF ? "\x01U%08X" : "\x01u%04X",
                    static_cast<unsigned>(rune));
      out += mark;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string UnmarkYaml(std::string_view emitted) {
  static constexpr std::string_view kMark = "\\x01";
  if (emitted.find(kMark) == std::string_view::npos) return std::string(emitted);
  std::string out;
  out.reserve(emitted.size());
  for (size_t i = 0; i < emitted.size();) {
    if (emitted[i] != '\\') {
      out.push_back(emitted[i++]);
      continue;
    }
    if (emitted.substr(i, kMark.size()) != kMark || i + kMark.size() >= emitted.size()) {
      // Another escape, kept whole (an escaped backslash among them).
      out.append(emitted.substr(i, 2));
      i += 2;
      continue;
    }
    i += kMark.size();
    const char tag = emitted[i++];
    if (tag == '0') {
      out += kMark;
    } else if (tag == 'x') {
      out += "\\x7F";
    } else if (tag == 'L' || tag == 'P') {
      out.push_back('\\');
      out.push_back(tag);
    } else {
      const size_t digits = tag == 'u' ? 4 : 8;
      out.push_back('\\');
      out.push_back(tag);
      out.append(emitted.substr(i, digits));
      i += digits;
    }
  }
  return out;
}

// Readers take an implicit key ("key: value") of at most 1024 characters
// (the key as written, quotes included; the library counts its bytes). The
// emitter writes a key as an explicit one ("? key") by itself only where
// the text it is given is longer than that, not where its escapes make it
// so: a 512 tabs' key is written as 1026 characters.
constexpr size_t kMaxImplicitKey = 1024;

// Whether a marked key written double-quoted is too long for an implicit
// key. An escape takes at most four characters a byte.
bool QuotedKeyTooLong(const std::string& marked) {
  if (4 * marked.size() + 2 <= kMaxImplicitKey) return false;
  YAML::Emitter alone;
  alone << YAML::DoubleQuoted << marked;
  return UnmarkYaml(std::string_view(alone.c_str(), alone.size())).size() > kMaxImplicitKey;
}

// How deeply a tree's nodes nest, scalars included, as the YAML reader
// counts them.
int NodeDepth(const Tree& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const Tree& e : v) deepest = std::max(deepest, NodeDepth(e));
  }
  return deepest + 1;
}

// The tag of a document written as its text; a text without it is a
// document that is itself a JSON string.
constexpr std::string_view kJsonTag = "json";

// A node of the form's tree, at `depth` from the YAML root (1).
void EmitYaml(YAML::Emitter& e, const Tree& v, int depth) {
  if (v.is_binary()) {
    // A document is written as a tree only where the tree reads back as
    // the same compact text (its numbers as written, no repeated key,
    // within the reader's nesting); else as its text, tagged.
    const std::string_view doc = DocumentOf(v);
    auto tree = ParseBoundedJson<Tree>(doc);
    bool same = false;
    try {
      same = tree && tree->dump() == doc && depth + NodeDepth(*tree) - 1 <= kMaxJsonNesting;
    } catch (const nlohmann::json::exception&) {
    }
    if (same) {
      EmitYaml(e, *tree, depth);
    } else {
      e << YAML::LocalTag(std::string(kJsonTag)) << YAML::DoubleQuoted
        << MarkedForYaml(std::string(doc));
    }
    return;
  }
  switch (v.type()) {
    case Tree::value_t::object:
      if (v.empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [key, value] : v.items()) {
        e << YAML::Key;
        const std::string marked = MarkedForYaml(key);
        if (!PlainKey(key)) {
          if (QuotedKeyTooLong(marked)) e << YAML::LongKey;
          e << YAML::DoubleQuoted;
        }
        e << marked << YAML::Value;
        EmitYaml(e, value, depth + 1);
      }
      e << YAML::EndMap;
      return;
    case Tree::value_t::array:
      if (v.empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const Tree& x : v) EmitYaml(e, x, depth + 1);
      e << YAML::EndSeq;
      return;
    case Tree::value_t::string:
      e << YAML::DoubleQuoted << MarkedForYaml(v.get_ref<const std::string&>());
      return;
    case Tree::value_t::boolean: e << v.get<bool>(); return;
    case Tree::value_t::null: e << YAML::Null; return;
    default:
      // Numbers in JSON's own shortest form, which reads back as the same
      // number under the core schema.
      e << v.dump();
      return;
  }
}

Result<std::string> YamlText(const Tree& tree) {
  YAML::Emitter e;
  e.SetBoolFormat(YAML::TrueFalseBool);
  e.SetBoolFormat(YAML::LowerCase);
  e.SetNullFormat(YAML::LowerNull);
  EmitYaml(e, tree, 1);
  if (!e.good()) return Fail(Error(e.GetLastError()));
  return UnmarkYaml(std::string_view(e.c_str(), e.size())) + "\n";
}

// A plain scalar under the YAML core schema.
Result<Tree> PlainScalar(const std::string& s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  for (auto w : kTrue) {
    if (s == w) return Tree(true);
  }
  for (auto w : kFalse) {
    if (s == w) return Tree(false);
  }
  for (auto w : kNull) {
    if (s == w) return Tree(nullptr);
  }
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  const char* digits = begin + (s[0] == '+' || s[0] == '-');
  if (digits < end && std::all_of(digits, end, [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t i = 0;
    auto [p, ec] = std::from_chars(s[0] == '+' ? digits : begin, end, i);
    if (ec == std::errc() && p == end) return Tree(i);
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(digits, end, u);
    if (s[0] != '-' && ecu == std::errc() && pu == end) return Tree(u);
    return Fail(Errorf("integer %s is out of range", Excerpt(s)));
  }
  // Hexadecimal and octal digits come without a sign ("0x-1" is a text).
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const std::string_view kDigits = s[1] == 'x' ? "0123456789abcdefABCDEF" : "01234567";
    int64_t i = 0;
    auto [p, ec] = std::from_chars(begin + 2, end, i, s[1] == 'x' ? 16 : 8);
    if (ec == std::errc() && p == end && s.find_first_not_of(kDigits, 2) == std::string::npos) {
      return Tree(i);
    }
  }
  // A float of the core schema, one sign at most ("+-1" is a text); an
  // accepted text is also a JSON number once its sign and a bare leading
  // or trailing dot are mended.
  static const char kFloat[] = "0123456789.eE+-";
  if (s.find_first_not_of(kFloat) == std::string::npos &&
      s.find_first_of("0123456789") != std::string::npos &&
      !(s[0] == '+' && s.size() > 1 && (s[1] == '+' || s[1] == '-'))) {
    double d = 0;
    auto [p, ec] = std::from_chars(s[0] == '+' ? begin + 1 : begin, end, d);
    if (p == end && ec == std::errc()) return Tree(d);
    if (p == end) return Fail(Errorf("number %s is out of range", Excerpt(s)));
  }
  const std::string_view unsigned_part =
      s[0] == '+' || s[0] == '-' ? std::string_view(s).substr(1) : std::string_view(s);
  for (std::string_view w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (unsigned_part == w) return Fail(Error("JSON has no infinite or NaN numbers"));
  }
  return Tree(s);
}

// A scalar of the text, by its tag: a text, a document, or under the core
// schema.
Result<Tree> YamlScalar(const std::string& s, const std::string& tag, const YAML::Mark& at) {
  if (!utf8::Valid(s)) return Fail(Error("a text is not valid UTF-8"));
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Tree(s);
  if (tag.size() == kJsonTag.size() + 1 && tag[0] == '!' && tag.substr(1) == kJsonTag) {
    return DocumentNodeAt(s, at.line + 1, at.column + 1);
  }
  if (tag != "?" && !tag.empty()) return Fail(Errorf("unsupported tag %q", Excerpt(tag)));
  return PlainScalar(s);
}

// Builds the form's tree from the parser's events, keeping no node graph of
// the library's (which holds many times the text).
//
// Aliases let a short text stand for an exponentially large tree. What they
// copy is counted as about the memory it takes (every scalar's and key's
// bytes, kYamlNodeBytes a node) and may come to at most kYamlAliasPerByte
// times the text's own length, and kYamlAliasFloor more for short texts;
// past that the text is refused before the copy is made. A text without
// aliases copies nothing, so any text holds as many nodes as it writes.
//
// An alias copies its collection from the tree itself. A collection's array
// or object is held on the heap by its node, and moving the node carries it
// along; the tree is only ever moved while it is read (a sequence's items
// and a map's members are moved when their vector grows, and a map's
// members into its object, made whole when the map closes), so a pointer to
// a closed collection holds until the tree is taken. An anchored scalar is
// kept as its text and tag, read again where an alias names it (as a key,
// or as a value).
//
// The parser's events return nothing, so a fault ends the parse by throwing
// a YamlFault, which YamlTree catches: it never leaves this reader.
constexpr size_t kYamlNodeBytes = 32;
constexpr size_t kYamlAliasFloor = 64 * 1024;
constexpr size_t kYamlAliasPerByte = 4;

struct YamlFault {
  Error error;
};

class YamlTreeBuilder : public YAML::EventHandler {
 public:
  explicit YamlTreeBuilder(size_t text_bytes)
      : text_bytes_(text_bytes), budget_(kYamlAliasFloor + kYamlAliasPerByte * text_bytes) {}

  // The document's root, an empty object for an empty or null document.
  Tree Take() {
    if (!root_ || root_->is_null()) return Tree::object();
    return std::move(*root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& at, YAML::anchor_t anchor) override {
    if (KeyNext()) Refuse(at, Error("a key that is not a text"));
    Anchor(anchor, Anchored{.kind = Anchored::kNull, .bytes = kYamlNodeBytes});
    Add(at, Tree(nullptr), kYamlNodeBytes);
  }

  void OnScalar(const YAML::Mark& at, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const size_t bytes = kYamlNodeBytes + value.size();
    if (anchor != YAML::NullAnchor) {
      Anchor(anchor,
             Anchored{.kind = Anchored::kScalar, .bytes = bytes, .text = value, .tag = tag});
    }
    if (KeyNext()) {
      Key(at, value, bytes);
      return;
    }
    Add(at, Scalar(at, value, tag), bytes);
  }

  void OnAlias(const YAML::Mark& at, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].done) {
      Refuse(at, Error("an alias inside the node it names"));
    }
    const Anchored& a = anchors_[anchor];
    if (a.bytes > budget_ - copied_) {
      Refuse(at, Errorf("aliases copy more than %d bytes and nodes, the budget of a text of %d "
                        "bytes",
                        budget_, text_bytes_));
    }
    copied_ += a.bytes;
    if (KeyNext()) {
      if (a.kind != Anchored::kScalar) Refuse(at, Error("a key that is not a text"));
      Key(at, a.text, a.bytes);
      return;
    }
    switch (a.kind) {
      case Anchored::kNull: Add(at, Tree(nullptr), a.bytes); return;
      case Anchored::kScalar: Add(at, Scalar(at, a.text, a.tag), a.bytes); return;
      case Anchored::kArray: Add(at, Tree(*a.array), a.bytes); return;
      case Anchored::kObject: Add(at, Tree(*a.object), a.bytes); return;
    }
  }

  void OnSequenceStart(const YAML::Mark& at, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(at, false, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& at, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(at, true, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // A collection being read: a sequence's items, or a map's members (the
  // last of which may wait for its value) with where each key stands.
  struct Collection {
    bool map = false;
    Tree items;
    std::vector<std::pair<std::string, Tree>> members;
    std::vector<YAML::Mark> keys_at;
    bool value_next = false;
    size_t bytes = kYamlNodeBytes;  // of the collection as read so far
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark at;
  };
  struct Anchored {
    enum Kind { kNull, kScalar, kArray, kObject } kind = kNull;
    size_t bytes = 0;  // what a copy costs
    std::string text, tag;
    const Tree::array_t* array = nullptr;
    const Tree::object_t* object = nullptr;
    bool done = true;  // false while the collection is read
  };

  bool KeyNext() const { return !open_.empty() && open_.back().map && !open_.back().value_next; }

  // The message, after the keys of the maps it stands in and with its place
  // in the text.
  [[noreturn]] void Refuse(const YAML::Mark& at, const Error& cause) const {
    std::string path;
    for (const Collection& c : open_) {
      if (c.value_next) path += Excerpt(c.members.back().first) + ": ";
    }
    throw YamlFault{Errorf("%s%s%s", path, cause.Message(), AtPlace(at.line + 1, at.column + 1))};
  }

  void Anchor(YAML::anchor_t anchor, Anchored a) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = std::move(a);
  }

  Tree Scalar(const YAML::Mark& at, const std::string& text, const std::string& tag) const {
    auto v = YamlScalar(text, tag, at);
    if (!v) Refuse(at, v.error());
    return std::move(*v);
  }

  void Key(const YAML::Mark& at, const std::string& key, size_t bytes) {
    if (!utf8::Valid(key)) Refuse(at, Error("a key is not valid UTF-8"));
    Collection& c = open_.back();
    c.members.emplace_back(key, Tree());
    c.keys_at.push_back(at);
    c.value_next = true;
    c.bytes += bytes;
  }

  // Nodes count from the root, 1; a key is not counted.
  void CheckDepth(const YAML::Mark& at) const {
    if (open_.size() + 1 > static_cast<size_t>(kMaxJsonNesting)) {
      Refuse(at, Errorf("nested deeper than %d levels", kMaxJsonNesting));
    }
  }

  void Add(const YAML::Mark& at, Tree v, size_t bytes) {
    CheckDepth(at);
    Place(std::move(v), bytes);
  }
  void Place(Tree v, size_t bytes) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Collection& c = open_.back();
    if (c.map) {
      c.members.back().second = std::move(v);
      c.value_next = false;
    } else {
      c.items.push_back(std::move(v));
    }
    c.bytes += bytes;
  }

  void Open(const YAML::Mark& at, bool map, YAML::anchor_t anchor) {
    if (KeyNext()) Refuse(at, Error("a key that is not a text"));
    CheckDepth(at);
    Anchor(anchor, Anchored{.done = false});
    open_.push_back(
        Collection{.map = map, .items = map ? Tree() : Tree::array(), .anchor = anchor, .at = at});
  }

  // The depth was checked when the collection opened.
  void Close() {
    Collection& c = open_.back();
    Tree value;
    if (c.map) {
      // Made whole, its members moved in (none is copied).
      value = Tree::object_t(std::make_move_iterator(c.members.begin()),
                             std::make_move_iterator(c.members.end()));
      const Tree::object_t& object = value.get_ref<const Tree::object_t&>();
      for (size_t i = 0; i < object.size(); ++i) {
        const auto first = object.find((object.begin() + i)->first);
        if (first != object.begin() + i) {
          Refuse(c.keys_at[i], Errorf("duplicate key %q", Excerpt(first->first)));
        }
      }
    } else {
      value = std::move(c.items);
    }
    if (c.anchor != YAML::NullAnchor) {
      Anchored& a = anchors_[c.anchor];
      a.done = true;
      a.bytes = c.bytes;
      if (c.map) {
        a.kind = Anchored::kObject;
        a.object = &value.get_ref<const Tree::object_t&>();
      } else {
        a.kind = Anchored::kArray;
        a.array = &value.get_ref<const Tree::array_t&>();
      }
    }
    const size_t bytes = c.bytes;
    open_.pop_back();
    Place(std::move(value), bytes);
  }

  const size_t text_bytes_;
  const size_t budget_;
  size_t copied_ = 0;
  std::vector<Collection> open_;
  std::vector<Anchored> anchors_;  // by the parser's anchor number
  std::optional<Tree> root_;
};

// Takes the parser's events and keeps none; a second document is refused
// at its start.
struct OneDocumentOnly : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {
    throw YamlFault{Error("more than one document")};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

Result<Tree> YamlTree(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    YamlTreeBuilder builder(text.size());
    if (!parser.HandleNextDocument(builder)) return Tree::object();
    // The library never ends on a stray "," outside a flow collection (it
    // yields empty documents without taking the ","), so only whether a
    // second document starts is asked.
    OneDocumentOnly second;
    parser.HandleNextDocument(second);
    return builder.Take();
  } catch (const YamlFault& fault) {
    return Fail(fault.error);
  } catch (const std::exception& e) {
    // YAML::Exception and whatever else the library lets out.
    return Fail(Error(e.what()));
  }
}

// ---- Forms ----------------------------------------------------------------

Result<Tree> JsonTree(std::string_view text, const TableDesc& t, bool relations) {
  return JsonFormReader(text).Read(t, relations);
}
Result<Tree> TomlFormTree(std::string_view text, const TableDesc&, bool) { return TomlTree(text); }
Result<Tree> YamlFormTree(std::string_view text, const TableDesc&, bool) { return YamlTree(text); }

struct FormOps {
  Result<std::string> (*text)(const Tree&);
  // The form of a record of the table, or of its relations.
  Result<Tree> (*tree)(std::string_view, const TableDesc&, bool relations);
};

const FormOps& Ops(TextForm form) {
  static constexpr FormOps kJson = {&JsonText, &JsonTree};
  static constexpr FormOps kToml = {&TomlText, &TomlFormTree};
  static constexpr FormOps kYaml = {&YamlText, &YamlFormTree};
  switch (form) {
    case TextForm::kToml: return kToml;
    case TextForm::kYaml: return kYaml;
    case TextForm::kJson: break;
  }
  return kJson;
}

Error InForm(TextForm form, const Error& cause) {
  return Errorf("%s: %w", TextFormName(form), cause);
}

Result<std::string> Write(TextForm form, const Result<Tree>& tree) {
  if (!tree) return Fail(InForm(form, tree.error()));
  auto text = Ops(form).text(*tree);
  if (!text) return Fail(InForm(form, text.error()));
  return text;
}

Result<Tree> ReadTree(TextForm form, std::string_view text, const TableDesc& t, bool relations) {
  auto tree = Ops(form).tree(text, t, relations);
  if (!tree) return Fail(InForm(form, tree.error()));
  return tree;
}

Result<Tree> ColumnsTree(const TableDesc& t, const void* record) {
  Tree out = Tree::object();
  auto put = PutColumns(t, record, out);
  if (!put) return Fail(Errorf("%s: %w", t.table, put.error()));
  return out;
}

Result<Tree> RelationsTree(const TableDesc& t, const void* record, TextForm form) {
  Tree out = Tree::object();
  auto put = PutRelations(t, record, form, out);
  if (!put) return Fail(Errorf("%s: %w", t.table, put.error()));
  return out;
}

}  // namespace

std::string_view TextFormName(TextForm form) {
  switch (form) {
    case TextForm::kToml: return "toml";
    case TextForm::kYaml: return "yaml";
    case TextForm::kJson: break;
  }
  return "json";
}

Result<std::string> RecordToText(const TableDesc& t, const void* record, TextForm form) {
  return Write(form, ColumnsTree(t, record));
}

Result<void> RecordFromText(const TableDesc& t, void* record, TextForm form,
                            std::string_view text) {
  const Tree tree = RV_TRY(ReadTree(form, text, t, false));
  const std::shared_ptr<void> read = t.make();
  auto done = ReadObject(t, read.get(), tree, form);
  if (!done) return Fail(InForm(form, done.error()));
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const int index = static_cast<int>(i);
    CopyField(t.field(read.get(), index), t.field(record, index));
  }
  return {};
}

Result<std::string> RelationsToText(const TableDesc& t, const void* record, TextForm form) {
  return Write(form, RelationsTree(t, record, form));
}

Result<void> RelationsFromText(const TableDesc& t, void* record, TextForm form,
                               std::string_view text) {
  const Tree tree = RV_TRY(ReadTree(form, text, t, true));
  if (!tree.is_object()) {
    return Fail(InForm(form, Errorf("%s: %w", t.table, WrongType("an object", tree))));
  }
  for (const auto& [key, value] : tree.items()) {
    if (!RelationIndex(t, key)) {
      return Fail(InForm(form, Errorf("%s: unknown relation %q", t.table, key)));
    }
  }
  // Read into a loaded-relations record of a scratch record, so that a
  // failure changes nothing.
  const std::shared_ptr<void> scratch = t.make();
  void* fresh = t.loaded(scratch.get(), WhenAbsent::kCreate);
  auto done = ReadRelations(t, fresh, tree, form);
  if (!done) return Fail(InForm(form, Errorf("%s: %w", t.table, done.error())));
  void* loaded = t.loaded(record, WhenAbsent::kCreate);
  for (size_t i = 0; i < t.relations.size(); ++i) {
    const RelationSlot from = t.slot(fresh, static_cast<int>(i));
    const RelationSlot to = t.slot(loaded, static_cast<int>(i));
    if (from.one) {
      *to.one = *from.one;
      continue;
    }
    to.many->clear();
    for (size_t j = 0; j < from.many->size(); ++j) to.many->push_back((*from.many)[j]);
  }
  return {};
}

}  // namespace rv::db
