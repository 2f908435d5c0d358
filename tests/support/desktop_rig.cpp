/*
 * Runs the daemons as child processes whose logs, configuration and sockets live in one directory,
 * and talks to them over D-Bus as a panel would. start_bus has to come first: it sets the address
 * that environment() hands to later children and opens the connection that panel() returns.
 * start_x must likewise come before dunst, which gets its DISPLAY the same way. The start
 * functions launch a program and then poll for a visible sign that it is ready, such as an owned
 * bus name or a file. On the reading side, menu() and click() use item_property() to find an
 * item's menu object.
 */
#include "support/desktop_rig.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/dbus_tray_types.hpp"
#include "support/eventually.hpp"

namespace vrn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used both as the bus name to call and as the interface name of the watcher's methods and
// properties.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Qt keeps connections by name, so this name is how panel() finds the connection that start_bus
// opened.
const QString kPanelConnection = QStringLiteral("vrn-rig-panel");
// A ceiling, not a delay: eventually() returns as soon as its condition holds.
constexpr auto kStartLimit = 20s;

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so a
// child started afterwards reads the whole text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, which start_x and notification_log rely
// on while the file does not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Properties.Get returns its value inside a D-Bus variant, which is peeled off here. An error
// reply or one without arguments gives an invalid QVariant, which toStringList() turns into an
// empty list.
QVariant unwrap(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return {};
  return reply.arguments().front().value<QDBusVariant>().variant();
}

// Cuts at the first slash and leaves it in the path, since object paths start with one:
// ":1.5/Foo/Bar" gives ":1.5" and "/Foo/Bar". An item without a slash is a service name alone and
// gets the default path.
std::pair<QString, QString> split_item(const std::string& item) {
  const QString text = QString::fromStdString(item);
  const auto slash = text.indexOf(QLatin1Char('/'));
  if (slash < 0)
    return {text, QStringLiteral("/StatusNotifierItem")};
  return {text.left(slash), text.mid(slash)};
}

}  // namespace

// Deletes whatever `dir` held, so it must be a directory the caller can lose. A socket or display
// file left from an earlier run could otherwise pass for a sign of readiness. The tray types have
// to be registered before menu() and click() convert them to or from D-Bus.
DesktopRig::DesktopRig(std::string dir) : dir_(std::move(dir)) {
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  platform::shell::register_dbus_tray_types();
}

// The order is spelled out because processes_ is sorted by name, not by dependency. stop() ignores
// pieces that were never started.
DesktopRig::~DesktopRig() {
  stop_host();
  // The daemons that need the bus or the X server first, those last.
  for (const char* name : {"dunst", "watcher", "weston", "xvfb", "bus"})
    stop(name);
  QDBusConnection::disconnectFromBus(kPanelConnection);
  fs::remove_all(dir_);
}

// Drops the variables of the surrounding desktop, so that children do not reach the user's own
// session, and adds back only what this rig has already brought up. A program started before
// start_x therefore gets no DISPLAY.
QProcessEnvironment DesktopRig::environment() const {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DBUS_SESSION_BUS_ADDRESS");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("DISPLAY");
  if (!bus_address_.empty())
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_address_));
  if (!display_.empty())
    environment.insert("DISPLAY", QString::fromStdString(display_));
  return environment;
}

// Success means only that the program was launched; callers still have to wait until it is ready.
// processes_ owns the returned process, so the pointer is valid until stop() is called for that
// name or another start reuses it.
Result<QProcess*> DesktopRig::start(const std::string& name, const QString& program,
                                    const QStringList& arguments) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(environment());
  process->setStandardOutputFile(QString::fromStdString(dir_ + "/" + name + ".log"));
  // Standard output truncates the log, so each start begins a fresh one; standard error appends,
  // so that it does not wipe the file both share.
  process->setStandardErrorFile(QString::fromStdString(dir_ + "/" + name + ".log"),
                                QIODevice::Append);
  process->start(program, arguments);
  if (!process->waitForStarted())
    return fail("cannot start " + program.toStdString());
  QProcess* raw = process.get();
  processes_[name] = std::move(process);
  return raw;
}

