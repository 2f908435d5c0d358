/*
 * Puts the program's status on the desktop in one of three ways: a status notifier item, an X11
 * tray icon or a notification with buttons. create_tray() builds the menu whose actions stand
 * behind all three, then update_presence() picks the way; it runs again on the notifier item's
 * callback, at the end of the grace time and on each X11 poll. Changes of text, tooltip and notice
 * are queued to the thread of context_, where the Qt objects are updated. The remaining methods
 * wrap Qt for dialogs, starting programs and receiving links.
 */
#include "platform/shell/qt_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <algorithm>

#include "common/diag.hpp"
#include "platform/shell/desktop_notices.hpp"
#include "platform/shell/sni_tray.hpp"

namespace vrn::platform::shell {
namespace {

QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr std::string_view kLinkPrefix = "vrn://";
// How long a start waits for a tray before it shows the status in
// notifications instead: a panel starting with the session may come late.
constexpr int kTrayGraceMs = 3000;
constexpr int kXEmbedPollMs = 2000;

// The desktop's session bus, when it has one. Without an address libdbus
// would start a bus of its own (autolaunch), on which no panel and no
// notification server runs.
std::optional<QDBusConnection> desktop_bus() {
  // With no address set, a socket at the usual place also counts: for
  // XDG_RUNTIME_DIR=/run/user/1000 that is /run/user/1000/bus.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime_dir.isEmpty() || !QFileInfo::exists(runtime_dir + QStringLiteral("/bus")))
      return std::nullopt;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return std::nullopt;
  return bus;
}

bool on_x11() {
  // Asks which platform plugin Qt runs on, so a program running on xcb inside a Wayland session
  // counts as X11.
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

// Delivers the desktop's open-URL events (QFileOpenEvent) to the handler.
class QtShell::OpenEventFilter final : public QObject {
 public:
  explicit OpenEventFilter(UrlsHandler handler) : handler_(std::move(handler)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FileOpen)
      return QObject::eventFilter(watched, event);
    const auto* open = static_cast<QFileOpenEvent*>(event);
    // The fully encoded form keeps percent escapes, so the handler gets a link it can parse as a
    // URL.
    handler_({open->url().toString(QUrl::FullyEncoded).toStdString()});
    return true;
  }

 private:
  UrlsHandler handler_;
};

// context_ belongs to the constructing thread; timer callbacks, menu choices and posted steps are
// bound to it and run there.
QtShell::QtShell(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), context_(std::make_unique<QObject>()) {
  grace_.setSingleShot(true);
  QObject::connect(&grace_, &QTimer::timeout, context_.get(), [this] {
    grace_over_ = true;
    update_presence();
  });
  QObject::connect(&xembed_poll_, &QTimer::timeout, context_.get(), [this] { update_presence(); });
}

QtShell::~QtShell() {
  if (open_filter_)
    qApp->removeEventFilter(open_filter_.get());
  // The icons below hold plain pointers to the menu, so they have to go before menu_ does.
  notices_.reset();  // takes a notification off the screen
  sni_.reset();
  xembed_.reset();
}

bool QtShell::post(std::function<void()> step) {
  // Queued even when called from the same thread: the step runs later from the event loop, after
  // those posted before it. False means it was not queued.
  return QMetaObject::invokeMethod(context_.get(), std::move(step), Qt::QueuedConnection);
}

Result<void> QtShell::create_tray(TrayLayout layout) {
  // menu_ marks a finished tray. Everything that can fail is built in locals first, so a failed
  // call leaves the members untouched and may be repeated.
  if (menu_)
    return fail("tray already created");

  QPixmap pixmap;
  if (!pixmap.loadFromData(layout.icon_png.data(), static_cast<uint>(layout.icon_png.size()),
                           "PNG")) {
    return fail("tray icon could not be decoded");
  }
  QIcon icon(pixmap);
  icon.setIsMask(layout.icon_is_template);

  auto menu = std::make_unique<QMenu>();
  std::map<std::string, QAction*> items;
  for (const auto& entry : layout.menu) {
    // An entry without an id is a separator and cannot be addressed later.
    if (entry.id.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(qstring(entry.text));
    if (action == nullptr)
      return fail("menu item " + entry.id + " could not be created");
    action->setEnabled(entry.enabled);
    // Texts, buttons and choices all find an item by its id, so two items must not share one.
    if (!items.emplace(entry.id, action).second)
      return fail("duplicate menu id " + entry.id);
    QObject::connect(action, &QAction::triggered, context_.get(), [this, id = entry.id] {
      if (on_menu_)
        on_menu_(id);
    });
  }
  // Checked now because show_current_notice() looks these ids up with at(), which throws on an
  // unknown one.
  for (const auto& id : layout.notice_actions) {
    if (items.count(id) == 0)
      return fail("no menu item " + id + " for the notification");
  }

  on_menu_ = std::move(layout.on_menu);
  items_ = std::move(items);
  menu_ = std::move(menu);
  tray_id_ = qstring(layout.id);
  icon_ = icon;
  icon_image_ = pixmap.toImage();
  tooltip_ = qstring(layout.tooltip);
  notice_actions_ = std::move(layout.notice_actions);

  const auto bus = desktop_bus();
  if (bus) {
    // The item gets pointers to the menu and to tooltip_, which is why both members are filled in
    // above. If it cannot be created, X11 icons and notifications remain.
    auto sni = SniTray::create(*bus,
                               {tray_id_, QGuiApplication::applicationDisplayName(), icon_image_,
                                icon_.isMask(), menu_.get(), &tooltip_},
                               [this] { update_presence(); });
    if (sni) {
      sni_ = std::move(*sni);
    } else {
      diag::line("no status notifier item: " + sni.error());
    }
    // A button's key is the id of its menu item, so a press goes through choose() like a click in
    // the menu.
    notices_ =
        std::make_unique<DesktopNotices>(*bus, QGuiApplication::applicationDisplayName(),
                                         [this](const QString& key) { choose(key.toStdString()); });
  }
  // Without a session bus and off X11 no tray can ever appear.
  grace_over_ = !bus && !on_x11();
  if (!grace_over_)
    grace_.start(kTrayGraceMs);
  update_presence();
  return {};
}

// More than a query: on X11 without a notifier host it also creates and shows the XEmbed icon. Its
// answer is a real tray or Nothing; Notices is decided by update_presence().
QtShell::Presence QtShell::tray_now() {
  if (sni_ && sni_->shown())
    return Presence::StatusNotifier;
  if (!on_x11())
    return Presence::Nothing;
  // Created only while no status notifier host exists: Qt decides once per
  // process whether its icon is a status notifier item or an XEmbed one,
  // and it must be the XEmbed one beside our own item.
  if (!xembed_) {
    xembed_ = std::make_unique<QSystemTrayIcon>(icon_);
    xembed_->setObjectName(tray_id_);
    xembed_->setToolTip(tooltip_);
    xembed_->setContextMenu(menu_.get());
  }
  // Shown also without a tray: Qt embeds it when one appears.
  if (!xembed_->isVisible())
    xembed_->show();
  return QSystemTrayIcon::isSystemTrayAvailable() ? Presence::XEmbed : Presence::Nothing;
}

void QtShell::update_presence() {
  Presence now = tray_now();
  // A notifier host came after the X11 icon was shown; hiding that one avoids two icons.
  if (now == Presence::StatusNotifier && xembed_ && xembed_->isVisible())
    xembed_->hide();
  if (now == Presence::Nothing && !grace_over_)
    return;  // a panel may still come
  // tray_now() also says Nothing while notifications are in use. Without this line each poll would
  // close the notification and probe the server again.
  if (now == Presence::Nothing && notices_ && presence_ == Presence::Notices)
    now = Presence::Notices;
  if (now == presence_)
    return;
  const Presence before = presence_;
  presence_ = now;
  if (before == Presence::Notices) {
    // A tray has appeared. Clearing notice_shown_ lets the same text be shown again should that
    // tray go away.
    notices_->close();
    notice_shown_.clear();
  }
  if (now == Presence::Nothing) {
    // probe() blocks, so it runs on the change to Nothing and not at each poll. If it fails,
    // presence_ stays Nothing and later calls return early above, without another probe or log
    // line.
    if (notices_ && notices_->probe()) {
      // Must be set before show_current_notice(), which does nothing under any other presence.
      presence_ = Presence::Notices;
      diag::line("no system tray available: showing the status in desktop notifications");
      show_current_notice();
    } else {
      diag::line("no system tray available: running without a tray icon");
    }
  }
  // An X11 tray that starts later is found by asking again; a notifier host makes itself known
  // through the item's callback. The early returns above leave the timer as it is.
  if (on_x11() && (presence_ == Presence::Notices || presence_ == Presence::Nothing)) {
    xembed_poll_.start(kXEmbedPollMs);
  } else {
    xembed_poll_.stop();
  }
}

void QtShell::show_current_notice() {
  if (presence_ != Presence::Notices || notice_text_.isEmpty())
    return;
  std::vector<DesktopNotices::Action> actions;
  for (const auto& id : notice_actions_) {
    const QAction* action = items_.at(id);
    // Disabled items get no button; the state is read anew each time the notice is sent.
    if (action->isEnabled())
      actions.push_back({qstring(id), action->text()});
  }
  notices_->show(notice_text_, actions);
  notice_shown_ = notice_text_;
}

void QtShell::choose(const std::string& item_id) {
  auto found = items_.find(item_id);
  // The item may have been disabled since the button was drawn, so its state is checked again.
  // trigger() then takes the same path as a menu click.
  if (found != items_.end() && found->second->isEnabled())
    found->second->trigger();
}

Result<void> QtShell::set_item_text(std::string item_id, std::string text) {
  // Looked up in the caller's thread so that an unknown id fails at once; success means only that
  // the change was queued.
  auto found = items_.find(item_id);
  if (found == items_.end())
    return fail("no menu item " + item_id);
  QAction* action = found->second;
  const bool on_notice =
      std::find(notice_actions_.begin(), notice_actions_.end(), item_id) != notice_actions_.end();
  if (!post([this, action, on_notice, text = std::move(text)] {
        // An unchanged text stops here, so neither the item nor the notification is sent again for
        // nothing.
        if (action->text() == qstring(text))
          return;
        action->setText(qstring(text));
        if (sni_)
          sni_->item_changed(action);
        // Calls show_current_notice() directly because show_notice() would skip a body that has
        // not changed.
        if (on_notice && !notice_shown_.isEmpty())
          show_current_notice();  // with the button's new text
      })) {
    return fail("could not queue the menu text");
  }
  return {};
}

Result<void> QtShell::set_tooltip(std::string text) {
  if (!menu_)
    return fail("no tray");
  if (!post([this, text = std::move(text)] {
        // tooltip_ is set before tooltip_changed(), since the notifier item reads it through the
        // pointer it was given.
        tooltip_ = qstring(text);
        if (xembed_)
          xembed_->setToolTip(tooltip_);
        if (sni_)
          sni_->tooltip_changed();
      })) {
    return fail("could not queue the tooltip");
  }
  return {};
}

Result<void> QtShell::show_notice(std::string text) {
  if (!menu_)
    return fail("no tray");
  if (!post([this, text = std::move(text)] {
        // Remembered even while a tray is in use, so the latest text is ready if the presence
        // turns to Notices. Repeating a text sends nothing, so it does not bring back a
        // notification the user closed.
        notice_text_ = qstring(text);
        if (notice_text_ != notice_shown_)
          show_current_notice();
      })) {
    return fail("could not queue the notice");
  }
  return {};
}

std::optional<std::string> QtShell::alert(const AlertContent& content) {
  QMessageBox box(QMessageBox::Information, qstring(content.title), qstring(content.text),
                  QMessageBox::NoButton, nullptr);
  // Markup in the text is shown as typed instead of being interpreted.
  box.setTextFormat(Qt::PlainText);
  QPushButton* default_button =
      box.addButton(qstring(content.default_button), QMessageBox::AcceptRole);
  QPushButton* other_button = box.addButton(qstring(content.other_button), QMessageBox::RejectRole);
  box.setDefaultButton(content.return_presses_other ? other_button : default_button);
  // Escape and closing the window count as the other button, even when Return presses it too.
  box.setEscapeButton(other_button);
  box.exec();
  // Compare buttons, not their texts: some desktops add accelerator marks.
  const auto* clicked = box.clickedButton();
  if (clicked == default_button)
    return content.default_button;
  if (clicked == other_button)
    return content.other_button;
  return std::nullopt;
}

Result<void> QtShell::start_detached(std::string program, std::vector<std::string> args) {
  QStringList arguments;
  for (const auto& arg : args)
    arguments.push_back(qstring(arg));
  // Arguments go over as a list without a shell, so one with spaces stays whole. Success means the
  // program started, not that it finished well.
  if (!QProcess::startDetached(qstring(program), arguments)) {
    return fail("could not start " + program);
  }
  return {};
}

std::optional<std::string> QtShell::find_executable(std::string_view name) {
  const QString path = QStandardPaths::findExecutable(qstring(name));
  if (path.isEmpty())
    return std::nullopt;
  return path.toStdString();
}

std::optional<std::vector<std::string>> QtShell::launch_links() {
  std::vector<std::string> links;
  for (const auto& argument : arguments_) {
    if (argument.starts_with(kLinkPrefix))
      links.push_back(argument);
  }
  return links;
}

void QtShell::set_open_urls_handler(UrlsHandler handler) {
  // The old filter is taken off before it is replaced, so an open event reaches one handler.
  if (open_filter_)
    qApp->removeEventFilter(open_filter_.get());
  open_filter_ = std::make_unique<OpenEventFilter>(std::move(handler));
  qApp->installEventFilter(open_filter_.get());
}

void QtShell::exit(int code) {
  // Makes the running event loop return this code to its caller; with no loop running it does
  // nothing.
  QCoreApplication::exit(code);
}

}  // namespace vrn::platform::shell
