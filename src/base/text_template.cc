/*
 * Parses and runs a small text-template language over JSON data. Parser walks the template once
 * with a cursor and builds a Node tree of text, actions that print an operand, if/else-if/else
 * blocks and range blocks. It checks nesting depth and variable scope as it goes. ParseTemplate
 * keeps that tree as a shared const root. Executor walks it against the data with a current "."
 * value, the root for "$" and a stack of range variables, appending output to a string.
 * CollectFields walks the same tree without data to list the top-level fields a template reads.
 */
#include "base/text_template.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/nesting.h"

namespace rv {
namespace text_template_internal {

using nlohmann::json;

// A value to print, test or walk: an operand's result.
struct Operand {
  // kDot covers both "." and ".a.b", because the chain lives in fields. kVariable with an empty
  // name is "$", the whole data.
  enum class Kind { kDot, kVariable, kLiteral };
  Kind kind = Kind::kDot;
  std::string variable;             // without "$"; empty for "$" itself
  json literal;                     // for kLiteral
  std::vector<std::string> fields;  // field chain applied to the base
  std::string text;                 // the operand as written, for messages
};

// The root is the only kList. An {{else if}} is stored as a single kIf inside the else_body of the
// kIf before it.
struct Node {
  enum class Kind { kList, kText, kAction, kIf, kRange };
  Kind kind = Kind::kList;
  // The line of the "{{" that opened the action, or of the start of a text chunk; used only in
  // error messages.
  int line = 1;
  std::string text;           // kText
  Operand operand;            // kAction, kIf, kRange
  std::string key_variable;   // kRange with two variables
  std::string elem_variable;  // kRange with one or two variables
  std::vector<Node> body;     // kList items; the body of kIf and kRange
  std::vector<Node> else_body;
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes of 0x80 and above count as identifier characters, so UTF-8 names pass byte by byte.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How a list of nodes ended.
enum class Stop { kEof, kEnd, kElse, kElseIf };

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  // Reaching the top level with anything but the end of input means an {{end}} or {{else}} with no
  // open block.
  Result<Node> Parse() {
    Node root;
    root.kind = Node::Kind::kList;
    Stop stop = RV_TRY(ParseList(&root.body));
    switch (stop) {
      case Stop::kEof: return root;
      case Stop::kEnd: return Fail(ErrorAt(stop_line_, "unexpected {{end}}"));
      case Stop::kElse:
      case Stop::kElseIf: return Fail(ErrorAt(stop_line_, "unexpected {{else}}"));
    }
    return root;
  }

