/*
 * Renders format strings and lists of FmtValue arguments into text, and quotes or escapes text for
 * messages. FormatValues reads each directive into a Spec and passes the next argument to a
 * Formatter, which picks a body from the value's kind and the verb, then pads it to a width
 * counted in characters. A verb a kind does not take, a missing argument and leftover arguments
 * are written into the output as %!-marked text rather than failing. Quote, Excerpt and
 * QuotedExcerpt share AppendQuotedRune and AppendHex to escape invalid bytes and unprintable
 * characters.
 */
#include "base/format.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace rv {
namespace {

// One directive's flags; -1 in width or precision means none was given, and 'v' is also the verb
// used for nested values and misuse output.
struct Spec {
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

// Bytes at or above 0x80 compare as large when unsigned, so UTF-8 lead and continuation bytes
// never count as controls.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// ASCII is decided directly; other characters by their Unicode general category, so separators,
// format characters, private use and unassigned code points count as unprintable and get escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

// Writes exactly `digits` hex digits, most significant first: v=0x1F with 4 digits gives "001f".
void AppendHex(std::string& out, uint64_t v, int digits, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(d[(v >> (4 * k)) & 0xF]);
}

// `raw` starts at the character and `len` is its decoded byte length; a replacement rune of length
// 1 is a stray byte, so lone 0xFF becomes \xff, while a real U+FFFD is printable and copied.
void AppendQuotedRune(std::string& out, char32_t r, size_t len, std::string_view raw, char quote) {
  if (r == utf8::kRuneError && len == 1) {
    out += "\\x";
    AppendHex(out, static_cast<uint8_t>(raw[0]), 2, false);
    return;
  }
  // Checked before printability because the quote and backslash are both printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    out.append(raw.substr(0, len));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2, false);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4, false);
  } else {
    out += "\\U";
    AppendHex(out, r, 8, false);
  }
}

// Width counts decoded characters, not bytes, so "é" fills one column; zero padding applies to
// numbers only and keeps a sign first: "-42" at width 6 gives "-00042".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const size_t runes = [&] {
    size_t n = 0;
    char32_t r;
    for (size_t i = 0; i < body.size(); i += utf8::Decode(body, i, &r)) ++n;
    return n;
  }();
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    out.append(body);
    return;
  }
  const size_t fill = spec.width - runes;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Shortest round-trip digits of a finite, non-zero double: digits and the
