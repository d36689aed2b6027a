// The record layer's text forms: the input's first byte picks the form
// (JSON, TOML, YAML) and whether the rest is read as a record's columns or
// as its loaded relations; the rest is read into a record. What reads is
// written, and the written text must read and write again to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "server/db/text_forms.h"
#include "support/test_tables.h"

namespace {

using rv::db::TextForm;

template <typename Rec>
void RoundTrip(TextForm form, bool relations, std::string_view text) {
  const auto read = [&](Rec& r, std::string_view t) {
    return relations ? r.RelationsFromText(form, t) : r.FromText(form, t);
  };
  const auto write = [&](const Rec& r) {
    return relations ? r.RelationsToText(form) : r.ToText(form);
  };
  Rec first;
  if (!read(first, text)) return;
  // Some values read but cannot be written (a time outside the years
  // 0001..9999, a document TOML cannot hold); that is the writer's error.
  const rv::Result<std::string> written = write(first);
  if (!written) return;
  Rec second;
  const rv::Result<void> back = read(second, *written);
  if (!back)
    rv::fuzz::Finding("a written text does not read: " + back.error().Message() + "\n" + *written);
  const rv::Result<std::string> again = write(second);
  rv::fuzz::Check(again && *again == *written,
                  "a written text reads as another record\n" + *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    rv::db::StartUp();
    for (const rv::db::TableDesc* t : rv::db::test_tables::TestTables()) rv::db::PrepareTable(*t);
    return true;
  }();
  (void)prepared;
  if (size == 0) return 0;
  constexpr TextForm kForms[] = {TextForm::kJson, TextForm::kToml, TextForm::kYaml};
  const TextForm form = kForms[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch ((data[0] / 3) % 3) {
    case 0: RoundTrip<rv::db::test_tables::Gadget>(form, false, text); break;
    case 1: RoundTrip<rv::db::User>(form, true, text); break;
    default: RoundTrip<rv::db::test_tables::Note>(form, true, text); break;
  }
  return 0;
}
