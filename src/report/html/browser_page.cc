// Writes a two-list report page to the file named by the first argument,
// for the browser check (browser_check.sh): copied reviews with links to
// their source cards (one source with its target's id), snapshots with
// server links, every status class, a review under two classes and two
// files, values that need escaping, and server links of other schemes than
// http and https, which must not become link targets.
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "report/html/render.h"
#include "support/report/html_fixtures.h"

int main(int argc, char** argv) {
  using namespace rv;
  using namespace rv::report;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <page.html>\n", argv[0]);
    return 2;
  }
  const engine::ReviewList target = {
      MakeReview(101,
                 {{"NULL_DEREF", "src/a&b.c", 40, "cpp", "svace", "Parse<int>"},
                  {"NULL_DEREF", "src/a&b.c", 12},
                  {"LEAK", "src/main.c", 7}},
                 "Confirmed"),
      MakeReview(102, {{"NULL_DEREF", "src/util.c", 3}}, "Won't fix"),
      MakeReview(103, {{"UNINIT", "src/util.c", 9}}, "False Positive"),
      MakeReview(104, {{"UNINIT", "src/уж.c", 1}}, "Unclear"),
  };
  const engine::ReviewList source = {
      MakeReview(1, {{"NULL_DEREF", "src/a&b.c", 40}}, "Confirmed"),
      MakeReview(2, {{"NULL_DEREF", "src/util.c", 3}}, "Undecided"),
      MakeReview(3, {{"UNINIT", "src/util.c", 9}}, "something else"),
      // A review replicated onto a newer export of its branch keeps its id.
      MakeReview(104, {{"UNINIT", "src/уж.c", 1}}),
  };
  // The script links mark the page's body when they run in it.
  auto links = std::make_shared<FakeLinks>(
      "https://history.example/view?snapshot=",
      std::map<uint64_t, uint64_t>{{101, 1}, {102, 2}, {103, 3}, {104, 104}},
      std::map<std::string, std::string>{
          {"s3", "javascript:document.body.setAttribute('data-ran','s3')"},
          {"s4", "data:text/html,<script>alert('s4')</script>"},
          {"s5", " \x01\tJaVaScRiPt:document.body.setAttribute('data-ran','s5')"},
          {"s6", "HTTP://history.example/view?snapshot=s6"},
      });
  auto snapshots = std::make_shared<FakeSnapshots>();
  for (const char* inv : {"inv101", "inv1", "inv102"}) {
    snapshots->Add(inv, {"p1", "Project \"One\"", "b1", "master", "s1", "snapshot <1>"});
    snapshots->Add(inv, {"p1", "Project \"One\"", "b1", "master", "s2", "snapshot 2"});
  }
  for (const char* id : {"s3", "s4", "s5", "s6"}) {
    snapshots->Add("inv103", {"p1", "Project \"One\"", "b1", "master", id,
                              std::string("linked by the server as ") + id});
  }
  auto file = CreateFileWriter(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().Message().c_str());
    return 1;
  }
  auto render =
      NewHtmlRender({WithOut(file->get()), WithLinkProvider(links), WithSnapshotsInfo(snapshots),
                     WithSourceAndTargetReviews(source, target)});
  Result<void> done = render ? (*render)->Render(Context::Background()) : Fail(render.error());
  if (done) done = (*file)->Close();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().Message().c_str());
    return 1;
  }
  return 0;
}
