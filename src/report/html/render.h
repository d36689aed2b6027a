// The HTML report renderer: one self-contained page of one review list, or
// of a target list and its source list. Build it with NewHtmlRender and
// the With... options, call Render once, drop it. It runs on the caller's
// thread, reads the review records without changing them and keeps
// nothing after Render returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "engine/review_matcher.h"
#include "report/html/buffered_writer.h"
#include "report/html/providers.h"

namespace rv::report {

class HtmlRender;

// Applied by NewHtmlRender in the given order; a later option overrides an
// earlier one that sets the same thing.
using HtmlRenderOption = std::function<Result<void>(HtmlRender&)>;

// The list of the one-list page; an empty list counts. It wins over
// WithSourceAndTargetReviews.
HtmlRenderOption WithReviews(engine::ReviewList reviews);
// The lists of the two-list page (target first on the page); either may be
// empty.
HtmlRenderOption WithSourceAndTargetReviews(engine::ReviewList source, engine::ReviewList target);
// Server links and copy sources; without it the page has neither.
HtmlRenderOption WithLinkProvider(std::shared_ptr<const RLinkProvider> provider);
// Snapshots per invariant; without it every location row says "no info".
HtmlRenderOption WithSnapshotsInfo(std::shared_ptr<const RSnapshotsInfoProvider> provider);
// Where the page goes, through a 4096-byte buffer (a BufferedWriter of at
// least that size is used as it is) that Render flushes at its end. The
// stream is not owned, must outlive the renderer, and is never closed.
HtmlRenderOption WithOut(ByteWriter* stream);

class HtmlRender {
 public:
  HtmlRender(const HtmlRender&) = delete;
  HtmlRender& operator=(const HtmlRender&) = delete;

  // Writes the page. Only the first call renders ("render must be called
  // only once" after it, with nothing written). Whatever happens, the
  // output buffer is flushed before it returns. A write failure, a
  // cancelled context, a fault caught while writing (logged as "recover in
  // html render: %v") or a failed flush gives "failed to render html: %w";
  // the output then holds a prefix of the page.
  Result<void> Render(const Context& ctx);

 private:
  friend Result<std::unique_ptr<HtmlRender>> NewHtmlRender(std::vector<HtmlRenderOption>);
  friend HtmlRenderOption WithReviews(engine::ReviewList);
  friend HtmlRenderOption WithSourceAndTargetReviews(engine::ReviewList, engine::ReviewList);
  friend HtmlRenderOption WithLinkProvider(std::shared_ptr<const RLinkProvider>);
  friend HtmlRenderOption WithSnapshotsInfo(std::shared_ptr<const RSnapshotsInfoProvider>);
  friend HtmlRenderOption WithOut(ByteWriter*);

  HtmlRender() = default;
  Result<void> RenderPage(const Context& ctx);

  std::atomic<bool> once_{false};
  std::optional<engine::ReviewList> reviews_;
  ByteWriter* out_ = nullptr;
  std::vector<std::unique_ptr<BufferedWriter>> buffers_;  // made by WithOut
  std::vector<std::function<Result<void>()>> post_actions_;
  std::optional<engine::ReviewList> source_reviews_;
  std::optional<engine::ReviewList> target_reviews_;
  std::shared_ptr<const RLinkProvider> link_provider_;
  std::shared_ptr<const RSnapshotsInfoProvider> snapshots_;
};

// A renderer with the options applied in order; the first failing option
// gives "failed to create render: %w" and no renderer.
Result<std::unique_ptr<HtmlRender>> NewHtmlRender(std::vector<HtmlRenderOption> options);

}  // namespace rv::report
