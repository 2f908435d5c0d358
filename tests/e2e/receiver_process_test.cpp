// Running the receiver as a child process: the errors say how a child that
// misbehaved ended, and the recording folder goes with the process unless it
// is kept.
#include "common/receiver_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "receiver_under_test.hpp"

namespace vrn::test {
namespace {

// Writes a stand-in for the receiver to `path`: `prelude`, then the line that
// says where it listens, then an idle wait that its traps interrupt.
void write_fake_receiver(const std::string& path, const std::string& prelude) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << prelude << "\necho 'listening on 127.0.0.1:1'\n"
                      << "while :; do sleep 1 & wait; done\n";
  ::chmod(path.c_str(), 0700);
}

TEST(ReceiverProcess, SaysHowTheChildEnded) {
  const struct {
    const char* prelude;
    const char* start_error;  // null: it starts, and `stop_error` is stop's
    const char* stop_error;
  } cases[] = {
      {"echo 'unknown option' >&2; exit 2",
       "the receiver exited with status 2 before it listened; its log ends: unknown option",
       nullptr},
      {"echo hello", "the receiver said \"hello\" instead of where it listens", nullptr},
      {"trap 'exit 3' TERM", nullptr, "the receiver exited with status 3"},
      {"trap 'kill -KILL $$' TERM", nullptr, "the receiver was killed by signal 9 (Killed)"},
      {"trap 'exit 0' TERM", nullptr, "the receiver wrote no summary"},
  };
  // Named after this process, so that another run of the test leaves it alone.
  const std::string script =
      ::testing::TempDir() + "/fake-receiver-" + std::to_string(::getpid()) + ".sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prelude);
    write_fake_receiver(script, c.prelude);
    auto receiver = ReceiverProcess::start(script, "s", "tok");
    if (c.start_error) {
      ASSERT_FALSE(receiver);
      EXPECT_EQ(receiver.error(), c.start_error);
      continue;
    }
    ASSERT_TRUE(receiver) << receiver.error();
    EXPECT_EQ((*receiver)->port(), 1u);
    auto summary = (*receiver)->stop();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), c.stop_error);
    EXPECT_EQ((*receiver)->stop().error(), "the receiver is not running");
  }
  std::filesystem::remove(script);
}

TEST(ReceiverProcess, RemovesItsFolderUnlessKept) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    auto receiver = start_receiver("s", "tok");
    ASSERT_NE(receiver, nullptr);
    const std::string out_dir = receiver->out_dir();
    ASSERT_TRUE(std::filesystem::exists(out_dir + "/receiver.log"));
    if (keep)
      receiver->keep_out_dir();
    receiver.reset();
    EXPECT_EQ(std::filesystem::exists(out_dir), keep);
    std::filesystem::remove_all(out_dir);
  }
}

}  // namespace
}  // namespace vrn::test
