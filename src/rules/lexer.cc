/*
 * Turns rule text into tokens in one left-to-right pass, keeping a byte position and a 1-based
 * column counted in code points. Before each token, blanks and comments are skipped. Each token
 * takes the column of its first character, and the final kEnd token takes the column just past the
 * text. The first malformed token ends the pass with an error naming its column, and no tokens are
 * returned.
 */
#include "rules/lexer.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"

namespace rv::rules {
namespace {

bool IsWhite(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Identifiers are ASCII only; a non-ASCII letter ends in the unexpected-character error.
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    for (;;) {
      RV_TRY(SkipBlanksAndComments());
      Token t;
      t.column = column_;
      if (pos_ >= text_.size()) {
        out.push_back(std::move(t));
        return out;
      }
      const char c = text_[pos_];
      if (IsIdentStart(c)) {
        size_t end = pos_;
        while (end < text_.size() && (IsIdentStart(text_[end]) || IsDigit(text_[end]))) ++end;
        t.kind = Tok::kIdent;
        t.text = std::string(text_.substr(pos_, end - pos_));
        Advance(end - pos_);
      } else if (IsDigit(c)) {
        size_t end = pos_;
        while (end < text_.size() && IsDigit(text_[end])) ++end;
        t.kind = Tok::kInt;
        t.text = std::string(text_.substr(pos_, end - pos_));
        // A lone "0" passes but "012" is refused, and "-0" lexes as a minus followed by "0". The
        // size of the digit run is not checked here.
        if (t.text.size() > 1 && t.text[0] == '0')
          return Fail(Errorf("column %d: integer %s has a leading zero", column_, Excerpt(t.text)));
        // A digit run that runs straight into a letter, as in "12ab", is one bad integer, not an
        // integer followed by a name.
        if (end < text_.size() && IsIdentStart(text_[end]))
          return Fail(
              Errorf("column %d: invalid integer %s%c", column_, Excerpt(t.text), text_[end]));
        Advance(end - pos_);
      } else if (c == '"') {
        t.kind = Tok::kText;
        t.text = RV_TRY(TextLiteral());
      } else {
        // Two-character spellings come before their one-character prefixes, so "<=" is not split
        // into "<" and "=", nor "!=" into "!" and "=".
        static constexpr struct {
          std::string_view spelling;
          Tok kind;
        } kOperators[] = {
            {"&&", Tok::kAnd}, {"||", Tok::kOr},    {"==", Tok::kEq},    {"!=", Tok::kNe},
            {"<=", Tok::kLe},  {">=", Tok::kGe},    {"!", Tok::kNot},    {"<", Tok::kLt},
            {">", Tok::kGt},   {"(", Tok::kLParen}, {")", Tok::kRParen}, {",", Tok::kComma},
            {".", Tok::kDot},  {"-", Tok::kMinus},
        };
        bool found = false;
        for (const auto& op : kOperators) {
          if (text_.substr(pos_).starts_with(op.spelling)) {
            t.kind = op.kind;
            t.text = std::string(op.spelling);
            Advance(op.spelling.size());
            found = true;
            break;
          }
        }
        if (!found) {
          char32_t r;
          // The message quotes the whole code point, so "€" appears as all three of its bytes
          // rather than one.
          const size_t len = utf8::Decode(text_, pos_, &r);
          return Fail(Errorf("column %d: unexpected character %s", column_,
                             QuotedExcerpt(text_.substr(pos_, len))));
        }
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Moves over n bytes, counting code points for the column.
  void Advance(size_t n) {
    const size_t end = pos_ + n;
    // For example, advancing over "é" moves two bytes but only one column.
    while (pos_ < end) {
      char32_t r;
      pos_ += utf8::Decode(text_, pos_, &r);
      ++column_;
    }
  }

  Result<void> SkipBlanksAndComments() {
    while (pos_ < text_.size()) {
      char32_t r;
      const size_t len = utf8::Decode(text_, pos_, &r);
      if (IsWhite(r)) {
        Advance(len);
        continue;
      }
      const std::string_view rest = text_.substr(pos_);
      // A line comment stops before its newline, which the next loop consumes as white space; at
      // the end of the text it takes the rest.
      if (rest.starts_with("//")) {
        const size_t nl = rest.find('\n');
        Advance(nl == std::string_view::npos ? rest.size() : nl);
        continue;
      }
      if (rest.starts_with("/*")) {
        const int at = column_;
        const size_t close = rest.find("*/", 2);
        if (close == std::string_view::npos)
          return Fail(Errorf("column %d: comment not terminated", at));
        Advance(close + 2);
        continue;
      }
      break;
    }
    return {};
  }

  // Returns the decoded text. A raw newline, a carriage return or the end of the text before the
  // closing quote is reported at the column of the opening quote.
  Result<std::string> TextLiteral() {
    const int start = column_;
    Advance(1);  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r')
        return Fail(Errorf("column %d: text literal not terminated", start));
      const char c = text_[pos_];
      if (c == '"') {
        Advance(1);
        return out;
      }
      if (c != '\\') {
        char32_t r;
        const size_t len = utf8::Decode(text_, pos_, &r);
        out.append(text_.substr(pos_, len));
        Advance(len);
        continue;
      }
      const int at = column_;
      if (pos_ + 1 >= text_.size())
        return Fail(Errorf("column %d: text literal not terminated", start));
      const char e = text_[pos_ + 1];
      // The two strings pair up by index: 'n' sits at index 3 in both, so \n decodes to a newline.
      static constexpr std::string_view kSimple = "abfnrtv\\\"'";
      static constexpr std::string_view kDecoded = "\a\b\f\n\r\t\v\\\"'";
      if (const size_t k = kSimple.find(e); k != std::string_view::npos) {
        out.push_back(kDecoded[k]);
        Advance(2);
        continue;
      }
      if (e == 'x' || e == 'u' || e == 'U') {
        const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          const int h = pos_ + 2 + k < text_.size() ? ascii::HexDigit(text_[pos_ + 2 + k]) : -1;
          if (h < 0)
            return Fail(
                Errorf("column %d: invalid escape \\%c: expected %d hex digits", at, e, digits));
          v = v * 16 + static_cast<uint32_t>(h);
        }
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return Fail(Errorf("column %d: escape \\%c is not a valid code point", at, e));
          utf8::Append(out, v);
        }
        Advance(2 + digits);
        continue;
      }
      if (e >= '0' && e <= '7') {
        // Exactly three octal digits are read, the first being e: \101 gives 65, "A", while \400
        // is 256 and refused. Advance(4) covers the backslash and the three digits.
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
          const char d = pos_ + 1 + k < text_.size() ? text_[pos_ + 1 + k] : 0;
          if (d < '0' || d > '7') return Fail(Errorf("column %d: invalid octal escape", at));
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return Fail(Errorf("column %d: octal escape value above 255", at));
        out.push_back(static_cast<char>(v));
        Advance(4);
        continue;
      }
      // The whole character after the backslash, which may take several bytes.
      char32_t r;
      // The whole code point after the backslash is quoted, so \é shows both of its bytes.
      const size_t len = utf8::Decode(text_, pos_ + 1, &r);
      return Fail(Errorf("column %d: unknown escape sequence \\%s", at,
                         Excerpt(text_.substr(pos_ + 1, len))));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int column_ = 1;
};

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view text) { return Lexer(text).Run(); }

// Names, integers and texts are excerpted, so even a huge token gives a short message; operators
// go through Format's %q.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd: return "end of rule";
    case Tok::kIdent: return "name " + QuotedExcerpt(t.text);
    case Tok::kInt: return "integer " + Excerpt(t.text);
    case Tok::kText: return "text " + QuotedExcerpt(t.text);
    default: return Format("%q", t.text);
  }
}

}  // namespace rv::rules
