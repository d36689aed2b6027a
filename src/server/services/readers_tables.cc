/*
 * Builds the readers' shared start-up state once, on first use: the review-anchor expression, an
 * empty line list with room for 1024 entries, and base-36 strings for 0..65535.
 */
#include "server/services/readers_tables.h"

#include <array>
#include <memory>

namespace rv::services {
namespace {

struct Tables {
  re2::RE2 anchor{R"(\/\/(trovir_review))"};
  std::vector<uint32_t> shared_lines;
  std::vector<std::string> base36;
};

Tables& State() {
  static Tables* tables = [] {
    auto* t = new Tables;
    t->shared_lines.reserve(1024);
    t->base36.resize(65536);
    // Digits are prepended from the lowest up, and do-while makes 0 give "0". For example, 36
    // gives "10" and 65535 gives "1ekf".
    for (uint32_t i = 0; i < 65536; ++i) {
      std::string s;
      uint32_t v = i;
      do {
        s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        v /= 36;
      } while (v);
      t->base36[i] = std::move(s);
    }
    return t;
  }();
  return *tables;
}

}  // namespace

const re2::RE2& ReviewAnchor() { return State().anchor; }
const std::string& Base36(uint16_t i) { return State().base36[i]; }
void ReadersStartUp() { (void)State(); }

}  // namespace rv::services
