/*
 * Decides by a file lock which process is the one instance, and lets a later start pass its
 * command line to it over a local socket. claim_single_instance checks the directory first, since
 * both files live in it, and then tries the lock. The winner gets a listener that owns the lock
 * descriptor and serves the socket; the loser sends one encoded message and waits for a reply
 * byte. The listening side touches the socket file only while it holds the lock.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vrn::platform::shell {
namespace {

constexpr quint32 kMagic = 0x56524e31;  // "VRN1"
constexpr qint64 kMaxMessageBytes = 1 << 20;
// claim_single_instance appends the 14 characters of /instance.sock, so the directory path may
// have at most 106 - 14 = 92 bytes.
constexpr std::size_t kMaxSocketPathBytes = 106;  // sun_path less Qt's margin
constexpr int kHandOverTimeoutMs = 3000;

std::string errno_text(const std::string& call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// The field order is the wire format: accept_pending reads magic, arguments and working directory
// in the same sequence, so change both together.
QByteArray encode(const SecondStart& start) {
  QStringList arguments;
  for (const auto& argument : start.arguments)
    arguments.push_back(QString::fromStdString(argument));
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << kMagic << arguments << QString::fromStdString(start.working_dir);
  return bytes;
}

bool peer_is_this_user(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                 &size) != 0) {
    return false;
  }
  return peer.uid == geteuid();
}

// Connects to the running instance, which may still be on its way to
// listening, and delivers `start`; the instance answers with one byte.
Result<void> hand_over(const std::string& socket_path, const SecondStart& start) {
  QLocalSocket socket;
  QElapsedTimer waited;
  waited.start();
  // A refused connection can fail at once, so the pause paces the retries; they end with the first
  // failure after 3000 ms in total.
  for (;;) {
    socket.connectToServer(QString::fromStdString(socket_path));
    if (socket.waitForConnected(kHandOverTimeoutMs))
      break;
    if (waited.elapsed() > kHandOverTimeoutMs) {
      return fail("running instance not reachable: " + socket.errorString().toStdString());
    }
    QThread::msleep(50);
  }
  socket.write(encode(start));
  // The reply may already have arrived during the wait for the write, and waitForReadyRead reports
  // only new data, hence the look at bytesAvailable first.
  if (!socket.waitForBytesWritten(kHandOverTimeoutMs) ||
      (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kHandOverTimeoutMs))) {
    return fail("running instance did not answer: " + socket.errorString().toStdString());
  }
  return {};
}

// An absolute path from the environment, or nothing.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/')
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_dir() {
  if (auto home = absolute_env("HOME"))
    return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null `found` when the uid has no entry, so both are tested. pw_dir
  // points into `buffer` and must be copied out before the return.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Creates each missing directory on the way to `dir` (not `dir` itself)
// with mode 0700; directories that exist are left as they are.
Result<void> make_parents(const std::string& dir) {
  // Starts at 1 to skip the root slash: /h/.local/state/x tries /h, /h/.local and /h/.local/state.
  for (auto slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    const std::string parent = dir.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errno_text("mkdir " + parent));
  }
  return {};
}

}  // namespace

Result<std::string> default_instance_dir() {
  if (auto runtime_dir = absolute_env("XDG_RUNTIME_DIR");
      runtime_dir && check_private_dir(*runtime_dir)) {
    return *runtime_dir + "/vrn-helper";
  }
  std::string dir;
  if (auto state_home = absolute_env("XDG_STATE_HOME")) {
    dir = *state_home + "/vrn-helper";
  } else if (auto home = home_dir()) {
    dir = *home + "/.local/state/vrn-helper";
  } else {
    return fail(
        "no private directory for the instance lock: XDG_RUNTIME_DIR is unusable and "
        "there is no home directory");
  }
  if (auto made = make_parents(dir); !made)
    return fail(made.error());
  return dir;
}

Result<void> ensure_private_dir(const std::string& dir) {
  // EEXIST says only that something has this name, perhaps a link or a file; the check below
  // judges what it is, and rejects loose permissions rather than tightening them.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_text("mkdir " + dir));
  return check_private_dir(dir);
}

Result<void> check_private_dir(const std::string& dir) {
  struct stat info {};
  // lstat looks at a link itself, so a link to a good directory fails the next test.
  if (lstat(dir.c_str(), &info) != 0)
    return fail(errno_text("lstat " + dir));
  if (!S_ISDIR(info.st_mode))
    return fail(dir + " is not a directory");
  if (info.st_uid != geteuid())
    return fail(dir + " belongs to another user");
  // Any group or other bit fails: 0750 & 0077 is 0050, while 0700 gives 0.
  if ((info.st_mode & 0077) != 0)
    return fail(dir + " is open to other users");
  return {};
}

InstanceListener::InstanceListener(int lock_fd, SecondStartHandler handler)
    : lock_fd_(lock_fd), handler_(std::move(handler)) {}

// The server goes before the lock. Closing it removes the socket file, and with the lock already
// free that could be the file of a new instance.
InstanceListener::~InstanceListener() {
  if (server_)
    server_->close();
  server_.reset();
  close(lock_fd_);  // releases the lock
}

Result<void> InstanceListener::listen(const std::string& socket_path) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file left here belongs to an instance that died.
  QLocalServer::removeServer(QString::fromStdString(socket_path));
  if (!server_->listen(QString::fromStdString(socket_path))) {
    return fail("cannot listen on " + socket_path + ": " + server_->errorString().toStdString());
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                   [this] { accept_pending(); });
  return {};
}

void InstanceListener::accept_pending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Connected before the uid test so that a rejected socket is freed too.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peer_is_this_user(*socket)) {
      socket->abort();
      continue;
    }
    // A message may come in pieces. A short read rolls the transaction back, and the next
    // readyRead parses again from the first byte.
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      QDataStream in(socket);
      in.startTransaction();
      quint32 magic = 0;
      QStringList arguments;
      QString working_dir;
      in >> magic >> arguments >> working_dir;
      if (!in.commitTransaction()) {
        if (socket->bytesAvailable() > kMaxMessageBytes)
          socket->abort();
        return;
      }
      if (magic != kMagic) {
        socket->abort();
        return;
      }
      // Answers before the handler runs, since the sender waits at most 3000 ms for the byte and
      // the handler may take longer.
      socket->write("k", 1);
      socket->flush();
      socket->disconnectFromServer();
      SecondStart start;
      for (const auto& argument : arguments)
        start.arguments.push_back(argument.toStdString());
      start.working_dir = working_dir.toStdString();
      handler_(std::move(start));
    });
  }
}

Result<std::unique_ptr<InstanceListener>> claim_single_instance(const std::string& dir,
                                                                const SecondStart& own_start,
                                                                SecondStartHandler handler) {
  const std::string socket_path = dir + "/instance.sock";
  if (socket_path.size() > kMaxSocketPathBytes)
    return fail("socket path too long: " + socket_path);
  if (auto made = ensure_private_dir(dir); !made)
    return fail(made.error());

  const std::string lock_path = dir + "/instance.lock";
  // A flock lasts until every copy of the descriptor is closed; O_CLOEXEC keeps programs started
  // from here from holding it on.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return fail(errno_text("open " + lock_path));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held_elsewhere = errno == EWOULDBLOCK;
    const std::string error = errno_text("flock");
    close(lock_fd);
    if (!held_elsewhere)
      return fail(error);
    if (auto delivered = hand_over(socket_path, own_start); !delivered) {
      return fail(delivered.error());
    }
    return std::unique_ptr<InstanceListener>();
  }

  // The listener owns lock_fd from here on, so a failed listen releases the lock through the
  // destructor.
  std::unique_ptr<InstanceListener> listener(new InstanceListener(lock_fd, std::move(handler)));
  if (auto listening = listener->listen(socket_path); !listening)
    return fail(listening.error());
  return listener;
}

}  // namespace vrn::platform::shell
