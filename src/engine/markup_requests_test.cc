/*
 * Checks the exact text of an export body and the exact query of an import, each through a table
 * of cases run under SCOPED_TRACE. The export cases show member order, the filters member left out
 * when empty, and the report sink never reaching the body. The import cases show which parameters
 * drop out when empty or malformed, and that the five booleans and overwrite always appear.
 */
#include "engine/markup_requests.h"

#include <gtest/gtest.h>

namespace rv::engine {
namespace {

TEST(PubExportRequestTest, Body) {
  struct Case {
    const char* name;
    PubExportRequest request;
    const char* want;
  };
  // plain sets only source, format and export_all, so every other member shows its zero value in
  // the body.
  PubExportRequest plain;
  plain.source = {"proj", "master"};
  plain.format = "json";
  plain.export_all = true;
  PubExportRequest filtered = plain;
  // One filter with ids only and one with a pattern only, each writing just the member it sets.
  filtered.filters = {{.ids = {"0f7c"}}, {.pattern = "nightly-*"}};
  filtered.skip_comments = filtered.skip_review = filtered.compressed = true;
  std::string report;
  // A real writer is attached so the case shows that report_out never reaches the body.
  auto sink = NewStringWriter(&report);
  filtered.pub_copier_request.report_out = sink.get();
  const Case cases[] = {
      {"no filters", plain,
       R"({"source":["proj","master"],"source_id":"","skip_comments":false,"skip_review":false,)"
       R"("format":"json","compressed":false,"export_all":true,"review_list":false,)"
       R"("include_artifacts":false})"},
      {"filters with ids only and with a pattern only; sink not written", filtered,
       R"({"source":["proj","master"],"source_id":"","skip_comments":true,"skip_review":true,)"
       R"("format":"json","compressed":true,"export_all":true,"review_list":false,)"
       R"("include_artifacts":false,"filters":[{"ids":["0f7c"]},{"pattern":"nightly-*"}]})"},
      {"zero request",
       {},
       R"({"source":[],"source_id":"","skip_comments":false,"skip_review":false,"format":"",)"
       R"("compressed":false,"export_all":false,"review_list":false,"include_artifacts":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExportRequestBody(c.request), c.want);
  }
}

TEST(PubImportRequestTest, Encode) {
  struct Case {
    const char* name;
    PubImportRequest request;
    QueryValues want;
  };
  // What Encode gives for a zero request: the five booleans as "false" and overwrite as "none".
  const QueryValues defaults = {{"dry_run", {"false"}},     {"skip_comments", {"false"}},
                                {"skip_review", {"false"}}, {"response_with_result", {"false"}},
                                {"review_list", {"false"}}, {"overwrite", {"none"}}};
  // The defaults with the given keys replaced or added, for a case that differs in only a few
  // parameters.
  auto with = [&](QueryValues extra) {
    QueryValues q = defaults;
    for (auto& [k, v] : extra) q[k] = v;
    return q;
  };
  PubImportRequest full;
  full.target = {"p", "b"};
  full.target_id = "t1";
  full.overwrite = "last";
  full.skip_comments = full.skip_review = full.dry_run = full.response_with_result = true;
  full.review_list = true;
  full.description = "reviewer safe-copy by A from h";
  full.generated_by = "g";
  full.system_id = "s";
  PubImportRequest one_target;
  one_target.target = {"p"};
  PubImportRequest empty_texts;
  // Three target texts are not exactly two, so neither project nor branch is sent; the optional
  // texts are set but empty and are left out as well.
  empty_texts.target = {"p", "b", "c"};
  empty_texts.description = "";
  empty_texts.generated_by = "";
  const Case cases[] = {
      {"zero request: empty overwrite is none", {}, defaults},
      {"one target text: neither project nor branch", one_target, defaults},
      {"three target texts, empty optional texts", empty_texts, defaults},
      {"every field set",
       full,
       {{"project", {"p"}},
        {"branch", {"b"}},
        {"target_id", {"t1"}},
        {"system_id", {"s"}},
        {"dry_run", {"true"}},
        {"skip_comments", {"true"}},
        {"skip_review", {"true"}},
        {"response_with_result", {"true"}},
        {"review_list", {"true"}},
        {"overwrite", {"last"}},
        {"description", {"reviewer safe-copy by A from h"}},
        {"generated_by", {"g"}}}},
      {"only skip_review",
       [] {
         // An immediately called lambda builds this request in place inside the case table.
         PubImportRequest r;
         r.skip_review = true;
         return r;
       }(),
       with({{"skip_review", {"true"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole maps are compared, so an extra or missing key fails the case.
    EXPECT_EQ(c.request.Encode(), c.want);
  }
}

}  // namespace
}  // namespace rv::engine
