/*
 * Tests the messages passed between GUI and worker and the channels that carry them. Every
 * GuiEvent and WorkerCommand alternative is pinned to its tag, which is its position in the
 * variant, and UserEvent codes and size are pinned, so a reorder fails here. Channel tests cover
 * loss and per-sender order with many senders, ending with Disconnected once every Sender copy is
 * gone, or with Stopped when the receiving task is aborted. They also cover a blocked bounded
 * sender released by close, close with queued messages holding senders, and default-constructed
 * ends.
 */
#include "core/messages.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// Each row pairs one alternative with its expected index; payload values are arbitrary, since only
// the tag is compared.
TEST(Messages, EveryGuiEventVariantHasItsTag) {
  const std::vector<std::pair<GuiEvent, std::size_t>> cases = {
      {GuiEvent::StatusText{"s"}, 0},
      {GuiEvent::Progress{1, 2}, 1},
      {GuiEvent::LogLine{"l"}, 2},
      {GuiEvent::FileStarted{"p", "src"}, 3},
      {GuiEvent::FileLabels{"f", "t", ""}, 4},
      {GuiEvent::FileProgress{"p", "1 / 2", "3/s", 50}, 5},
      {GuiEvent::FileFinished{"p"}, 6},
      {GuiEvent::FilesCount{1, 2}, 7},
      {GuiEvent::UpdateFailed{"e"}, 8},
      {GuiEvent::PatchComplete{}, 9},
      {GuiEvent::UpdateCancelled{}, 10},
      {GuiEvent::UpdateRunning{true}, 11},
      {GuiEvent::SelfUpdateOffer{{"1.2.3", "u", "h", "c", "b"}}, 12},
      {GuiEvent::SourceReady{15, "Primary"}, 13},
      {GuiEvent::HeroServers{nlohmann::json::array()}, 14},
      {GuiEvent::HeroServersFailed{"unavailable"}, 15},
      {GuiEvent::ShowModal{"t", "m", std::nullopt}, 16},
      {GuiEvent::MirrorFailed{"e", {{"Primary", "https://a.example"}}}, 17},
      {GuiEvent::MirrorUrls{"https://a.example", ""}, 18},
  };
  for (const auto& [event, tag] : cases) EXPECT_EQ(event.tag(), tag);
  // Nineteen alternatives and nineteen rows, so an alternative added to the variant without a row
  // here fails this check.
  EXPECT_EQ(std::variant_size_v<GuiEvent::Value>, 19u);
}

TEST(Messages, WorkerCommandAndUserEventCodes) {
  EXPECT_EQ(WorkerCommand(WorkerCommand::StartGame{}).tag(), 0u);
  EXPECT_EQ(WorkerCommand(WorkerCommand::StartCheck{true}).tag(), 1u);
  // The padded server string and flag do not affect the tag; only the index, 2, is checked.
  EXPECT_EQ(WorkerCommand(WorkerCommand::SetUpdateServer{" https://x/ ", true}).tag(), 2u);
  EXPECT_EQ(WorkerCommand(WorkerCommand::Cancel{}).tag(), 3u);
  EXPECT_EQ(WorkerCommand(WorkerCommand::Exit{}).tag(), 4u);
  EXPECT_EQ(std::variant_size_v<WorkerCommand::Value>, 5u);
  const std::vector<std::pair<UserEvent, int>> codes = {
      {UserEvent::Tick, 0},          {UserEvent::Exit, 1},          {UserEvent::Minimize, 2},
      {UserEvent::DragWindow, 3},    {UserEvent::ReloadPreview, 4}, {UserEvent::PageLoaded, 5},
  };
  for (const auto& [event, code] : codes) EXPECT_EQ(static_cast<int>(event), code);
  // UserEvent must have a one-byte underlying type.
  static_assert(sizeof(UserEvent) == 1);
  // Only the length of kI18nPrefix is pinned here, at nine.
  EXPECT_EQ(kI18nPrefix.size(), 9u);
}

TEST(Messages, EventsCopyWithTheirPayload) {
  GuiEvent original = GuiEvent::MirrorFailed{"ошибка", {{"Server EU", "https://eu.example"}}};
  GuiEvent copy = original;  // a non-const lvalue must copy, not wrap
  ASSERT_EQ(copy.tag(), 17u);
  // The copy keeps an equal sources list. get_if for any other alternative yields nullptr.
  EXPECT_EQ(copy.get_if<GuiEvent::MirrorFailed>()->sources, original.get_if<GuiEvent::MirrorFailed>()->sources);
  EXPECT_EQ(copy.get_if<GuiEvent::StatusText>(), nullptr);
}

