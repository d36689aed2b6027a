/*
 * Logs progress on a thread of its own that the constructor starts. The engine feeds it through
 * the zero-capacity channel via the hand-over. Finish closes that channel and joins the thread.
 */
#include "client/progress_task.h"

namespace rv::client {

ProgressTask::ProgressTask(engine::PercentFormula percent, ProgressTaskOptions options)
    : percent_(percent),
      drop_(options.drop),
      logger_(options.logger ? *options.logger : GlobalLogger()),
      thread_([this] { Run(); }) {}

ProgressTask::~ProgressTask() {
  // Finish joins the thread, so a joinable thread here means Finish was never reached, and the
  // flag suppresses the end message.
  if (thread_.joinable()) abandoned_ = true;
  Finish();
}

engine::ProgressHandOver ProgressTask::HandOver() {
  return [this](const engine::Progress& p) { (void)queue_.Send(p); };
}

void ProgressTask::Finish() {
  queue_.Close();
  if (thread_.joinable()) thread_.join();
}

void ProgressTask::Run() {
  uint64_t total = 0;
  double last = 0;
  while (std::optional<engine::Progress> p = queue_.Receive()) {
    if (drop_) continue;
    // A pair with done zero only sets the total that later pairs are measured against.
    if (p->done == 0) {
      total = p->total;
      continue;
    }
    const double percent = percent_(p->done, total);
    // Logs after a rise of at least 5 points since the last logged value: 3, 7, 12 logs 7 (7 - 0)
    // and 12 (12 - 7).
    if (percent - last >= 5) {
      logger_.Infof("Processed %v %%", static_cast<int64_t>(percent));
      last = percent;
    }
  }
  if (!abandoned_) logger_.Info("All reviews processed");
}

}  // namespace rv::client