// Asks the process to end, waits up to five seconds, then kills it. A name that is not running is
// ignored, so stopping twice does no harm.
void DesktopRig::stop(const std::string& name) {
  auto found = processes_.find(name);
  if (found == processes_.end())
    return;
  QProcess& process = *found->second;
  if (process.state() != QProcess::NotRunning) {
    process.terminate();
    if (!process.waitForFinished(5000)) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  processes_.erase(found);
}

Result<void> DesktopRig::start_bus() {
  const std::string socket = dir_ + "/bus";
  // No <servicedir>: nothing on this bus starts unless a test starts it.
  write_file(dir_ + "/bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 socket +
                 "</listen>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the direct child of its QProcess, so stop() signals the daemon
  // itself.
  auto started = start("bus", QStringLiteral("dbus-daemon"),
                       {"--nofork", QString::fromStdString("--config-file=" + dir_ + "/bus.conf")});
  if (!started)
    return fail(started.error());
  bus_address_ = "unix:path=" + socket;
  const bool up = eventually(
      [&] {
        // connectToBus returns the existing connection when the name is taken, so a failed attempt
        // has to be dropped before the next one can really connect.
        QDBusConnection::disconnectFromBus(kPanelConnection);
        return fs::exists(socket) &&
               QDBusConnection::connectToBus(QString::fromStdString(bus_address_), kPanelConnection)
                   .isConnected();
      },
      kStartLimit, 50ms);
  if (!up)
    return fail("the session bus did not start: " + read_file(dir_ + "/bus.log"));
  return {};
}

// Needs a successful start_bus: on an unconnected bus, interface() returns null, and the functions
// that wait for a service name use it directly.
QDBusConnection DesktopRig::panel() const {
  return QDBusConnection(kPanelConnection);
}

Result<void> DesktopRig::start_watcher() {
  if (auto started = start("watcher", QStringLiteral("status-notifier-watcher"), {}); !started)
    return fail(started.error());
  // A running process is not enough; the watcher can be called only once it owns its bus name.
  if (!eventually([&] { return panel().interface()->isServiceRegistered(kWatcherService).value(); },
                  kStartLimit, 20ms)) {
    return fail("the watcher did not start: " + read_file(dir_ + "/watcher.log"));
  }
  return {};
}

void DesktopRig::stop_watcher() {
  stop("watcher");
  // The bus notices a closed connection a little after the process ends, so wait until the name is
  // gone before the caller goes on.
  eventually([&] { return !panel().interface()->isServiceRegistered(kWatcherService).value(); },
             kStartLimit, 20ms);
}

// Replaces an earlier host. The counter gives each one a new connection and bus name: the second
// host of process 4321 is "org.kde.StatusNotifierHost-4321-2".
Result<void> DesktopRig::start_host() {
  stop_host();
  ++host_count_;
  host_connection_ = QStringLiteral("vrn-rig-host-%1").arg(host_count_);
  // A connection apart from the panel's, so that stop_host can make the host vanish from the bus
  // while panel() keeps working.
  QDBusConnection host =
      QDBusConnection::connectToBus(QString::fromStdString(bus_address_), host_connection_);
  const QString name =
      QStringLiteral("org.kde.StatusNotifierHost-%1-%2").arg(getpid()).arg(host_count_);
  if (!host.registerService(name))
    return fail("cannot own " + name.toStdString());
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierHost"));
  call << name;
  // A watcher that has just taken its name may not answer on its object yet.
  std::string error;
  const bool registered = eventually(
      [&] {
        const QDBusMessage reply = host.call(call);
        // Overwritten on each try, so a timeout reports the last answer.
        error = (reply.errorName() + ": " + reply.errorMessage()).toStdString();
        return reply.type() == QDBusMessage::ReplyMessage;
      },
      kStartLimit, 50ms);
  if (!registered)
    return fail("RegisterStatusNotifierHost: " + error);
  return {};
}

// An empty name means that there is no host. Closing the connection makes the bus release the
// host's name, with no call to the watcher.
void DesktopRig::stop_host() {
  if (host_connection_.isEmpty())
    return;
  QDBusConnection::disconnectFromBus(host_connection_);
  host_connection_.clear();
}

Result<void> DesktopRig::start_x() {
  const std::string display_file = dir_ + "/display";
  // Xvfb picks a free display itself and writes its number to descriptor 3, which the shell
  // redirects into the file. exec puts Xvfb in the place of bash, so stop() signals the X server
  // and not a shell around it.
  auto started = start("xvfb", QStringLiteral("bash"),
                       {"-c", QString::fromStdString("exec Xvfb -displayfd 3 -screen 0 1024x768x24 "
                                                     "-nolisten tcp -noreset 3>" +
                                                     display_file)});
  if (!started)
    return fail(started.error());
  std::string number;
  if (!eventually(
          [&] {
            // The newline shows that the number is complete; without this check "1" could be read
            // while "12" is still being written.
            number = read_file(display_file);
            return !number.empty() && number.back() == '\n';
          },
          kStartLimit, 20ms)) {
    return fail("Xvfb did not start: " + read_file(dir_ + "/xvfb.log"));
  }
  // Strips the newline and adds the colon: "12\n" becomes ":12".
  display_ = ":" + number.substr(0, number.size() - 1);
  return {};
}

// Needs the bus and the X server. dunst feeds its menu lines to the pick script, which prints the
// first one containing the chosen text, taken literally. The script reads the choice each time it
// runs, so it can change while dunst is up.
Result<void> DesktopRig::start_notification_daemon() {
  const std::string pick = dir_ + "/pick-action";
  write_file(pick, "#!/bin/sh\nexec grep -m1 -F -- \"$(cat '" + dir_ + "/choice')\"\n");
  chmod(pick.c_str(), 0700);
  // Every notification dunst shows (a new one or one replaced) is logged
  // as "id|body".
  const std::string log = dir_ + "/log-notice";
  write_file(log, "#!/bin/sh\necho \"$DUNST_ID|$DUNST_BODY\" >>'" + dir_ + "/notices.log'\n");
  chmod(log.c_str(), 0700);
  write_file(dir_ + "/dunstrc", "[global]\n    dmenu = " + pick +
                                    "\n[log]\n    summary = \"*\"\n    script = " + log + "\n");
  auto started = start("dunst", QStringLiteral("dunst"),
                       {"-config", QString::fromStdString(dir_ + "/dunstrc")});
  if (!started)
    return fail(started.error());
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  if (!eventually([&] { return panel().interface()->isServiceRegistered(service).value(); },
                  kStartLimit, 20ms)) {
    return fail("dunst did not start: " + read_file(dir_ + "/dunst.log"));
  }
  return {};
}

// Empty until the first notification creates the file. The log is split by line, so a body with
// line breaks takes up several entries.
std::vector<std::string> DesktopRig::notification_log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ + "/notices.log"));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void DesktopRig::choose_notification_action(const std::string& label) {
  write_file(dir_ + "/choice", label + "\n");
}

