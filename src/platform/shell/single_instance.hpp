// One helper per user. The first start holds a lock in a directory private
// to the user and listens on a local socket beside it; a later start hands
// its command line and working directory to that instance and ends.
//
// The directory must be a real directory owned by this user with no access
// for anyone else, so no other local user can reach the socket and start a
// session in this user's name; accepted peers are checked again by uid.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

class QLocalServer;

namespace vrn::platform::shell {

struct SecondStart {
  std::vector<std::string> arguments;  // without the program name
  std::string working_dir;
};

using SecondStartHandler = std::function<void(SecondStart)>;

// `$XDG_RUNTIME_DIR/vrn-helper` when the runtime directory is usable (it
// passes check_private_dir). Otherwise a directory under the user's own
// home, never a shared one such as /tmp where another user could take the
// name first: `$XDG_STATE_HOME/vrn-helper`, else
// `$HOME/.local/state/vrn-helper` (home from the password database when
// HOME is unset); its missing parents are created with mode 0700.
Result<std::string> default_instance_dir();

// Creates `dir` with mode 0700 when missing, then check_private_dir.
Result<void> ensure_private_dir(const std::string& dir);

// Fails unless `dir` is a directory (not a link) owned by this user that
// nobody else may enter.
Result<void> check_private_dir(const std::string& dir);

// The running instance: holds the lock and accepts hand-overs on the main
// thread's event loop while it lives.
class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  friend Result<std::unique_ptr<InstanceListener>> claim_single_instance(const std::string&,
                                                                         const SecondStart&,
                                                                         SecondStartHandler);
  InstanceListener(int lock_fd, SecondStartHandler handler);
  Result<void> listen(const std::string& socket_path);
  void accept_pending();

  int lock_fd_;
  SecondStartHandler handler_;
  std::unique_ptr<QLocalServer> server_;
};

// Main thread, with a Qt application object. Returns a listener when this
// process is now the one instance; returns null when `own_start` was handed
// to the running instance (the caller then exits with status 0). `handler`
// runs on the main thread for every later start.
Result<std::unique_ptr<InstanceListener>> claim_single_instance(const std::string& dir,
                                                                const SecondStart& own_start,
                                                                SecondStartHandler handler);

}  // namespace vrn::platform::shell
