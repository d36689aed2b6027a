// Start-up tables of the server's source readers.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rv::services {

// The review-anchor expression: finds "//trovir_review" anywhere in a line.
const re2::RE2& ReviewAnchor();

// i written in base 36 ("0".."9", "a".."z"), for i in 0..65535.
const std::string& Base36(uint16_t i);

// Builds the expression, the shared line list and the base-36 table.
void ReadersStartUp();

}  // namespace rv::services
