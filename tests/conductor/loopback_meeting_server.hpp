// A minimal meeting service on 127.0.0.1 for the conductor's tests: it
// answers WebSocket upgrades (or refuses them with 401), counts the audio
// messages it receives and can end every open connection with a close code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrn::conductor::test {

class LoopbackMeetingServer {
 public:
  LoopbackMeetingServer();
  ~LoopbackMeetingServer();
  LoopbackMeetingServer(const LoopbackMeetingServer&) = delete;
  LoopbackMeetingServer& operator=(const LoopbackMeetingServer&) = delete;

  std::uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port>/ws/meeting/<session>?…
  std::string url_for(const std::string& session) const;

  // Upgrades from now on are answered with 401 instead of 101.
  void refuse_pairing(bool refuse) { refuse_.store(refuse); }
  // Sends a close frame with `code` on every open connection.
  void close_all(std::uint16_t code);

  int upgrades() const { return upgrades_.load(); }
  int audio_messages() const { return audio_messages_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<int> upgrades_{0};
  std::atomic<int> audio_messages_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vrn::conductor::test
