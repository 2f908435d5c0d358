/*
 * Spawns the receiver, learns its port from its redirected output, gauges progress by the size of
 * its recordings and collects its summary after it exits. Parent and child exchange data through
 * files in one temporary folder, and control through signals. pid_ records whether there is still
 * a child to reap: it is set once the spawn succeeds and goes back to -1 in stop().
 */
#include "soak/receiver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "queue/audio_queue.hpp"

extern char** environ;

namespace vrn::bench::soak {
namespace {

using namespace std::chrono_literals;

// The receiver's recordings are 16-bit mono WAV files with a 44-byte header.
constexpr std::uintmax_t kWavHeaderBytes = 44;
constexpr std::string_view kListening = "listening on 127.0.0.1:";
constexpr std::chrono::seconds kStartLimit{10};

}  // namespace

Result<std::unique_ptr<ReceiverProcess>> ReceiverProcess::start(const std::string& program,
                                                                const std::string& session,
                                                                const std::string& token) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/vrn-soak-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr)
    return fail(std::string("cannot make the recording folder: ") + std::strerror(errno));
  const std::string out_dir = dir_template;
  std::vector<std::string> args = {program, "--session", session,  "--token", token,
                                   "--out", out_dir,     "--port", "0"};
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = out_dir + "/receiver.out";
  const std::string log_path = out_dir + "/receiver.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, hence strerror(spawned) and not errno. The
  // program is taken as a path, without a PATH search.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return fail("cannot start " + program + ": " + std::strerror(spawned));
  // From here the object owns the child, so the failure return below also kills and reaps it.
  std::unique_ptr<ReceiverProcess> receiver(new ReceiverProcess(pid, out_dir));

  // Its first line says where it listens.
  std::string ready;
  for (const auto end = std::chrono::steady_clock::now() + kStartLimit;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    // Opened afresh on each try, since the child creates the file and it may not exist yet.
    std::ifstream out(out_path);
    // Reaching the end of the file means the newline is not there yet, and the port could be cut
    // short: 4012 instead of 40123.
    if (std::getline(out, ready) && !out.eof())
      break;
    ready.clear();
  }
  // After a timeout ready is empty, so this one test covers both silence and a wrong first line.
  if (ready.rfind(kListening, 0) != 0)
    return fail("the receiver did not start: " + ready);
  receiver->port_ = static_cast<std::uint16_t>(std::stoul(ready.substr(kListening.size())));
  return receiver;
}

ReceiverProcess::ReceiverProcess(pid_t pid, std::string out_dir)
    : pid_(pid), out_dir_(std::move(out_dir)) {}

ReceiverProcess::~ReceiverProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ReceiverProcess::wav_path(Channel channel) const {
  return out_dir_ + (channel == Channel::You ? "/You.wav" : "/Them.wav");
}

std::uint64_t ReceiverProcess::frames_recorded(Channel channel) const {
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(wav_path(channel), error);
  // A file shorter than its header would make the unsigned subtraction below wrap around.
  if (error || bytes < kWavHeaderBytes)
    return 0;
  // Division drops a frame still being written: with 320 samples a frame, 1500 bytes give 1456 / 2
  // / 320 = 2.
  return (bytes - kWavHeaderBytes) / sizeof(std::int16_t) / queue::kFrameSamples;
}

Result<std::map<std::string, std::string>> ReceiverProcess::stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped, so the destructor must not signal this id, which the system may reuse.
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("the receiver ended with status " + std::to_string(status));
  // It writes its summary there too before it exits.
  std::ifstream file(out_dir_ + "/summary.txt");
  std::map<std::string, std::string> summary;
  for (std::string line; std::getline(file, line);) {
    // Splits at the first separator only: "a: b: c" gives key "a" and value "b: c". Lines without
    // one are skipped.
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      summary[line.substr(0, colon)] = line.substr(colon + 2);
  }
  if (summary.empty())
    return fail("the receiver wrote no summary");
  return summary;
}

}  // namespace vrn::bench::soak
