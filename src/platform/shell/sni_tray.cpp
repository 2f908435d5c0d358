/*
 * Shows the tray icon and its menu to desktop panels over the D-Bus session bus, and keeps track
 * of whether a panel is there to draw them. SniTray::create exports an item object and a menu
 * object, takes a bus name, then registers that name with the watcher service. A successful
 * registration leads to a query for a panel host, and the answer ends in set_shown, which calls
 * the owner's callback on a change. Both exported objects read the owner's tooltip string and
 * QMenu in place, so those must outlive the tray, and the owner changes them before it calls
 * tooltip_changed or item_changed.
 */
#include "platform/shell/sni_tray.hpp"

#include <unistd.h>

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QObject>
#include <QPainter>
#include <QTimer>
#include <atomic>

#include "platform/shell/dbus_tray_types.hpp"

namespace vrn::platform::shell {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
// Limit for each call to the watcher. The two waiting calls that create can make, registration and
// host query, may thus block its thread for about 4 s together.
constexpr int kWatcherTimeoutMs = 2000;
// Retries after 25, 50, 75 ... ms: about 5 s in all.
constexpr int kRegisterAttempts = 20;
constexpr int kRegisterRetryMs = 25;

// ARGB32 pixels in network byte order, as the item's icon property carries them.
DbusIconPixmap icon_pixmap(const QImage& image) {
  // Also undoes premultiplied alpha, which with_light_rim returns, so the colour bytes below are
  // the plain ones.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  DbusIconPixmap pixmap{argb.width(), argb.height(), {}};
  pixmap.argb.reserve(argb.width() * argb.height() * 4);
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) {
      const QRgb pixel = line[x];
      // Appending byte by byte gives A, R, G, B on any machine; copying the 32-bit pixels whole
      // would reverse them on a little-endian one.
      pixmap.argb.append(static_cast<char>(qAlpha(pixel)));
      pixmap.argb.append(static_cast<char>(qRed(pixel)));
      pixmap.argb.append(static_cast<char>(qGreen(pixel)));
      pixmap.argb.append(static_cast<char>(qBlue(pixel)));
    }
  }
  return pixmap;
}

// A status notifier panel draws the icon as it is, with no tint for its
// colours: a dark template icon gets a light rim of `radius` pixels, so it
// stays visible on dark panels as well as light ones.
QImage with_light_rim(const QImage& icon, int radius) {
  const QImage glyph = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage rim = glyph;
  {
    QPainter paint(&rim);
    // SourceIn keeps the alpha already in the image and replaces only its colour, which turns the
    // glyph into a white silhouette. Painting detaches `rim` from `glyph`, so the glyph keeps its
    // own colours.
    paint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    paint.fillRect(rim.rect(), Qt::white);
  }
  QImage rimmed(glyph.size(), QImage::Format_ARGB32_Premultiplied);
  rimmed.fill(Qt::transparent);
  QPainter paint(&rimmed);
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      // Stamps the silhouette at each offset within a disc, for a round rim. Radius 1 gives 5
      // stamps, as the corners (1 + 1 > 1) drop out; radius 2 gives 13. What falls outside the
      // icon's own size is clipped.
      if (dx * dx + dy * dy <= radius * radius)
        paint.drawImage(dx, dy, rim);
    }
  }
  // The glyph goes on last, otherwise the white stamps would cover it.
  paint.drawImage(0, 0, glyph);
  return rimmed;
}

// dbusmenu labels mark a mnemonic with "_"; a literal one is doubled.
QString menu_label(const QString& text) {
  QString label = text;
  // The replacement works in place, hence the copy above. "a_b" becomes "a__b".
  return label.replace(QLatin1Char('_'), QStringLiteral("__"));
}

}  // namespace

