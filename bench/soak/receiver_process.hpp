// The development receiver run as a child process: started on an ephemeral
// loopback port with its recording, its output and its log in a fresh
// folder, stopped with SIGTERM, its summary read back from that folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace vrn::bench::soak {

class ReceiverProcess {
 public:
  static Result<std::unique_ptr<ReceiverProcess>> start(const std::string& program,
                                                        const std::string& session,
                                                        const std::string& token);
  // Kills a receiver still running; the recording folder is kept.
  ~ReceiverProcess();
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& out_dir() const { return out_dir_; }
  // The channel's recording, written as frames arrive.
  std::string wav_path(Channel channel) const;
  // Whole frames in the channel's recording so far.
  std::uint64_t frames_recorded(Channel channel) const;

  // SIGTERM, the summary as key → value, and the wait for the exit.
  Result<std::map<std::string, std::string>> stop();

 private:
  ReceiverProcess(pid_t pid, std::string out_dir);

  pid_t pid_ = -1;
  std::string out_dir_;
  std::uint16_t port_ = 0;
};

}  // namespace vrn::bench::soak
