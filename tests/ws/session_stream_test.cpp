// Streaming: what reaches the server, what is discarded, how the queue's
// close ends the task, what inbound WebSocket frames do, silent and stalled
// peers, and aborting.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "queue/drop_ledger.hpp"
#include "session_harness.hpp"
#include "support/diag_capture.hpp"
#include "support/eventually.hpp"

namespace vrn::test {
namespace {

using Kind = ws::Status::Kind;
namespace step = server_step;

std::vector<std::int16_t> audio_markers(const ConnectionRecord& connection) {
  std::vector<std::int16_t> markers;
  for (const auto& message : connection.messages) {
    if (auto marker = first_sample(message.payload))
      markers.push_back(*marker);
  }
  return markers;
}

TEST(SessionStream, EachQueuedBlockIsOneAudioMessageInOrder) {
  WsTestServer server(scripted({ConnectionScript{}}));
  SessionHarness run(server.url(), {fast_timing(), {}});
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  for (std::int16_t marker = 1; marker <= 20; ++marker) {
    ASSERT_TRUE(run.send(marker, marker % 2 ? Channel::You : Channel::Them));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].messages.size() >= 20; }, 3s));
  const ConnectionRecord record = server.connections()[0];
  std::vector<std::int16_t> expected;
  for (std::int16_t marker = 1; marker <= 20; ++marker)
    expected.push_back(marker);
  EXPECT_EQ(audio_markers(record), expected);
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    EXPECT_TRUE(record.messages[i].text);
    const char* channel = (i % 2 == 0) ? R"("channel":"You")" : R"("channel":"Them")";
    EXPECT_NE(record.messages[i].payload.find(channel), std::string::npos) << i;
  }
}

// Blocks queued while connecting are dropped when the connection opens, and
// blocks arriving during a back-off wait are dropped at once; the first
// message after a connection carries a block queued after it opened.
// Streaming is published once the queued blocks are gone, so a block sent
// after it is seen must arrive.
TEST(SessionStream, NoBlockQueuedBeforeTheConnectionOpenedIsSent) {
  ws::SessionTiming timing = fast_timing();
  timing.reconnect_delays[0] = 1s;  // the blocks of the wait surely go in during it
  WsTestServer server(scripted({
      ConnectionScript{.upgrade_delay = 150ms,
                       .steps = {step::AwaitMessages{1}, step::Close{1000}}},
      ConnectionScript{.upgrade_delay = 150ms, .steps = {}},
  }));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c.size() == 1; }, 3s));
  for (std::int16_t marker = 100; marker < 110; ++marker)
    run.send(marker);  // while connecting
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  run.send(1);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].ended_at.has_value(); }, 3s));
  // The closed connection refuses sends, so whether the task has noticed the
  // close yet or not, every block from here on is dropped, not delivered.
  const std::uint64_t dropped_before =
      run.drops().dropped_samples(Channel::You, queue::DropCause::NoConnection);
  std::uint64_t sent_in_wait = 0;
  for (std::int16_t marker = 200; marker < 260; ++marker) {  // during the wait, more than fit
    sent_in_wait += run.send(marker) ? 1 : 0;
    std::this_thread::sleep_for(1ms);
  }
  // Dropped at once: all of them before the next connection is even tried.
  const auto dropped_in_wait = [&] {
    return run.drops().dropped_samples(Channel::You, queue::DropCause::NoConnection) -
           dropped_before;
  };
  eventually([&] { return dropped_in_wait() >= sent_in_wait * queue::kFrameSamples; }, 3s);
  EXPECT_EQ(dropped_in_wait(), sent_in_wait * queue::kFrameSamples);
  EXPECT_EQ(server.connections().size(), 1u);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c.size() == 2; }, 3s));
  for (std::int16_t marker = 300; marker < 310; ++marker)
    run.send(marker);  // connecting again
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s, 2));
  run.send(2);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c[1].messages.empty(); }, 3s));
  // Blocks wrongly sent would have arrived before the marker that follows them.
  const auto connections = server.connections();
  EXPECT_EQ(audio_markers(connections[0]), std::vector<std::int16_t>{1});
  EXPECT_EQ(audio_markers(connections[1]), std::vector<std::int16_t>{2});
}

// Audio discarded while no connection is open is told in two lines per
// channel: when discarding starts and, once a block gets through again, how
// much was lost.
TEST(SessionStream, AudioDiscardedWithoutAConnectionIsTold) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  timing.reconnect_delays[0] = 1s;  // the blocks of the wait surely go in during it
  WsTestServer server(scripted({
      ConnectionScript{.steps = {step::AwaitMessages{1}, step::Close{1000}}},
      ConnectionScript{},
  }));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  run.send(1, Channel::Them);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].ended_at.has_value(); }, 3s));
  // The closed connection refuses sends: noticed or not, these are dropped.
  for (std::int16_t marker = 200; marker < 220; ++marker) {  // during the wait
    run.send(marker, Channel::Them);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server.connections().size(), 1u);
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 5s, 2));
  run.send(2, Channel::Them);
  const std::string ended = "Them audio: dropping ended, 5.120 s dropped (no open connection)";
  eventually(
      [&] {
        const auto lines = diag.lines();
        return std::find(lines.begin(), lines.end(), ended) != lines.end();
      },
      5s);
  const auto lines = diag.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("Them audio: dropping started (no open connection)")),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ended), 1);
}