 private:
  Error ErrorAt(int line, std::string_view what) const {
    return Errorf("template: %v:%v: %v", name_, line, what);
  }
  int LineAt(size_t pos) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + pos, '\n'));
  }

  // Appends text and actions to *out until {{end}}, {{else}} or the end of
  // the input. For kElseIf, pending_ holds the condition of the "else if".
  Result<Stop> ParseList(std::vector<Node>* out) {
    while (true) {
      size_t open = text_.find("{{", pos_);
      // With no "{{" left, npos as the length takes the rest of the input.
      std::string_view chunk =
          text_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      // A previous "-}}" strips the leading blanks of this chunk before it becomes text.
      if (trim_next_) {
        while (!chunk.empty() && IsSpace(chunk.front())) chunk.remove_prefix(1);
        trim_next_ = false;
      }
      if (open == std::string_view::npos) {
        AddText(out, chunk, LineAt(pos_));
        pos_ = text_.size();
        return Stop::kEof;
      }
      const int line = LineAt(open);
      size_t p = open + 2;
      // "{{- " strips the trailing blanks of the text before it. The dash needs a blank after it,
      // so "{{-3}}" stays the number -3.
      if (p + 1 < text_.size() && text_[p] == '-' && IsSpace(text_[p + 1])) {
        while (!chunk.empty() && IsSpace(chunk.back())) chunk.remove_suffix(1);
        p += 2;
      }
      AddText(out, chunk, LineAt(pos_));
      pos_ = p;
      SkipSpace();
      // A comment action adds no node.
      if (text_.substr(pos_).starts_with("/*")) {
        RV_TRY(ParseComment(line));
        continue;
      }
      std::optional<Stop> stop = RV_TRY(ParseAction(out, line));
      if (stop) {
        // The caller reports errors about this {{end}} or {{else}} at this line.
        stop_line_ = line;
        return *stop;
      }
    }
  }

  static void AddText(std::vector<Node>* out, std::string_view chunk, int line) {
    // Chunks left empty, such as between adjacent actions or after trimming, add no node.
    if (chunk.empty()) return;
    Node n;
    n.kind = Node::Kind::kText;
    n.line = line;
    n.text = std::string(chunk);
    out->push_back(std::move(n));
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // At pos_ (after blanks): "}}" or, after a blank, "-}}". Consumes it.
  bool TakeClose() {
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("}}")) {
      pos_ += 2;
      return true;
    }
    // "-}}" counts only after a blank, mirroring "{{- ". It sets trim_next_, which the next
    // ParseList pass applies to the following text.
    if (rest.starts_with("-}}") && pos_ > 0 && IsSpace(text_[pos_ - 1])) {
      pos_ += 3;
      trim_next_ = true;
      return true;
    }
    return false;
  }

  Result<void> ExpectClose(int line, std::string_view after) {
    SkipSpace();
    if (pos_ >= text_.size()) return Fail(ErrorAt(line, "unclosed action"));
    if (TakeClose()) return {};
    return Fail(ErrorAt(line, Format("unexpected %q in %v, expected \"}}\"", Peek(), after)));
  }

  // The next few characters, for messages.
  std::string Peek() const {
    std::string_view rest = text_.substr(pos_);
    size_t n = 0;
    while (n < rest.size() && n < 10 && !IsSpace(rest[n]) && !rest.substr(n).starts_with("}}")) ++n;
    // Up to 10 characters, stopping at a blank or "}}", but at least one while any input remains.
    // So "foo bar}}" shows "foo", and a leading blank shows itself.
    return std::string(rest.substr(0, std::max<size_t>(n, rest.empty() ? 0 : 1)));
  }

  Result<void> ParseComment(int line) {
    size_t end = text_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return Fail(ErrorAt(line, "unclosed comment"));
    pos_ = end + 2;
    SkipSpace();
    if (!TakeClose()) return Fail(ErrorAt(line, "comment ends before closing delimiter"));
    return {};
  }

  std::string TakeIdent() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // One action after "{{" and its blanks. Returns a stop for {{end}} and
  // {{else}}; nothing when the action was added to *out.
  Result<std::optional<Stop>> ParseAction(std::vector<Node>* out, int line) {
    // A template with no "}}" anywhere after this point fails here before any word is read.
    if (text_.find("}}", pos_) == std::string_view::npos) {
      return Fail(ErrorAt(line, "unclosed action"));
    }
    // An immediate close is the empty action "{{}}".
    if (TakeClose()) return Fail(ErrorAt(line, "missing value for command"));
    size_t word_start = pos_;
    // A leading digit is not taken as a word, so a number reaches ParseOperand intact.
    std::string word = IsDigit(text_[pos_]) ? std::string() : TakeIdent();
    if (word == "end") {
      RV_TRY(ExpectClose(line, "{{end}}"));
      return Stop::kEnd;
    }
    if (word == "else") {
      SkipSpace();
      size_t save = pos_;
      if (TakeIdent() == "if") {
        // ParseList can return only a Stop, so the "else if" condition waits in pending_ for
        // ParseIfRest to take it.
        pending_ = RV_TRY(ParseOperand(line));
        RV_TRY(ExpectClose(line, "{{else if}}"));
        return Stop::kElseIf;
      }
      // Rewinding lets ExpectClose report the actual word that followed "else".
      pos_ = save;
      RV_TRY(ExpectClose(line, "{{else}}"));
      return Stop::kElse;
    }
    if (word == "if") {
      out->push_back(RV_TRY(ParseIf(line)));
      return std::nullopt;
    }
    if (word == "range") {
      out->push_back(RV_TRY(ParseRange(line)));
      return std::nullopt;
    }
    // The word was no keyword, so the operand parser reads it again and gives the proper error,
    // such as an undefined function.
    pos_ = word_start;
    Node n;
    n.kind = Node::Kind::kAction;
    n.line = line;
    n.operand = RV_TRY(ParseOperand(line));
    RV_TRY(ExpectClose(line, "operand"));
    out->push_back(std::move(n));
    return std::nullopt;
  }

  // After "{{if": the condition, the close, the body and the rest up to the
  // matching {{end}}. Also serves "else if", whose condition is already read.
  Result<Node> ParseIf(int line) {
    Operand cond = RV_TRY(ParseOperand(line));
    RV_TRY(ExpectClose(line, "{{if}}"));
    return ParseIfRest(line, std::move(cond));
  }

  // Fails when the block just entered at `line` passes the nesting limit.
  Result<void> CheckDepth(int line) const {
    // The check runs after this block's NestingLevel is in place. A depth equal to the limit
    // passes, and only a block one level beyond it fails.
    if (depth_ <= kMaxTemplateNesting) return {};
    return Fail(ErrorAt(line, Format("blocks nested deeper than %v levels", kMaxTemplateNesting)));
  }

  // Each {{else if}} counts as a level: it is a nested {{if}} of the tree.
  Result<Node> ParseIfRest(int line, Operand cond) {
    // An {{else if}} recurses here with its own level, so a long chain counts against the limit as
    // nested blocks do.
    NestingLevel level(depth_);
    RV_TRY(CheckDepth(line));
    Node n;
    n.kind = Node::Kind::kIf;
    n.line = line;
    n.operand = std::move(cond);
    Stop stop = RV_TRY(ParseBlockList(&n.body, line, "{{if}}"));
    if (stop == Stop::kElseIf) {
      // ParseAction filled pending_ when it returned kElseIf; clearing it keeps a stale condition
      // from leaking into a later chain.
      Operand next = std::move(*pending_);
      pending_.reset();
      // The chained if shares the {{end}} of this one.
      n.else_body.push_back(RV_TRY(ParseIfRest(stop_line_, std::move(next))));
    } else if (stop == Stop::kElse) {
      // After {{else}} only {{end}} may close the block; a second {{else}} or an {{else if}} is an
      // error.
      stop = RV_TRY(ParseBlockList(&n.else_body, line, "{{if}}"));
      if (stop != Stop::kEnd) return Fail(ErrorAt(stop_line_, "expected {{end}} after {{else}}"));
    }
    return n;
  }

  // ParseList inside a block: the end of the input is an error.
  Result<Stop> ParseBlockList(std::vector<Node>* out, int line, std::string_view block) {
    Stop stop = RV_TRY(ParseList(out));
    if (stop == Stop::kEof) {
      return Fail(ErrorAt(line, Format("unexpected end of input, expected {{end}} for %v", block)));
    }
    return stop;
  }

  Result<Node> ParseRange(int line) {
    NestingLevel level(depth_);
    RV_TRY(CheckDepth(line));
    Node n;
    n.kind = Node::Kind::kRange;
    n.line = line;
    SkipSpace();
    // Optional "$e :=" or "$i, $e :=".
    size_t save = pos_;
    std::vector<std::string> declared;
    while (pos_ < text_.size() && text_[pos_] == '$') {
      ++pos_;
      declared.push_back(TakeIdent());
      SkipSpace();
      // A comma is accepted only after the first name, so at most two variables can be declared.
      if (pos_ < text_.size() && text_[pos_] == ',' && declared.size() == 1) {
        ++pos_;
        SkipSpace();
        continue;
      }
      break;
    }
    if (!declared.empty() && text_.substr(pos_).starts_with(":=")) {
      pos_ += 2;
      for (const std::string& v : declared) {
        // "$" names the whole data and cannot be redeclared, so "{{range $ := .a}}" fails.
        if (v.empty()) return Fail(ErrorAt(line, "cannot declare the variable \"$\""));
      }
    } else if (declared.size() == 2) {
      // Two names with no ":=", as in "{{range $i, $e}}", cannot be an operand.
      return Fail(ErrorAt(line, "expected \":=\" after the range variables"));
    } else {
      declared.clear();
      pos_ = save;
    }
    n.operand = RV_TRY(ParseOperand(line));
    RV_TRY(ExpectClose(line, "{{range}}"));
    // With two names the first gets the index or key; with one name it gets the element.
    if (declared.size() == 2) n.key_variable = declared[0];
    if (!declared.empty()) n.elem_variable = declared.back();

    // Declared names are visible in the body only. They are popped before the {{else}} part is
    // parsed, so references there fail as undefined.
    const size_t scope = variables_.size();
    for (const std::string& v : declared) variables_.push_back(v);
    Stop stop = RV_TRY(ParseBlockList(&n.body, line, "{{range}}"));
    variables_.resize(scope);
    // A range has no chained form, so {{else if}} inside it is rejected.
    if (stop == Stop::kElseIf)
      return Fail(ErrorAt(stop_line_, "unexpected {{else if}} in {{range}}"));
    if (stop == Stop::kElse) {
      stop = RV_TRY(ParseBlockList(&n.else_body, line, "{{range}}"));
      if (stop != Stop::kEnd) return Fail(ErrorAt(stop_line_, "expected {{end}} after {{else}}"));
    }
    return n;
  }

  // A field chain ".a.b" at pos_ (possibly empty).
  Result<void> ParseFields(int line, size_t start, Operand* op) {
    // Each ".name" appends one field, so ".a.b" gives the chain [a, b].
    while (pos_ + 1 < text_.size() && text_[pos_] == '.' && IsIdentChar(text_[pos_ + 1])) {
      ++pos_;
      op->fields.push_back(TakeIdent());
    }
    // A dot not followed by a name, as in ".a." or "..", is an error.
    if (pos_ < text_.size() && text_[pos_] == '.') {
      return Fail(
          ErrorAt(line, Format("bad field name after %q", text_.substr(start, pos_ - start))));
    }
    return {};
  }

  Result<Operand> ParseOperand(int line) {
    SkipSpace();
    if (pos_ >= text_.size()) return Fail(ErrorAt(line, "unclosed action"));
    const size_t start = pos_;
    Operand op;
    const char c = text_[pos_];
    auto finish = [&]() -> Result<Operand> {
      RV_TRY(ParseFields(line, start, &op));
      op.text = std::string(text_.substr(start, pos_ - start));
      // An operand must end at a blank or "}}", so ".a+" fails with unexpected "+". This is also
      // why "-}}" needs a blank before it.
      if (pos_ < text_.size() && !IsSpace(text_[pos_]) && !text_.substr(pos_).starts_with("}}")) {
        return Fail(ErrorAt(line, Format("unexpected %q after %q", Peek(), op.text)));
      }
      return op;
    };
    if (c == '.') {
      op.kind = Operand::Kind::kDot;
      // A bare "." is stepped over here. In ".a" the dot stays for ParseFields to read as the
      // first field.
      if (!(pos_ + 1 < text_.size() && IsIdentChar(text_[pos_ + 1]))) ++pos_;
      return finish();
    }
    if (c == '$') {
      ++pos_;
      op.kind = Operand::Kind::kVariable;
      op.variable = TakeIdent();
      // "$" alone always resolves to the data; any other name must be declared by an enclosing
      // range.
      if (!op.variable.empty() &&
          std::find(variables_.begin(), variables_.end(), op.variable) == variables_.end()) {
        return Fail(ErrorAt(line, Format("undefined variable \"$%v\"", op.variable)));
      }
      return finish();
    }
    if (c == '"' || c == '`') {
      op.kind = Operand::Kind::kLiteral;
      op.literal = RV_TRY(ParseString(line));
      return finish();
    }
    // A sign starts a number only before a digit; "-x" falls through to the final error.
    if (IsDigit(c) ||
        ((c == '-' || c == '+') && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1]))) {
      op.kind = Operand::Kind::kLiteral;
      op.literal = RV_TRY(ParseNumber(line));
      return finish();
    }
    if (IsIdentChar(c)) {
      std::string word = TakeIdent();
      if (word == "true" || word == "false") {
        op.kind = Operand::Kind::kLiteral;
        op.literal = word == "true";
        return finish();
      }
      if (word == "if" || word == "range" || word == "else" || word == "end") {
        return Fail(ErrorAt(line, Format("unexpected {{%v}} in operand", word)));
      }
      // No functions exist, so any other bare word fails.
      return Fail(ErrorAt(line, Format("function %q not defined", word)));
    }
    if (text_.substr(pos_).starts_with("}}") ||
        (text_.substr(pos_).starts_with("-}}") && IsSpace(text_[pos_ - 1]))) {
      return Fail(ErrorAt(line, "missing value"));
    }
    if (c == '|') return Fail(ErrorAt(line, "pipelines are not supported"));
    return Fail(ErrorAt(line, Format("unexpected %q in operand", Peek())));
  }

  Result<json> ParseString(int line) {
    // Backquoted text runs to the next backquote with no escapes and may span lines. Double-quoted
    // text takes the escapes below and may not contain a line feed.
    const char quote = text_[pos_++];
    std::string s;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char ch = text_[pos_++];
      if (quote == '"' && ch == '\n') return Fail(ErrorAt(line, "unterminated quoted string"));
      if (quote == '"' && ch == '\\') {
        // A backslash at the very end of the input falls to the unterminated-string error below.
        if (pos_ >= text_.size()) break;
        char e = text_[pos_++];
        switch (e) {
          case 'n': s += '\n'; break;
          case 't': s += '\t'; break;
          case 'r': s += '\r'; break;
          case '\\': s += '\\'; break;
          case '"': s += '"'; break;
          default: return Fail(ErrorAt(line, Format("unknown escape sequence \"\\%v\"", e)));
        }
        continue;
      }
      s += ch;
    }
    if (pos_ >= text_.size()) {
      return Fail(ErrorAt(
          line, quote == '"' ? "unterminated quoted string" : "unterminated raw quoted string"));
    }
    ++pos_;
    return json(std::move(s));
  }

  Result<json> ParseNumber(int line) {
    const size_t start = pos_;
    // The scan below accepts loose sequences such as "1.2.3"; json::parse decides whether the text
    // is a number.
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    bool is_float = false;
    while (pos_ < text_.size()) {
      char ch = text_[pos_];
      if (IsDigit(ch)) {
        ++pos_;
      } else if (ch == '.' || ch == 'e' || ch == 'E') {
        is_float = true;
        ++pos_;
        if ((ch == 'e' || ch == 'E') && pos_ < text_.size() &&
            (text_[pos_] == '-' || text_[pos_] == '+')) {
          ++pos_;
        }
      } else {
        break;
      }
    }
    std::string s(text_.substr(start, pos_ - start));
    // JSON has no leading plus, so "+5" is parsed as "5".
    if (s.front() == '+') s.erase(0, 1);
    json value = json::parse(s, nullptr, /*allow_exceptions=*/false);
    // A scan with no dot or exponent must yield an integer. "99999999999999999999", which
    // overflows 64 bits and parses as a float, is rejected. Texts JSON refuses, such as "1." or
    // "01", fail too.
    if (value.is_discarded() || !value.is_number() || (!is_float && value.is_number_float())) {
      return Fail(ErrorAt(line, Format("bad number syntax: %q", s)));
    }
    return value;
  }

  std::string name_;
  std::string_view text_;
  size_t pos_ = 0;
  // Set by TakeClose and consumed at the start of the next chunk, so it carries across ParseList
  // calls.
  bool trim_next_ = false;
  int stop_line_ = 1;
  int depth_ = 0;  // blocks open at pos_
  std::optional<Operand> pending_;
  // The range variables in scope at pos_, innermost last; ParseRange truncates it back on leaving
  // a body.
  std::vector<std::string> variables_;
};

