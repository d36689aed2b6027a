// The get-file-by-id body: one source file of a build object, as the server
// holds it.
#include "base/format.h"
#include "client/reviewer.h"
#include "net/escape.h"

namespace rv::client {

Result<void> Reviewer::GetFile(const Context& ctx, ByteWriter& out, const std::string& project_id,
                               const std::string& branch_id, const std::string& build_object_id,
                               const std::string& file_name) const {
  RV_TRY(RequireConnection());
  const std::string path = Format("/api/public/projects/%v/branch/%v/file",
                                  net::EscapeSegment(project_id), net::EscapeSegment(branch_id));
  const net::Query query = {{"build_object_id", {build_object_id}}, {"file_name", {file_name}}};
  return base_->RawGET(ctx, path, &query, out);
}

}  // namespace rv::client