// Dropping that the capture paths count is told within a period wherever
// the session waits: on a stalled handshake, a stalled send, or before a
// retry. Each of those waits far longer than the test gives the lines.
TEST(SessionStream, DroppingIsToldWhereverTheSessionWaits) {
  struct Case {
    const char* name;
    ConnectionScript script;
    std::optional<Kind> wait_for;  // the status the step shows, if it lasts
  };
  const Case cases[] = {
      {"while the handshake stalls",
       ConnectionScript{.stall = ConnectionScript::Stall::AfterAccept, .steps = {}},
       Kind::Connecting},
      {"while the send stalls", ConnectionScript{.read_messages = false, .steps = {}},
       Kind::Streaming},
      {"while waiting to retry", ConnectionScript{.steps = {step::Close{1000}}}, std::nullopt},
  };
  ws::SessionTiming timing = fast_timing();
  timing.handshake_limit = 30s;
  timing.send_limit = 30s;
  timing.idle_limit = 30s;
  timing.reconnect_delays[0] = 30s;
  const std::string started = "You audio: dropping started (audio queue full or closed)";
  const std::string ended =
      "You audio: dropping ended, 0.256 s dropped (audio queue full or closed)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    WsTestServer server(scripted({c.script}));
    SessionHarness run(server.url(), {timing, {}});
    if (c.wait_for) {
      ASSERT_TRUE(run.wait_for_status(*c.wait_for, 3s));
    }
    ASSERT_TRUE(server.wait_until([](const auto& conns) { return !conns.empty(); }, 3s));
    if (!c.script.read_messages) {  // fills the socket's buffers until a send stalls
      for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 64; ++i)
          run.send(1);
        std::this_thread::sleep_for(5ms);
      }
    }
    if (!c.script.steps.empty()) {  // the server closes: the session waits to retry
      ASSERT_TRUE(
          server.wait_until([](const auto& conns) { return conns[0].ended_at.has_value(); }, 3s));
    }
    const auto told = [&](const std::string& line) {
      return eventually(
          [&] {
            const auto lines = diag.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
          },
          3s);
    };
    run.drops().note_dropped(Channel::You, queue::DropCause::QueueFullOrClosed,
                             queue::kFrameSamples);
    ASSERT_TRUE(told(started));
    run.drops().note_delivered(Channel::You, queue::DropCause::QueueFullOrClosed);
    ASSERT_TRUE(told(ended));
    EXPECT_EQ(diag.lines(), (std::vector<std::string>{started, ended}));
    EXPECT_EQ(server.connections().size(), 1u);  // still in the same step
    EXPECT_FALSE(run.task_finished());
  }
}

// A stretch still open when the session ends is told with what it dropped.
TEST(SessionStream, DroppingStillGoingWhenTheSessionEndsIsTold) {
  DiagCapture diag;
  WsTestServer server(scripted({ConnectionScript{}}));
  SessionHarness run(server.url(), {fast_timing(), {}});
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  run.drops().note_dropped(Channel::Them, queue::DropCause::QueueFullOrClosed,
                           3 * queue::kFrameSamples);
  run.close_queue();
  ASSERT_TRUE(run.wait_finished(3s));
  EXPECT_EQ(diag.lines(),
            (std::vector<std::string>{
                "Them audio: dropping started (audio queue full or closed)",
                "Them audio: dropping ended, 0.768 s dropped (audio queue full or closed)"}));
}

TEST(SessionStream, QueueClosingWhileStreamingSendsCloseWithoutCodeAndEndsIdle) {
  DiagCapture diag;
  WsTestServer server(scripted({ConnectionScript{}}));
  SessionHarness run(server.url(), {fast_timing(), {}});
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  run.send(5);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c[0].messages.empty(); }, 3s));
  run.close_queue();
  ASSERT_TRUE(run.wait_finished(3s));
  ASSERT_TRUE(run.wait_channel_closed(1s));
  EXPECT_EQ(run.current(), ws::Status::idle());
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].ended_at.has_value(); }, 3s));
  const ConnectionRecord record = server.connections()[0];
  EXPECT_TRUE(record.close_received);
  EXPECT_FALSE(record.close_code.has_value());
  EXPECT_TRUE(diag.lines().empty());  // not a "gave up"
}

TEST(SessionStream, QueueClosingWhileWaitingEndsIdleWithoutAnotherConnection) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  timing.reconnect_delays[0] = 2s;
  WsTestServer server(scripted({ConnectionScript{.steps = {step::Close{1000}}}}));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].ended_at; }, 3s));
  std::this_thread::sleep_for(50ms);
  run.close_queue();
  ASSERT_TRUE(run.wait_finished(1s));  // well before the 2 s delay
  EXPECT_EQ(run.current(), ws::Status::idle());
  EXPECT_EQ(server.connections().size(), 1u);
  EXPECT_TRUE(diag.lines().empty());
}

