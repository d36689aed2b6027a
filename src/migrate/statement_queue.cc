/*
 * Queues insert statements together with the row each writes and an optional list of marks, and
 * sends them through the transaction in batches of kBatch. Add appends to three parallel vectors
 * and sends as soon as the batch is full. Send runs ExecBatch and moves the marks of each
 * confirmed comment insert into confirmed_marks_. It then advances sent_ and clears the queue
 * whether or not the batch failed, so positions from Queued keep counting across batches.
 */
#include "migrate/statement_queue.h"

#include <utility>

#include "base/format.h"
#include "migrate/run_parts.h"

namespace rv::migrate {

Result<void> StatementQueue::Add(std::string_view query, std::vector<sql::Value> args,
                                 std::string row, std::optional<std::vector<std::string>> marks) {
  statements_.push_back({std::string(query), std::move(args)});
  rows_.push_back(std::move(row));
  marks_.push_back(std::move(marks));
  if (statements_.size() >= kBatch) RV_TRY(AtStep(sending_, Send()));
  return {};
}

Result<void> StatementQueue::SendUpdate() {
  if (Result<void> sent = Send(); !sent)
    return Fail(AtStep(sending_, Errorf("failed to send update: %w", sent.error())));
  return {};
}

void StatementQueue::AddMark(size_t position, std::string mark) {
  if (position < sent_) {
    confirmed_marks_.push_back(std::move(mark));
  } else {
    // A position at or above sent_ is still queued, at index position minus sent_; that insert
    // must have been queued with marks, since the optional is dereferenced.
    marks_[position - sent_]->push_back(std::move(mark));
  }
}

Result<void> StatementQueue::Send() {
  size_t confirmed = 0;
  Result<void> sent = tx_->ExecBatch(ctx_, statements_, [&](size_t index, int64_t rows_affected) {
    // confirmed ends one past the last confirmed statement, so after a failure it indexes the
    // first unconfirmed one: with 3 confirmed, rows_[3] is named.
    confirmed = index + 1;
    if (marks_[index]) {
      restored_comments_ += rows_affected;
      for (std::string& mark : *marks_[index]) confirmed_marks_.push_back(std::move(mark));
    }
    return Result<void>();
  });
  sent_ += statements_.size();
  // The first statement not confirmed is the one that failed, unless the
  // connection broke off.
  if (!sent && !sent.error().Is(ErrorKind::kConnectionLost) && confirmed < rows_.size())
    sent = Fail(Errorf("failed to insert %v: %w", rows_[confirmed], sent.error()));
  statements_.clear();
  rows_.clear();
  marks_.clear();
  return sent;
}

}  // namespace rv::migrate
