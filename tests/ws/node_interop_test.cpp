// The session against an independent WebSocket implementation: Node's `ws`.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "runtime/capture_counters.hpp"
#include "session_harness.hpp"

namespace vrn::test {
namespace {

// fgets returns at most 4095 characters at a time, so a longer line is joined from pieces until
// its newline. An empty result means either an empty line or the end of the output.
std::string read_line(FILE* pipe) {
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n')
      break;
  }
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  return line;
}

TEST(NodeInterop, EveryMessageIsAValidAudioOrStatisticsObject) {
  const auto here = std::filesystem::path(VRN_TESTS_DIR) / "ws";
  const auto script = here / "node_server.js";
  ASSERT_TRUE(std::filesystem::exists(here / ".." / "node" / "node_modules" / "ws"))
      << "run scripts/setup.sh";
  const std::string command = "/usr/bin/node " + script.string();
  // The deleter is pclose, which closes the pipe and waits for the child process to exit, also
  // when an assertion returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> node(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(node, nullptr);
  // Blocks until the script prints its first line, which is taken as the port.
  const std::string port = read_line(node.get());
  ASSERT_FALSE(port.empty());

  runtime::reset_for_new_session();
  runtime::GAP_FILLS.store(4);
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats({-2.25, 18.0, 12u, 0.0004, 1.0});
  {
    SessionHarness run("ws://127.0.0.1:" + port + "/ws/meeting/s1?role=audio&token=t",
                       {fast_timing(), {}}, aec);
    ASSERT_TRUE(run.wait_for_status(ws::Status::Kind::Streaming, 5s));
    const std::vector<std::int16_t> markers = {0, 1, -1, 32767, -32767, 1234, -2, 7};
    for (std::size_t i = 0; i < markers.size(); ++i) {
      // Even positions go to You and odd ones to Them, which gives the alternating channel list
      // expected below.
      ASSERT_TRUE(run.send(markers[i], i % 2 ? Channel::Them : Channel::You));
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(200ms);  // a few statistics ticks as well
    run.close_queue();
    ASSERT_TRUE(run.wait_finished(5s));
  }
  const std::string summary = read_line(node.get());
  SCOPED_TRACE(summary);
  // The summary is matched as plain text, so key order and spacing count. The comma in
  // `"audio":8,` keeps a count such as 80 from matching.
  EXPECT_NE(summary.find(R"("invalid":[])"), std::string::npos);
  EXPECT_NE(summary.find(R"("audio":8,)"), std::string::npos);
  // The number of statistics messages depends on timing, so it only has to differ from zero.
  EXPECT_EQ(summary.find(R"("stats":0,)"), std::string::npos);
  EXPECT_NE(summary.find(R"("first_samples":[0,1,-1,32767,-32767,1234,-2,7])"), std::string::npos);
  EXPECT_NE(summary.find(R"("channels":["You","Them","You","Them","You","Them","You","Them"])"),
            std::string::npos);
  EXPECT_NE(summary.find(R"("close_code":1005)"), std::string::npos);  // close frame without code
  EXPECT_NE(
      summary.find(
          R"("headers":["connection","host","sec-websocket-key","sec-websocket-version","upgrade"])"),
      std::string::npos);
  runtime::reset_for_new_session();
}

}  // namespace
}  // namespace vrn::test