TEST(SessionStream, ReleasingTheTaskClosesTheQueueForProducers) {
  WsTestServer server(scripted({ConnectionScript{.steps = {step::Close{4000}}}}));
  SessionHarness run(server.url(), {fast_timing(), {}});
  ASSERT_TRUE(run.wait_finished(3s));
  EXPECT_FALSE(run.send(1));
}

// WebSocket text, binary and ping frames from the server change nothing;
// garbage that breaks the framing drops the connection like any read error.
TEST(SessionStream, InboundWebSocketFramesOtherThanCloseAreIgnored) {
  WsTestServer server(
      scripted({ConnectionScript{.steps = {
                                     step::SendText{"not json at all"},
                                     step::SendText{R"({"type":"stop"})"},
                                     step::SendBinary{std::string("\x00\x01\x02", 3)},
                                     step::SendPing{},
                                     step::Wait{50ms},
                                 }}}));
  SessionHarness run(server.url(), {fast_timing(), {}});
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  std::this_thread::sleep_for(150ms);
  run.send(9);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c[0].messages.empty(); }, 3s));
  EXPECT_EQ(server.connections().size(), 1u);
  EXPECT_FALSE(server.connections()[0].ended_at.has_value());
}

TEST(SessionStream, GarbageFromTheServerDropsTheConnectionAndReconnects) {
  // The closing handshake that follows a framing error waits for an answer
  // that never comes, for the idle limit.
  ws::SessionTiming timing = fast_timing();
  timing.idle_limit = 400ms;
  WsTestServer server(scripted({
      ConnectionScript{.steps = {step::SendGarbage{std::string("\xff\xff\xff\xff\xff\xff", 6)}}},
      ConnectionScript{},
  }));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return c.size() == 2 && c[1].upgraded_at; }, 3s));
}

// A peer that goes silent (reads nothing, answers no ping) is detected by the
// idle limit; one that stops reading while audio flows stalls the send,
// which the send limit catches. Both count as a dropped connection.
TEST(SessionStream, SilentOrStalledPeersAreDroppedAndReconnected) {
  ws::SessionTiming timing = fast_timing();
  timing.send_limit = 300ms;
  timing.idle_limit = 400ms;
  struct Case {
    const char* name;
    bool flood;
  };
  for (const Case c : {Case{"silent", false}, Case{"stops reading under load", true}}) {
    SCOPED_TRACE(c.name);
    WsTestServer server(
        scripted({ConnectionScript{.read_messages = false, .steps = {}}, ConnectionScript{}}));
    SessionHarness run(server.url(), {timing, {}});
    ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
    // Floods the queue (when the case asks) until the second connection.
    eventually(
        [&] {
          if (server.connections().size() >= 2)
            return true;
          if (c.flood) {
            for (int i = 0; i < 64; ++i)
              run.send(static_cast<std::int16_t>(i));
          }
          return false;
        },
        5s, 5ms);
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    const auto lasted = connections[1].accepted_at - *connections[0].upgraded_at;
    EXPECT_LT(lasted,
              std::max(timing.idle_limit, timing.send_limit) + timing.reconnect_delays[0] + 1s);
  }
}

TEST(SessionStream, AbortStopsWithoutPublishingOrCloseFrame) {
  struct Case {
    const char* name;
    ConnectionScript script;
    Kind wait_for;
  };
  const Case cases[] = {
      {"while streaming", ConnectionScript{}, Kind::Streaming},
      {"while the handshake stalls",
       ConnectionScript{.stall = ConnectionScript::Stall::AfterAccept, .steps = {}},
       Kind::Connecting},
      {"while the send stalls", ConnectionScript{.read_messages = false, .steps = {}},
       Kind::Streaming},
  };
  ws::SessionTiming timing = fast_timing();
  timing.handshake_limit = 30s;
  timing.send_limit = 30s;
  timing.idle_limit = 30s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    WsTestServer server(scripted({c.script}));
    SessionHarness run(server.url(), {timing, {}});
    ASSERT_TRUE(run.wait_for_status(c.wait_for, 3s));
    ASSERT_TRUE(server.wait_until([](const auto& conns) { return !conns.empty(); }, 3s));
    if (!c.script.read_messages) {
      for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 64; ++i)
          run.send(1);
        std::this_thread::sleep_for(5ms);
      }
    }
    std::this_thread::sleep_for(50ms);  // let the watcher record what came before
    const auto published_before = run.statuses().size();
    run.abort();
    ASSERT_TRUE(run.wait_finished(2s));
    ASSERT_TRUE(run.wait_channel_closed(1s));
    EXPECT_EQ(run.statuses().size(), published_before);
    EXPECT_FALSE(run.send(1));  // the queue closed for the producers
    EXPECT_TRUE(diag.lines().empty());
    const auto connections = server.connections();
    for (const auto& record : connections)
      EXPECT_FALSE(record.close_received);
  }
}

}  // namespace
}  // namespace vrn::test