// Many senders on worker threads and the GUI thread: nothing is lost, and
// each sender's events arrive in the order it sent them.
TEST(GuiEventChannel, ManySendersLoseNothingAndKeepEachSendersOrder) {
  auto [tx, rx] = make_gui_event_channel();
  constexpr int kSenders = 6;
  constexpr int kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread captures its own copy of tx, so the channel stays connected until every copy and
    // the original are destroyed.
    senders.emplace_back([sender = tx, s] {
      for (int i = 0; i < kEach; ++i) sender.send(GuiEvent::FilesCount{s, i});
    });
  }
  for (auto& thread : senders) thread.join();
  { auto gone = std::move(tx); }

  // FilesCount{s, i} carries the sender in done and its sequence number in total; next[s] is the
  // number expected next from sender s.
  std::map<int, int> next;
  int received = 0;
  // The GUI drains at most 64 a tick; draining in such batches loses nothing.
  for (;;) {
    int batch = 0;
    std::expected<GuiEvent, RecvError> event = std::unexpected(RecvError::Empty);
    // The loop stops when a batch reaches 64 or try_receive returns an error, which is then left
    // in event.
    while (batch < 64 && (event = rx.try_receive())) {
      const auto* count = event->get_if<GuiEvent::FilesCount>();
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count->total, next[count->done]++);
      ++batch;
      ++received;
    }
    // A short batch means the queue returned an error. With all senders joined and destroyed, that
    // error must be Disconnected, not Empty. 12000 events give 187 full batches and a final one of
    // 32.
    if (batch < 64) {
      EXPECT_EQ(event.error(), RecvError::Disconnected);
      break;
    }
  }
  // 6 senders × 2000 events = 12000 events.
  EXPECT_EQ(received, kSenders * kEach);
}

TEST(WorkerCommandChannel, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = make_worker_command_channel();
  // The task keeps receiving until an error ends it, then returns the tags it saw and that error.
  auto receiver = spawn([rx = std::move(rx)]() mutable {
    std::vector<std::size_t> tags;
    for (;;) {
      auto command = rx.receive(this_task::stop_token());
      if (!command) return std::make_pair(tags, command.error());
      tags.push_back(command->tag());
    }
  });
  tx.send(WorkerCommand::StartCheck{false});
  tx.send(WorkerCommand::Cancel{});
  auto copy = tx;
  { auto gone = std::move(tx); }
  // Destroying tx alone does not end the receiver, because the copy made above still keeps the
  // channel connected.
  EXPECT_FALSE(receiver.wait_for(50ms));  // a copy still lives
  copy.send(WorkerCommand::Exit{});
  { auto gone = std::move(copy); }
  ASSERT_TRUE(receiver.wait_for(5s));
  auto [tags, end] = receiver.join().value();
  // Tags 1, 3 and 4 are StartCheck, Cancel and Exit. Receiving Exit does not end the loop; only
  // the last sender's destruction does.
  EXPECT_EQ(tags, (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(end, RecvError::Disconnected);
}

TEST(WorkerCommandChannel, WaitingReceiverEndsWhenItsTaskIsAborted) {
  auto [tx, rx] = make_worker_command_channel();
  auto receiver = spawn([rx = std::move(rx)]() mutable { return rx.receive(this_task::stop_token()).error(); });
  EXPECT_FALSE(receiver.wait_for(20ms));
  // Aborting the task fires its stop token, which wakes the blocked receive with Stopped.
  receiver.abort();
  ASSERT_TRUE(receiver.wait_for(5s));
  EXPECT_EQ(receiver.join().value(), RecvError::Stopped);
  // The controller is gone: sends from the GUI fail quietly.
  EXPECT_FALSE(tx.send(WorkerCommand::StartGame{}));
}

TEST(WorkerCommandChannel, QueuedCommandIsTakenEvenWhenStopIsRequested) {
  auto [tx, rx] = make_worker_command_channel();
  tx.send(WorkerCommand::Exit{});
  std::stop_source stop;
  stop.request_stop();
  // A queued command is returned even though stop was already requested; Stopped comes only once
  // the queue is empty.
  auto command = rx.receive(stop.get_token());
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->tag(), 4u);
  EXPECT_EQ(rx.receive(stop.get_token()).error(), RecvError::Stopped);
}

TEST(Channel, ClosingTheReceiverReleasesAWaitingBoundedSender) {
  // With capacity 1, the first send fills the queue, so the producer's send(2) blocks until the
  // receiver closes and then returns false.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto producer = spawn([tx = tx] { return tx.send(2); });
  EXPECT_FALSE(producer.wait_for(20ms));
  rx.close();
  ASSERT_TRUE(producer.wait_for(5s));
  EXPECT_FALSE(producer.join().value());
  EXPECT_TRUE(tx.is_closed());
}

// A message that holds a sender of its own channel.
struct Loop {
  // Sending Loop{tx} stores a copy of tx in the channel's own queue, so the messages dropped by
  // close include a Sender of that same channel.
  Sender<Loop> back;
};

TEST(Channel, ClosingWithQueuedMessagesThatHoldSendersDoesNotDeadlock) {
  auto [tx, rx] = make_channel<Loop>();
  ASSERT_TRUE(tx.send(Loop{tx}));
  auto closer = spawn([rx = std::move(rx)]() mutable {
    rx.close();
    return true;
  });
  const bool finished = closer.wait_for(5s);
  if (!finished) closer.detach();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, EmptyEndsAreSafe) {
  // Default-constructed ends act as disconnected: both receives report Disconnected, send returns
  // false, and the sender reports closed.
  Receiver<int> receiver;
  EXPECT_EQ(receiver.try_receive().error(), RecvError::Disconnected);
  EXPECT_EQ(receiver.receive().error(), RecvError::Disconnected);
  Sender<int> sender;
  EXPECT_FALSE(sender.send(1));
  EXPECT_TRUE(sender.is_closed());
}

}  // namespace
}  // namespace launcher