// decimal exponent of the first digit.
void ShortestDigits(double v, std::string* digits, int* exp10) {
  char buf[64];
  // Scientific to_chars without a precision yields the shortest round-trip form: 1234.5 gives
  // "1.2345e+03", so digits "12345" and exponent 3; the sign is left to the caller.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits->push_back(c);
  *exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

std::string FormatFloat(double v, const Spec& spec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Taken from signbit, so -0.0 prints as "-0".
  std::string sign = std::signbit(v) ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  char buf[512];
  if (verb == 'g' && spec.precision < 0) {
    // Shortest round-trip digits; the exponent form when the decimal
    // exponent is below -4 or at least 6.
    if (v == 0) return sign + "0";
    std::string digits;
    int exp;
    ShortestDigits(v, &digits, &exp);
    const int eprec = 6;
    std::string body;
    // Traces: 1234.5 (exp 3) splits to "1234.5"; 100 (digits "1", exp 2) pads to "100"; 0.001 (exp
    // -3) gives "0.001"; 1e6 (exp 6) gives "1e+06".
    if (exp < -4 || exp >= eprec) {
      body = digits.substr(0, 1);
      if (digits.size() > 1) body += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
      body += eb;
    } else if (exp < 0) {
      body = "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      body = digits + std::string(exp + 1 - digits.size(), '0');
    } else {
      body = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    return sign + body;
  }
  // With a precision, or a verb other than g or v, snprintf does the work with precision 6 by
  // default; 'F' maps to 'f' and 'v' to 'g'.
  const int prec = spec.precision < 0 ? 6 : spec.precision;
  // Builds "%.*<verb>" so the precision is passed as the * argument.
  char f[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
  std::snprintf(buf, sizeof buf, f, prec, std::fabs(v));
  return sign + buf;
}

// Digits are built least significant first and reversed, so precision zeros appended before
// reversing become leading: 7 with precision 3 gives "007"; the sign goes before the prefix, as in
// "-0xff".
std::string IntBody(bool neg, uint64_t mag, const Spec& spec, int base, bool upper) {
  std::string digits;
  if (mag == 0) digits = "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (mag) {
    digits.push_back(d[mag % base]);
    mag /= base;
  }
  if (spec.precision >= 0 && digits.size() < static_cast<size_t>(spec.precision))
    digits.append(spec.precision - digits.size(), '0');
  std::reverse(digits.begin(), digits.end());
  std::string prefix;
  if (spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal gets its "0" only when the digits do not already start with one.
    if (base == 8 && digits[0] != '0') prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return sign + prefix + digits;
}

// Writes into the caller's string; escape_ makes %v, %s, %w and %c escape control characters.
class Formatter {
 public:
  Formatter(std::string& out, ArgText text) : out_(out), escape_(text == ArgText::kEscaped) {}

  void Value(const FmtValue& v, const Spec& spec) {
    using K = FmtValue::Kind;
    // %T prints the type name for every kind, nil included.
    if (spec.verb == 'T') {
      Pad(out_, v.type, spec, false);
      return;
    }
    switch (v.kind) {
      case K::kNil:
        if (spec.verb == 'v') {
          Pad(out_, "<nil>", spec, false);
        } else {
          Bad(v, spec);
        }
        return;
      case K::kBool:
        if (spec.verb == 'v' || spec.verb == 't') {
          Pad(out_, v.b ? "true" : "false", spec, false);
        } else {
          Bad(v, spec);
        }
        return;
      case K::kInt:
      case K::kUint: Integer(v, spec); return;
      case K::kFloat:
        if (std::string_view("vgGeEfF").find(spec.verb) != std::string_view::npos) {
          Pad(out_, FormatFloat(v.f, spec), spec, true);
        } else {
          Bad(v, spec);
        }
        return;
      case K::kString: Text(v.s, spec, v); return;
      case K::kError:
        if (std::string_view("vswqxX").find(spec.verb) != std::string_view::npos) {
          Text(v.err->Message(), spec, v);
        } else {
          Bad(v, spec);
        }
        return;
      // Elements use the same spec one by one, so a width pads each element, not the whole list.
      case K::kList: {
        out_.push_back('[');
        for (size_t k = 0; k < v.items.size(); ++k) {
          if (k) out_.push_back(' ');
          Value(v.items[k], spec);
        }
        out_.push_back(']');
        return;
      }
      case K::kMap: {
        out_ += "map[";
        // Items are read as key/value pairs; an odd last item is skipped.
        for (size_t k = 0; k + 1 < v.items.size(); k += 2) {
          if (k) out_.push_back(' ');
          Value(v.items[k], spec);
          out_.push_back(':');
          Value(v.items[k + 1], spec);
        }
        out_.push_back(']');
        return;
      }
    }
  }

 private:
  void Integer(const FmtValue& v, const Spec& spec) {
    // Negating through unsigned arithmetic keeps the most negative int64 from overflowing: its
    // magnitude is 9223372036854775808.
    const bool neg = v.kind == FmtValue::Kind::kInt && v.i < 0;
    const uint64_t mag = v.kind == FmtValue::Kind::kInt
                             ? (neg ? 0 - static_cast<uint64_t>(v.i) : static_cast<uint64_t>(v.i))
                             : v.u;
    switch (spec.verb) {
      case 'v':
      case 'd': Pad(out_, IntBody(neg, mag, spec, 10, false), spec, true); return;
      case 'x': Pad(out_, IntBody(neg, mag, spec, 16, false), spec, true); return;
      case 'X': Pad(out_, IntBody(neg, mag, spec, 16, true), spec, true); return;
      case 'o': Pad(out_, IntBody(neg, mag, spec, 8, false), spec, true); return;
      case 'b': Pad(out_, IntBody(neg, mag, spec, 2, false), spec, true); return;
      case 'c':
      case 'q': {
        std::string body;
        // Negative numbers and those above U+10FFFF become the replacement rune; 97 with %q gives
        // 'a'.
        const char32_t r = neg || mag > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(mag);
        if (spec.verb == 'c') {
          utf8::Append(body, r);
          if (escape_) body = EscapeControls(body);
        } else {
          std::string raw;
          utf8::Append(raw, r);
          body.push_back('\'');
          AppendQuotedRune(body, r, raw.size(), raw, '\'');
          body.push_back('\'');
        }
        Pad(out_, body, spec, false);
        return;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      default: Bad(v, spec);
    }
  }

  void Text(std::string_view s, const Spec& spec, const FmtValue& v) {
    // Precision cuts to that many characters before escaping or quoting, each invalid byte
    // counting as one: "héllo" with %.2s gives "hé".
    if (spec.precision >= 0) {
      size_t i = 0, n = 0;
      char32_t r;
      while (i < s.size() && n < static_cast<size_t>(spec.precision)) {
        i += utf8::Decode(s, i, &r);
        ++n;
      }
      s = s.substr(0, i);
    }
    switch (spec.verb) {
      case 'v':
      case 's':
      case 'w':
        // Text is copied unchanged unless escaping was asked for and a control byte is present.
        if (escape_ && std::any_of(s.begin(), s.end(), IsControl)) {
          Pad(out_, EscapeControls(s), spec, false);
        } else {
          Pad(out_, s, spec, false);
        }
        return;
      case 'q': Pad(out_, Quote(s), spec, false); return;
      case 'x':
      case 'X': {
        std::string body;
        // Hex-encodes each byte; the space flag separates them: "ab" with "% x" gives "61 62".
        for (size_t k = 0; k < s.size(); ++k) {
          if (spec.space && k) body.push_back(' ');
          AppendHex(body, static_cast<uint8_t>(s[k]), 2, spec.verb == 'X');
        }
        Pad(out_, body, spec, false);
        return;
      }
      default: Bad(v, spec);
    }
  }

  // The misuse form: %!verb(type=value).
  void Bad(const FmtValue& v, const Spec& spec) {
    out_ += "%!";
    out_.push_back(spec.verb);
    out_.push_back('(');
    if (v.kind == FmtValue::Kind::kNil) {
      out_ += "<nil>";
    } else {
      out_ += v.type;
      out_.push_back('=');
      // Verb 'v' is accepted by every kind, so this never re-enters Bad; %d of string "hi" gives
      // %!d(<type>=hi).
      Value(v, Spec{});
    }
    out_.push_back(')');
  }

  std::string& out_;
  bool escape_;
};

}  // namespace

// Drops CR and turns LF into a space, so "a\r\nb" becomes "a b".
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsControl(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += "\\u00"; AppendHex(out, static_cast<unsigned char>(c), 2, false);
    }
  }
  return out;
}

namespace {

// Where an excerpt of the text ends: after its last whole character within
// kExcerptBytes bytes (a byte that is no part of a character being one).
size_t ExcerptEnd(std::string_view text) {
  // As the text is longer than the limit, the loop stops once the next character would cross it; a
  // multi-byte character straddling the limit is left out whole.
  if (text.size() <= kExcerptBytes) return text.size();
  size_t end = 0;
  char32_t r;
  while (true) {
    const size_t len = utf8::Decode(text, end, &r);
    if (end + len > kExcerptBytes) return end;
    end += len;
  }
}

void AppendCutMark(std::string& out, size_t size) {
  // Ellipsis plus the full size, e.g. "… (5000 bytes in all)".
  out += "\u2026 (";
  out += std::to_string(size);
  out += " bytes in all)";
}

}  // namespace

// Unlike Quote, valid characters stay as they are, even unprintable ones; only invalid bytes
// (\xNN) and control bytes are escaped.
std::string Excerpt(std::string_view text) {
  const size_t end = ExcerptEnd(text);
  std::string out;
  out.reserve(end + 32);
  char32_t r;
  for (size_t i = 0; i < end;) {
    const size_t len = utf8::Decode(text, i, &r);
    if (r == utf8::kRuneError && len == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2, false);
    } else if (IsControl(text[i])) {
      out += EscapeControls(text.substr(i, 1));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  if (end < text.size()) AppendCutMark(out, text.size());
  return out;
}

std::string QuotedExcerpt(std::string_view text) {
  const size_t end = ExcerptEnd(text);
  std::string out = Quote(text.substr(0, end));
  if (end < text.size()) {
    // Removes Quote's closing quote so the cut mark lands inside and the result stays one quoted
    // string.
    out.pop_back();
    AppendCutMark(out, text.size());
    out.push_back('"');
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char32_t r;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8::Decode(text, i, &r);
    // substr(i) hands the raw bytes of this character on, for copying printable ones unchanged.
    AppendQuotedRune(out, r, len, text.substr(i), '"');
    i += len;
  }
  out.push_back('"');
  return out;
}

// Joined with ", "; an empty span gives "".
std::string QuotedList(std::span<const std::string_view> texts) {
  std::string out;
  for (std::string_view t : texts) {
    if (!out.empty()) out += ", ";
    out += Quote(t);
  }
  return out;
}

std::string SprintValues(std::span<const FmtValue> args, ArgText arg_text) {
  std::string out;
  Formatter f(out, arg_text);
  for (size_t k = 0; k < args.size(); ++k) {
    const bool text = args[k].kind == FmtValue::Kind::kString;
    // A space goes only between two neighbours that are both non-strings: 1, 2, "x", 3 gives "1
    // 2x3".
    if (k && !text && args[k - 1].kind != FmtValue::Kind::kString) out.push_back(' ');
    f.Value(args[k], Spec{});
  }
  return out;
}

// Each directive other than %% takes the next argument; `wrapped`, when given and still null,
// receives the first error formatted with %w.
std::string FormatValues(std::string_view format, std::span<const FmtValue> args,
                         const Error** wrapped, ArgText arg_text) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Formatter f(out, arg_text);
  size_t next = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat; a leading '0' is read here as a flag, so in "%08.3f"
    // the width is 8.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else
        break;
    }
    // '*' takes its value from the next argument only when that is an integer; otherwise the '*'
    // is passed over and nothing is consumed.
    auto number = [&](int* into) {
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind == FmtValue::Kind::kInt) {
          *into = static_cast<int>(args[next++].i);
        } else if (next < args.size() && args[next].kind == FmtValue::Kind::kUint) {
          *into = static_cast<int>(args[next++].u);
        }
        return;
      }
      int v = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      if (v >= 0) *into = v;
    };
    number(&spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, as in "%.f".
      spec.precision = 0;
      number(&spec.precision);
    }
    // A format ending after '%' or its flags gets %!(NOVERB) and ends the output.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // %% takes no argument, and any width before it is ignored: "%5%" gives "%".
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtValue& arg = args[next++];
    if (spec.verb == 'w' && wrapped && !*wrapped && arg.kind == FmtValue::Kind::kError)
      *wrapped = arg.err;
    f.Value(arg, spec);
  }
  // Unused arguments are listed as type=value pairs with default formatting, nil as <nil>.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == FmtValue::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type;
      out.push_back('=');
      f.Value(args[k], Spec{});
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace rv