namespace detail {

// org.kde.StatusNotifierItem at /StatusNotifierItem. The helper has no
// window, so the item is a menu: a click on it opens the menu.
class SniItemObject final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ window_id)
  Q_PROPERTY(QString IconName READ empty_text)
  Q_PROPERTY(QList<vrn::platform::shell::DbusIconPixmap> IconPixmap READ icon_pixmap)
  Q_PROPERTY(QString OverlayIconName READ empty_text)
  Q_PROPERTY(QList<vrn::platform::shell::DbusIconPixmap> OverlayIconPixmap READ no_pixmap)
  Q_PROPERTY(QString AttentionIconName READ empty_text)
  Q_PROPERTY(QList<vrn::platform::shell::DbusIconPixmap> AttentionIconPixmap READ no_pixmap)
  Q_PROPERTY(QString AttentionMovieName READ empty_text)
  Q_PROPERTY(vrn::platform::shell::DbusToolTip ToolTip READ tool_tip)
  Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)
  Q_PROPERTY(QString IconThemePath READ empty_text)

 public:
  // Renders the icon once, so later changes to the content's image have no effect, while the
  // tooltip is kept as a pointer and read at each request.
  explicit SniItemObject(const SniTray::Content& content)
      : id_(content.id), title_(content.title), tooltip_(content.tooltip) {
    for (int size : {22, 44}) {
      const QImage scaled =
          content.icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      // The rim grows with the size: 22 / 22 gives 1 pixel and 44 / 22 gives 2, so both look alike
      // when drawn at the same scale.
      icon_.push_back(
          shell::icon_pixmap(content.template_icon ? with_light_rim(scaled, size / 22) : scaled));
    }
  }

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return id_; }
  QString title() const { return title_; }
  QString status() const { return QStringLiteral("Active"); }
  int window_id() const { return 0; }
  QString empty_text() const { return {}; }
  DbusIconPixmaps icon_pixmap() const { return icon_; }
  DbusIconPixmaps no_pixmap() const { return {}; }
  DbusToolTip tool_tip() const { return {{}, {}, *tooltip_, {}}; }
  bool item_is_menu() const { return true; }
  QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

 public Q_SLOTS:
  // The calls a panel may make on a click or scroll. They have nothing to do, since the menu is
  // served by the other object, but as exported slots they give the caller a normal reply instead
  // of an unknown-method error.
  void ContextMenu(int, int) {}
  void Activate(int, int) {}
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}

 Q_SIGNALS:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  QString id_;
  QString title_;
  // Owned by the creator of the tray; it must stay at the same address while the item is exported.
  const QString* tooltip_;
  DbusIconPixmaps icon_;
};

// com.canonical.dbusmenu at /MenuBar: the QMenu's actions in order, with
// ids 1..n (0 is the root). A "clicked" event triggers the action, so it
// reaches the same handler as a click in the menu drawn on X11.
class SniMenuObject final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ text_direction)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

 public:
  explicit SniMenuObject(const QMenu& menu) : menu_(menu) {}

  uint version() const { return 3; }
  QString text_direction() const {
    return QGuiApplication::isRightToLeft() ? QStringLiteral("rtl") : QStringLiteral("ltr");
  }
  QString status() const { return QStringLiteral("normal"); }
  QStringList icon_theme_path() const { return {}; }

  // Tells panels about one changed action. The third action has index 2 and so id 3; an action not
  // in the menu gives -1 + 1 = 0 and is ignored.
  void item_changed(const QAction* action) {
    const int id = static_cast<int>(menu_.actions().indexOf(action)) + 1;
    if (id <= 0)
      return;
    // Raised before the signals, so that LayoutUpdated and a GetLayout call that follows it carry
    // the same new number.
    ++revision_;
    Q_EMIT ItemsPropertiesUpdated({{id, properties(id, {})}}, {});
    Q_EMIT LayoutUpdated(revision_, 0);
  }

 public Q_SLOTS:
  // Qt D-Bus sends the return value as the first output and the non-const reference `layout` as
  // the second.
  uint GetLayout(int parent_id, int depth, const QStringList& names,
                 vrn::platform::shell::DbusMenuLayout& layout) {
    if (!valid(parent_id)) {
      // This also turns off the automatic reply, so the 0 returned below is not sent.
      sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(parent_id));
      return 0;
    }
    layout = {parent_id, properties(parent_id, names), {}};
    // The menu has one level, so every depth but 0 gives the same full list, and an item asked for
    // as parent has no children.
    if (parent_id == 0 && depth != 0) {
      for (int id = 1; id <= static_cast<int>(menu_.actions().size()); ++id)
        layout.children.push_back({id, properties(id, names), {}});
    }
    return revision_;
  }

  QList<vrn::platform::shell::DbusMenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                                         const QStringList& names) {
    DbusMenuItemPropertiesList found;
    for (int id : ids) {
      if (valid(id))
        found.push_back({id, properties(id, names)});
    }
    return found;
  }

  QDBusVariant GetProperty(int id, const QString& name) {
    if (!valid(id)) {
      sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(id));
      return {};
    }
    return QDBusVariant(properties(id, {name}).value(name));
  }

  void Event(int id, const QString& event_id, const QDBusVariant&, uint) {
    // The root is a valid id but has no action: without the `id <= 0` test, id 0 would read index
    // -1.
    if (event_id != QLatin1String("clicked") || id <= 0 || !valid(id))
      return;
    QAction* action = menu_.actions().at(id - 1);
    // Checked again here because a panel may still show the item as it was before it was disabled.
    if (action->isSeparator() || !action->isEnabled())
      return;
    // After the reply: the handler may block in a dialog of its own.
    QTimer::singleShot(0, action, [action] { action->trigger(); });
  }

  // The ids of the events naming no item.
  QList<int> EventGroup(const QList<vrn::platform::shell::DbusMenuEvent>& events) {
    QList<int> unknown;
    for (const auto& event : events) {
      // Id 0 counts as known here, although Event then ignores it.
      if (valid(event.id)) {
        Event(event.id, event.event_id, event.data, event.timestamp);
      } else {
        unknown.push_back(event.id);
      }
    }
    return unknown;
  }

  // The menu never changes when it opens: no item needs an update.
  bool AboutToShow(int) { return false; }
  // The returned list would name the items that need an update, so it stays empty; only `unknown`
  // is filled.
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& unknown) {
    for (int id : ids) {
      if (!valid(id))
        unknown.push_back(id);
    }
    return {};
  }

 Q_SIGNALS:
  void ItemsPropertiesUpdated(
      const QList<vrn::platform::shell::DbusMenuItemProperties>& updated,
      const QList<vrn::platform::shell::DbusMenuItemRemovedProperties>& removed);
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  // With three actions the ids 0 to 3 are valid. The count is read afresh on each call.
  bool valid(int id) const { return id >= 0 && id <= static_cast<int>(menu_.actions().size()); }

  // Needs an id that passed valid(). An empty `names` asks for all properties; names the item does
  // not have are left out of the result.
  QVariantMap properties(int id, const QStringList& names) const {
    QVariantMap all;
    if (id == 0) {
      all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else {
      const QAction* action = menu_.actions().at(id - 1);
      if (action->isSeparator()) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
      } else {
        all.insert(QStringLiteral("label"), menu_label(action->text()));
        all.insert(QStringLiteral("enabled"), action->isEnabled());
      }
      // Hidden actions stay in the layout with this set to false, so ids keep matching positions
      // in the menu.
      all.insert(QStringLiteral("visible"), action->isVisible());
    }
    if (names.isEmpty())
      return all;
    QVariantMap chosen;
    for (const QString& name : names) {
      if (all.contains(name))
        chosen.insert(name, all.value(name));
    }
    return chosen;
  }

  const QMenu& menu_;
  uint revision_ = 1;
};

