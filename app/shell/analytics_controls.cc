/*
 * Keeps a checkbox, its explanations and its failure text in step with a stored sharing
 * preference. The widgets are built once in layOut(); after that, state reaches them through
 * reload(), which runs at construction, on showing, when the application becomes active, on a
 * change notice for the same file and after a save. A click is therefore only a request: save()
 * tries to write it, and reload() shows what the preference then says. message_ records a failed
 * save and stays through later reloads until a save succeeds.
 */
#include "app/shell/analytics_controls.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>

#include "app/shell/shared_views.h"
#include "app/shell/shell_strings.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::shell;

// Notices of these controls: a warning in orange, no actions.
const QColor kOrange(0xff, 0x95, 0x00);

constexpr TextStyle kCaption = TextStyle::caption;
constexpr TextStyle kSubheadline = TextStyle::subheadline;

}  // namespace

RiduveAnalyticsControls::RiduveAnalyticsControls(bool compact, std::optional<RiduveAnalyticsPreference> preference,
                                                 bool productionBuild, std::function<void(bool)> attentionChanged,
                                                 RiduveAnalyticsRecorder* recorder, QWidget* parent)
    : QWidget(parent),
      compact_(compact),
      preference_(std::move(preference)),
      productionBuild_(productionBuild),
      attentionChanged_(std::move(attentionChanged)),
      recorder_(recorder),
      toggle_(new QCheckBox(this)),
      messageLabel_(nullptr) {
  layOut();
  // Listens to clicked, not toggled: setChecked() in reload() emits toggled as well, and would
  // then write the preference merely because it had been read.
  QObject::connect(toggle_, &QCheckBox::clicked, this, [this](bool checked) { save(checked); });
  // The file may have changed while another application was in front. Passing `this` as context
  // ends the connection when the widget is destroyed.
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) reload();
  });
  preferenceChanged_ = RiduveAnalyticsPreference::observeDidChange([this](const std::filesystem::path& file) {
    // Only a change of the file this view shows reloads it.
    if (preference_ && preference_->settingsFile() == file) reload();
  });
  reload();
}

void RiduveAnalyticsControls::layOut() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  // Items keep the full width (a text starts at the leading edge anyway):
  // a layout aligned to the left sizes itself at its preferred width and
  // measures wrapped texts for that width, which cuts off their lines when
  // the widget is narrower.
  stack->setAlignment(Qt::AlignTop);

  toggle_->setText(ui::menuText(ui::text(text::kShareUsageData)));
  toggle_->setAccessibleDescription(ui::text(text::kShareUsageDataHint));
  QPalette tint = toggle_->palette();
  tint.setColor(QPalette::Highlight, ui::assetColour(ui::asset::kAccentColor));
  toggle_->setPalette(tint);
  // Set once, since neither the build kind nor the presence of a preference changes after
  // construction.
  toggle_->setEnabled(productionBuild_ && preference_.has_value());
  stack->addWidget(toggle_);

  if (productionBuild_) {
    if (compact_) {
      auto* explanation = secondaryText(ui::text(text::kUsageCompactExplanation), kCaption, this);
      explanation->setContentsMargins(20, 0, 0, 0);
      stack->addWidget(explanation);
    } else {
      stack->addWidget(secondaryText(ui::text(text::kUsageFullExplanation), kSubheadline, this));
      stack->addWidget(secondaryText(ui::text(text::kUsageTurningOff), kSubheadline, this));
    }
    // Reached only in a production build. A development build gives its own reason alone, even if
    // the preference is missing too.
    if (!preference_) {
      if (compact_) {
        stack->addWidget(secondaryText(ui::text(text::kUsageNoPreference), kCaption, this));
      } else {
        stack->addWidget(new RiduvePanelNotice(ui::text(text::kUsageNoPreferenceTitle),
                                               ui::text(text::kUsageNoPreference), ui::symbol::kWarning, kOrange,
                                               this));
      }
    }
  } else {
    stack->addWidget(
        secondaryText(ui::text(text::kUsageDevelopmentBuild), compact_ ? kCaption : kSubheadline, this));
  }

  // One of the two failure displays is created and the other pointer stays null, which is why
  // reload() tests each of them.
  if (compact_) {
    messageLabel_ = secondaryText(QString(), kCaption, this);
    stack->addWidget(messageLabel_);
  } else {
    saveFailedNotice_ = new RiduvePanelNotice(ui::text(text::kUsageSaveFailedTitle), ui::text(text::kUsageSaveFailed),
                                              ui::symbol::kWarning, kOrange, this);
    stack->addWidget(saveFailedNotice_);
  }
}

void RiduveAnalyticsControls::reload() {
  // The order matters: the preference is dereferenced only once it is known to exist. A
  // development build shows off whatever the file says.
  enabled_ = productionBuild_ && preference_ && preference_->isEnabled();
  toggle_->setChecked(enabled_);
  if (messageLabel_ != nullptr) {
    ui::setPlainText(*messageLabel_, message_.value_or(QString()));
    messageLabel_->setVisible(message_.has_value());
  }
  if (saveFailedNotice_ != nullptr) saveFailedNotice_->setVisible(message_.has_value());
  if (recorder_ != nullptr) {
    // Runs later on the main actor. The closure holds the recorder's pointer and not `this`, so it
    // may outlast this widget, but the recorder must still exist when it runs.
    mainActor::post([recorder = recorder_] { recorder->applySharingPreference(); });
  }
  // A missing preference calls for attention only in a production build; in a development build it
  // reports false.
  if (attentionChanged_) attentionChanged_(message_.has_value() || (productionBuild_ && !preference_));
}

void RiduveAnalyticsControls::save(bool enabled) {
  // A disabled checkbox stops clicks, but save() is public, so direct calls are stopped here
  // before they touch the preference.
  if (!productionBuild_ || !preference_) return;
  try {
    preference_->setEnabled(enabled);
    message_.reset();
  } catch (const std::exception&) {
    message_ = ui::text(text::kUsageSaveFailed);
  }
  // Also needed after a failure, because the click has already flipped the box. With off stored, a
  // click checks it, setEnabled() throws, and this unchecks it again.
  reload();
}

void RiduveAnalyticsControls::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reload();
}

}  // namespace riduve
