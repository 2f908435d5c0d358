/*
 * Checks that one instance per user holds a private directory and its socket, and that later
 * starts hand their arguments and working directory to it. The running instance lives in this
 * process and answers from its Qt event loop, while second starts are a probe program or a forked
 * child. Waiting for either must therefore keep the loop turning. Other tests cover which
 * directories are accepted and how the default one is chosen from the environment; those that
 * change ownership or user need root.
 */
#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDataStream>
#include <QProcess>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "qt_app.hpp"

namespace vrn::platform::shell {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty base directory. The instance directory below it is left uncreated, so
// that the code under test has to make it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    base_ = fs::path(::testing::TempDir()) / ("si-" + std::to_string(getpid()));
    // A run that was cut short may have left files under the same process id.
    fs::remove_all(base_);
    fs::create_directories(base_);
    dir_ = (base_ / "inst").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs the probe as a second start; returns its exit status.
  int run_probe(const QStringList& arguments, const QString& working_dir) {
    // The probe gets the instance directory as its first argument, followed by the arguments to
    // hand over. Its output goes to the test's own, and a crash is returned as -1 so that it
    // cannot pass for an exit status.
    QProcess probe;
    probe.setWorkingDirectory(working_dir);
    probe.setProcessChannelMode(QProcess::ForwardedChannels);
    probe.start(INSTANCE_PROBE_PATH, QStringList{QString::fromStdString(dir_)} + arguments);
    EXPECT_TRUE(probe.waitForStarted());
    // The running instance answers from this event loop, so keep it turning.
    EXPECT_TRUE(test::process_events_until([&] { return probe.state() == QProcess::NotRunning; }));
    return probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
  }

  fs::path base_;
  std::string dir_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsAndDirectoryOver) {
  std::vector<SecondStart> received;
  // Success alone does not show that this process became the instance, so the value is checked as
  // well as ok().
  auto claimed = claim_single_instance(dir_, {}, [&](SecondStart s) { received.push_back(s); });
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  ASSERT_TRUE(*claimed);

  const QString work = QString::fromStdString(base_.string());
  // The empty string must keep its place between its neighbours, and the accented letter must
  // survive the conversions between QString and UTF-8.
  EXPECT_EQ(run_probe({"vrn://pair?session=s2&token=t&host=h", "", "caf\u00e9"}, work), 0);
  // A start without arguments must still be reported, as an entry with an empty list.
  EXPECT_EQ(run_probe({}, work), 0);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].arguments,
            (std::vector<std::string>{"vrn://pair?session=s2&token=t&host=h", "", "caf\u00e9"}));
  EXPECT_EQ(received[0].working_dir, base_.string());
  EXPECT_TRUE(received[1].arguments.empty());

  // Directory and socket are for this user only.
  struct stat info {};
  ASSERT_EQ(stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/instance.sock").c_str(), &info), 0);
  // Checks the group and other bits alone; the owner's bits are left open, unlike the exact 0700
  // asked of the directory.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST_F(SingleInstanceTest, FirstStartClaimsOverAStaleSocket) {
  // bind() does not create directories, so the instance directory has to be there first.
  ASSERT_TRUE(ensure_private_dir(dir_).ok());
  {
    // A socket file left behind by an instance that died.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/instance.sock", dir_.c_str());
    // Binding creates the file and close() does not remove it. What remains is a path that nobody
    // listens on: connecting to it is refused, and binding to it again fails until the file is
    // removed.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  // No instance is running here, so the probe is itself the first start. It exits with 3, not with
  // the 0 of a finished hand-over.
  EXPECT_EQ(run_probe({"vrn://x"}, QString::fromStdString(base_.string())), 3);
}

TEST_F(SingleInstanceTest, DirectoryMustBePrivateToThisUser) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string error_part;  // empty: accepted
  };
  // Each row prepares a path named after itself, and the error text tells which rule refused it.
  // "missing" is prepared by doing nothing, so the check has to create the directory.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"private", [](const std::string& d) { mkdir(d.c_str(), 0700); }, ""},
      {"group readable",
       [](const std::string& d) {
         mkdir(d.c_str(), 0750);
         // The umask strips bits from mkdir's mode; with 022, a request for 0777 would yield 0755.
         // chmod sets the bits exactly.
         chmod(d.c_str(), 0750);
       },
       "open to other users"},
      {"world writable",
       [](const std::string& d) {
         mkdir(d.c_str(), 0777);
         chmod(d.c_str(), 0777);
       },
       "open to other users"},
      {"other owner",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         // The mode stays 0700, so the owner is the one thing wrong with this directory.
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
      {"symlink",
       [this](const std::string& d) {
         const std::string target = (base_ / "elsewhere").string();
         // The link's target is itself a private directory, so the refusal can come only from the
         // link.
         mkdir(target.c_str(), 0700);
         ASSERT_EQ(symlink(target.c_str(), d.c_str()), 0);
       },
       "is not a directory"},
      {"plain file",
       [](const std::string& d) {
         fs::path p(d);
         std::ofstream(p).put('x');
       },
       "is not a directory"},
  };
  // Skips the whole test, including the rows that would work without root.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a directory owned by another user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (base_ / c.name).string();
    c.prepare(dir);
    auto checked = ensure_private_dir(dir);
    if (c.error_part.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      struct stat info {};
      // lstat looks at the path itself and would show a link as a link, where stat would follow
      // it.
      ASSERT_EQ(lstat(dir.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error().find(c.error_part), std::string::npos) << checked.error();
      // Claiming must refuse the directory too, not just the separate check.
      EXPECT_FALSE(claim_single_instance(dir, {}, [](SecondStart) {}).ok());
    }
  }
}

