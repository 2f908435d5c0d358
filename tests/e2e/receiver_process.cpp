/*
 * Runs the receiver program as a child process for a test. The constructor starts it with its
 * output on a pipe and waits for the line that names its port; stop() ends it and returns its
 * printed summary, and the destructor kills it if stop() was not called. read_line() serves both
 * steps and shares the pending_ buffer between them.
 */
#include "receiver_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vrn::test {

ReceiverProcess::ReceiverProcess(const std::string& session, const std::string& token,
                                 const std::vector<std::string>& extra_args) {
  char dir_template[] = "/tmp/vrn-receiver-XXXXXX";
  out_dir_ = ::mkdtemp(dir_template);
  // A receiver left behind by a crashed test ends by itself.
  std::vector<std::string> args = {
      VRN_RECEIVER_PATH, "--session", session, "--token",    token, "--out",
      out_dir_,          "--port",    "0",     "--duration", "120"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers lead into the strings of args, so args must not change or go away until the
  // spawn call has returned.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string log_path = out_dir_ + "/receiver.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The child has its own copy of the write end by now. The parent closes its copy, or read_line()
  // would never see the end of the stream after the receiver exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  if (spawned != 0)
    throw std::runtime_error("cannot start the receiver");
  // Blocks until the receiver is listening. If it exits first, the result lacks the prefix and the
  // check below throws.
  const std::string ready = read_line();
  const std::string prefix = "listening on 127.0.0.1:";
  if (ready.rfind(prefix, 0) != 0)
    throw std::runtime_error("receiver said: " + ready);
  port_ = static_cast<unsigned>(std::stoul(ready.substr(prefix.size())));
}

ReceiverProcess::~ReceiverProcess() {
  // stop() sets pid_ to -1 after reaping the child, so a process id that may have been reused is
  // not signalled here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0)
    ::close(stdout_fd_);
  std::filesystem::remove_all(out_dir_);
}

std::string ReceiverProcess::stderr_text() const {
  std::ifstream log(out_dir_ + "/receiver.log");
  return std::string(std::istreambuf_iterator<char>(log), {});
}

// Returns one line without its newline and keeps what was read beyond it for the next call. At the
// end of the stream or on a read error it returns the unfinished rest, then empty strings, so
// callers cannot tell a blank line from the end.
std::string ReceiverProcess::read_line() {
  for (;;) {
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
    if (got <= 0) {
      std::string rest = std::move(pending_);
      pending_.clear();
      return rest;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::map<std::string, std::string> ReceiverProcess::stop() {
  ::kill(pid_, SIGTERM);
  std::map<std::string, std::string> summary;
  // Reading comes before the wait so that the receiver cannot block on a full pipe. A line such as
  // "frames: 12" becomes frames -> 12, lines without ": " are dropped, and a repeated key keeps
  // its last value.
  for (std::string line = read_line(); !line.empty(); line = read_line()) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      summary[line.substr(0, colon)] = line.substr(colon + 2);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The receiver has to handle SIGTERM and exit with 0; death by the signal fails the test, though
  // the summary is still returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "receiver exit status " << status;
  return summary;
}

}  // namespace vrn::test