// A value during execution: a reference into the data or the template, an
// owned value (range indexes and keys), or a missing map entry.
class Value {
 public:
  Value() = default;
  static Value Ref(const json& j) {
    Value v;
    v.ref_ = &j;
    return v;
  }
  static Value Own(json j) {
    Value v;
    v.own_ = std::move(j);
    return v;
  }
  // A default-built Value is Missing; Get must not be called on it.
  bool Missing() const { return ref_ == nullptr && !own_; }
  const json& Get() const { return ref_ ? *ref_ : *own_; }

 private:
  // Points into the data or into a literal of the template's tree, so both must outlive the Value.
  const json* ref_ = nullptr;
  std::optional<json> own_;
};

// The kind name used in error messages; null and any other type read "a null".
const char* KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "a map";
    default: return "a null";
  }
}

// Arrays print as "[1 x]" and objects as "map[a:true b:1]", keys in the object's iteration order,
// which nlohmann::json keeps sorted. So {"b":1,"a":true} prints "map[a:true b:1]".
void AppendPlain(const json& j, std::string* out) {
  switch (j.type()) {
    case json::value_t::string: *out += j.get_ref<const std::string&>(); return;
    case json::value_t::boolean: *out += j.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: *out += std::to_string(j.get<int64_t>()); return;
    case json::value_t::number_unsigned: *out += std::to_string(j.get<uint64_t>()); return;
    case json::value_t::number_float: *out += Format("%v", j.get<double>()); return;
    case json::value_t::array: {
      *out += '[';
      bool first = true;
      for (const json& e : j) {
        if (!first) *out += ' ';
        first = false;
        AppendPlain(e, out);
      }
      *out += ']';
      return;
    }
    case json::value_t::object: {
      *out += "map[";
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) *out += ' ';
        first = false;
        *out += k;
        *out += ':';
        AppendPlain(v, out);
      }
      *out += ']';
      return;
    }
    case json::value_t::binary: *out += "[binary]"; return;
    default: *out += "<nil>"; return;
  }
}

