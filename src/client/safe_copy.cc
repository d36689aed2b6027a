// The safe-copy body: the markup of one branch copied to another through the
// server's export and import, repaired in memory between the two.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/gzip.h"
#include "base/io.h"
#include "base/logger.h"
#include "client/requests.h"
#include "client/reviewer.h"
#include "engine/markup_requests.h"
#include "engine/repair.h"
#include "engine/review_codecs.h"

namespace rv::client {
namespace {

// The real name of the account that runs the process: the first member of
// its comment (GECOS) field, which by convention is the full name and may be
// followed by office and telephone members after commas. Empty when the
// account has none; an account that cannot be found is an error.
Result<std::string> CurrentUserFullName() {
  const uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // The record's texts live in buf; a record longer than it asks for more.
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Fail(Errorf("cannot look up user id %v: %v", uid, std::strerror(rc)));
  if (found == nullptr) return Fail(Errorf("unknown user id %v", uid));
  const std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
  return gecos.substr(0, gecos.find(','));
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(Errorf("cannot get host name: %v", std::strerror(errno)));
  }
  return std::string(buf);
}

}  // namespace

Result<void> Reviewer::SafeCopy(const Context& ctx, const SafeCopyRequest& request) const {
  RV_TRY(RequireConnection());
  if (request.skip_comments && request.skip_status) {
    return Fail("cannot use both --skip-comments and --skip-status, nothing to apply");
  }
  const TrovirLogger& log = GlobalLogger();

  engine::PubExportRequest exported;
  exported.source = {request.project, request.branch};
  exported.skip_comments = request.skip_comments;
  exported.skip_review = request.skip_status;
  exported.format = "proto";
  exported.compressed = true;
  Result<std::string> body = ExportBody(ctx, exported);
  if (!body) return Fail(Errorf("cannot export review %w", body.error()));
  auto unzipped = OpenGzipReader(NewMemoryReader(*body));
  if (!unzipped) return Fail(Errorf("failed to create reader: %w", unzipped.error()));
  Result<engine::ReviewList> reviews = engine::UnmarshallProto(ctx, **unzipped);
  if (!reviews) return Fail(FatalErrorf("Cannot read review: %v", reviews.error()));
  log.Infof("Exported %v reviews", reviews->size());

  engine::InvariantFix fix = engine::AutoFixDuplicateInvariants(*reviews);
  const uint64_t comments = engine::AutoFixDuplicateComments(fix.kept);
  log.Infof("Fixed %v duplicate invariants and %v duplicate comments", fix.removed.size(),
            comments);
  log.Infof("Importing %v reviews", fix.kept.size());

  std::string stream;
  auto stream_out = NewStringWriter(&stream);
  if (auto written = engine::MarshallToProto(ctx, fix.kept, *stream_out); !written) {
    return Fail(FatalErrorf("Failed to write review to file: %v", written.error()));
  }

  const std::string user = RV_TRY(CurrentUserFullName());
  const std::string host = RV_TRY(HostName());
  engine::PubImportRequest imported;
  imported.target = {request.target_project, request.target_branch};
  imported.overwrite = request.overwrite;
  imported.skip_comments = request.skip_comments;
  imported.skip_review = request.skip_status;
  imported.description = "reviewer safe-copy by " + user + " from " + host;
  net::Query query = imported.Encode();
  // The server's own spelling of the parameter.
  query["compessed"] = {"false"};

  // Held whole so that the log line comes before the answer it announces.
  std::string answer;
  auto answer_out = NewStringWriter(&answer);
  Result<void> sent = base_->RawPOSTReq(
      ctx, "/api/public/markup/import", &query,
      [&stream](net::Request& r) -> Result<void> {
        r.parts.push_back(
            net::FormPart{.name = "file", .file_name = "tmp.markup", .content = std::move(stream)});
        return {};
      },
      *answer_out);
  if (!sent) return Fail(Errorf("cannot import review %w", sent.error()));
  log.Info("Import done with result:");
  // The import has been applied by now: standard output failing cannot undo
  // it, so the command does not fail for it.
  if (auto out = NewStdoutWriter(); out) {
    (void)(*out)->Write(answer);
    (void)(*out)->Close();
  }
  return {};
}

}  // namespace rv::client
