// The record layer's text forms: the input's first byte picks the form
// (JSON, TOML, YAML) and whether the rest is read as a record's columns or
// as its loaded relations; the rest is read into a record. What reads is
// written, the written text must read back as the record read, column by
// column (of every related record too), and write again to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/db/record.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "server/db/text_forms.h"
#include "support/test_tables.h"

namespace {

using rv::db::TableDesc;
using rv::db::TextForm;

// A document is its bytes in every form; only blanks between its tokens
// may go.
bool SameDocument(const std::string& a, const std::string& b) {
  return rv::db::CompactJson(a) == rv::db::CompactJson(b);
}

bool SameField(const rv::db::FieldRef& a, const rv::db::FieldRef& b) {
  return std::visit(
      [](auto* x, auto* y) {
        using X = std::remove_pointer_t<decltype(x)>;
        if constexpr (!std::is_same_v<X, std::remove_pointer_t<decltype(y)>>) {
          return false;
        } else if constexpr (std::is_same_v<X, rv::db::Json>) {
          return SameDocument(x->text, y->text);
        } else if constexpr (std::is_same_v<X, std::optional<rv::db::Json>>) {
          return x->has_value() == y->has_value() && (!*x || SameDocument((*x)->text, (*y)->text));
        } else if constexpr (std::is_same_v<X, rv::Time>) {
          return *x == *y && x->offset_seconds == y->offset_seconds;
        } else if constexpr (std::is_same_v<X, std::optional<rv::Time>>) {
          return *x == *y && (!*x || (*x)->offset_seconds == (*y)->offset_seconds);
        } else {
          return *x == *y;
        }
      },
      a, b);
}

// Column by column; with relations, the related records' columns too.
void ExpectSame(const TableDesc& t, const void* want, const void* got, bool relations,
                const std::string& written) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const int index = static_cast<int>(i);
    rv::fuzz::Check(SameField(rv::db::ReadField(t, want, index), rv::db::ReadField(t, got, index)),
                    "column " + std::string(t.columns[i].name) + " of " + std::string(t.table) +
                        " reads back otherwise\n" + written);
  }
  if (!relations) return;
  void* w = t.loaded(const_cast<void*>(want), rv::db::WhenAbsent::kNull);
  void* g = t.loaded(const_cast<void*>(got), rv::db::WhenAbsent::kNull);
  for (size_t i = 0; i < t.relations.size(); ++i) {
    const std::string what = "relation " + std::string(t.relations[i].name) + " of " +
                             std::string(t.table) + " reads back otherwise\n" + written;
    const auto related = [&](void* loaded) {
      std::vector<std::shared_ptr<void>> out;
      if (loaded == nullptr) return out;
      const rv::db::RelationSlot slot = t.slot(loaded, static_cast<int>(i));
      if (slot.one) {
        if (auto r = slot.one->GetAny()) out.push_back(std::move(r));
      } else {
        for (size_t j = 0; j < slot.many->size(); ++j) {
          if (auto r = (*slot.many)[j].GetAny()) out.push_back(std::move(r));
        }
      }
      return out;
    };
    const auto a = related(w);
    const auto b = related(g);
    rv::fuzz::Check(a.size() == b.size(), what);
    for (size_t j = 0; j < a.size(); ++j) {
      ExpectSame(*t.relations[i].other, a[j].get(), b[j].get(), false, written);
    }
  }
}

template <typename Rec>
void RoundTrip(TextForm form, bool relations, std::string_view text) {
  const auto read = [&](Rec& r, std::string_view t) {
    return relations ? r.RelationsFromText(form, t) : r.FromText(form, t);
  };
  const auto write = [&](const Rec& r) {
    return relations ? r.RelationsToText(form) : r.ToText(form);
  };
  Rec first;
  if (const rv::Result<void> refused = read(first, text); !refused) {
    rv::fuzz::CheckQuotesExcerpts(refused.error());
    return;
  }
  // Some values read but cannot be written (a time outside the years
  // 0001..9999, a document TOML cannot hold); that is the writer's error.
  const rv::Result<std::string> written = write(first);
  if (!written) return;
  Rec second;
  const rv::Result<void> back = read(second, *written);
  if (!back)
    rv::fuzz::Finding("a written text does not read: " + back.error().Message() + "\n" + *written);
  ExpectSame(rv::db::TableOf<Rec>(), &first, &second, relations, *written);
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
