// The development receiver run as a child process: started on an ephemeral
// loopback port with its recording, its output and its log in a fresh
// folder, stopped with SIGTERM, its summary read back from that folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace vrn::tools {

class ReceiverProcess {
 public:
  // Runs `program` with --session, --token, --out (the fresh folder) and
  // --port 0, then `extra_args`; returns once it listens, or with how it
  // ended when it never did.
  static Result<std::unique_ptr<ReceiverProcess>> start(
      const std::string& program, const std::string& session, const std::string& token,
      const std::vector<std::string>& extra_args = {});
  // Kills a receiver still running and removes the folder, unless
  // keep_out_dir() was called.
  ~ReceiverProcess();
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& out_dir() const { return out_dir_; }
  // The folder outlives this object, for a look at what was recorded.
  void keep_out_dir() { keep_out_dir_ = true; }
  // What the receiver has written to standard error so far.
  std::string stderr_text() const;
  // The channel's recording, written as frames arrive.
  std::string wav_path(Channel channel) const;
  // Whole frames in the channel's recording so far.
  std::uint64_t frames_recorded(Channel channel) const;

  // SIGTERM, the wait for the exit, and the summary as key → value; an error
  // when the receiver did not end cleanly or wrote no summary.
  Result<std::map<std::string, std::string>> stop();

 private:
  ReceiverProcess(pid_t pid, std::string out_dir);
  // Reaps the child if it has ended: its wait status, or nothing while it runs.
  std::optional<int> reap();

  pid_t pid_ = -1;
  std::string out_dir_;
  std::uint16_t port_ = 0;
  bool keep_out_dir_ = false;
};

}  // namespace vrn::tools
