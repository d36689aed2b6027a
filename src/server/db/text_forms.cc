#include "server/db/text_forms.h"

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/ascii.h"
#include "base/bounded_json.h"
#include "base/format.h"
#include "base/utf8.h"
#include "base/variants.h"
#include "server/db/relations.h"

namespace rv::db {
namespace {

// Every form goes through one tree: records are written to it and read
// from it once, and each form only converts it to and from its own text.
// Object keys keep their order.
using Tree = nlohmann::ordered_json;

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
    if (!e.is_string()) return Fail(Errorf("expected a text element, got %s", e.type_name()));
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
  auto doc = ParseBoundedJson<Tree>(v.text);
  if (!doc) return Fail(Errorf("invalid JSON document %q: %w", Excerpt(v.text), doc.error()));
  return std::move(*doc);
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
  return Errorf("expected %s, got %s", expected, v.type_name());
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
  *f = *t;
  return {};
}
Result<void> Read(const Tree& v, Json* f) {
  // Each form's reader lets only valid UTF-8 into the tree, so this does
  // not fail; the library's exception is still kept inside.
  try {
    f->text = v.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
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
Result<void> ReadField(const Tree& v, const FieldRef& field) {
  return std::visit([&](auto* p) { return Read(v, p); }, field);
}

// ---- Records --------------------------------------------------------------

// A record on the way down from the record written or read.
struct Visited {
  const TableDesc* t;
  const void* record;
};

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

Result<Tree> KeysOnly(const TableDesc& t, const void* record) {
  Tree out = Tree::object();
  for (int k : t.keys) {
    auto v = FieldValue(db::ReadField(t, record, k));
    if (!v) return Fail(InColumn(t.columns[k].name, v.error()));
    if (*v) out[std::string(t.columns[k].name)] = std::move(**v);
  }
  return out;
}

Result<void> PutRelations(const TableDesc& t, const void* record, Tree& out,
                          std::vector<Visited>& path);

// A related record: its key columns when it is on the way down, else its
// columns and its own relations.
Result<Tree> Related(const TableDesc& t, const void* record, std::vector<Visited>& path) {
  for (const Visited& v : path) {
    if (v.record == record) return KeysOnly(t, record);
  }
  if (static_cast<int>(path.size()) > kMaxRelationDepth) {
    return Fail(Errorf("related records nest deeper than %d", kMaxRelationDepth));
  }
  Tree out = Tree::object();
  RV_TRY(PutColumns(t, record, out));
  path.push_back({&t, record});
  auto done = PutRelations(t, record, out, path);
  path.pop_back();
  RV_TRY(done);
  return out;
}

Result<void> PutRelations(const TableDesc& t, const void* record, Tree& out,
                          std::vector<Visited>& path) {
  void* loaded = t.loaded(const_cast<void*>(record), WhenAbsent::kNull);
  if (loaded == nullptr) return {};
  for (size_t i = 0; i < t.relations.size(); ++i) {
    const RelationDesc& rel = t.relations[i];
    const RelationSlot slot = t.slot(loaded, static_cast<int>(i));
    Tree value;
    if (slot.one) {
      const std::shared_ptr<void> other = slot.one->GetAny();
      if (!other) continue;
      auto v = Related(*rel.other, other.get(), path);
      if (!v) return Fail(InRelation(rel.name, v.error()));
      value = std::move(*v);
    } else {
      value = Tree::array();
      for (size_t j = 0; j < slot.many->size(); ++j) {
        const std::shared_ptr<void> other = (*slot.many)[j].GetAny();
        if (!other) continue;
        auto v = Related(*rel.other, other.get(), path);
        if (!v) return Fail(InRelation(rel.name, v.error()));
        value.push_back(std::move(*v));
      }
      if (value.empty()) continue;
    }
    out[std::string(rel.name)] = std::move(value);
  }
  return {};
}

Result<void> ReadRelations(const TableDesc& t, void* loaded, const Tree& in,
                           std::vector<Visited>& path);

enum class WithRelations { kNo, kYes };

// Reads the columns of an object into a record, and with relations its
// loaded relations too (R made only when the object names one); any other
// key is refused.
Result<void> ReadObject(const TableDesc& t, void* record, WithRelations with, const Tree& in,
                        std::vector<Visited>& path) {
  if (!in.is_object()) return Fail(Errorf("%s: %w", t.table, WrongType("an object", in)));
  bool names_relation = false;
  for (const auto& [key, value] : in.items()) {
    if (const auto index = ColumnIndex(t, key)) {
      auto read = ReadField(value, t.field(record, *index));
      if (!read) return Fail(Errorf("%s: %w", t.table, InColumn(key, read.error())));
    } else if (with == WithRelations::kYes && RelationIndex(t, key)) {
      names_relation = true;
    } else {
      return Fail(Errorf("%s: unknown key %q", t.table, key));
    }
  }
  if (!names_relation) return {};
  return ReadRelations(t, t.loaded(record, WhenAbsent::kCreate), in, path);
}

// The link to the record an object of table `t` stands for: back to the
// record on the way down whose keys it names and nothing else, or to a new
// record read from it.
Result<AnyLink> ReadRelated(const TableDesc& t, const Tree& in, std::vector<Visited>& path) {
  if (in.is_object() && in.size() == t.keys.size()) {
    for (const Visited& v : path) {
      if (v.t != &t) continue;
      if (RV_TRY(KeysOnly(t, v.record)) == in) {
        return BackLink(t, const_cast<void*>(v.record));
      }
    }
  }
  if (static_cast<int>(path.size()) > kMaxRelationDepth) {
    return Fail(Errorf("related records nest deeper than %d", kMaxRelationDepth));
  }
  std::shared_ptr<void> record = t.make();
  path.push_back({&t, record.get()});
  auto read = ReadObject(t, record.get(), WithRelations::kYes, in, path);
  path.pop_back();
  RV_TRY(read);
  return AnyLink::Strong(std::move(record));
}

Result<void> ReadRelations(const TableDesc& t, void* loaded, const Tree& in,
                           std::vector<Visited>& path) {
  for (const auto& [key, value] : in.items()) {
    const std::optional<int> found = RelationIndex(t, key);
    if (!found) continue;  // a column of the object that holds the relations
    const int i = *found;
    const RelationDesc& rel = t.relations[i];
    const RelationSlot slot = t.slot(loaded, i);
    if (value.is_null()) continue;
    if (slot.one) {
      auto link = ReadRelated(*rel.other, value, path);
      if (!link) return Fail(InRelation(rel.name, link.error()));
      *slot.one = std::move(*link);
      continue;
    }
    if (!value.is_array()) {
      return Fail(InRelation(rel.name, WrongType("an array of objects", value)));
    }
    for (const Tree& entry : value) {
      auto link = ReadRelated(*rel.other, entry, path);
      if (!link) return Fail(InRelation(rel.name, link.error()));
      slot.many->push_back(std::move(*link));
    }
  }
  return {};
}

// ---- JSON -----------------------------------------------------------------

Result<std::string> JsonText(const Tree& tree) {
  try {
    return tree.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Tree> JsonTree(std::string_view text) { return ParseBoundedJson<Tree>(text); }

// ---- TOML -----------------------------------------------------------------

Result<void> AddToToml(const Tree& v, toml::array& out);

Result<std::unique_ptr<toml::node>> TomlNode(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::object: {
      auto table = std::make_unique<toml::table>();
      for (const auto& [key, value] : v.items()) {
        auto node = TomlNode(value);
        if (!node) return Fail(Errorf("%s: %w", key, node.error()));
        table->insert(key, std::move(**node));
      }
      return std::unique_ptr<toml::node>(std::move(table));
    }
    case Tree::value_t::array: {
      auto array = std::make_unique<toml::array>();
      for (const Tree& e : v) RV_TRY(AddToToml(e, *array));
      return std::unique_ptr<toml::node>(std::move(array));
    }
    case Tree::value_t::string:
      return std::unique_ptr<toml::node>(
          std::make_unique<toml::value<std::string>>(v.get<std::string>()));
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

Result<void> AddToToml(const Tree& v, toml::array& out) {
  auto node = TomlNode(v);
  if (!node) return Fail(node.error());
  out.push_back(std::move(**node));
  return {};
}

Result<std::string> TomlText(const Tree& tree) {
  auto root = TomlNode(tree);
  if (!root) return Fail(root.error());
  std::ostringstream out;
  out << toml::toml_formatter(**root);
  std::string text = std::move(out).str();
  if (!text.empty()) text.push_back('\n');
  return text;
}

Result<Tree> TreeOfToml(const toml::node& n) {
  if (const toml::table* table = n.as_table()) {
    Tree out = Tree::object();
    for (const auto& [key, value] : *table) {
      auto v = TreeOfToml(value);
      if (!v) return Fail(Errorf("%s: %w", key.str(), v.error()));
      out[std::string(key.str())] = std::move(*v);
    }
    return out;
  }
  if (const toml::array* array = n.as_array()) {
    Tree out = Tree::array();
    for (const toml::node& e : *array) out.push_back(RV_TRY(TreeOfToml(e)));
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
  try {
    // The parser keeps tables and arrays within TOML_MAX_NESTED_VALUES
    // levels (256), the limit of outside JSON too.
    const toml::table table = toml::parse(text);
    return TreeOfToml(table);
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

void EmitYaml(YAML::Emitter& e, const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::object:
      if (v.empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [key, value] : v.items()) {
        e << YAML::Key;
        if (!PlainKey(key)) e << YAML::DoubleQuoted;
        e << key << YAML::Value;
        EmitYaml(e, value);
      }
      e << YAML::EndMap;
      return;
    case Tree::value_t::array:
      if (v.empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const Tree& x : v) EmitYaml(e, x);
      e << YAML::EndSeq;
      return;
    case Tree::value_t::string: e << YAML::DoubleQuoted << v.get<std::string>(); return;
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
  EmitYaml(e, tree);
  if (!e.good()) return Fail(Error(e.GetLastError()));
  return std::string(e.c_str()) + "\n";
}

// How many nodes a YAML text may expand to: aliases let a short text stand
// for an exponentially large tree.
constexpr size_t kMaxYamlNodes = 1 << 20;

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
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    int64_t i = 0;
    auto [p, ec] = std::from_chars(begin + 2, end, i, s[1] == 'x' ? 16 : 8);
    if (ec == std::errc() && p == end) return Tree(i);
  }
  // A float of the core schema; an accepted text is also a JSON number
  // once its sign and a bare leading or trailing dot are mended.
  static const char kFloat[] = "0123456789.eE+-";
  if (s.find_first_not_of(kFloat) == std::string::npos &&
      s.find_first_of("0123456789") != std::string::npos) {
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

Result<Tree> TreeOfYaml(const YAML::Node& n, int depth, size_t& nodes) {
  if (depth > kMaxJsonNesting) {
    return Fail(Errorf("nested deeper than %d levels", kMaxJsonNesting));
  }
  if (++nodes > kMaxYamlNodes) return Fail(Errorf("more than %d nodes", kMaxYamlNodes));
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Tree(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (!utf8::Valid(s)) return Fail(Error("a text is not valid UTF-8"));
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Tree(s);
      if (tag != "?" && !tag.empty()) return Fail(Errorf("unsupported tag %q", Excerpt(tag)));
      return PlainScalar(s);
    }
    case YAML::NodeType::Sequence: {
      Tree out = Tree::array();
      for (const YAML::Node& e : n) out.push_back(RV_TRY(TreeOfYaml(e, depth + 1, nodes)));
      return out;
    }
    case YAML::NodeType::Map: {
      Tree out = Tree::object();
      for (const auto& entry : n) {
        if (!entry.first.IsScalar()) return Fail(Error("a key that is not a text"));
        const std::string& key = entry.first.Scalar();
        if (!utf8::Valid(key)) return Fail(Error("a key is not valid UTF-8"));
        if (out.contains(key)) return Fail(Errorf("duplicate key %q", Excerpt(key)));
        auto v = TreeOfYaml(entry.second, depth + 1, nodes);
        if (!v) return Fail(Errorf("%s: %w", key, v.error()));
        out[key] = std::move(*v);
      }
      return out;
    }
  }
  return Fail(Error("unknown node"));
}

// Takes the parser's events and keeps none: counts the documents only.
struct IgnoreEvents : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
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
    // The library's LoadAll never ends on a stray "," outside a flow
    // collection (it yields empty documents without taking the ","), so
    // the documents are counted only up to two, then the first is loaded.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    IgnoreEvents ignore;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(ignore)) ++documents;
    if (documents > 1) return Fail(Error("more than one document"));
    const YAML::Node doc = YAML::Load(std::string(text));
    if (doc.IsNull()) return Tree::object();
    size_t nodes = 0;
    return TreeOfYaml(doc, 1, nodes);
  } catch (const std::exception& e) {
    // YAML::Exception and whatever else the library lets out.
    return Fail(Error(e.what()));
  }
}

// ---- Forms ----------------------------------------------------------------

struct FormOps {
  Result<std::string> (*text)(const Tree&);
  Result<Tree> (*tree)(std::string_view);
};

const FormOps& Ops(TextForm form) {
  static constexpr FormOps kJson = {&JsonText, &JsonTree};
  static constexpr FormOps kToml = {&TomlText, &TomlTree};
  static constexpr FormOps kYaml = {&YamlText, &YamlTree};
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

Result<Tree> ReadTree(TextForm form, std::string_view text) {
  auto tree = Ops(form).tree(text);
  if (!tree) return Fail(InForm(form, tree.error()));
  return tree;
}

Result<Tree> ColumnsTree(const TableDesc& t, const void* record) {
  Tree out = Tree::object();
  auto put = PutColumns(t, record, out);
  if (!put) return Fail(Errorf("%s: %w", t.table, put.error()));
  return out;
}

Result<Tree> RelationsTree(const TableDesc& t, const void* record) {
  Tree out = Tree::object();
  std::vector<Visited> path = {{&t, record}};
  auto put = PutRelations(t, record, out, path);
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
  const Tree tree = RV_TRY(ReadTree(form, text));
  const std::shared_ptr<void> read = t.make();
  std::vector<Visited> path;
  auto done = ReadObject(t, read.get(), WithRelations::kNo, tree, path);
  if (!done) return Fail(InForm(form, done.error()));
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const int index = static_cast<int>(i);
    CopyField(t.field(read.get(), index), t.field(record, index));
  }
  return {};
}

Result<std::string> RelationsToText(const TableDesc& t, const void* record, TextForm form) {
  return Write(form, RelationsTree(t, record));
}

Result<void> RelationsFromText(const TableDesc& t, void* record, TextForm form,
                               std::string_view text) {
  const Tree tree = RV_TRY(ReadTree(form, text));
  if (!tree.is_object()) {
    return Fail(InForm(form, Errorf("%s: %w", t.table, WrongType("an object", tree))));
  }
  for (const auto& [key, value] : tree.items()) {
    if (!RelationIndex(t, key)) {
      return Fail(InForm(form, Errorf("%s: unknown relation %q", t.table, key)));
    }
  }
  // Read into a loaded-relations record of a scratch record, so that a
  // failure changes nothing; entries that point back name the record
  // itself.
  const std::shared_ptr<void> scratch = t.make();
  void* fresh = t.loaded(scratch.get(), WhenAbsent::kCreate);
  std::vector<Visited> path = {{&t, record}};
  auto done = ReadRelations(t, fresh, tree, path);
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
