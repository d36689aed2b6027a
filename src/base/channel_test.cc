/*
 * Exercises Channel from one thread for order, room, close and drain, and from helper threads for
 * blocking hand-overs, close waking blocked senders and receivers, and several producers with
 * several consumers. Threaded tests synchronize through AwaitSenders, which polls WaitingSenders,
 * so a test acts only once a sender is known to be parked rather than after a sleep. Each test
 * joins its threads before the channel goes out of scope, since the channel must outlive every
 * thread blocked in it.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rv {
namespace {

// Spins until the channel has n blocked senders or stop() holds. Waits on
// state, never on time.
template <typename T, typename Stop>
void AwaitSenders(const Channel<T>& ch, size_t n, Stop stop) {
  while (ch.WaitingSenders() < n && !stop()) std::this_thread::yield();
}

TEST(ChannelTest, BufferedOrderRoomAndDrain) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(4));
  EXPECT_FALSE(ch.TrySend(4));
  // Closing keeps what was buffered.
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, EmptyChannelHasNothingWithoutWaiting) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  Channel<int> handover(0);
  EXPECT_FALSE(handover.TrySend(1));  // no room ever
  EXPECT_EQ(handover.TryReceive(), std::nullopt);
}

TEST(ChannelTest, HandOverSendReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> returned = false;
  bool sent = false;
  std::thread sender([&] {
    sent = ch.Send(7);
    returned = true;
  });
  // The stop predicate ends the spin if Send returned without parking; the next check then fails
  // instead of the test hanging.
  AwaitSenders(ch, 1, [&] { return returned.load(); });
  // A blocked sender has not returned: nothing took its value yet.
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch.Size(), 0u);
  // With nothing buffered, Receive takes the parked value directly and marks it taken, which is
  // what lets the sender return.
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.WaitingSenders(), 0u);
}

TEST(ChannelTest, CloseFailsBlockedSendersAndDropsTheirValues) {
  // Capacity 0 parks the sender at once; capacity 1 parks it behind the buffered 1, which must
  // survive the close.
  for (size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(ch.Send(1));
    }
    std::atomic<bool> returned = false;
    // Starts true, so only Send returning false makes the later check pass.
    bool sent = true;
    std::thread sender([&] {
      sent = ch.Send(2);
      returned = true;
    });
    AwaitSenders(ch, 1, [&] { return returned.load(); });
    EXPECT_FALSE(returned);
    ch.Close();
    sender.join();
    EXPECT_FALSE(sent);
    if (capacity > 0) {
      EXPECT_EQ(ch.Receive(), 1);
    }
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
}

TEST(ChannelTest, BlockedSenderOfFullChannelGetsTheFreedPlaceInOrder) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  // Send(2) on a full channel cannot return before a receive, so the sender must park and the wait
  // needs no stop.
  AwaitSenders(ch, 1, [] { return false; });
  // Taking 1 moves the parked 2 into the buffer under the same lock, so the channel is full again
  // at once.
  EXPECT_EQ(ch.Receive(), 1);
  // Room freed by the receive went to the blocked sender, not to TrySend.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
}

TEST(ChannelTest, CloseWakesBlockedReceivers) {
  Channel<int> ch(0);
  std::vector<std::thread> receivers;
  std::atomic<int> nothing = 0;
  // With capacity 0 and no senders, each receiver blocks until Close makes Receive return nothing.
  for (int i = 0; i < 3; ++i)
    receivers.emplace_back([&] {
      if (!ch.Receive()) ++nothing;
    });
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(nothing, 3);
}

TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(5)));
  std::optional<std::unique_ptr<int>> got = ch.Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5);
}

// Every value sent by several producers reaches exactly one of several
// consumers, and each producer's values arrive in the order sent.
TEST(ChannelTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  for (size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    Channel<std::pair<int, int>> ch(capacity);
    std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&, c] {
        while (auto v = ch.Receive()) got[c].push_back(*v);
      });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send({p, i}));
      });
    for (auto& t : producers) t.join();
    // Closing only after every producer has joined means no Send fails, and consumers drain
    // everything before getting nothing.
    ch.Close();
    for (auto& t : consumers) t.join();

    std::vector<int> count(kProducers, 0);
    for (const auto& list : got) {
      // Reset per consumer: each consumer's list is a subsequence of the receive order, so a
      // producer's values must rise within it.
      std::vector<int> last(kProducers, -1);
      for (auto [p, i] : list) {
        EXPECT_GT(i, last[p]);
        last[p] = i;
        ++count[p];
      }
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kEach);
  }
}

}  // namespace
}  // namespace rv
