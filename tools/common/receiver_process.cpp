/*
 * Runs the receiver program as a child process and collects what it leaves behind. Starting it
 * makes a temporary folder for its recordings, output and log, spawns it and waits for the line
 * naming its port. Stopping it sends SIGTERM, waits for a clean exit and reads the summary file.
 * The process id is the shared state: it is positive while the child has still to be reaped and -1
 * afterwards, which tells the stop and the destructor whether there is a process to signal.
 */
#include "common/receiver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "common/wire_check.hpp"

extern char** environ;

namespace vrn::tools {
namespace {

using namespace std::chrono_literals;

// The receiver's recordings are 16-bit mono WAV files with a 44-byte header.
constexpr std::uintmax_t kWavHeaderBytes = 44;
// The port must follow directly and end the line.
constexpr std::string_view kListening = "listening on 127.0.0.1:";
// Generous, so that a loaded machine only makes the waits longer: the stop
// includes the recogniser finishing what it was given.
constexpr std::chrono::seconds kStartLimit{30};
constexpr std::chrono::seconds kStopLimit{60};

// Polls `condition` until it holds (true) or `limit` has passed (false).
template <class Condition>
bool poll_until(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tried before the clock is checked, so it runs at least once even when the
    // limit is already over.
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Takes the raw status from waitpid, not an exit code; the macros tell a normal exit from a death
// by signal.
std::string how_it_ended(int status) {
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           ::strsignal(WTERMSIG(status)) + ")";
  return "ended with wait status " + std::to_string(status);
}

// The last line of the receiver's log, which says why it gave up, if anything.
std::string last_words(const std::string& log) {
  // Trailing newlines are skipped first: for "a\nb\n\n" the end is at b, the newline before it is
  // at index 1, and the result is "b". An empty log adds nothing to the message.
  const std::size_t end = log.find_last_not_of('\n');
  if (end == std::string::npos)
    return "";
  const std::size_t newline = log.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return "; its log ends: " + log.substr(begin, end + 1 - begin);
}

}  // namespace

Result<std::unique_ptr<ReceiverProcess>> ReceiverProcess::start(
    const std::string& program, const std::string& session, const std::string& token,
    const std::vector<std::string>& extra_args) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char dir_template[] = "/tmp/vrn-receiver-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr)
    return fail(std::string("cannot make the recording folder: ") + std::strerror(errno));
  const std::string out_dir = dir_template;
  // Port 0 lets the system pick a free port, which is why the real one has to be read from the
  // receiver's output.
  std::vector<std::string> args = {program, "--session", session,  "--token", token,
                                   "--out", out_dir,     "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Standard output goes to a file rather than a pipe, so that the receiver
  // never blocks on output nobody reads (its captions go there too).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = out_dir + "/receiver.out";
  const std::string log_path = out_dir + "/receiver.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno. Nothing owns the folder yet, so
  // it is removed here.
  if (spawned != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(out_dir, ignored);
    return fail("cannot start " + program + ": " + std::strerror(spawned));
  }
  // From here on the object owns both child and folder: each failed return below kills the child
  // and deletes the folder. The log's last line is therefore copied into the message before that
  // happens.
  std::unique_ptr<ReceiverProcess> receiver(new ReceiverProcess(pid, out_dir));

  // Its first whole line says where it listens.
  std::string ready;
  std::optional<int> ended;
  const bool settled = poll_until(
      [&] {
        // The file is read afresh on each poll. Reaching its end within the line means the newline
        // is not written yet, so a port cut off halfway is not taken for the whole number.
        std::ifstream out(out_path);
        if (std::getline(out, ready) && !out.eof())
          return true;
        // An early exit ends the wait at once instead of using up the limit.
        ended = receiver->reap();
        return ended.has_value();
      },
      kStartLimit);
  // Checked first, because the poll also counts as settled when the child has ended.
  if (ended)
    return fail("the receiver " + how_it_ended(*ended) + " before it listened" +
                last_words(receiver->stderr_text()));
  if (!settled)
    return fail("the receiver did not listen within " + std::to_string(kStartLimit.count()) + " s" +
                last_words(receiver->stderr_text()));
  const char* const end = ready.data() + ready.size();
  // The min keeps the start inside a line shorter than the prefix; the prefix itself is checked
  // just below. Digits must run to the end of the line, so "80x" is refused.
  const auto parsed = std::from_chars(ready.data() + std::min(kListening.size(), ready.size()), end,
                                      receiver->port_);
  if (!ready.starts_with(kListening) || parsed.ec != std::errc() || parsed.ptr != end)
    return fail("the receiver said \"" + ready + "\" instead of where it listens");
  return receiver;
}

ReceiverProcess::ReceiverProcess(pid_t pid, std::string out_dir)
    : pid_(pid), out_dir_(std::move(out_dir)) {}

// The child gets no chance to finish here; call stop() first when its summary matters. The wait
// after the kill keeps it from staying behind as a zombie. The check on the id matters, since kill
// with -1 would signal every process this user may signal.
ReceiverProcess::~ReceiverProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!keep_out_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(out_dir_, ignored);
  }
}

// Does not block: empty while the child runs. The status can be collected only once, so the caller
// has to keep it.
std::optional<int> ReceiverProcess::reap() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_)
    return std::nullopt;
  // Once reaped, the number may be given to another process, so it must not be signalled or waited
  // for again.
  pid_ = -1;
  return status;
}

std::string ReceiverProcess::stderr_text() const {
  std::ifstream log(out_dir_ + "/receiver.log");
  return std::string(std::istreambuf_iterator<char>(log), {});
}

std::string ReceiverProcess::wav_path(Channel channel) const {
  return out_dir_ + "/" + std::string(wire_name(channel)) + ".wav";
}

// Goes by the file's size, not its header, and rounds down to whole frames. A file that is missing
// or shorter than its header counts as 0.
std::uint64_t ReceiverProcess::frames_recorded(Channel channel) const {
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(wav_path(channel), error);
  if (error || bytes < kWavHeaderBytes)
    return 0;
  return (bytes - kWavHeaderBytes) / sizeof(std::int16_t) / kFrameSamples;
}

// Works once: after the child is reaped, another call fails. If the wait runs out, the child is
// still owned and the destructor kills it.
Result<std::map<std::string, std::string>> ReceiverProcess::stop() {
  if (pid_ <= 0)
    return fail("the receiver is not running");
  ::kill(pid_, SIGTERM);
  std::optional<int> status;
  if (!poll_until([&] { return (status = reap()).has_value(); }, kStopLimit))
    return fail("the receiver did not end within " + std::to_string(kStopLimit.count()) +
                " s of SIGTERM" + last_words(stderr_text()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return fail("the receiver " + how_it_ended(*status) + last_words(stderr_text()));
  // It writes its summary there as well as to standard output before it exits.
  std::ifstream file(out_dir_ + "/summary.txt");
  std::map<std::string, std::string> summary;
  // Splits at the first ": ", so "connections: 1" gives the key "connections" and the value "1",
  // and a value may itself contain ": ". Lines without it are skipped, and a repeated key keeps
  // its last value.
  for (std::string line; std::getline(file, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      summary[line.substr(0, colon)] = line.substr(colon + 2);
  }
  if (summary.empty())
    return fail("the receiver wrote no summary");
  return summary;
}

}  // namespace vrn::tools
