// The application's assets, kept in one Qt resource (":/riduve/..."):
// the named colours, each with a light and a dark value; the status-item
// marks, monochrome SVG masks; and the in-house fallbacks of the symbol
// icons, which prefer the desktop's icon theme.
//
// All functions: main actor, after the QGuiApplication exists. Colours and
// marks are made once on first use and reused.
#pragma once

#include <string_view>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace riduve::ui {

// Names of the colours, marks and symbols, for widget code.
namespace asset {
inline constexpr std::string_view kAccentColor = "AccentColor";
inline constexpr std::string_view kAccentTextColor = "AccentTextColor";
inline constexpr std::string_view kSuccessColor = "SuccessColor";
inline constexpr std::string_view kErrorColor = "ErrorColor";
inline constexpr std::string_view kErrorFillColor = "ErrorFillColor";
inline constexpr std::string_view kMenuMark = "RiduveMenuMark";
inline constexpr std::string_view kMenuMarkDev = "RiduveMenuMarkDev";
}  // namespace asset
namespace symbol {
inline constexpr std::string_view kWarning = "exclamationmark.triangle";
inline constexpr std::string_view kError = "exclamationmark.circle";
inline constexpr std::string_view kErrorFilled = "exclamationmark.circle.fill";
inline constexpr std::string_view kCheckmark = "checkmark";
inline constexpr std::string_view kCheckmarkCircle = "checkmark.circle";
inline constexpr std::string_view kLock = "lock";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kGear = "gear";
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kDocument = "doc";
inline constexpr std::string_view kPlusCircle = "plus.circle";
inline constexpr std::string_view kMinus = "minus";
inline constexpr std::string_view kRefresh = "arrow.clockwise";
inline constexpr std::string_view kSignOut = "rectangle.portrait.and.arrow.right";
inline constexpr std::string_view kDownload = "icloud.and.arrow.down";
inline constexpr std::string_view kPersonKey = "person.badge.key";
inline constexpr std::string_view kDrive = "internaldrive";
inline constexpr std::string_view kPower = "power";
}  // namespace symbol

// The named colour ("AccentColor", "AccentTextColor", "SuccessColor",
// "ErrorColor", "ErrorFillColor") for the application palette's scheme:
// the dark value when the palette's window colour is dark. An unknown name
// gives an invalid colour, which Qt draws as its default.
QColor assetColour(std::string_view name);

// True when the application palette is a dark one.
bool darkPalette();

// The mark "RiduveMenuMark" or "RiduveMenuMarkDev" as a mask icon (the
// desktop tints it like other status icons). A null icon for other names.
QIcon markIcon(std::string_view name);

// The mark drawn into a 15 by 20 image with the 22-unit artwork scaled into
// the square (0, 2.5, 15, 15), opaque parts in `colour`, at
// `devicePixelRatio`.
QImage markImage(std::string_view name, const QColor& colour, qreal devicePixelRatio = 1.0);

// The icon of a system symbol name ("exclamationmark.triangle",
// "exclamationmark.circle", "checkmark", "lock", "key", "gear", "folder",
// "doc", "plus.circle", "minus", "arrow.clockwise",
// "rectangle.portrait.and.arrow.right", "internaldrive", "power",
// "checkmark.circle", "icloud.and.arrow.down",
// "exclamationmark.circle.fill", "person.badge.key"): the icon theme's
// icon of the matching freedesktop name, else the in-house one (always,
// for the last four, which freedesktop does not name). A null icon for
// names not in this list.
QIcon symbolIcon(std::string_view symbol);

// The symbol drawn `size` points square in `colour` (as text is: symbols
// are monochrome), at `devicePixelRatio`. A null pixmap for unknown names.
QPixmap symbolPixmap(std::string_view symbol, const QColor& colour, int size, qreal devicePixelRatio = 1.0);

// The freedesktop icon name of `symbol`, or an empty view.
std::string_view themeIconName(std::string_view symbol);

}  // namespace riduve::ui
