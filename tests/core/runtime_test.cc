/*
 * Checks the task runtime, channels and message variants through their public calls. A stop
 * request from abort takes effect at a wait point such as this_task::sleep_for, which then returns
 * false, and child tasks share their parent's stop. TaskSet, Notify and the channels are checked
 * for ordering, blocking, and empty versus disconnected queues.
 */
#include "core/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/messages.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// Kept global because set_panic_hook takes a plain function, which cannot capture; remember_panic
// overwrites it with the latest description.
std::string g_last_panic;
void remember_panic(std::string_view description) { g_last_panic = description; }

TEST(Runtime, TaskReturnsItsValue) {
  auto task = spawn([] { return 42; });
  auto outcome = task.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 42);
}

TEST(Runtime, AbortEndsTaskAtItsNextWaitPoint) {
  // After abort, the ten-second sleep returns false early, and that false becomes the task's
  // value.
  auto task = spawn([] { return this_task::sleep_for(10s); });
  task.abort();
  ASSERT_TRUE(task.wait_for(2s));
  EXPECT_EQ(task.join().value(), false);
}

// A child stops with the task that started it, also mid-wait and also when
// that task was already asked to stop; a task that merely holds another's
// handle does not pass its stop on (until it drops the handle).
TEST(Runtime, ChildTasksStopWithTheirParent) {
  auto parent = spawn([] {
    auto child = spawn_child([] { return this_task::sleep_for(600s); });
    auto stranger = spawn([] { return this_task::sleep_for(600s); });
    // Abort cuts this sleep short; late starts after that request and must still stop, while
    // stranger keeps sleeping until it is aborted explicitly.
    this_task::sleep_for(600s);
    auto late = spawn_child([] { return this_task::sleep_for(600s); });
    const bool child_stopped = child.wait_for(60s) && !child.join().value();
    const bool late_stopped = late.wait_for(60s) && !late.join().value();
    const bool stranger_runs = !stranger.wait_for(200ms);
    stranger.abort();
    return child_stopped && late_stopped && stranger_runs;
  });
  parent.abort();
  ASSERT_TRUE(parent.wait_for(120s));
  EXPECT_TRUE(parent.join().value());
}

TEST(Runtime, ExceptionLeavingTaskIsReportedAsPanic) {
  set_panic_hook(&remember_panic);
  // The hook text holds a panicked at location, then a colon, a newline and the exception's
  // message, and join yields no value.
  auto task = spawn([]() -> int { throw std::runtime_error("broken invariant"); });
  EXPECT_FALSE(task.join().has_value());
  EXPECT_NE(g_last_panic.find("panicked at "), std::string::npos);
  EXPECT_NE(g_last_panic.find(":\nbroken invariant"), std::string::npos);
  set_panic_hook(nullptr);
}

TEST(Runtime, DetachedHandleCanStillBeAsked) {
  auto task = spawn([] { return 1; });
  task.detach();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(task.wait_for(1ms));
}

TEST(Runtime, TaskSetYieldsTasksAsTheyFinish) {
  TaskSet<int> set;
  set.spawn([] { this_task::sleep_for(200ms); return 2; });
  set.spawn([] { return 1; });
  // The sleeping task finishes second; an empty outer optional means a timeout, and the inner one
  // is the task's result.
  auto first = set.next_for(2s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.next_for(10ms).has_value());
  auto second = set.next_for(2s);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, 2);
  EXPECT_TRUE(set.empty());
}

TEST(Runtime, NotifyGivenBeforeWaitIsKept) {
  Notify notify;
  notify.notify();
  EXPECT_TRUE(notify.wait_for(1ms));
  EXPECT_FALSE(notify.wait_for(20ms));
}

TEST(Channel, DeliversInOrderAndReportsDisconnect) {
  auto [tx, rx] = make_gui_event_channel();
  for (int i = 0; i < 100; ++i) tx.send(GuiEvent::FilesCount{i, 100});
  // While this second sender is alive, the drained queue is only Empty; Disconnected needs both
  // senders dropped.
  auto copy = tx;
  for (int i = 0; i < 100; ++i) {
    auto event = rx.try_receive();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->get_if<GuiEvent::FilesCount>()->done, i);
  }
  EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.try_receive().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_worker_command_channel();
  rx.close();
  EXPECT_FALSE(tx.send(WorkerCommand::Cancel{}));
}

TEST(Channel, BoundedSenderWaitsForRoom) {
  // With capacity one, the producer's send blocks until receive makes room, and then it returns
  // true.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto producer = spawn([tx = tx] { return tx.send(2); });
  EXPECT_FALSE(producer.wait_for(50ms));
  EXPECT_EQ(rx.receive().value(), 1);
  EXPECT_TRUE(producer.join().value());
  EXPECT_EQ(rx.receive().value(), 2);
}

TEST(GuiEvent, TagsFollowDeclaredOrder) {
  // Tags are zero-based positions in declaration order.
  EXPECT_EQ(GuiEvent(GuiEvent::StatusText{}).tag(), 0u);
  EXPECT_EQ(GuiEvent(GuiEvent::PatchComplete{}).tag(), 9u);
  EXPECT_EQ(GuiEvent(GuiEvent::MirrorUrls{}).tag(), 18u);
  EXPECT_EQ(WorkerCommand(WorkerCommand::Exit{}).tag(), 4u);
}

}  // namespace
}  // namespace launcher
