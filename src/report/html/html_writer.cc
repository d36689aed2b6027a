/*
 * Implements HTML escaping and HtmlWriter. ForEachEscapedPiece splits text into unchanged runs and
 * entities, and both AppendEscaped and HtmlWriter::Text use it, so both escape byte for byte
 * alike. Every byte the writer emits passes through Put, which stops at the first sink error;
 * Enter adds the context check that components make before writing.
 */
#include "report/html/html_writer.h"

namespace rv::report {
namespace {

// The replacement of an escaped character, or empty.
std::string_view EntityOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    default: return {};
  }
}

// Calls put for the runs of unchanged bytes and for the entities, in order.
template <typename Put>
void ForEachEscapedPiece(std::string_view text, Put&& put) {
  // run marks where the pending unchanged bytes begin. Example: "a&b" puts "a", then "&amp;", then
  // "b".
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = EntityOf(text[i]);
    if (entity.empty()) continue;
    if (i > run) put(text.substr(run, i - run));
    put(entity);
    run = i + 1;
  }
  // Puts the unchanged bytes after the last entity; text with no entity is put in one piece.
  if (run < text.size()) put(text.substr(run));
}

}  // namespace

void AppendEscaped(std::string_view text, std::string* out) {
  ForEachEscapedPiece(text, [out](std::string_view piece) { out->append(piece); });
}

bool HtmlWriter::Enter() {
  // An earlier sink error is reported before the context is checked, so it keeps precedence.
  if (err_) return false;
  if (auto cancelled = ctx_.Err()) {
    err_ = std::move(*cancelled);
    return false;
  }
  return true;
}

void HtmlWriter::Put(std::string_view bytes) {
  // After any error nothing more reaches the sink, so the output stays a prefix of the page.
  if (err_) return;
  auto written = out_->Write(bytes);
  if (!written) err_ = std::move(written).error();
}

void HtmlWriter::Raw(std::string_view fragment) { Put(fragment); }

void HtmlWriter::Text(std::string_view data) {
  ForEachEscapedPiece(data, [this](std::string_view piece) { Put(piece); });
}

// A decimal number has only digits, so it needs no escaping.
void HtmlWriter::Text(uint64_t number) { Put(std::to_string(number)); }

void HtmlWriter::Start(std::string_view name, std::initializer_list<Attr> attrs) {
  Put("<");
  // Tag and attribute names are written raw; only attribute values are escaped.
  Put(name);
  for (const Attr& a : attrs) {
    Put(" ");
    Put(a.name);
    Put("=\"");
    Text(a.value);
    Put("\"");
  }
  Put(">");
}

void HtmlWriter::End(std::string_view name) {
  Put("</");
  Put(name);
  Put(">");
}

void HtmlWriter::Element(std::string_view name, std::initializer_list<Attr> attrs,
                         std::string_view text) {
  Start(name, attrs);
  Text(text);
  End(name);
}

Result<void> HtmlWriter::Status() const {
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace rv::report
