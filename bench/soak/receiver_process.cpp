#include "soak/receiver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "queue/audio_queue.hpp"

extern char** environ;

namespace vrn::bench::soak {
namespace {

// The receiver's recordings are 16-bit mono WAV files with a 44-byte header.
constexpr std::uintmax_t kWavHeaderBytes = 44;
constexpr std::string_view kListening = "listening on 127.0.0.1:";

}  // namespace

Result<std::unique_ptr<ReceiverProcess>> ReceiverProcess::start(const std::string& program,
                                                                const std::string& session,
                                                                const std::string& token) {
  char dir_template[] = "/tmp/vrn-soak-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr)
    return fail(std::string("cannot make the recording folder: ") + std::strerror(errno));
  const std::string out_dir = dir_template;
  std::vector<std::string> args = {program, "--session", session,  "--token", token,
                                   "--out", out_dir,     "--port", "0"};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const std::string log_path = out_dir + "/receiver.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail("cannot start " + program + ": " + std::strerror(spawned));
  }
  std::unique_ptr<ReceiverProcess> receiver(new ReceiverProcess(pid, pipe_fds[0], out_dir));
  const std::string ready = receiver->read_line();
  if (ready.rfind(kListening, 0) != 0)
    return fail("the receiver did not start: " + ready);
  receiver->port_ = static_cast<std::uint16_t>(std::stoul(ready.substr(kListening.size())));
  return receiver;
}

ReceiverProcess::ReceiverProcess(pid_t pid, int stdout_fd, std::string out_dir)
    : pid_(pid), stdout_fd_(stdout_fd), out_dir_(std::move(out_dir)) {}

ReceiverProcess::~ReceiverProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stdout_fd_);
}

std::string ReceiverProcess::wav_path(Channel channel) const {
  return out_dir_ + (channel == Channel::You ? "/You.wav" : "/Them.wav");
}

std::uint64_t ReceiverProcess::frames_recorded(Channel channel) const {
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(wav_path(channel), error);
  if (error || bytes < kWavHeaderBytes)
    return 0;
  return (bytes - kWavHeaderBytes) / sizeof(std::int16_t) / queue::kFrameSamples;
}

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
    if (got <= 0)
      return std::exchange(pending_, std::string());
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<std::map<std::string, std::string>> ReceiverProcess::stop() {
  ::kill(pid_, SIGTERM);
  std::map<std::string, std::string> summary;
  for (std::string line = read_line(); !line.empty(); line = read_line()) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      summary[line.substr(0, colon)] = line.substr(colon + 2);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("the receiver ended with status " + std::to_string(status));
  return summary;
}

}  // namespace vrn::bench::soak
