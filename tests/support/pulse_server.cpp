/*
 * Drives a PulseAudio server through a shell script and the PulseAudio command-line tools. The
 * script prints `export` lines, which are parsed and put into this process's environment; commands
 * run later inherit them, so a server has to be selected before `pactl` or `play` can reach it. An
 * own server lives in a temporary folder that serves as its identity for start, stop and restart.
 * Failures come back as false, an empty list or -1 instead of exceptions.
 */
#include "support/pulse_server.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <utility>


namespace vrn::test {
namespace {

std::string script() {
  const char* path = std::getenv("VRN_PULSE_SCRIPT");
  return path ? path : VRN_TESTS_DIR "/../scripts/pulse-server.sh";
}

// Runs the script; the `export NAME=value` lines it prints, in order.
// Empty when the script fails or prints none.
std::vector<std::pair<std::string, std::string>> exports_of(const std::string& command) {
  std::vector<std::pair<std::string, std::string>> exports;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return exports;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (text.rfind("export ", 0) != 0)
      continue;
    // The prefix "export " is 7 characters long, so "export A=b" has its '=' at index 8, giving a
    // name of 8 - 7 = 1 character, "A", and the value "b". Splitting at the first '=' keeps later
    // ones in the value.
    auto equals = text.find('=');
    std::string name = text.substr(7, equals - 7);
    std::string value = text.substr(equals + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
      value.pop_back();
    exports.emplace_back(std::move(name), std::move(value));
  }
  // The script's exit status is known only once the pipe is closed, so lines already collected are
  // dropped if it failed; callers never see half a set.
  if (pclose(pipe) != 0)
    exports.clear();
  return exports;
}

// Runs the script and applies the exports it prints; false when there are none.
bool apply_exports(const std::string& command) {
  const auto exports = exports_of(command);
  for (const auto& [name, value] : exports)
    setenv(name.c_str(), value.c_str(), 1);
  return !exports.empty();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pulse_environment(const std::string& dir) {
  return exports_of(script() + " env '" + dir + "'");
}

void use_pulse_server(const std::string& dir) {
  apply_exports(script() + " env '" + dir + "'");
}

bool use_shared_pulse_server() {
  const char* dir = std::getenv("VRN_PULSE_DIR");
  if (dir == nullptr)
    return false;
  use_pulse_server(dir);
  // Asks the server for its state, so a folder whose server no longer answers also gives false.
  return pactl("info >/dev/null");
}

// When no folder can be made, `dir_` stays empty and `started_` false, and the destructor then has
// nothing to stop or remove. Callers check `started()`, as nothing is thrown.
OwnPulseServer::OwnPulseServer() {
  char pattern[] = "/tmp/vrn-pulse-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    return;
  dir_ = pattern;
  restart();
}

bool OwnPulseServer::restart() {
  started_ = apply_exports(script() + " start '" + dir_ + "'");
  return started_;
}

// The server is stopped before its folder is removed, since the stop command is given that folder.
// The error code overload keeps a failed removal from throwing out of the destructor.
OwnPulseServer::~OwnPulseServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void OwnPulseServer::stop() {
  if (started_)
    run(script() + " stop '" + dir_ + "'");
  started_ = false;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal has no exit status and gives -1, which no normal exit can produce,
  // as those lie between 0 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool pactl(const std::string& arguments) {
  return run("pactl " + arguments) == 0;
}

// Exit statuses are ignored: where `pw-metadata` is absent, the second command adds nothing and
// the report holds just the `pactl` lines.
std::string default_devices_report() {
  std::string report;
  FILE* pipe = popen(
      "pactl info 2>&1 | grep '^Default S'; "
      "pw-metadata -n default 0 2>/dev/null | grep -o \"key:'default[^ ]* value:'[^']*'\"",
      "r");
  if (pipe == nullptr)
    return report;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr)
    report += line;
  pclose(pipe);
  return report;
}

bool unload_device(const std::string& name) {
  // The name must be followed by a blank, a tab or the line's end, so "mic" does not match a
  // module that made "mic2".
  return run("pactl unload-module $(pactl list short modules | awk '/(sink|source)_name=" + name +
             "([ \t]|$)/ {print $1}')") == 0;
}

bool play(const std::string& sink, std::span<const float> samples, std::uint32_t rate) {
  // From a file and with a generous buffer: a player that runs dry makes the
  // server play silence, which capture would rightly pass on.
  char path[] = "/tmp/vrn-play-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return false;
  FILE* file = fdopen(fd, "wb");
  std::size_t written = fwrite(samples.data(), sizeof(float), samples.size(), file);
  // Closing flushes the buffered samples; the player opens the file by its path and would
  // otherwise miss the tail.
  fclose(file);
  std::ostringstream command;
  command << "paplay --raw --format=float32le --channels=1 --rate=" << rate
          << " --latency-msec=1000 --device=" << sink << " " << path;
  bool played = written == samples.size() && run(command.str()) == 0;
  unlink(path);
  return played;
}

std::vector<float> test_signal(std::size_t count, std::uint32_t rate, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> frequency(150.0, 3000.0);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  struct Tone {
    double frequency, phase;
  };
  std::vector<Tone> tones;
  for (int i = 0; i < 7; ++i)
    tones.push_back({frequency(random), phase(random)});
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / rate;
    double sum = 0;
    for (const auto& tone : tones)
      sum += std::sin(6.283185307179586 * tone.frequency * t + tone.phase);
    // Seven sines sum to at most 7 in magnitude, and 0.5 * 7 / 7 = 0.5 bounds the peak whatever
    // the phases are.
    samples[i] = static_cast<float>(0.5 * sum / static_cast<double>(tones.size()));
  }
  return samples;
}

}  // namespace vrn::test
