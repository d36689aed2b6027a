// The text-template engine: the input is a template, parsed and, when it
// parses, executed over a fixed data map with a value of every JSON kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_template.h"
#include "fuzz_support.h"

namespace {

const nlohmann::json& Data() {
  static const nlohmann::json data = nlohmann::json::parse(R"({
    "project_id": "p1", "branch_id": "b 2", "empty": "", "zero": 0, "n": -42,
    "big": 18446744073709551615, "ratio": 2.5, "yes": true, "no": false, "nothing": null,
    "list": ["a", 1, null, {"x": "y"}, [true]], "none": [], "obj": {},
    "snapshot": {"id": "s1", "name": "v1", "tags": ["t1", "t2"],
                 "branch": {"id": "b1", "project": {"id": "p1", "name": "Proj"}}},
    "markers": [{"id": "m1", "line": 7, "traces": [{"role": "r", "locations": [{"line": 1}]}]},
                {"id": "m2", "line": 9, "traces": []}]
  })");
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rv::Result<rv::Template> tmpl = rv::ParseTemplate("fuzz", text);
  if (!tmpl) return 0;
  const rv::Result<std::string> result = tmpl->Execute(Data());
  // The same through the appending form: a template holds no state, and
  // what is written goes after what the output held.
  std::string appended = "before:";
  const rv::Result<void> again = tmpl->ExecuteTo(Data(), &appended);
  rv::fuzz::Check(result.has_value() == again.has_value(), "a second run ends otherwise");
  if (result) {
    rv::fuzz::Check(appended == "before:" + *result, "a second run writes another text");
  } else {
    rv::fuzz::Check(result.error().Message() == again.error().Message(),
                    "a second run fails otherwise");
    rv::fuzz::Check(appended.starts_with("before:"), "a failed run changes what was there");
  }
  return 0;
}
