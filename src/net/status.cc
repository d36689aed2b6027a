/*
 * Maps HTTP status codes to their standard reason phrases and classifies Content-Type values as
 * JSON or as a web page. Both checks first reduce a header to its media type: the part before any
 * ';', with blanks and tabs trimmed and letters lowercased.
 */
#include "net/status.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"

namespace rv::net {
namespace {

// Must stay sorted by code, because StandardReason searches it with lower_bound.
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// A binary search over kReasons. A code with no entry gives an empty view. For example, 299 lands
// on 300 and does not match, and 599 runs past the end.
std::string_view StandardReason(int code) {
  auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                             [](const auto& entry, int c) { return entry.first < c; });
  if (it != std::end(kReasons) && it->first == code) return it->second;
  return {};
}

namespace {

std::string MediaType(std::string_view content_type) {
  // "Application/JSON ; charset=utf-8" becomes "application/json". With no ';', find gives npos
  // and the whole string is kept.
  return ascii::Lower(ascii::TrimBlankTab(content_type.substr(0, content_type.find(';'))));
}

}  // namespace

bool IsJsonContentType(std::string_view content_type) {
  const std::string media = MediaType(content_type);
  if (media == "application/json") return true;
  size_t slash = media.find('/');
  // The size test requires at least one byte of subtype before "+json". "a/x+json" (slash 1, size
  // 8 > 7) passes, while "application/+json" (slash 11, size 17, not > 17) fails.
  return slash != std::string::npos && slash > 0 && media.size() > slash + 1 + 5 &&
         media.ends_with("+json");
}

bool IsPageContentType(std::string_view content_type) {
  const std::string media = MediaType(content_type);
  return media == "text/html" || media == "application/xhtml+xml";
}

std::string PageInsteadOfJson(std::string_view content_type) {
  // The content type is quoted in the message through QuotedExcerpt, not inserted raw.
  return Format("content type %s is a page, not JSON", QuotedExcerpt(content_type));
}

}  // namespace rv::net