// Receives the watcher's host signals; any of them means the answer to "is
// a host registered" may have changed.
class SniWatcherEvents final : public QObject {
  Q_OBJECT
 public:
  // The function must not be empty, as the slot calls it unchecked.
  explicit SniWatcherEvents(std::function<void()> on_host_change)
      : on_host_change_(std::move(on_host_change)) {}

 public Q_SLOTS:
  void host_changed() { on_host_change_(); }

 private:
  std::function<void()> on_host_change_;
};

}  // namespace detail

SniTray::SniTray(QDBusConnection bus) : bus_(std::move(bus)) {}

// Also runs when create fails half way, which takes back what was exported until then.
SniTray::~SniTray() {
  bus_.unregisterObject(kItemPath);
  bus_.unregisterObject(kMenuPath);
  bus_.unregisterService(service_);
}

Result<std::unique_ptr<SniTray>> SniTray::create(QDBusConnection bus, Content content,
                                                 std::function<void()> on_shown_changed) {
  if (!bus.isConnected())
    return fail("no D-Bus session bus");
  // Must come before the export: Qt D-Bus cannot marshal the icon, tooltip and menu structures
  // until their types are registered.
  register_dbus_tray_types();
  std::unique_ptr<SniTray> tray(new SniTray(bus));
  tray->on_shown_changed_ = std::move(on_shown_changed);
  tray->item_ = std::make_unique<detail::SniItemObject>(content);
  tray->menu_ = std::make_unique<detail::SniMenuObject>(*content.menu);

  static std::atomic<int> instances{0};
  // The counter keeps names apart within one process: with pid 4321 the first tray ends in
  // -4321-1, the next in -4321-2.
  tray->service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                       .arg(getpid())
                       .arg(instances.fetch_add(1) + 1);
  const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                        QDBusConnection::ExportAllProperties;
  // Objects first, then the bus name, then the watcher: a panel that hears of the item can read it
  // at once.
  if (!bus.registerObject(kItemPath, tray->item_.get(), exported) ||
      !bus.registerObject(kMenuPath, tray->menu_.get(), exported)) {
    return fail("cannot export the tray item: " + bus.lastError().message().toStdString());
  }
  if (!bus.registerService(tray->service_)) {
    return fail("cannot take the bus name " + tray->service_.toStdString() + ": " +
                bus.lastError().message().toStdString());
  }

  // The lambdas below may hold this pointer because their receivers belong to the tray and the
  // connections end with them.
  SniTray* raw = tray.get();
  // A watcher that starts (or starts again) knows no items: register anew.
  auto* watcher = new QDBusServiceWatcher(
      kWatcherService, bus,
      QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
      tray->item_.get());
  QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, tray->item_.get(),
                   [raw] { raw->register_with_watcher(false, 0); });
  QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, tray->item_.get(), [raw] {
    // Cleared first, so a host query still under way cannot set the tray to shown again.
    raw->registered_ = false;
    raw->set_shown(false);
  });
  tray->watcher_events_ =
      std::make_unique<detail::SniWatcherEvents>([raw] { raw->host_state_changed(false); });
  // Connected by name with SLOT, since D-Bus signals cannot be bound to a lambda; SniWatcherEvents
  // exists to offer that slot.
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    bus.connect(kWatcherService, kWatcherPath, kWatcherInterface, QString::fromLatin1(signal),
                tray->watcher_events_.get(), SLOT(host_changed()));
  }
  // With a watcher already running, this waits for the first answers, so the caller can know the
  // state on return. It also means that `on_shown_changed` may run before create has returned the
  // tray.
  if (bus.interface()->isServiceRegistered(kWatcherService))
    tray->register_with_watcher(true, 0);
  return tray;
}

