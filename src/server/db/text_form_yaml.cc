// The YAML form, over yaml-cpp: a tree written by its emitter, the
// characters it would change marked and unmarked, and read from its
// parser's events under the core schema, aliases within a budget.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/bounded_json.h"
#include "base/format.h"
#include "base/utf8.h"
#include "server/db/text_forms_tree.h"

namespace rv::db {
namespace {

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

// An integer of the core schema whose digits start at s[digits] and are
// all of the base: signed where it fits, else unsigned (as JSON reads a
// number past 2^63), past 2^64 - 1 refused.
Result<Tree> IntegerScalar(std::string_view s, size_t digits, int base) {
  const char* end = s.data() + s.size();
  int64_t i = 0;
  const char* from = s[0] == '-' ? s.data() : s.data() + digits;
  if (std::from_chars(from, end, i, base).ec == std::errc()) return Tree(i);
  uint64_t u = 0;
  if (s[0] != '-' && std::from_chars(s.data() + digits, end, u, base).ec == std::errc()) {
    return Tree(u);
  }
  return Fail(Errorf("integer %s is out of range", Excerpt(s)));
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
    return IntegerScalar(s, static_cast<size_t>(digits - begin), 10);
  }
  // Hexadecimal and octal digits come without a sign ("0x-1" is a text).
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const std::string_view kDigits = s[1] == 'x' ? "0123456789abcdefABCDEF" : "01234567";
    if (s.find_first_not_of(kDigits, 2) == std::string::npos) {
      return IntegerScalar(s, 2, s[1] == 'x' ? 16 : 8);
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
  if (tag != "?" && !tag.empty()) return Fail(Errorf("unsupported tag %s", QuotedExcerpt(tag)));
  return PlainScalar(s);
}

// Whether a list (or with `map` a map) read with the tag reads as what it
// is written as. The writer tags single values only, and a tag on a list
// or a map would make it a node the tree has no kind for (a set, an
// ordered map, a type of the text's own) or another kind of node (an
// integer); only the tags that say no more than the node does are read:
// none, the non-specific "!", !!seq on a list and !!map on a map.
bool CollectionTagReads(const std::string& tag, bool map) {
  return tag.empty() || tag == "?" || tag == "!" ||
         tag == (map ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq");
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
// What the library holds is its own: a flow collection that starts where a
// key may (the item of a block list) keeps every token of it queued until
// its line ends, since it might yet be a key, about 146 times the text of
// a 10 MB list of zeros against about 20 times as a column's value, where
// the tree's nodes (16 bytes each) and their vectors' growth are most of
// it (bench_text_forms).
//
// The parser's events return nothing, so a fault ends the parse by throwing
// a YamlFault, which YamlTree catches: it never leaves this reader.
constexpr size_t kYamlNodeBytes = 32;
constexpr size_t kYamlAliasFloor = 64 * 1024;
constexpr size_t kYamlAliasPerByte = 4;

// A reader's local exception, as CONVENTIONS.md ("Errors") allows one:
// thrown only by the handlers' events, caught only by YamlTree.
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

  void OnSequenceStart(const YAML::Mark& at, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(at, false, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& at, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(at, true, tag, anchor);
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

  void Open(const YAML::Mark& at, bool map, const std::string& tag, YAML::anchor_t anchor) {
    if (KeyNext()) Refuse(at, Error("a key that is not a text"));
    CheckDepth(at);
    if (!CollectionTagReads(tag, map)) Refuse(at, Errorf("unsupported tag %s", QuotedExcerpt(tag)));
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
          Refuse(c.keys_at[i], Errorf("duplicate key %s", QuotedExcerpt(first->first)));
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
// The text as the parser's stream, read where it is: an istringstream
// would hold two more copies of it (its string and its buffer's).
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    // The get area is only read from.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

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

// The parser also reads UTF-16 and UTF-32 texts, known by a leading mark
// (FF FE, FE FF, 00 00 FE FF, FF FE 00 00) or by the NUL bytes of their
// first characters, and mends what it cannot decode in them (an unpaired
// surrogate reads as U+FFFD, an odd last byte is dropped); the other forms
// read UTF-8 only. Such a text is refused before the parser sees it: by
// its mark, or by a NUL byte, which YAML allows in no text raw (a UTF-16
// text of ASCII characters without a mark is valid UTF-8 byte for byte).
Result<void> CheckUtf8Only(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.find('\0') != std::string_view::npos) {
    return Fail(Error("a text is not valid UTF-8"));
  }
  return {};
}

// The library's message with the input it quotes as an excerpt: the
// version of a directive, or the one byte after a backslash on an unknown
// escape, a part of a character of several bytes, for which the message
// quotes that whole character, as the other forms do. Its mark (counted
// without a leading byte-order mark) follows that byte; a byte the mark
// does not show in the text is quoted alone, escaped.
std::string ParserMessage(const YAML::ParserException& e, std::string_view text) {
  std::string what = e.what();
  if (!what.ends_with(e.msg)) return what;
  what.resize(what.size() - e.msg.size());
  const std::string_view escape = YAML::ErrorMsg::INVALID_ESCAPE;
  const std::string_view version = YAML::ErrorMsg::YAML_VERSION;
  if (e.msg.size() == escape.size() + 1 && e.msg.starts_with(escape)) {
    const size_t at = (text.starts_with("\xEF\xBB\xBF") ? 3 : 0) + e.mark.pos - 1;
    char32_t rune = utf8::kRuneError;
    size_t length = e.mark.pos >= 1 && at < text.size() ? utf8::Decode(text, at, &rune) : 0;
    if (length == 0 || text[at] != e.msg.back()) length = 0;
    const std::string_view shown =
        length ? text.substr(at, length) : std::string_view(e.msg).substr(escape.size());
    return what.append(escape).append(Excerpt(shown));
  }
  if (e.msg.starts_with(version)) {
    return what.append(version).append(Excerpt(std::string_view(e.msg).substr(version.size())));
  }
  return what.append(Excerpt(e.msg));
}

}  // namespace

Result<std::string> YamlText(const Tree& tree) {
  YAML::Emitter e;
  e.SetBoolFormat(YAML::TrueFalseBool);
  e.SetBoolFormat(YAML::LowerCase);
  e.SetNullFormat(YAML::LowerNull);
  EmitYaml(e, tree, 1);
  if (!e.good()) return Fail(Error(e.GetLastError()));
  return UnmarkYaml(std::string_view(e.c_str(), e.size())) + "\n";
}

Result<Tree> YamlTree(std::string_view text) {
  RV_TRY(CheckUtf8Only(text));
  try {
    TextBuffer buffer(text);
    std::istream in(&buffer);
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
  } catch (const YAML::ParserException& e) {
    return Fail(Error(ParserMessage(e, text)));
  } catch (const std::exception& e) {
    // YAML::Exception and whatever else the library lets out.
    return Fail(Error(e.what()));
  }
}

}  // namespace rv::db
