/*
 * Implements the desktop shell with Qt objects that belong to the main thread. Requests to change
 * the tray are queued as steps on a context object, so other threads do not touch the widgets
 * themselves. The tray has to be built before its texts can be changed, since menu items are
 * looked up in a map filled at that point. Links come in two ways: from the stored command line,
 * and from open events caught by a filter on the application.
 */
#include "platform/shell/qt_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QFileOpenEvent>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "common/diag.hpp"

namespace vrn::platform::shell {
namespace {

QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr std::string_view kLinkPrefix = "vrn://";

}  // namespace

// Delivers the desktop's open-URL events (QFileOpenEvent) to the handler.
class QtShell::OpenEventFilter final : public QObject {
 public:
  explicit OpenEventFilter(UrlsHandler handler) : handler_(std::move(handler)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FileOpen)
      return QObject::eventFilter(watched, event);
    const auto* open = static_cast<QFileOpenEvent*>(event);
    // The fully encoded form keeps percent escapes in the link, so they reach the handler
    // undecoded. One event gives a list of one link.
    handler_({open->url().toString(QUrl::FullyEncoded).toStdString()});
    return true;
  }

 private:
  UrlsHandler handler_;
};

// The context object belongs to the thread that creates it, which is why construction on the main
// thread decides where posted steps run.
QtShell::QtShell(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), context_(std::make_unique<QObject>()) {}

QtShell::~QtShell() {
  if (open_filter_)
    qApp->removeEventFilter(open_filter_.get());
}

bool QtShell::post(std::function<void()> step) {
  // Queued even when called on the main thread, so a step does not run inside its caller. Steps
  // still waiting when the context object is destroyed are discarded.
  return QMetaObject::invokeMethod(context_.get(), std::move(step), Qt::QueuedConnection);
}

Result<void> QtShell::create_tray(TrayLayout layout) {
  if (tray_)
    return fail("tray already created");

  QPixmap pixmap;
  if (!pixmap.loadFromData(layout.icon_png.data(), static_cast<uint>(layout.icon_png.size()),
                           "PNG")) {
    return fail("tray icon could not be decoded");
  }
  QIcon icon(pixmap);
  icon.setIsMask(layout.icon_is_template);

  // Everything is built in locals and moved into the members at the end, so a failure on the way
  // leaves no half-made tray and the call can be repeated.
  auto menu = std::make_unique<QMenu>();
  std::map<std::string, QAction*> items;
  for (const auto& entry : layout.menu) {
    if (entry.id.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(qstring(entry.text));
    if (action == nullptr)
      return fail("menu item " + entry.id + " could not be created");
    action->setEnabled(entry.enabled);
    // Ids must be unique, because set_item_text finds the item by its id alone.
    if (!items.emplace(entry.id, action).second)
      return fail("duplicate menu id " + entry.id);
    // The handler is looked up at click time, as on_menu_ is only filled in below. The id is
    // copied because the layout is gone by then.
    QObject::connect(action, &QAction::triggered, context_.get(), [this, id = entry.id] {
      if (on_menu_)
        on_menu_(id);
    });
  }

  auto tray = std::make_unique<QSystemTrayIcon>(icon);
  tray->setObjectName(qstring(layout.id));
  tray->setToolTip(qstring(layout.tooltip));
  // The tray icon does not take ownership of the menu. menu_ is declared before tray_, so the menu
  // is destroyed after the icon that points to it.
  tray->setContextMenu(menu.get());
  // The tray object is kept even when it is not shown, so later text and tooltip changes still
  // succeed.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray->show();
  } else {
    diag::line("no system tray available: running without a tray icon");
  }

  on_menu_ = std::move(layout.on_menu);
  items_ = std::move(items);
  menu_ = std::move(menu);
  tray_ = std::move(tray);
  return {};
}

Result<void> QtShell::set_item_text(std::string item_id, std::string text) {
  // Read without a lock on the calling thread, which works because the map no longer changes once
  // the tray exists. Only the queued step touches the action.
  auto found = items_.find(item_id);
  if (found == items_.end())
    return fail("no menu item " + item_id);
  QAction* action = found->second;
  if (!post([action, text = std::move(text)] { action->setText(qstring(text)); })) {
    return fail("could not queue the menu text");
  }
  return {};
}

Result<void> QtShell::set_tooltip(std::string text) {
  QSystemTrayIcon* tray = tray_.get();
  if (tray == nullptr)
    return fail("no tray");
  if (!post([tray, text = std::move(text)] { tray->setToolTip(qstring(text)); })) {
    return fail("could not queue the tooltip");
  }
  return {};
}

std::optional<std::string> QtShell::alert(const AlertContent& content) {
  QMessageBox box(QMessageBox::Information, qstring(content.title), qstring(content.text),
                  QMessageBox::NoButton, nullptr);
  // Markup in the text is shown literally instead of being rendered.
  box.setTextFormat(Qt::PlainText);
  QPushButton* default_button =
      box.addButton(qstring(content.default_button), QMessageBox::AcceptRole);
  QPushButton* other_button = box.addButton(qstring(content.other_button), QMessageBox::RejectRole);
  box.setDefaultButton(content.return_presses_other ? other_button : default_button);
  // Makes Escape and closing the window count as a click on the other button.
  box.setEscapeButton(other_button);
  // Runs a nested event loop, so posted steps keep running while the alert is open.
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
  // The arguments go to the program as a list, without a shell, so spaces and quotes in them need
  // no escaping.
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
    // The prefix must match exactly and in lower case. With no match the result is an empty list,
    // not nullopt.
    if (argument.starts_with(kLinkPrefix))
      links.push_back(argument);
  }
  return links;
}

void QtShell::set_open_urls_handler(UrlsHandler handler) {
  // The old filter is taken off the application before the assignment below destroys it. Installed
  // on the application, the new one sees events for its main-thread objects.
  if (open_filter_)
    qApp->removeEventFilter(open_filter_.get());
  open_filter_ = std::make_unique<OpenEventFilter>(std::move(handler));
  qApp->installEventFilter(open_filter_.get());
}

void QtShell::exit(int code) {
  QCoreApplication::exit(code);
}

}  // namespace vrn::platform::shell