// Sets an environment variable (nothing: unsets it) while alive.
class ScopedEnv {
 public:
  // The old value is copied because setenv may overwrite the storage that getenv points into. The
  // name is kept as a pointer, so it must outlive the object; string literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      saved_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, perhaps after someone else had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from being set to an empty string; the
  // destructor then unsets it.
  std::optional<std::string> saved_;
};

// Without a usable runtime directory the lock goes under the user's home,
// never into a shared directory where another user could take it first.
TEST_F(SingleInstanceTest, InstanceDirectoryFallsBackToThePrivateHome) {
  const std::string home = (base_ / "home").string();
  const std::string state = (base_ / "state").string();
  const std::string runtime = (base_ / "runtime").string();
  const std::string in_home = home + "/.local/state/vrn-helper";
  struct Case {
    std::string name;
    std::optional<std::string> runtime_dir;
    std::function<void()> prepare;
    std::optional<std::string> state_home;
    std::string expected;
    // Leaves out just this row when not running as root, so the others still run.
    bool needs_root = false;
  };
  // Returns a step that makes the runtime directory with exactly this mode, whatever the umask.
  const auto make_runtime = [runtime](mode_t mode) {
    return [runtime, mode] {
      mkdir(runtime.c_str(), mode);
      chmod(runtime.c_str(), mode);
    };
  };
  // The first row sets both variables, and the runtime directory wins. Mode 0755 lets others read
  // but not write, yet it still causes the fallback. The links and foreign directories fall back
  // without an error.
  const Case cases[] = {
      {"private runtime dir", runtime, make_runtime(0700), state, runtime + "/vrn-helper"},
      {"no runtime dir", std::nullopt, [] {}, std::nullopt, in_home},
      {"no runtime dir, state home set", std::nullopt, [] {}, state, state + "/vrn-helper"},
      {"relative runtime dir", "run", [] {}, std::nullopt, in_home},
      {"missing runtime dir", runtime, [] {}, std::nullopt, in_home},
      {"runtime dir open to others", runtime, make_runtime(0755), std::nullopt, in_home},
      {"runtime dir is a link", runtime,
       [this, runtime] {
         const std::string target = (base_ / "elsewhere").string();
         mkdir(target.c_str(), 0700);
         ASSERT_EQ(symlink(target.c_str(), runtime.c_str()), 0);
       },
       std::nullopt, in_home},
      {"runtime dir of another user", runtime,
       [runtime] {
         mkdir(runtime.c_str(), 0700);
         ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
       },
       std::nullopt, in_home, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0)
      continue;
    // Clears what the previous row left at this path. For a symlink, remove_all deletes the link
    // and leaves its target.
    fs::remove_all(runtime);
    fs::remove_all(home);
    fs::create_directories(home);
    c.prepare();
    // These stay in force until the end of the loop body and are then undone in reverse order, so
    // the next row starts from the real environment.
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime_dir);
    ScopedEnv state_env("XDG_STATE_HOME", c.state_home);
    ScopedEnv home_env("HOME", home);
    const auto dir = default_instance_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, c.expected);
    // The lock can be taken there, in a directory that is this user's alone.
    auto claimed = claim_single_instance(*dir, {}, [](SecondStart) {});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_TRUE(check_private_dir(*dir).ok());
    if (c.expected == in_home) {
      // Home was emptied for this row, so both parents were created along the way; they must be
      // private as well, not only the last directory.
      for (const std::string& parent : {home + "/.local", home + "/.local/state"}) {
        struct stat info {};
        ASSERT_EQ(lstat(parent.c_str(), &info), 0) << parent;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << parent;
      }
    }
  }
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsTurnedAway) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  int handed_over = 0;
  auto claimed = claim_single_instance(dir_, {}, [&](SecondStart) { ++handed_over; });
  ASSERT_TRUE(claimed.ok() && *claimed);
  // Even with the directory opened up by mistake, another user gets nowhere.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_ + "/instance.sock").c_str(), 0777), 0);

  // A well-formed hand-over, made before forking.
  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    out << quint32{0x56524e31} << QStringList{"vrn://pair?session=x"} << QString("/");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/instance.sock", dir_.c_str());

  struct Case {
    uid_t uid;
    int expected_exit;  // 1: the instance answered, 0: it hung up
    int expected_handed_over;
  };
  // The second case sends the same bytes as root and is answered, which shows that the first was
  // refused for its user and not for its message. The hand-over count runs on across cases, so the
  // order matters: 0, then 1.
  for (const Case c : {Case{65534, 0, 0}, Case{0, 1, 1}}) {
    SCOPED_TRACE(c.uid);
    const pid_t child = fork();
    if (child == 0) {
      // The group is changed first, since a process that has given up root may no longer change
      // it.
      if (setgid(c.uid) != 0 || setuid(c.uid) != 0)
        _exit(10);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        _exit(11);
      if (write(fd, message.constData(), message.size()) != message.size())
        _exit(12);
      char answer = 0;
      // Blocks until the instance answers or hangs up; end of file makes read() return 0.
      _exit(read(fd, &answer, 1) == 1 ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // A blocking waitpid would deadlock: the child waits for an answer that comes from this
    // process's event loop. The wait ends at the first success, so the child is not reaped twice.
    EXPECT_TRUE(
        test::process_events_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected_exit);
    EXPECT_EQ(handed_over, c.expected_handed_over);
  }
}

}  // namespace
}  // namespace vrn::platform::shell
