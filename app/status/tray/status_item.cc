/*
 * Joins the controller, the animated icon and the popup to the desktop's tray. The constructor
 * settles whether there is a tray, and later steps branch on tray_. Call configure before building
 * the controller from the environment, then connect, which makes the popup. Badges flow from the
 * controller to the icon, which hands finished images back through setImage.
 */
#include "app/status/tray/status_item.h"

#include <gio/gio.h>

#include <QApplication>
#include <QCursor>
#include <QNetworkInformation>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>

#include "platform/ui/assets.h"

namespace riduve {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";

// The interface settings when their schema has the animations key.
GSettings* animationSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return nullptr;
  // g_settings_new aborts the program when the schema is not installed, and so does reading an
  // unknown key, hence both checks first. The caller owns the result and must unref it.
  const bool known = g_settings_schema_has_key(schema, kAnimationsKey);
  g_settings_schema_unref(schema);
  return known ? g_settings_new(kInterfaceSchema) : nullptr;
}

void motionChanged(GSettings*, gchar*, gpointer icon) { static_cast<RiduveMenuIcon*>(icon)->reduceMotionChanged(); }

}  // namespace

bool desktopReducesMotion() {
  GSettings* settings = animationSettings();
  if (settings == nullptr) return false;
  const bool animations = g_settings_get_boolean(settings, kAnimationsKey);
  g_object_unref(settings);
  return !animations;
}

RiduveStatusItem::RiduveStatusItem(Options options) : options_(options) {
  if (options_.useTray && QSystemTrayIcon::isSystemTrayAvailable()) tray_ = std::make_unique<QSystemTrayIcon>();
  const QColor colour = QApplication::palette().color(QPalette::WindowText);
  const auto mark = options_.isDevelopment ? ui::asset::kMenuMarkDev : ui::asset::kMenuMark;
  Clock& clock = options_.clock != nullptr ? *options_.clock : Clock::system();
  icon_ = std::make_unique<RiduveMenuIcon>(*this, ui::markImage(mark, colour, 2.0), colour, options_.isDevelopment,
                                           desktopReducesMotion, clock);
  if (GSettings* settings = animationSettings()) {
    // The handler gets the icon as a raw pointer, so these settings must be released before icon_.
    g_signal_connect(settings, "changed::enable-animations", G_CALLBACK(motionChanged), icon_.get());
    motionSettings_ = settings;
  }
}

RiduveStatusItem::~RiduveStatusItem() {
  // The settings go first, ending the signal that points at the icon. By member order alone,
  // image_ and toolTip_ would be destroyed before icon_, which still has this item as its target.
  if (motionSettings_ != nullptr) g_object_unref(static_cast<GSettings*>(motionSettings_));
  network_.reset();
  popup_.reset();
  icon_.reset();
  if (tray_) tray_->hide();
}

void RiduveStatusItem::configure(RiduveStatusController::Environment& environment) {
  environment.showBadge = [this](RiduveMenuBadge badge) { icon_->update(badge); };
  if (tray_) environment.clickItem = [this] { showPopup(); };
}

void RiduveStatusItem::connect(RiduveStatusController& controller) {
  popup_ = std::make_unique<RiduveStatusPopup>(controller, tray_ == nullptr);
  using Network = QNetworkInformation;
  if (options_.followNetwork && Network::loadBackendByFeatures(Network::Feature::Reachability) &&
      Network::instance() != nullptr) {
    const auto report = [&controller](Network::Reachability reachability) {
      // Unknown counts as online: only a reported loss makes the menu say offline.
      controller.networkChanged(reachability != Network::Reachability::Disconnected);
    };
    // Serves as the connection's context: destroying it disconnects the report, which refers to
    // the controller.
    network_ = std::make_unique<QObject>();
    QObject::connect(Network::instance(), &Network::reachabilityChanged, network_.get(), report);
    // The signal tells only of changes, so the present state is reported once by hand.
    report(Network::instance()->reachability());
  }
  if (!tray_) return;
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, popup_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) showPopup();
                   });
  tray_->show();
}

void RiduveStatusItem::showPopup() {
  if (!popup_) return;
  if (!tray_) return popup_->open();
  // Beside the icon, kept on the screen it is on.
  QRect area = tray_->geometry();
  // Some desktops do not tell where the icon is; the pointer's position then stands in.
  if (area.isEmpty()) area = QRect(QCursor::pos(), QSize(1, 1));
  popup_->adjustSize();
  QPoint at(area.left(), area.bottom() + 1);
  if (const QScreen* screen = QGuiApplication::screenAt(area.center())) {
    const QRect available = screen->availableGeometry();
    // With an icon at y 1056 to 1079, a popup 400 high and space ending at 1055, 1080 + 400 does
    // not fit, so it opens above at 656.
    if (at.y() + popup_->height() > available.bottom()) at.setY(area.top() - popup_->height());
    // The inner max keeps the upper bound from falling below the lower, which std::clamp forbids.
    // A popup wider than the screen starts at its left edge.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - popup_->width())));
  }
  popup_->open(at);
}

void RiduveStatusItem::setImage(const QImage& image) {
  image_ = image;
  if (tray_) tray_->setIcon(QIcon(QPixmap::fromImage(image)));
}

void RiduveStatusItem::setToolTip(const QString& text) {
  toolTip_ = text;
  if (tray_) tray_->setToolTip(text);
}

}  // namespace riduve