void AppendPlain(const Value& v, std::string* out) {
  // An absent map entry prints "<no value>", unlike a JSON null, which prints "<nil>".
  if (v.Missing()) {
    *out += "<no value>";
  } else {
    AppendPlain(v.Get(), out);
  }
}

// False for a missing value, null, false, zero, empty text and an empty list or map; true
// otherwise.
bool Truth(const Value& v) {
  if (v.Missing()) return false;
  const json& j = v.Get();
  switch (j.type()) {
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    case json::value_t::number_float: return j.get<double>() != 0;
    case json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary: return !j.empty();
    default: return false;
  }
}

class Executor {
 public:
  // name_ is kept by reference, so the name passed in must outlive the Executor, as the Template's
  // does within ExecuteTo.
  Executor(const std::string& name, const json& data, std::string* out) : name_(name), out_(out) {
    dot_ = Value::Ref(data);
    root_ = Value::Ref(data);
  }

  Result<void> Run(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) RV_TRY(RunNode(n));
    return {};
  }

 private:
  Error ErrorAt(int line, std::string_view what) const {
    return Errorf("template: %v:%v: %v", name_, line, what);
  }

  Result<void> RunNode(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kList: return Run(n.body);
      case Node::Kind::kText: *out_ += n.text; return {};
      case Node::Kind::kAction: {
        Value v = RV_TRY(Eval(n.operand, n.line));
        AppendPlain(v, out_);
        return {};
      }
      case Node::Kind::kIf: {
        Value v = RV_TRY(Eval(n.operand, n.line));
        // else_body holds the {{else}} nodes or, for {{else if}}, the single chained kIf.
        return Run(Truth(v) ? n.body : n.else_body);
      }
      case Node::Kind::kRange: return RunRange(n);
    }
    return {};
  }

  Result<void> RunRange(const Node& n) {
    Value v = RV_TRY(Eval(n.operand, n.line));
    // A missing or null operand ranges over nothing and runs the {{else}} part rather than
    // failing.
    if (v.Missing() || v.Get().is_null()) return Run(n.else_body);
    const json& j = v.Get();
    if (!j.is_array() && !j.is_object()) {
      std::string shown;
      AppendPlain(j, &shown);
      return Fail(ErrorAt(n.line, Format("range can't iterate over %v (%v value) in %v", shown,
                                         KindName(j), n.operand.text)));
    }
    if (j.empty()) return Run(n.else_body);
    // "." and the variable depth are restored after the loop even when a body fails and the loop
    // breaks.
    const Value saved_dot = dot_;
    const size_t scope = variables_.size();
    Result<void> result;
    size_t index = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++index) {
      // Dropping the previous element's variables keeps the stack from growing with each
      // iteration.
      variables_.resize(scope);
      if (!n.key_variable.empty()) {
        // For an array the key is the position, for an object the key text. Over ["x","y"] the
        // second pass binds $i to 1 and $e to "y".
        variables_.emplace_back(n.key_variable, j.is_array()
                                                    ? Value::Own(json(static_cast<int64_t>(index)))
                                                    : Value::Own(json(it.key())));
      }
      if (!n.elem_variable.empty()) variables_.emplace_back(n.elem_variable, Value::Ref(*it));
      dot_ = Value::Ref(*it);
      result = Run(n.body);
      // The first failing body stops the loop, and its error is returned after state is restored.
      if (!result) break;
    }
    variables_.resize(scope);
    dot_ = saved_dot;
    return result;
  }

  Result<Value> Eval(const Operand& op, int line) const {
    Value base;
    switch (op.kind) {
      case Operand::Kind::kDot: base = dot_; break;
      case Operand::Kind::kLiteral: base = Value::Ref(op.literal); break;
      case Operand::Kind::kVariable: {
        if (op.variable.empty()) {
          base = root_;
          break;
        }
        // Searching from the end lets an inner range's variable shadow an outer one of the same
        // name.
        auto it = std::find_if(variables_.rbegin(), variables_.rend(),
                               [&](const auto& p) { return p.first == op.variable; });
        if (it == variables_.rend()) {
          return Fail(ErrorAt(line, Format("undefined variable \"$%v\"", op.variable)));
        }
        base = it->second;
        break;
      }
    }
    for (const std::string& field : op.fields) {
      // Stepping through a missing or null value gives a missing result, not an error. So ".a.b"
      // with no "a" prints "<no value>".
      if (base.Missing() || base.Get().is_null()) return Value();
      const json& j = base.Get();
      // Stepping into any other non-object fails. With {"a":3}, ".a.b" gives "can't evaluate field
      // b of an integer value in .a.b".
      if (!j.is_object()) {
        return Fail(ErrorAt(line, Format("can't evaluate field %v of %v value in %v", field,
                                         KindName(j), op.text)));
      }
      auto it = j.find(field);
      if (it == j.end()) return Value();
      base = Value::Ref(*it);
    }
    return base;
  }

  const std::string& name_;
  std::string* out_;
  Value dot_;
  Value root_;
  std::vector<std::pair<std::string, Value>> variables_;
};

