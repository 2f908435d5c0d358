// Draws how a tray menu with the given items looks on this display, for the
// tray test to compare the helper's open menu against, and prints where each
// item lies inside the menu so that the test can click it.
//
// Usage: shell_menu_reference <out.png> <item>...
//   item: "on:Text" (enabled), "off:Text" (disabled) or "-" (separator)
// Output: one line per item, "<x> <y> <width> <height> <text>", relative to
// the menu's top-left corner. Exit status 0, or 2 on bad arguments.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3)
    return 2;
  QMenu menu;
  for (int i = 2; i < argc; ++i) {
    const std::string_view item = argv[i];
    if (item == "-") {
      menu.addSeparator();
    } else if (item.starts_with("on:") || item.starts_with("off:")) {
      const auto colon = item.find(':');
      QAction* action = menu.addAction(QString::fromUtf8(item.substr(colon + 1).data()));
      action->setEnabled(item.starts_with("on:"));
    } else {
      std::fprintf(stderr, "bad item %s\n", argv[i]);
      return 2;
    }
  }
  menu.adjustSize();
  if (!menu.grab().save(QString::fromUtf8(argv[1]), "PNG"))
    return 1;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator())
      continue;
    const QRect area = menu.actionGeometry(action);
    std::printf("%d %d %d %d %s\n", area.x(), area.y(), area.width(), area.height(),
                action->text().toUtf8().constData());
  }
  return 0;
}
