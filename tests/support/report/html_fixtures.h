// Sinks, review records and providers for the report's tests.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "engine/review_matcher.h"
#include "report/html/providers.h"

namespace rv::report {

// Keeps what it is given, up to limit bytes in all: the write that would
// pass the limit keeps the bytes up to it and fails with "disk full", and
// so does every later write. Counts the calls of Write.
class LimitedSink final : public ByteWriter {
 public:
  explicit LimitedSink(size_t limit = std::string::npos) : limit_(limit) {}
  Result<void> Write(std::string_view data) override {
    ++writes_;
    last_write_ = data.size();
    const size_t room = limit_ - std::min(limit_, text_.size());
    if (data.size() > room) {
      text_.append(data.substr(0, room));
      return Fail("disk full");
    }
    text_.append(data);
    return {};
  }
  Result<void> Close() override { return {}; }

  const std::string& Text() const { return text_; }
  int Writes() const { return writes_; }
  size_t LastWriteSize() const { return last_write_; }

 private:
  size_t limit_;
  std::string text_;
  int writes_ = 0;
  size_t last_write_ = 0;
};

struct LocationSpec {
  std::string warn_class;
  std::string file;
  uint32_t line = 0;
  std::string lang = "c";
  std::string tool = "t";
  std::string function = "f";
  std::string mtid = "M";
  std::string details = "d";
};

// A review with the id, the invariant "inv<id>" and the locations; with a
// status it also has review data (severity "Major", action "Fix").
inline engine::ReviewPtr MakeReview(uint64_t id, const std::vector<LocationSpec>& locations,
                                    std::optional<std::string> status = std::nullopt) {
  auto r = std::make_shared<proto::Review>();
  r->set_id(id);
  r->set_invariant("inv" + std::to_string(id));
  for (const LocationSpec& spec : locations) {
    auto* l = r->add_locations();
    l->set_warnclass(spec.warn_class);
    l->set_file(spec.file);
    l->set_line(spec.line);
    l->set_lang(spec.lang);
    l->set_tool(spec.tool);
    l->set_function(spec.function);
    l->set_mtid(spec.mtid);
    l->set_details(spec.details);
  }
  if (status) {
    r->mutable_review_data()->set_status(*status);
    r->mutable_review_data()->set_severity("Major");
    r->mutable_review_data()->set_action("Fix");
  }
  return r;
}

// Links "<href_prefix><snapshot id>/<invariant>" (none for an empty
// prefix), the snapshots listed in `fixed` the link given there as it is,
// and a fixed table of copy sources.
class FakeLinks final : public RLinkProvider {
 public:
  FakeLinks(std::string href_prefix, std::map<uint64_t, uint64_t> sources,
            std::map<std::string, std::string> fixed = {})
      : prefix_(std::move(href_prefix)), sources_(std::move(sources)), fixed_(std::move(fixed)) {}
  std::string Href(const proto::Review& review, const SnapshotTriple& ids) const override {
    if (auto it = fixed_.find(ids[2]); it != fixed_.end()) return it->second;
    if (prefix_.empty()) return {};
    return prefix_ + ids[2] + "/" + review.invariant();
  }
  std::optional<uint64_t> Source(uint64_t review_id) const override {
    auto it = sources_.find(review_id);
    if (it == sources_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string prefix_;
  std::map<uint64_t, uint64_t> sources_;
  std::map<std::string, std::string> fixed_;
};

// Answers from a fixed map invariant -> snapshot list.
class FakeSnapshots final : public RSnapshotsInfoProvider {
 public:
  struct Entry {
    std::string project_id, project, branch_id, branch, id, name;
  };
  void Add(const std::string& invariant, const Entry& e) {
    auto* s = lists_[invariant].add_snapshots();
    s->mutable_project()->set_id(e.project_id);
    s->mutable_project()->set_name(e.project);
    s->mutable_branch()->set_id(e.branch_id);
    s->mutable_branch()->set_name(e.branch);
    s->set_id(e.id);
    s->set_name(e.name);
  }
  const engine::SnapshotList* GetSnapshots(const Context&,
                                           std::string_view invariant) const override {
    ++calls_;
    auto it = lists_.find(std::string(invariant));
    return it == lists_.end() ? nullptr : &it->second;
  }
  int Calls() const { return calls_; }

 private:
  std::map<std::string, engine::SnapshotList> lists_;
  mutable int calls_ = 0;
};

}  // namespace rv::report