// Runs to its end here, with a limit of ten seconds, and is not kept in processes_. The output is
// returned as printed, including a final newline.
Result<std::string> DesktopRig::dunstctl(const QStringList& arguments) {
  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(QStringLiteral("dunstctl"), arguments);
  if (!process.waitForFinished(10000) || process.exitCode() != 0)
    return fail("dunstctl " + arguments.join(' ').toStdString() +
                " failed: " + process.readAllStandardError().toStdString());
  return process.readAllStandardOutput().toStdString();
}

// Does not go through start(), because weston needs its own XDG_RUNTIME_DIR: that is where it
// creates its socket, which must not land in the user's runtime directory.
Result<void> DesktopRig::start_wayland() {
  const std::string runtime = dir_ + "/wl";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  auto environment = this->environment();
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(environment);
  process->setStandardOutputFile(QString::fromStdString(dir_ + "/weston.log"));
  process->setStandardErrorFile(QString::fromStdString(dir_ + "/weston.log"), QIODevice::Append);
  process->start(QStringLiteral("weston"),
                 {"--backend=headless-backend.so", "--socket=vrn-wayland", "--idle-time=0"});
  if (!process->waitForStarted())
    return fail("cannot start weston");
  processes_["weston"] = std::move(process);
  // A full path rather than a bare socket name, so a client given it as WAYLAND_DISPLAY finds the
  // socket whatever its own XDG_RUNTIME_DIR is.
  wayland_display_ = runtime + "/vrn-wayland";
  if (!eventually([&] { return fs::exists(wayland_display_); }, kStartLimit, 20ms))
    return fail("weston did not start: " + read_file(dir_ + "/weston.log"));
  return {};
}

