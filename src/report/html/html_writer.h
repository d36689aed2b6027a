// The writer the report page is made with: start and end tags, escaped
// text, fixed fragments, over a byte sink. The first failure, of the sink
// or of the request context, sticks and stops all further writing, so the
// output is always a prefix of the page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace rv::report {

struct Attr {
  std::string_view name;
  std::string_view value;  // escaped when written
};

// Appends text with exactly five characters replaced: & ' < > " become
// &amp; &#39; &lt; &gt; &#34;. Every other byte is kept.
void AppendEscaped(std::string_view text, std::string* out);

class HtmlWriter {
 public:
  // Neither ctx's state nor out is owned; out must outlive the writer.
  HtmlWriter(const Context& ctx, ByteWriter* out) : ctx_(ctx), out_(out) {}

  // Called first by every component: false when an earlier write failed
  // or when the context is cancelled (its error then sticks); the
  // component then writes nothing.
  bool Enter();

  // A fixed fragment, written unescaped.
  void Raw(std::string_view fragment);
  // Data text, escaped.
  void Text(std::string_view data);
  void Text(uint64_t number);
  // "<name" and, in the given order, ` attr="value"` (values escaped), ">".
  void Start(std::string_view name, std::initializer_list<Attr> attrs = {});
  void End(std::string_view name);
  // Start, escaped text, End.
  void Element(std::string_view name, std::initializer_list<Attr> attrs, std::string_view text);

  bool Failed() const { return err_.has_value(); }
  // The sticky error, if any.
  Result<void> Status() const;

 private:
  void Put(std::string_view bytes);

  Context ctx_;
  ByteWriter* out_;
  std::optional<Error> err_;
};

}  // namespace rv::report
