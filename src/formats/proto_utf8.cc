/*
 * Walks a record through reflection and recurses into every set message field. Reflection shows
 * map entries as repeated messages, so map keys and values are checked too. Only string-typed
 * fields are checked and bytes fields are skipped. The first invalid field ends the walk with an
 * error naming it.
 */
#include "formats/proto_utf8.h"

#include <google/protobuf/descriptor.h>

#include "base/format.h"
#include "base/utf8.h"

namespace rv::formats {

using google::protobuf::FieldDescriptor;

Result<void> CheckUtf8Fields(const google::protobuf::Message& m) {
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0, n = r->FieldSize(m, f); k < n; ++k)
          RV_TRY(CheckUtf8Fields(r->GetRepeatedMessage(m, f, k)));
      } else {
        RV_TRY(CheckUtf8Fields(r->GetMessage(m, f)));
      }
      continue;
    }
    if (f->type() != FieldDescriptor::TYPE_STRING) continue;
    std::string scratch;
    // scratch gives the reflection storage for the text when it does not hand back the field's own
    // string.
    auto bad = [&] { return Fail(Errorf("field %s contains invalid UTF-8", f->full_name())); };
    if (f->is_repeated()) {
      for (int k = 0, n = r->FieldSize(m, f); k < n; ++k)
        if (!utf8::Valid(r->GetRepeatedStringReference(m, f, k, &scratch))) return bad();
    } else if (!utf8::Valid(r->GetStringReference(m, f, &scratch))) {
      return bad();
    }
  }
  return {};
}

}  // namespace rv::formats
