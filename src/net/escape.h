// Percent-encoding of what goes into a URL: path segments and query values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rv::net {

// Query values: each key with its values in the order given. The map keeps
// the keys in ascending order, which is the order they are sent in.
using Query = std::map<std::string, std::vector<std::string>>;

// One path segment (an id, a name, a file name) made safe to insert between
// two "/": every byte but letters, digits and "-._~" becomes %XX, so "/",
// "?", "#", "%" and blanks cannot change what is asked. A segment of only
// dots ("." or "..") is escaped as a whole, so it cannot climb the path.
std::string EscapeSegment(std::string_view segment);

// A path of several segments (a file path in a tree): split at "/", each
// segment escaped with EscapeSegment, the "/" kept.
std::string EscapePathSegments(std::string_view path);

// A key or value for a query: as EscapeSegment for every byte, except that a
// blank becomes "+".
std::string EscapeQueryComponent(std::string_view text);

// "k1=v1&k1=v2&k2=v3": keys in ascending order, each key's values in their
// order, keys and values escaped. Empty for an empty query.
std::string EncodeQuery(const Query& query);

}  // namespace rv::net
