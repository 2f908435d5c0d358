// Draws the helper's icons: the 44 x 44 tray template (black on
// transparency, tinted by the desktop) and the 512 x 512 application icon.
// Usage: make_icons <output dir>; writes tray-template.png and icon-512.png.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <string>

namespace {

// A speech bubble with three caption lines, drawn in a unit square and
// scaled to `size` pixels.
void draw_caption_bubble(QPainter& painter, double size, const QColor& bubble, const QColor& lines,
                         bool outline_only) {
  // The scale, pens and brush set here must not leak into the caller's painter, so they are undone
  // at the end.
  painter.save();
  // Coordinates below run from 0 to 100, pen widths included: at size 44 the 7-unit pen is about 3
  // pixels wide.
  painter.scale(size / 100.0, size / 100.0);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(10, 14, 80, 56), 14, 14);
  QPainterPath tail;
  // The tail starts at 68, inside the bubble whose lower edge is at 70. The overlap lets the union
  // merge both into one outline without a line between them.
  tail.moveTo(28, 68);
  tail.lineTo(22, 88);
  tail.lineTo(46, 68);
  tail.closeSubpath();
  shape = shape.united(tail);
  if (outline_only) {
    painter.setPen(QPen(bubble, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(bubble);
  }
  painter.drawPath(shape);
  painter.setPen(QPen(lines, 7, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(26, 32), QPointF(74, 32));
  painter.drawLine(QPointF(26, 43), QPointF(66, 43));
  painter.drawLine(QPointF(26, 54), QPointF(56, 54));
  painter.restore();
}

QImage tray_template() {
  QImage image(44, 44, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so it must be cleared before painting.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  draw_caption_bubble(painter, 44, Qt::black, Qt::black, true);
  return image;
}

QImage application_icon() {
  QImage image(512, 512, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient background(0, 0, 512, 512);
  background.setColorAt(0, QColor(0x1f, 0x8a, 0x8a));
  background.setColorAt(1, QColor(0x17, 0x3f, 0x6b));
  painter.setPen(Qt::NoPen);
  painter.setBrush(background);
  // A margin of 24 on each side leaves 512 - 48 = 464.
  painter.drawRoundedRect(QRectF(24, 24, 464, 464), 100, 100);
  // Centres the 360-pixel drawing across the width: 76 + 360 + 76 = 512.
  painter.translate(76, 84);
  draw_caption_bubble(painter, 360, Qt::white, QColor(0x17, 0x3f, 0x6b), false);
  return image;
}

bool save(const QImage& image, const std::string& path) {
  if (image.save(QString::fromStdString(path), "PNG"))
    return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // If the first file cannot be written, the second is not attempted.
  const bool ok = save(tray_template(), dir + "/tray-template.png") &&
                  save(application_icon(), dir + "/icon-512.png");
  return ok ? 0 : 1;
}
