/*
 * Builds and runs the one-shot HTML renderer. Each With... option is a closure that NewHtmlRender
 * applies in order to fill the renderer's fields. Render then checks those fields, writes one page
 * through an HtmlWriter and runs the flush actions that WithOut registered. An atomic flag lets
 * only one call proceed, and a fault thrown while writing becomes an ordinary error after it is
 * logged.
 */
#include "report/html/render.h"

#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/logger.h"
#include "base/thrown.h"
#include "report/html/adapters.h"
#include "report/html/html_writer.h"
#include "report/html/page.h"

namespace rv::report {

HtmlRenderOption WithReviews(engine::ReviewList reviews) {
  return [reviews = std::move(reviews)](HtmlRender& r) -> Result<void> {
    // The lambda's call operator is const, so the captured list is copied into the renderer rather
    // than moved.
    r.reviews_ = reviews;
    return {};
  };
}

HtmlRenderOption WithSourceAndTargetReviews(engine::ReviewList source, engine::ReviewList target) {
  return [source = std::move(source), target = std::move(target)](HtmlRender& r) -> Result<void> {
    r.source_reviews_ = source;
    r.target_reviews_ = target;
    return {};
  };
}

HtmlRenderOption WithLinkProvider(std::shared_ptr<const RLinkProvider> provider) {
  return [provider = std::move(provider)](HtmlRender& r) -> Result<void> {
    r.link_provider_ = provider;
    return {};
  };
}

HtmlRenderOption WithSnapshotsInfo(std::shared_ptr<const RSnapshotsInfoProvider> provider) {
  return [provider = std::move(provider)](HtmlRender& r) -> Result<void> {
    r.snapshots_ = provider;
    return {};
  };
}

HtmlRenderOption WithOut(ByteWriter* stream) {
  return [stream](HtmlRender& r) -> Result<void> {
    assert(stream != nullptr);
    auto* buffered = dynamic_cast<BufferedWriter*>(stream);
    // A caller's BufferedWriter of at least the default size is used directly. Any other stream,
    // or a smaller buffer, gets a renderer-owned buffer in front of it, kept alive in buffers_.
    if (buffered == nullptr || buffered->Size() < BufferedWriter::kDefaultSize) {
      r.buffers_.push_back(std::make_unique<BufferedWriter>(stream));
      buffered = r.buffers_.back().get();
    }
    // Only the buffer chosen here is flushed at the end; a caller's smaller BufferedWriter behind
    // it keeps its contents until the caller flushes it.
    r.post_actions_.push_back([buffered] { return buffered->Flush(); });
    r.out_ = buffered;
    return {};
  };
}

Result<std::unique_ptr<HtmlRender>> NewHtmlRender(std::vector<HtmlRenderOption> options) {
  std::unique_ptr<HtmlRender> r(new HtmlRender());
  r->post_actions_.reserve(1);
  for (const HtmlRenderOption& option : options) {
    auto applied = option(*r);
    // The first failing option stops construction, and later options are never applied.
    if (!applied) return Fail(Errorf("failed to create render: %w", applied.error()));
  }
  return r;
}

Result<void> HtmlRender::RenderPage(const Context& ctx) {
  const Providers providers{link_provider_.get(), snapshots_.get()};
  const bool one_list = reviews_.has_value();
  // Both checks run before anything is written, so either failure leaves the stream untouched.
  if (!one_list && !(source_reviews_ && target_reviews_)) {
    return Fail("no review information provided");
  }
  if (out_ == nullptr) return Fail("no output stream provided");
  HtmlWriter w(ctx, out_);
  if (one_list) {
    const RLAdapter list("report", *reviews_, providers);
    WriteReport(w, list);
  } else {
    const RLAdapter source("source", *source_reviews_, providers);
    const RLAdapter target("target", *target_reviews_, providers);
    WriteReportWithSourceAndTarget(w, target, source);
  }
  // Errors met while writing come back through the writer's status once the page is done.
  return w.Status();
}

Result<void> HtmlRender::Render(const Context& ctx) {
  bool rendered_before = false;
  // Exactly one caller, even among concurrent ones, swaps false for true; every other call returns
  // at once without writing or flushing.
  if (!once_.compare_exchange_strong(rendered_before, true)) {
    return Fail("render must be called only once");
  }
  Result<void> rendered;
  if (std::optional<Error> fault = ErrorThrownBy([&] { rendered = RenderPage(ctx); })) {
    GlobalLogger().Errorf("recover in html render: %v", fault->Message());
    // The thrown fault becomes the result, so the flushes below still hand over the page prefix
    // that was already buffered.
    rendered = Fail(std::move(*fault));
  }
  // The flushes run on every way out; the first error wins.
  for (const auto& action : post_actions_) {
    auto done = action();
    if (!done && rendered) rendered = std::move(done);
  }
  if (!rendered) return Fail(Errorf("failed to render html: %w", rendered.error()));
  return {};
}

}  // namespace rv::report