// Adds what the nodes read of the data to *out; dot_is_data: "." is the
// data itself (outside every range body).
void CollectFields(const std::vector<Node>& nodes, bool dot_is_data, TemplateFields* out) {
  // Only the first field of a chain on the data is recorded, and reading "." or "$" whole sets
  // all. For "{{.a.b}}{{range .c}}{{.d}}{{end}}" the names are a and c; d is a field of each
  // element. Operands on range variables are not counted.
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::kAction || n.kind == Node::Kind::kIf ||
        n.kind == Node::Kind::kRange) {
      const Operand& op = n.operand;
      const bool on_data = (op.kind == Operand::Kind::kDot && dot_is_data) ||
                           (op.kind == Operand::Kind::kVariable && op.variable.empty());
      if (on_data && op.fields.empty()) out->all = true;
      if (on_data && !op.fields.empty()) out->names.insert(op.fields.front());
    }
    // A range body sees each element as "."; its {{else}} runs with the
    // outer ".".
    CollectFields(n.body, dot_is_data && n.kind != Node::Kind::kRange, out);
    // The {{else}} part of a range keeps the enclosing "." and so is judged like code outside the
    // range.
    CollectFields(n.else_body, dot_is_data, out);
  }
}

}  // namespace
}  // namespace text_template_internal

Result<Template> ParseTemplate(std::string_view name, std::string_view text) {
  text_template_internal::Parser parser(name, text);
  text_template_internal::Node root = RV_TRY(parser.Parse());
  Template t;
  t.name_ = std::string(name);
  // The tree is held as shared const, so copies of a Template share one parsed tree.
  t.root_ = std::make_shared<const text_template_internal::Node>(std::move(root));
  return t;
}

Result<void> Template::ExecuteTo(const nlohmann::json& data, std::string* out) const {
  // A default-constructed Template has no tree and produces no output.
  if (!root_) return {};
  text_template_internal::Executor exec(name_, data, out);
  // Output is appended as the nodes run, so after a failure *out keeps what came before the error.
  return exec.Run(root_->body);
}

TemplateFields Template::Fields() const {
  TemplateFields fields;
  // The walk starts with "." being the data itself.
  if (root_) text_template_internal::CollectFields(root_->body, true, &fields);
  return fields;
}

Result<std::string> Template::Execute(const nlohmann::json& data) const {
  std::string out;
  // On failure the partial output in the local string is discarded.
  RV_TRY(ExecuteTo(data, &out));
  return out;
}

}  // namespace rv