std::vector<std::string> DesktopRig::registered_items() const {
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kProperties,
                                                    QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("RegisteredStatusNotifierItems");
  std::vector<std::string> items;
  for (const QString& item : unwrap(panel().call(get, QDBus::Block, 2000)).toStringList())
    items.push_back(item.toStdString());
  return items;
}

// nullopt means that the call failed or got no answer within two seconds.
std::optional<QVariant> DesktopRig::item_property(const std::string& item,
                                                  const QString& name) const {
  const auto [service, path] = split_item(item);
  QDBusMessage get =
      QDBusMessage::createMethodCall(service, path, kProperties, QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << name;
  const QDBusMessage reply = panel().call(get, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage)
    return std::nullopt;
  return unwrap(reply);
}

Result<std::vector<PanelMenuItem>> DesktopRig::menu(const std::string& item) const {
  const auto menu_path = item_property(item, QStringLiteral("Menu"));
  if (!menu_path)
    return fail("the item has no Menu property");
  const QString service = split_item(item).first;
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, qvariant_cast<QDBusObjectPath>(*menu_path).path(),
      QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
  // Parent 0 is the root of the menu, depth 1 asks for its direct children only, and an empty name
  // list asks for all properties. The reply holds a revision and then the layout, hence the two
  // arguments and index 1 below.
  call << 0 << 1 << QStringList();
  const QDBusMessage reply = panel().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
    return fail("GetLayout: " + reply.errorMessage().toStdString());
  const auto layout =
      qdbus_cast<platform::shell::DbusMenuLayout>(reply.arguments().at(1).value<QDBusArgument>());
  std::vector<PanelMenuItem> items;
  for (const auto& child : layout.children) {
    PanelMenuItem entry;
    entry.id = child.id;
    // dbusmenu may leave out properties that have their default value, so a missing type means an
    // ordinary entry and a missing "enabled" means true.
    entry.separator = child.properties.value("type").toString() == "separator";
    // A single underscore marks an access key in dbusmenu labels and a literal one is doubled, so
    // "a__b" is shown as "a_b".
    entry.label = child.properties.value("label").toString().replace("__", "_").toStdString();
    entry.enabled = child.properties.value("enabled", true).toBool();
    items.push_back(entry);
  }
  return items;
}

Result<void> DesktopRig::click(const std::string& item, const std::string& label,
                               bool as_group) const {
  auto items = menu(item);
  if (!items)
    return fail(items.error());
  // The label must match in full, as menu() returns it, and the first match wins. A disabled entry
  // is not refused.
  const auto found = std::find_if(items->begin(), items->end(),
                                  [&](const PanelMenuItem& entry) { return entry.label == label; });
  if (found == items->end())
    return fail("no menu entry " + label);
  const auto menu_path = item_property(item, QStringLiteral("Menu"));
  QDBusMessage call = QDBusMessage::createMethodCall(
      split_item(item).first, qvariant_cast<QDBusObjectPath>(*menu_path).path(),
      QStringLiteral("com.canonical.dbusmenu"),
      as_group ? QStringLiteral("EventGroup") : QStringLiteral("Event"));
  const platform::shell::DbusMenuEvent event{found->id, QStringLiteral("clicked"), QDBusVariant(0),
                                             0};
  // EventGroup takes one array of event structures, while Event takes the same four fields as
  // separate arguments.
  if (as_group) {
    call << QVariant::fromValue(platform::shell::DbusMenuEvents{event});
  } else {
    call << event.id << event.event_id << QVariant::fromValue(event.data) << event.timestamp;
  }
  const QDBusMessage reply = panel().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage)
    return fail(call.member().toStdString() + ": " + reply.errorMessage().toStdString());
  return {};
}

}  // namespace vrn::test
