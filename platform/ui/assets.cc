/*
 * Turns names into colours, icons and tinted images, reading a compiled-in resource that is
 * registered on first need. Colours come from one parsed JSON table, marks from SVG files whose
 * path is built from the checked name, and symbols from a table that maps them to theme icon
 * names. Both drawing functions tint alike: they draw the artwork, then fill over it so that only
 * its coverage takes the colour. The caches are plain function statics with no lock around their
 * lookups, so calls must stay on one thread.
 */
#include "platform/ui/assets.h"

#include <array>
#include <map>
#include <string>
#include <utility>

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

// Stands outside the namespaces because Q_INIT_RESOURCE declares an external function, which
// inside one would be looked for under the wrong name at link time.
static void initAssets() { Q_INIT_RESOURCE(riduve_assets); }

namespace riduve::ui {
namespace {

// A static library keeps its resource only when something registers it.
void ensureResource() {
  // The comma expression gives the void call a value, so the static's initialiser can run it
  // exactly once.
  static const bool registered = (initAssets(), true);
  (void)registered;
}

QByteArray resourceBytes(const QString& path) {
  ensureResource();
  QFile file(path);
  // A file that cannot be opened gives empty bytes, which callers parse as an empty table or an
  // SVG with nothing to draw.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

const QJsonObject& colourTable() {
  static const QJsonObject table = QJsonDocument::fromJson(resourceBytes(QStringLiteral(":/riduve/colours.json"))).object();
  return table;
}

bool knownMark(std::string_view name) { return name == "RiduveMenuMark" || name == "RiduveMenuMarkDev"; }

QString markPath(std::string_view name) {
  return QStringLiteral(":/riduve/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
         QStringLiteral(".svg");
}

// Symbols the freedesktop names have no icon for carry a name of our own,
// which no theme has, so their in-house drawing is always the one shown.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kSymbols = {{
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.circle", "dialog-error"},
    {"checkmark", "object-select"},
    {"lock", "changes-prevent"},
    {"key", "dialog-password"},
    {"gear", "preferences-system"},
    {"folder", "folder"},
    {"doc", "text-x-generic"},
    {"plus.circle", "list-add"},
    {"minus", "list-remove"},
    {"arrow.clockwise", "view-refresh"},
    {"rectangle.portrait.and.arrow.right", "system-log-out"},
    {"internaldrive", "drive-harddisk"},
    {"power", "system-shutdown"},
    {"checkmark.circle", "riduve-checkmark-circle"},
    {"icloud.and.arrow.down", "riduve-download-on-demand"},
    {"exclamationmark.circle.fill", "riduve-error-filled"},
    {"person.badge.key", "riduve-person-key"},
}};

}  // namespace

// Lightness runs from 0 to 255: a window of #2b2b2b has 43 and is dark, a white one has 255 and is
// not.
bool darkPalette() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

QColor assetColour(std::string_view name) {
  // One colour per name and scheme, made on first use.
  static std::map<std::pair<std::string, bool>, QColor> made;
  const bool dark = darkPalette();
  // The scheme is part of the key, so a palette change finds the other value instead of a stale
  // one.
  const auto key = std::make_pair(std::string(name), dark);
  if (const auto found = made.find(key); found != made.end()) return found->second;
  const QJsonValue entry = colourTable().value(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  // An unknown name passes through here as an empty object and ends as an invalid colour, which is
  // cached too.
  const QColor colour(entry.toObject().value(dark ? QStringLiteral("dark") : QStringLiteral("light")).toString());
  made.emplace(key, colour);
  return colour;
}

QIcon markIcon(std::string_view name) {
  if (!knownMark(name)) return {};
  // The transparent comparator lets find() take the string_view without building a string.
  static std::map<std::string, QIcon, std::less<>> made;
  if (const auto found = made.find(name); found != made.end()) return found->second;
  ensureResource();
  QIcon icon(markPath(name));
  icon.setIsMask(true);
  made.emplace(std::string(name), icon);
  return icon;
}

QImage markImage(std::string_view name, const QColor& colour, qreal devicePixelRatio) {
  if (!knownMark(name)) return {};
  QSvgRenderer renderer(resourceBytes(markPath(name)));
  // In device pixels: a ratio of 1.5 gives 23 by 30, as 22.5 rounds up. The painter below still
  // works in 15 by 20 units, because the image carries the ratio.
  const QSize size(qRound(15 * devicePixelRatio), qRound(20 * devicePixelRatio));
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 2.5, 15, 15));
  // The artwork is a mask: keep its coverage, paint it in `colour`.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(0, 0, 15, 20), colour);
  painter.end();
  return image;
}

std::string_view themeIconName(std::string_view symbol) {
  for (const auto& [sf, theme] : kSymbols) {
    if (sf == symbol) return theme;
  }
  return {};
}

QIcon symbolIcon(std::string_view symbol) {
  const std::string_view theme = themeIconName(symbol);
  if (theme.empty()) return {};
  ensureResource();
  const QString name = QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size()));
  // The fallback file is named after the theme icon, not the symbol: "lock" falls back to
  // changes-prevent.svg.
  return QIcon::fromTheme(name, QIcon(QStringLiteral(":/riduve/icons/") + name + QStringLiteral(".svg")));
}

QPixmap symbolPixmap(std::string_view symbol, const QColor& colour, int size, qreal devicePixelRatio) {
  const QIcon icon = symbolIcon(symbol);
  if (icon.isNull()) return {};
  const int pixels = qRound(size * devicePixelRatio);
  // SourceIn scales the colour by the alpha already in the image, so the format must have an alpha
  // channel.
  QImage image = icon.pixmap(QSize(pixels, pixels)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), colour);
  painter.end();
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

}  // namespace riduve::ui
