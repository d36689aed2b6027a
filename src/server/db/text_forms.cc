#include "server/db/text_forms.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "base/variants.h"
#include "server/db/relations.h"
#include "server/db/text_forms_tree.h"

namespace rv::db {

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

// " (line L, column C)", counted from 1.
std::string AtPlace(int line, int column) { return Format(" (line %d, column %d)", line, column); }

std::string_view DocumentOf(const Tree& v) {
  const Tree::binary_t& bytes = v.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace {

// " (line L, column C)" of a document node read from a YAML text, or
// nothing where no place is known.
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
  return Errorf("invalid JSON document %s", QuotedExcerpt(text));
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
  if (!t) return Fail(Errorf("invalid time %s: %w", QuotedExcerpt(text), t.error()));
  // A time read is one that can be written: year 0000, which the parser
  // takes (a server's texts may hold it), is refused as writing refuses it.
  if (auto written = FormatRFC3339(*t, Fraction::kTrimmed); !written) {
    return Fail(Errorf("invalid time %s: %w", QuotedExcerpt(text), written.error()));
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
    if (!index) return Fail(Errorf("%s: unknown key %s", t.table, QuotedExcerpt(key)));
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

// ---- Forms ----------------------------------------------------------------

Result<Tree> TomlFormTree(std::string_view text, const TableDesc&, TextContent) {
  return TomlTree(text);
}
Result<Tree> YamlFormTree(std::string_view text, const TableDesc&, TextContent) {
  return YamlTree(text);
}

struct FormOps {
  Result<std::string> (*text)(const Tree&);
  // The form of a record of the table, or of its relations.
  Result<Tree> (*tree)(std::string_view, const TableDesc&, TextContent);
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

Result<Tree> ReadTree(TextForm form, std::string_view text, const TableDesc& t,
                      TextContent content) {
  auto tree = Ops(form).tree(text, t, content);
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
  const Tree tree = RV_TRY(ReadTree(form, text, t, TextContent::kColumns));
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
  const Tree tree = RV_TRY(ReadTree(form, text, t, TextContent::kRelations));
  if (!tree.is_object()) {
    return Fail(InForm(form, Errorf("%s: %w", t.table, WrongType("an object", tree))));
  }
  for (const auto& [key, value] : tree.items()) {
    if (!RelationIndex(t, key)) {
      return Fail(InForm(form, Errorf("%s: unknown relation %s", t.table, QuotedExcerpt(key))));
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
