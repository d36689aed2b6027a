// The inserts a restore queues and sends in batches through its
// transaction, private to the migrate module (only its sources include
// it): each statement with the row it writes, which the error of a failed
// one names, and a comment insert with the marks its confirmation earns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::migrate {

// The statements a restore has queued but not yet sent. A comment insert
// carries the marks its confirmation earns; the marks of confirmed inserts
// are kept until the transaction has committed.
//
// A send's error is named by the sending step (AtStep), whatever the run
// was reading when the batch filled; the run names its other errors by
// what it was reading, and a failed send ends the run. `tx` and `ctx` stay
// owned by the caller and outlive the queue.
class StatementQueue {
 public:
  // Statements sent to the database at once.
  static constexpr size_t kBatch = 4096;

  StatementQueue(sql::Transaction* tx, const Context& ctx) : tx_(tx), ctx_(ctx) {
    statements_.reserve(kBatch);
  }
  // What the batches sent from now on do, for a lost connection's error.
  void SetSendingStep(std::string_view step) { sending_ = step; }
  // Queues a statement; at kBatch queued statements the batch is sent at
  // once. A failed statement fails with "failed to insert <row>: %w".
  Result<void> Add(std::string_view query, std::vector<sql::Value> args, std::string row,
                   std::optional<std::vector<std::string>> marks = std::nullopt);
  // Sends what is queued, even nothing: a failure is the update's ("failed
  // to send update: %w").
  Result<void> SendUpdate();
  // The number of statements queued so far, sent or not: the next one's
  // position.
  size_t Queued() const { return sent_ + statements_.size(); }
  // Adds a mark to the comment insert at a position: earned with the
  // insert's confirmation, or at once when it is already confirmed (a
  // failed send ends the run).
  void AddMark(size_t position, std::string mark);
  bool Empty() const { return statements_.empty(); }
  int64_t RestoredComments() const { return restored_comments_; }
  const std::vector<std::string>& ConfirmedMarks() const { return confirmed_marks_; }

 private:
  Result<void> Send();

  sql::Transaction* tx_;
  const Context& ctx_;
  std::string_view sending_;
  std::vector<sql::Statement> statements_;
  std::vector<std::string> rows_;
  std::vector<std::optional<std::vector<std::string>>> marks_;
  std::vector<std::string> confirmed_marks_;
  size_t sent_ = 0;
  int64_t restored_comments_ = 0;
};

}  // namespace rv::migrate
