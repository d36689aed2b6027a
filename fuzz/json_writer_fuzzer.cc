// The fast writers of review lines, the journal and the diff report against
// the reflection writer whose bytes they promise: for a record decoded from
// the input, the same bytes (in the diff report's two forms, in pieces that
// are never empty) or the same error, with what they write to left as it
// was; the report's check fails exactly when its writing does.
//
// The input: a byte choosing the record (a review, a journal or a diff
// report), a byte choosing a text of it to spoil (0: none), a count n (mod
// 8) and n bytes appended to that text, then the record's wire encoding.
// The wire decoder refuses text that is not UTF-8, so the appended bytes are
// how such text (and any other byte sequence) reaches the writers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/fast_json_writer.h"
#include "formats/proto_json.h"
#include "fuzz_support.h"
#include "support/formats/exchange_texts.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// A text of a record: a string member of `owner` (present or not), or
// element `index` of a list of them.
struct Text {
  Message* owner;
  const FieldDescriptor* field;
  int index;  // -1 for a member that is not a list
  // For the key of a map entry: the map holding the entry.
  Message* map_owner = nullptr;
  const FieldDescriptor* map = nullptr;
};

// Every text of m and of the messages in it, in field order, map keys and
// values among them.
void Texts(Message* m, std::vector<Text>* out, Message* map_owner = nullptr,
           const FieldDescriptor* map = nullptr) {
  const google::protobuf::Descriptor* d = m->GetDescriptor();
  const google::protobuf::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int n = f->is_repeated() ? r->FieldSize(*m, f) : 1;
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      const bool key = map != nullptr && f == d->map_key();
      for (int k = 0; k < n; ++k)
        out->push_back(
            {m, f, f->is_repeated() ? k : -1, key ? map_owner : nullptr, key ? map : nullptr});
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!f->is_repeated()) {
        if (r->HasField(*m, f)) Texts(r->MutableMessage(m, f), out);
        continue;
      }
      for (int k = 0; k < n; ++k)
        Texts(r->MutableRepeatedMessage(m, f, k), out, f->is_map() ? m : nullptr,
              f->is_map() ? f : nullptr);
    }
  }
}

// Whether the map holds an entry with key `key`.
bool HasKey(const Message& owner, const FieldDescriptor* map, const std::string& key) {
  const google::protobuf::Reflection* r = owner.GetReflection();
  for (int k = 0; k < r->FieldSize(owner, map); ++k) {
    const Message& entry = r->GetRepeatedMessage(owner, map, k);
    if (entry.GetReflection()->GetString(entry, map->message_type()->map_key()) == key) return true;
  }
  return false;
}

// Appends `extra` to text number `pick` (modulo their count) of m; false
// when that would give a map two entries of one key, which no decoded
// record has (the writers would then see the map differently: the fast one
// through the map, the reflection one through its entries).
bool Spoil(Message* m, size_t pick, std::string_view extra) {
  std::vector<Text> texts;
  Texts(m, &texts);
  if (texts.empty()) return true;
  const Text& t = texts[pick % texts.size()];
  const google::protobuf::Reflection* r = t.owner->GetReflection();
  if (t.index < 0) {
    const std::string spoiled = r->GetString(*t.owner, t.field) + std::string(extra);
    if (t.map != nullptr && HasKey(*t.map_owner, t.map, spoiled)) return false;
    r->SetString(t.owner, t.field, spoiled);
  } else {
    r->SetRepeatedString(t.owner, t.field, t.index,
                         r->GetRepeatedString(*t.owner, t.field, t.index) + std::string(extra));
  }
  return true;
}

// The reflection writer's outcome: its bytes, or its error.
struct Outcome {
  bool ok;
  std::string text;  // the bytes, or the error's message
};

Outcome Reflection(const Message& m, int indent) {
  rv::Result<std::string> s = rv::formats::MessageToJson(m, {.indent = indent});
  if (!s) return {false, s.error().Message()};
  return {true, *s};
}

void Compare(const rv::Result<void>& fast, const std::string& fast_text, const Outcome& slow,
             std::string_view what) {
  rv::fuzz::Check(fast.has_value() == slow.ok,
                  std::string(what) + ": one writer fails where the other does not");
  if (!slow.ok) {
    rv::fuzz::Check(fast.error().Message() == slow.text,
                    std::string(what) + ": the writers fail with different errors");
    return;
  }
  rv::fuzz::Check(fast_text == slow.text, std::string(what) + ": the writers write other bytes");
}

void CheckReview(const proto::Review& review) {
  const std::string prefix = "kept";
  std::string fast = prefix;
  const rv::Result<void> f = rv::formats::AppendReviewJson(review, &fast);
  if (!f) rv::fuzz::Check(fast == prefix, "a review that fails leaves bytes behind");
  Compare(f, fast.substr(f ? prefix.size() : 0), Reflection(review, 0), "review");
}

void CheckJournal(const proto::ReviewModificationJournal& journal) {
  std::vector<std::string> parts = {"kept"};
  const rv::Result<void> f = rv::test_support::AppendJournalJson(journal, &parts, 2);
  if (!f) rv::fuzz::Check(parts.size() == 1, "a journal that fails leaves parts behind");
  std::string joined;
  for (size_t i = 1; i < parts.size(); ++i) joined += parts[i];
  Compare(f, joined, Reflection(journal, 4), "journal");
}

void CheckReport(const proto::ReviewDiffReport& report) {
  const rv::Result<void> checked = rv::formats::CheckDiffReportJson(report, 2);
  for (int indent : {0, 4}) {
    std::string fast;
    const rv::Result<void> f = rv::formats::WriteDiffReportJson(
        report, indent,
        [&](std::string_view bytes) -> rv::Result<void> {
          rv::fuzz::Check(!bytes.empty(), "the report writer hands over an empty piece");
          fast += bytes;
          return {};
        },
        2);
    const Outcome slow = Reflection(report, indent);
    Compare(f, fast, slow, indent ? "multi-line report" : "compact report");
    rv::fuzz::Check(checked.has_value() == slow.ok, "the report check and the writing disagree");
    if (!checked)
      rv::fuzz::Check(checked.error().Message() == slow.text,
                      "the report check fails with another error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::QuietProtobufLog();
  if (size < 3) return 0;
  const int kind = data[0] % 3;
  const size_t pick = data[1];
  const size_t extra_size = data[2] % 8;
  if (size < 3 + extra_size) return 0;
  const std::string_view extra(reinterpret_cast<const char*>(data) + 3, extra_size);
  const char* wire = reinterpret_cast<const char*>(data) + 3 + extra_size;
  const int wire_size = static_cast<int>(size - 3 - extra_size);

  proto::Review review;
  proto::ReviewModificationJournal journal;
  proto::ReviewDiffReport report;
  Message* records[] = {&review, &journal, &report};
  Message* record = records[kind];
  if (!record->ParseFromArray(wire, wire_size)) return 0;
  if (pick != 0 && !Spoil(record, pick - 1, extra)) return 0;
  switch (kind) {
    case 0: CheckReview(review); break;
    case 1: CheckJournal(journal); break;
    default: CheckReport(report); break;
  }
  return 0;
}
