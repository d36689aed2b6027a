// A connection lent by a driver's pool, given back when the lease ends. The
// pool decides in Release whether the connection can be used again.
#pragma once

#include <memory>
#include <utility>

namespace rv::sql {

// Pool::Release(ConnPtr) takes a connection back or closes it; ConnPtr is
// the driver's owning pointer to a connection.
template <typename Pool, typename ConnPtr>
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, ConnPtr conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Return(); }

  auto* get() const { return conn_.get(); }
  void Return() {
    if (conn_) pool_->Release(std::move(conn_));
  }
  // Closes the connection instead of giving it back (its state is unknown).
  void Close() { conn_.reset(); }

 private:
  std::shared_ptr<Pool> pool_;
  ConnPtr conn_;
};

}  // namespace rv::sql
