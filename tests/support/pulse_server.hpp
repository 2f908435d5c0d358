// Private PulseAudio servers for the tests, made by scripts/pulse-server.sh:
// the shared ones the CTest fixtures start, and throwaway ones for tests that
// break their server. The client settings always come from the script's
// `env` command, so the tests and the script cannot disagree on them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vrn::test {

// The variables (name, value) that point a PulseAudio client at the server
// in `dir`; empty when the script fails.
std::vector<std::pair<std::string, std::string>> pulse_environment(const std::string& dir);

// Points this process's PulseAudio clients at the server in `dir`.
void use_pulse_server(const std::string& dir);

// The fixture's server (VRN_PULSE_DIR); false when the test runs without it.
bool use_shared_pulse_server();

// A server of its own in a fresh folder, stopped on destruction.
class OwnPulseServer {
 public:
  OwnPulseServer();
  ~OwnPulseServer();
  OwnPulseServer(const OwnPulseServer&) = delete;
  OwnPulseServer& operator=(const OwnPulseServer&) = delete;

  bool started() const { return started_; }
  void stop();
  // Starts the server again in the same folder, with the same devices.
  bool restart();

 private:
  std::string dir_;
  bool started_ = false;
};

// Runs a command line with the current environment; returns its exit status.
int run(const std::string& command);
// `pactl <arguments>`, true on success.
bool pactl(const std::string& arguments);
// What the server and, on PipeWire, its session manager take as the default
// devices, for failure messages of tests that change them.
std::string default_devices_report();
// Unloads the module that made the sink or source `name` (the microphone is
// a different module on PulseAudio and on PipeWire); true on success.
bool unload_device(const std::string& name);

// Plays mono float32 samples into `sink` and waits until playback ends.
bool play(const std::string& sink, std::span<const float> samples, std::uint32_t rate);

// A test signal: a few tones with unrelated frequencies, peaks at most 0.5
// (some servers raise a mono stream by 3 dB on its way to a mono monitor).
std::vector<float> test_signal(std::size_t count, std::uint32_t rate, std::uint32_t seed);

}  // namespace vrn::test
