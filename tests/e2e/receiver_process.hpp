// The receiver program run as a child process for a test: started on an
// ephemeral loopback port, stopped with SIGTERM, its summary read back.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vrn::test {

class ReceiverProcess {
 public:
  // Extra arguments follow --session, --token, --out and --port 0.
  ReceiverProcess(const std::string& session, const std::string& token,
                  const std::vector<std::string>& extra_args = {});
  ~ReceiverProcess();
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  unsigned port() const { return port_; }
  const std::string& out_dir() const { return out_dir_; }
  // What the receiver has written to standard error so far.
  std::string stderr_text() const;

  // SIGTERM, wait for exit, and the summary as key → value.
  std::map<std::string, std::string> stop();

 private:
  std::string read_line();

  std::string out_dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  unsigned port_ = 0;
  std::string pending_;
};

}  // namespace vrn::test
