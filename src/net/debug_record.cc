/*
 * Builds the text of a debug record for one HTTP exchange and hides the secrets in it.
 * IsSecretName decides which header, JSON member and query or form key names are secret. ShowBody
 * picks how a body is shown from its content type, masking JSON through MaskJson and MaskedDump
 * and form bodies through MaskPairs. FormatDebugRecord writes the request and reply lines,
 * replaces every copy of a long enough bearer token, and then puts one shared timestamp in front
 * of each line. No helper keeps state between calls.
 */
#include "net/debug_record.h"

#include <ctime>

#include "base/ascii.h"
#include "base/bounded_json.h"
#include "base/format.h"
#include "base/ordered_json.h"
#include "net/status.h"

namespace rv::net {
namespace {

// Walks objects and arrays depth first. A member with a secret name gets the string kMasked in
// place of its whole value, even an object or array, so nothing below it is visited. A secret
// member holding null keeps null. Array elements are walked with no name check.
void MaskJson(OrderedJson* json) {
  if (json->is_object()) {
    for (auto& [key, value] : json->items()) {
      if (IsSecretName(key) && !value.is_null()) {
        value = std::string(kMasked);
      } else {
        MaskJson(&value);
      }
    }
  } else if (json->is_array()) {
    for (auto& value : *json) MaskJson(&value);
  }
}

// Only the size is shown, so the text of a body that could not be masked never reaches the record.
std::string MalformedJson(std::string_view body) {
  return Format("<%d bytes of malformed JSON>", body.size());
}

// Masks in place, then dumps with two blanks per level. Non-ASCII text stays as it is, and invalid
// UTF-8 is replaced instead of making the dump throw.
std::string MaskedDump(OrderedJson* json) {
  MaskJson(json);
  return json->dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// "a=1&password=x" with the values of secret keys masked.
std::string MaskPairs(std::string_view pairs) {
  std::string out;
  size_t start = 0;
  // The <= lets an empty input or a trailing '&' yield one more empty pair, so "a=1&" comes back
  // as "a=1&" and "" as "". A pair without '=' is copied whole even when its name is secret, and
  // names are matched as written, without decoding.
  while (start <= pairs.size()) {
    size_t amp = pairs.find('&', start);
    std::string_view pair =
        pairs.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    // For example, "password=x" keeps "password=" and becomes "password=*****".
    if (eq != std::string_view::npos && IsSecretName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(kMasked);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

std::string ShowHeader(const Header& h) {
  // The whole value is replaced, so "Authorization: Bearer abc" becomes "Authorization: *****".
  return h.first + ": " + (IsSecretName(h.first) ? std::string(kMasked) : h.second);
}

std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string HostOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', begin);
  return url.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
}

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  // Whole seconds go to localtime_r and the remainder fills six digits, so a time 123 microseconds
  // past a second ends in ".000123".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1000000));
  return buf;
}

void ReplaceAll(std::string* text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position and would never end the loop.
  if (what.empty()) return;
  for (size_t at = text->find(what); at != std::string::npos;
       at = text->find(what, at + with.size())) {
    text->replace(at, what.size(), with);
  }
}

}  // namespace

bool IsSecretName(std::string_view name) {
  // The match is a case-insensitive substring test, so "X-Api-Key", "Set-Cookie" and
  // "access_token" all count as secret, as does any name that merely contains one of the words.
  std::string lower = ascii::Lower(name);
  for (std::string_view word : {"authorization", "cookie", "token", "password", "passwd", "secret",
                                "api-key", "apikey", "creds"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string ShowBody(std::string_view content_type, std::string_view body) {
  // An empty body gives an empty string, not a size.
  if (body.empty()) return "";
  // Parameters after ';' are dropped for the form and text checks; the JSON check takes the full
  // type.
  std::string media = ascii::Lower(content_type.substr(0, content_type.find(';')));
  if (IsJsonContentType(content_type)) {
    // Masking and dumping recurse once per level: a body nested too deeply
    // is shown as malformed.
    Result<OrderedJson> json = ParseBoundedJson<OrderedJson>(body);
    if (!json) return MalformedJson(body);
    return MaskedDump(&*json);
  }
  // This matches anywhere in the media type, not only a type that is exactly the form type.
  if (media.find("x-www-form-urlencoded") != std::string::npos) return MaskPairs(body);
  if (media.starts_with("text/")) {
    // JSON sent under another type still carries its secrets; JSON too
    // deep to be masked is not shown at all.
    Result<OrderedJson> json = ParseBoundedJson<OrderedJson>(body);
    // Only objects and arrays are masked and dumped. A JSON scalar falls through and is shown as
    // sent.
    if (json && json->is_structured()) return MaskedDump(&*json);
    // The bounded parse failed but the body is JSON all the same, so it is too deep to mask and is
    // hidden by size. Text that is not JSON at all is shown raw.
    if (!json && OrderedJson::accept(body)) return MalformedJson(body);
    return std::string(body);
  }
  // Any other type, the empty type included, is shown by size only.
  return Format("<%d bytes>", body.size());
}

std::string FormatDebugRecord(const Exchange& x) {
  const Request& req = *x.request;
  std::string text;
  auto line = [&](std::string_view s) {
    text.append(s);
    text.push_back('\n');
  };
  line("---- HTTP request ----");
  // The query is masked after encoding, so key names are checked in their escaped form.
  std::string query = EncodeQuery(req.query);
  line(Format("%s %s%s%s HTTP/1.1", req.method, PathOf(req.url), query.empty() ? "" : "?",
              MaskPairs(query)));
  line("Host: " + HostOf(req.url));
  // The bearer token becomes an Authorization line, which ShowHeader always masks.
  if (!req.bearer_token.empty()) line(ShowHeader({"Authorization", "Bearer " + req.bearer_token}));
  line("Connection: close");
  for (const Header& h : req.headers) line(ShowHeader(h));
  // Multipart bodies show part names, file names and sizes but never contents. They take
  // precedence over req.body.
  if (!req.parts.empty()) {
    size_t total = 0;
    for (const FormPart& p : req.parts) total += p.content.size();
    line(Format("Body: multipart/form-data, %d parts, %d bytes", req.parts.size(), total));
    for (const FormPart& p : req.parts) {
      line(Format("  part %q file %q: %d bytes", p.name, p.file_name, p.content.size()));
    }
  } else if (req.body) {
    if (!req.content_type.empty()) line("Content-Type: " + req.content_type);
    line(Format("Body (%d bytes):", req.body->size()));
    line(ShowBody(req.content_type, *req.body));
  }
  line("---- HTTP reply ----");
  if (x.response == nullptr) {
    // With no reply, the transport failure is the only reply line.
    line("No reply: " + x.failure);
  } else {
    const Response& resp = *x.response;
    line("Status: " + resp.Status());
    line("Protocol: " + resp.protocol);
    line("Received: " + LocalStamp(x.received));
    // Converts microseconds to milliseconds, so 1234567 becomes "1234.567ms".
    line(Format("Taken: %.3fms", static_cast<double>(x.taken.count()) / 1000.0));
    for (const Header& h : resp.headers) line(ShowHeader(h));
    if (x.body_streamed) {
      // A streamed body was not kept, so only body_size is known.
      line(Format("Body: streamed to the caller, %d bytes, not shown", resp.body_size));
    } else {
      line(Format("Body (%d bytes):", resp.body.size()));
      line(ShowBody(resp.ContentType(), resp.body));
    }
    if (!x.failure.empty()) line("Failure: " + x.failure);
  }
  // A token echoed anywhere else (a reply body, a header of the server) is
  // masked too; very short tokens are left to the rules above, since
  // replacing them would garble the record.
  if (req.bearer_token.size() >= 8) ReplaceAll(&text, req.bearer_token, kMasked);

  // One stamp, taken now rather than at x.received, goes in front of every line, including each
  // line of a multi-line body dump.
  std::string stamp = LocalStamp(std::chrono::system_clock::now()) + " ";
  std::string out;
  size_t start = 0;
  // Every line above ends with '\n', so nl is never npos here and the last line keeps its line
  // feed.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out += stamp;
    out.append(text, start, nl - start + 1);
    start = nl + 1;
  }
  return out;
}

}  // namespace rv::net
