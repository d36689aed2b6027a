// The TOML form, over toml++: a tree written by its formatter, the texts it
// would mangle mended after, and read by its parser once a scan has
// bounded the text's nesting.
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_json.h"
#include "base/format.h"
#include "base/utf8.h"
#include "server/db/text_forms_tree.h"

namespace rv::db {
namespace {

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
        if (!node) return Fail(Errorf("%s: %w", Excerpt(key), node.error()));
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

// The parser bounds the nesting of inline arrays and tables only: dotted
// keys and table headers nest tables without bound, and the parser, the
// tables' destructors and every walk over them recurse once per level, so
// a short text of deep dotted keys overflows the stack. This scan reads a
// text only as far as nesting needs, never recursing past the limit, and
// refuses it where a value would be held deeper. A line it does not follow
// is skipped (the parser then refuses it or reads it). A header counts one
// level per key and an array of tables one more; a header under arrays of
// tables nests deeper than that, at most twice as deep, which the walk
// over the parsed tables then counts exactly. The parser reads past one
// leading byte-order mark, and so does the scan: taken as a bare key
// without "=", the mark would hide its line from the scan but not from the
// parser.
class TomlNestingScan {
 public:
  explicit TomlNestingScan(std::string_view text) : s_(text) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (s_.starts_with(kByteOrderMark)) i_ = kByteOrderMark.size();
  }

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
      if (!v) return Fail(Errorf("%s: %w", Excerpt(key.str()), v.error()));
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

// The library's description of a fault with the input it quotes as an
// excerpt: what it quotes stands in single quotes (a character it saw, a
// key as long as the text, which may hold quotes itself), once in every
// description but those that also quote a few bytes it expected. The
// library keeps some 500 bytes of a description: one that has lost its
// closing quote was cut inside what it quotes, whose size it does not tell.
std::string DescriptionExcerpted(std::string_view description) {
  const size_t first = description.find('\'');
  const size_t last = description.rfind('\'');
  if (first == std::string_view::npos) return Excerpt(description);
  std::string out(description.substr(0, first + 1));
  if (first == last) {
    std::string_view kept = description.substr(first + 1, kExcerptBytes);
    kept.remove_suffix(utf8::CutTail(kept));
    return out + Excerpt(kept) + "\u2026'";
  }
  return out + Excerpt(description.substr(first + 1, last - first - 1)) +
         std::string(description.substr(last));
}

}  // namespace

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

Result<Tree> TomlTree(std::string_view text) {
  RV_TRY(TomlNestingScan(text).Run());
  try {
    const toml::table table = toml::parse(text);
    return TreeOfToml(table, 1);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("%s (line %d, column %d)", DescriptionExcerpted(e.description()),
                       e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace rv::db
