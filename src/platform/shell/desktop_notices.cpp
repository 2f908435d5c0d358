/*
 * Shows one desktop notification and keeps replacing it through asynchronous calls to the
 * notification server. The server's id, shown_id_, ties the parts together: it goes out with the
 * next Notify as the one to replace, filters incoming signals and names what close() removes. One
 * Notify is outstanding at a time; meanwhile a newer text waits in waiting_, or a close is noted
 * in close_when_answered_, and the reply handler carries it out. Call probe() before show(),
 * because buttons are left out until it has found that the server supports them.
 */
#include "platform/shell/desktop_notices.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace vrn::platform::shell {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kProbeTimeoutMs = 3000;

QDBusMessage notifications_call(const QString& method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

}  // namespace

namespace detail {

// Receives the server's signals for every notification; DesktopNotices
// keeps those of its own.
class NoticeEvents final : public QObject {
  Q_OBJECT
 public:
  // QtDBus delivers signals to slots of a QObject, so this object stands in for DesktopNotices,
  // which is none, and passes them on.
  NoticeEvents(std::function<void(uint, const QString&)> on_action,
               std::function<void(uint)> on_closed)
      : on_action_(std::move(on_action)), on_closed_(std::move(on_closed)) {}

 public Q_SLOTS:
  void action_invoked(uint id, const QString& key) { on_action_(id, key); }
  void closed(uint id, uint) { on_closed_(id); }

 private:
  std::function<void(uint, const QString&)> on_action_;
  std::function<void(uint)> on_closed_;
};

}  // namespace detail

DesktopNotices::DesktopNotices(QDBusConnection bus, QString app_name, ActionHandler on_action)
    : bus_(std::move(bus)), app_name_(std::move(app_name)), on_action_(std::move(on_action)) {
  events_ = std::make_unique<detail::NoticeEvents>(
      [this](uint id, const QString& key) { action_invoked(id, key); },
      [this](uint id) { closed(id); });
  // Only the notification server's signals count: another program on the
  // bus must not press our buttons.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), events_.get(),
               SLOT(action_invoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), events_.get(),
               SLOT(closed(uint, uint)));
}

DesktopNotices::~DesktopNotices() {
  // A notification must not outlive the helper: wait for the id of one
  // still being shown.
  if (in_flight_ && pending_) {
    // Taking the id and clearing in_flight_ here lets close() send its request at once, instead of
    // noting it for a reply handler that goes away with events_.
    pending_->waitForFinished();
    const QDBusMessage reply = pending_->reply();
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      shown_id_ = reply.arguments().front().toUInt();
    in_flight_ = false;
  }
  close();
}

bool DesktopNotices::probe() {
  if (!bus_.isConnected())
    return false;
  const QDBusMessage reply = bus_.call(notifications_call(QStringLiteral("GetCapabilities")),
                                       QDBus::Block, kProbeTimeoutMs);
  // An error reply, a timeout included, counts as no server and leaves with_actions_ as it was.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return false;
  with_actions_ = reply.arguments().front().toStringList().contains(QStringLiteral("actions"));
  return true;
}

void DesktopNotices::show(const QString& body, const std::vector<Action>& actions) {
  QStringList action_list;
  if (with_actions_) {
    // The protocol wants one flat list of key and label in turn: two actions give four strings.
    for (const auto& action : actions)
      action_list << action.key << action.label;
  }
  // A show() after a close() wins: the notification still in flight is then replaced rather than
  // removed.
  close_when_answered_ = false;
  send(body, action_list);
}

// The id to replace arrives with the answer to the previous request: a
// request made before then waits for it, or the two would stack.
void DesktopNotices::send(const QString& body, const QStringList& actions) {
  if (in_flight_) {
    // One slot, newest wins: with A in flight, showing B and then C sends C next, and B is
    // dropped.
    waiting_ = std::make_pair(body, actions);
    return;
  }
  in_flight_ = true;
  QDBusMessage call = notifications_call(QStringLiteral("Notify"));
  // shown_id_ is the notification to replace, 0 asking for a new one; "resident" asks the server
  // to keep it after a button press, and -1 leaves the timeout to the server.
  call << app_name_ << shown_id_ << QString() << app_name_ << body << actions
       << QVariantMap{{QStringLiteral("resident"), true}} << -1;
  pending_ = bus_.asyncCall(call);
  auto* pending = new QDBusPendingCallWatcher(*pending_, events_.get());
  QObject::connect(
      pending, &QDBusPendingCallWatcher::finished, events_.get(),
      [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        in_flight_ = false;
        const QDBusMessage reply = done->reply();
        // A failed request keeps the old id, so the next one still replaces what is on screen.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
          shown_id_ = reply.arguments().front().toUInt();
        }
        // This flag and waiting_ are not set together: close() empties waiting_, and show() clears
        // the flag before it queues.
        if (close_when_answered_) {
          close_when_answered_ = false;
          close();
        } else if (waiting_) {
          const auto [body, actions] = std::move(*waiting_);
          waiting_.reset();
          send(body, actions);
        }
      });
}

void DesktopNotices::close() {
  waiting_.reset();
  if (in_flight_) {
    close_when_answered_ = true;
    return;
  }
  if (shown_id_ == 0 || !bus_.isConnected())
    return;
  QDBusMessage call = notifications_call(QStringLiteral("CloseNotification"));
  call << shown_id_;
  bus_.call(call, QDBus::NoBlock);
  // Forgotten without waiting for an answer, so the server's later closed signal for this id
  // matches nothing.
  shown_id_ = 0;
}

void DesktopNotices::action_invoked(uint id, const QString& key) {
  // Signals for other programs' notifications arrive here too; the id tells them apart.
  if (id != 0 && id == shown_id_ && on_action_)
    on_action_(key);
}

void DesktopNotices::closed(uint id) {
  // A closed notification cannot be replaced; the next one is a new one.
  if (id == shown_id_)
    shown_id_ = 0;
}

}  // namespace vrn::platform::shell

#include "desktop_notices.moc"