// `attempt` counts the retries so far: a failure at 0 waits 25 ms, at 19 it waits 500 ms, and at
// 20 it gives up until the watcher's name is registered again.
void SniTray::register_with_watcher(bool wait, int attempt) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  // A watcher takes its bus name before it serves its object: a call that
  // comes in between fails, and is made again a little later.
  auto answered = [this, attempt, wait](const QDBusMessage& reply) {
    registered_ = reply.type() == QDBusMessage::ReplyMessage;
    if (registered_) {
      host_state_changed(wait);
    } else if (attempt < kRegisterAttempts) {
      // Retries never block, even when the first call did. The timer is tied to item_ and lapses
      // with it.
      QTimer::singleShot(kRegisterRetryMs * (attempt + 1), item_.get(),
                         [this, attempt] { register_with_watcher(false, attempt + 1); });
    }
  };
  call_watcher(call, wait, answered);
}

void SniTray::host_state_changed(bool wait) {
  if (!registered_)
    return;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  auto apply = [this](const QDBusMessage& reply) {
    // An error, a timeout or an empty reply counts as no host. Properties.Get wraps its value in a
    // variant, which is unwrapped here.
    const bool host = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                      reply.arguments().front().value<QDBusVariant>().variant().toBool();
    // registered_ is tested again because the watcher may have gone between the query and its
    // answer.
    set_shown(registered_ && host);
  };
  call_watcher(get, wait, apply);
}

// Hands the reply to `answered` either before returning (`wait`) or later from the event loop.
// Failures arrive the same way, as an error message, so callers must test the reply's type.
void SniTray::call_watcher(const QDBusMessage& call, bool wait,
                           std::function<void(const QDBusMessage&)> answered) {
  if (wait) {
    answered(bus_.call(call, QDBus::Block, kWatcherTimeoutMs));
    return;
  }
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, kWatcherTimeoutMs), item_.get());
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, item_.get(),
                   [answered = std::move(answered)](QDBusPendingCallWatcher* done) {
                     // Deleted later, not now, because this runs inside the watcher's own signal
                     // and its reply is still read below.
                     done->deleteLater();
                     answered(done->reply());
                   });
}

void SniTray::set_shown(bool shown) {
  if (shown == shown_)
    return;
  // Stored before the callback, so code that it runs already sees the new state.
  shown_ = shown;
  if (on_shown_changed_)
    on_shown_changed_();
}

void SniTray::tooltip_changed() {
  // The signal carries no text: a panel reads the ToolTip property again, so the owner's string
  // must already hold the new value.
  Q_EMIT item_->NewToolTip();
}

void SniTray::item_changed(const QAction* action) {
  menu_->item_changed(action);
}

}  // namespace vrn::platform::shell

#include "sni_tray.moc"
