// The helper's socket session against the development receiver: everything
// the session sends passes the receiver's strict checks, and the receiver's
// close codes steer the session as the service's would.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "aec/aec_processor.hpp"
#include "queue/audio_queue.hpp"
#include "receiver_under_test.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "ws/session.hpp"
#include "ws/status_channel.hpp"

namespace vrn::test {
namespace {

using namespace std::chrono_literals;

class FixedStatsAec final : public aec::AecProcessor {
 public:
  Result<void> analyze_render(std::span<const float, aec::kBlockSamples>) override { return {}; }
  Result<void> process_capture(std::span<float, aec::kBlockSamples>) override { return {}; }
  aec::AecStats stats() override { return {12.5, -3.0, 48u, 0.85, std::nan("")}; }
  Result<void> reinitialize() override { return {}; }
};

struct Session {
  runtime::Runtime runtime;
  std::optional<queue::AudioSender> audio_tx;
  runtime::TaskHandle task;

  // With `production_timing` the session runs with its default options, as
  // the helper starts it; otherwise with short periods.
  Session(unsigned port, const std::string& token, bool production_timing = false,
          std::chrono::milliseconds stats_period = 300ms) {
    auto [tx, rx] = queue::make_audio_queue().value();
    audio_tx = std::move(tx);
    auto [status_tx, status_rx] = ws::make_status_channel();
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(port) + "/ws/meeting/s?role=audio&token=" + token;
    auto aec = std::make_shared<FixedStatsAec>();
    if (production_timing) {
      task = runtime.spawn(ws::run_session(url, "s", std::move(rx), std::move(status_tx), aec));
      return;
    }
    ws::SessionOptions options;
    options.timing.stats_period = stats_period;
    options.timing.reconnect_delays.fill(100ms);
    task =
        runtime.spawn(ws::run_session(url, "s", std::move(rx), std::move(status_tx), aec, options));
  }

  // Offers frames until `count` were taken, pacing like capture does.
  void stream(int count, Channel channel) {
    const std::vector<std::int16_t> frame(queue::kFrameSamples, 1234);
    for (int sent = 0; sent < count;) {
      if (audio_tx->try_send(channel, frame))
        ++sent;
      std::this_thread::sleep_for(5ms);
    }
  }

  bool wait_finished(std::chrono::milliseconds limit) const {
    return test::eventually([&] { return task.finished(); }, limit);
  }
};

bool wait_for_log(const ReceiverProcess& receiver, const std::string& text,
                  std::chrono::milliseconds limit) {
  return test::eventually([&] { return receiver.stderr_text().find(text) != std::string::npos; },
                          limit, 20ms);
}

TEST(SessionAgainstReceiver, EveryMessagePassesTheStrictChecks) {
  const auto receiver = start_receiver("s", "tok");
  ASSERT_NE(receiver, nullptr);
  Session session(receiver->port(), "tok");
  ASSERT_TRUE(wait_for_log(*receiver, "connection 1 opened", 5s));
  session.stream(20, Channel::You);
  session.stream(20, Channel::Them);
  std::this_thread::sleep_for(700ms);  // at least two statistics periods
  session.audio_tx.reset();            // the queue closes: a code-less close frame
  ASSERT_TRUE(session.wait_finished(5s));
  auto summary = stop_receiver(*receiver);
  EXPECT_EQ(summary["connections"], "1");
  EXPECT_EQ(summary["malformed_messages"], "0");
  EXPECT_EQ(summary["handshake_violations"], "0");
  EXPECT_EQ(summary["frames_you"], "20");
  EXPECT_EQ(summary["frames_them"], "20");
  EXPECT_GE(std::stoi(summary["stats_messages"]), 2);
  EXPECT_EQ(summary["client_closes"], "1");
  EXPECT_EQ(summary["client_closes_with_code"], "0");

  std::ifstream csv(receiver->out_dir() + "/aec_stats.csv");
  std::string header, row;
  std::getline(csv, header);
  std::getline(csv, row);
  EXPECT_EQ(row.substr(row.find(',')), ",1,12.500,-3.000,48,0.850,null,0,0,0");
}

TEST(SessionAgainstReceiver, DefaultOptionsStreamAndEndCleanly) {
  const auto receiver = start_receiver("s", "tok");
  ASSERT_NE(receiver, nullptr);
  Session session(receiver->port(), "tok", /*production_timing=*/true);
  ASSERT_TRUE(wait_for_log(*receiver, "connection 1 opened", 5s));
  session.stream(3, Channel::Them);
  session.audio_tx.reset();
  ASSERT_TRUE(session.wait_finished(5s));
  auto summary = stop_receiver(*receiver);
  EXPECT_EQ(summary["malformed_messages"], "0");
  EXPECT_EQ(summary["frames_them"], "3");
  EXPECT_EQ(summary["client_closes"], "1");
}

TEST(SessionAgainstReceiver, CloseCodesDecideBetweenReconnectAndGivingUp) {
  const struct {
    const char* code;
    const char* connections;
    bool session_ends;
  } cases[] = {
      {"1000", "2", false},  // dropped: reconnect after the back-off
      {"4000", "1", true},   // the meeting is over
  };
  for (const auto& c : cases) {
    const auto receiver = start_receiver(
        "s", "tok", {"--close-after", "0.3", "--close-code", c.code, "--close-times", "1"});
    ASSERT_NE(receiver, nullptr);
    // No statistics while the close arrives: a send that fails because the
    // close came in first counts as a drop, whatever the close code said.
    Session session(receiver->port(), "tok", false, 10s);
    if (c.session_ends) {
      EXPECT_TRUE(session.wait_finished(5s)) << c.code;
    } else {
      EXPECT_TRUE(wait_for_log(*receiver, "connection 2 opened", 5s)) << c.code;
      EXPECT_FALSE(session.task.finished()) << c.code;
    }
    session.task.cancel();
    ASSERT_TRUE(session.wait_finished(5s));
    auto summary = stop_receiver(*receiver);
    EXPECT_EQ(summary["connections"], c.connections) << c.code;
    EXPECT_EQ(summary["server_closes"], "1") << c.code;
  }
}

}  // namespace
}  // namespace vrn::test
