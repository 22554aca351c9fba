/*
 * Builds the scrolling setup page and its footer buttons from an AccountSetupFields snapshot.
 * draw() is the entry point: it compares a key made from the fields with the last one drawn, then
 * either updates the voucher entry and login checkbox in place or calls clear() and builds a new
 * page through the draw function for the state. Those functions append to the shared column_, so
 * they work only after draw() has created it. Clicks go back through window_ to its model, its
 * host callbacks or its own confirmation methods. The member pointers to widgets do not own them;
 * Qt parents do.
 */
#include "app/onboarding/window/setup_scrolling_screen.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/onboarding/setup_derivation.h"
#include "app/onboarding/window/account_setup_view.h"
#include "app/onboarding/window/feature_row.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/setup_screen_choice.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/shell/analytics_controls.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;


// Scales by ratio rather than setting a fixed size, so the title follows the body font: a 13-point
// body gives 22 points, a 10-point body about 16.9.
QFont titleFont(const QFont& body) {
  QFont title = body;
  title.setPointSizeF(title.pointSizeF() * 22.0 / 13.0);
  title.setBold(true);
  return title;
}

QFont semiboldCallout(const QFont& body) {
  QFont font = styledFont(body, TextStyle::callout);
  font.setWeight(QFont::DemiBold);
  return font;
}

// Wrapping matters here because the screen's scroll area has no horizontal scroll bar: a long text
// has to grow downwards.
QLabel* plainLabel(const QString& content, QWidget* parent) {
  auto* label = new QLabel(parent);
  ui::setPlainText(*label, content);
  label->setWordWrap(true);
  return label;
}


// A numbered step: the number on a pale circle, the title over the detail.
QWidget* numberedStep(int number, const QString& title, const QString& detail, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* badge = new QLabel(QString::number(number), row);
  // The style sheet's radius of 13 is half of this fixed side, which is what makes the square a
  // circle. Change the two together.
  badge->setFixedSize(26, 26);
  badge->setAlignment(Qt::AlignCenter);
  badge->setFont(styledFont(row->font(), TextStyle::caption));
  QColor grey = row->palette().color(QPalette::PlaceholderText);
  grey.setAlphaF(0.12);
  // HexArgb keeps the 12 percent alpha in the colour name. The default name format leaves alpha
  // out, and the circle would be drawn in solid grey.
  badge->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 13px; }")
                           .arg(grey.name(QColor::HexArgb)));
  line->addWidget(badge, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  auto* heading = plainLabel(title, row);
  QFont medium = styledFont(row->font(), TextStyle::callout);
  medium.setWeight(QFont::Medium);
  heading->setFont(medium);
  texts->addWidget(heading);
  texts->addWidget(secondaryText(detail, TextStyle::callout, row));
  line->addLayout(texts, 1);
  // Gives assistive tools the number, title and detail as one phrase on the row, in the order they
  // are read.
  row->setAccessibleName(QString::number(number) + ui::text(text::kNumberSeparator) + title +
                         ui::text(text::kNumberSeparator) + detail);
  return row;
}

// A disclosure: a title that shows or hides `content` under it.
QWidget* disclosure(const QString& title, QWidget* content, int gap, bool expanded, std::function<void(bool)> toggled,
                    QWidget* parent) {
  // Takes over `content`: it is reparented to the returned group and dies with it, so callers may
  // create it without a parent.
  auto* group = new QWidget(parent);
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(gap);
  auto* toggle = new QToolButton(group);
  toggle->setText(title);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setAutoRaise(true);
  toggle->setCheckable(true);
  // Set before the signal is connected, so the initial state does not reach `toggled` as if the
  // user had clicked. The arrow and the content's visibility are therefore set by hand for the
  // first showing.
  toggle->setChecked(expanded);
  toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  toggle->setFont(styledFont(group->font(), TextStyle::callout));
  column->addWidget(toggle);
  content->setParent(group);
  // Explicit in both cases, since reparenting a widget hides it and an expanded disclosure has to
  // show its content from the start.
  content->setVisible(expanded);
  column->addWidget(content);
  // The group is the connection's context and the parent of both captured widgets, so the lambda
  // cannot run after they are gone. `toggled` may be an empty function, as in the retained-files
  // details, and is tested before the call.
  QObject::connect(toggle, &QToolButton::toggled, group, [toggle, content, toggled = std::move(toggled)](bool on) {
    toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    content->setVisible(on);
    if (toggled) toggled(on);
  });
  return group;
}

// For display only. QString reads the bytes as UTF-8, so a file name in another encoding does not
// survive the conversion and the result should not be turned back into a path.
QString pathText(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

// The two lists are handled independently: available files give a sentence and a button,
// unavailable ones a heading with a folded list of paths, and both blocks appear when both lists
// have entries. Callers must check for null before adding the result to a layout. `parent` may be
// null when a layout will adopt the widget, as draw() does.
QWidget* retainedFilesNotices(const AccountSetupFields& fields, std::function<void()> showRetainedFiles,
                              QWidget* parent) {
  if (fields.availablePreservedFiles.empty() && fields.unavailablePreservedFiles.empty()) return nullptr;
  auto* notices = new QWidget(parent);
  auto* column = new QVBoxLayout(notices);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  if (!fields.availablePreservedFiles.empty()) {
    auto* label = plainLabel(ui::text(text::kRetainedElsewhere), notices);
    label->setFont(styledFont(notices->font(), TextStyle::callout));
    column->addWidget(label);
    auto* show = new QPushButton(ui::text(text::kShowRetainedFiles), notices);
    // The action is moved into the connection and lives as long as it does. An empty function
    // leaves a button that does nothing when clicked.
    QObject::connect(show, &QPushButton::clicked, notices, [action = std::move(showRetainedFiles)] {
      if (action) action();
    });
    column->addWidget(show, 0, Qt::AlignLeft);
  }
  const auto& missing = fields.unavailablePreservedFiles;
  if (!missing.empty()) {
    auto* block = new QWidget(notices);
    block->setObjectName(QStringLiteral("unavailable"));
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    // One missing path picks the singular heading, two or more the plural. Zero cannot get here
    // because of the test above.
    auto* heading = plainLabel(ui::text(missing.size() == 1 ? text::kCannotFindFolder : text::kCannotFindFolders), block);
    heading->setFont(semiboldCallout(block->font()));
    lines->addWidget(heading);
    lines->addWidget(secondaryText(ui::text(text::kLookInFinder), TextStyle::callout, block));
    // Has no parent yet; disclosure() adopts it below.
    auto* details = new QWidget;
    auto* detailLines = new QVBoxLayout(details);
    detailLines->setContentsMargins(0, 0, 0, 0);
    detailLines->setSpacing(8);
    detailLines->addWidget(secondaryText(ui::text(text::kFoldersMayHaveMoved), TextStyle::caption, details));
    QStringList paths;
    for (const auto& path : missing) paths << pathText(path);
    // A blank line separates the paths, so a long path that wraps can still be told from the next
    // one. The text is selectable by mouse and keyboard so that a path can be copied.
    QLabel* pathsLabel = secondaryText(paths.join(QStringLiteral("\n\n")), TextStyle::caption, details);
    pathsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detailLines->addWidget(pathsLabel);
    lines->addWidget(disclosure(ui::text(text::kDetails), details, 4, false, {}, block));
    column->addWidget(block);
  }
  return notices;
}

// Sets up only the frame that lasts for the screen's lifetime: the scroll area and, outside it,
// the row that holds the footer, so the buttons stay in view while the page scrolls. Nothing is
// shown in either until the first draw().
SetupScrollingScreen::SetupScrollingScreen(AccountSetupView& window, QWidget* parent)
    : QWidget(parent), window_(window), scroll_(new QScrollArea(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // Lets the page follow the viewport's width, so labels rewrap when the window is resized.
  // Without it the page would keep its own size, and with the horizontal bar off its right edge
  // could be out of reach.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(scroll_, 1);
  column->addSpacing(8);
  auto* footerHolder = new QWidget(this);
  footerRow_ = new QHBoxLayout(footerHolder);
  footerRow_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(footerHolder);
}

// Finds a button by its displayed text, so `title` must be the same string constant the footer was
// built from. Gives null when the current footer has no such button.
QPushButton* SetupScrollingScreen::footerButton(std::string_view title) const {
  for (QPushButton* button : footerButtons_)
    if (button->text() == ui::text(title)) return button;
  return nullptr;
}

void SetupScrollingScreen::clear() {
  // Controls may be in the middle of their own click: their deletion waits
  // for the event loop.
  if (content_) {
    // The page is taken out of the scroll area before the next setWidget(), because QScrollArea
    // deletes the widget it still holds at once, and that could be the parent of the button whose
    // click is running. Hiding it keeps it out of sight until the deferred deletion.
    content_->hide();
    scroll_->takeWidget();
    content_->deleteLater();
  }
  ui::discard(footer_);
  footer_ = nullptr;
  content_ = nullptr;
  // These point into the page or footer just given up. They must be null before the rebuild, since
  // each state sets only its own parts: the accessors report a missing part as null, and draw()
  // tests voucher_ and launchAtLogin_ before using them.
  title_ = message_ = nullptr;
  selectFolder_ = noFolder_ = loginItems_ = nullptr;
  notices_ = secondPasskey_ = analytics_ = nullptr;
  voucher_ = nullptr;
  preferences_ = nullptr;
  launchAtLogin_ = nullptr;
  mark_ = nullptr;
  footerButtons_.clear();
}

// What decides the screen's parts. The voucher code and the login
// checkbox are drawn into the parts that hold them, so typing a code or
// ticking the box keeps the keyboard focus where it is.
SetupScrollingScreen::Key SetupScrollingScreen::layoutKey(const AccountSetupFields& f) {
  // A field that adds, removes or rewords a part belongs both here and in Key. If it is left out,
  // draw() sees an equal key and keeps the old widgets. Each element is compared by value, so a
  // change of one path in a list is enough to rebuild.
  return std::tuple(f.state, f.message, f.messageIsError, f.busy, f.removalNeedsConfirmation, f.availablePreservedFiles,
                    f.unavailablePreservedFiles, f.signingOut, f.deletingAccount, f.removingRefusedAccount,
                    f.voucherNeedsReplacement, f.draftNeedsBackup, f.phraseChosen, f.connectionStage,
                    f.recoveringAccount, f.hasDiscardableRecovery, f.presentationProgress, f.recommendsSecondPasskey,
                    f.onlyPasskeyIsSecurityKey, f.offersLoginStartup, f.loginStartupMessage);
}

void SetupScrollingScreen::draw(const AccountSetupFields& fields) {
  const Key key = layoutKey(fields);
  // Same parts as last time: only the two values left out of the key are refreshed, on the
  // existing widgets. A screen that has neither part is left untouched.
  if (drawn_ && key == *drawn_) {
    if (voucher_) voucher_->draw(fields);
    if (launchAtLogin_) {
      // setChecked() emits toggled when the value changes, which would send the model's own value
      // back to it as a user's choice.
      const QSignalBlocker quiet(launchAtLogin_);
      launchAtLogin_->setChecked(fields.launchAtLogin);
    }
    return;
  }
  drawn_ = key;
  clear();
  auto* page = new QWidget;
  auto* centred = new QHBoxLayout(page);
  centred->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(page);
  // With stretches of 1, 100 and 1 the column takes nearly the whole width up to this limit, and
  // the two side stretches share the rest. In a 600-point viewport that is 440 for the column and
  // about 80 on each side.
  content_->setMaximumWidth(440);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(18);
  centred->addStretch(1);
  centred->addWidget(content_, 100, Qt::AlignTop);
  centred->addStretch(1);
  // From here on content_ means the outer page, not the centred column. clear() has to take out
  // and delete the whole page, and the parts below are added through column_.
  content_ = page;

  switch (fields.state) {
    case NativeSetupState::signedOut:
      drawSignedOut();
      break;
    case NativeSetupState::ready:
      drawReady(fields);
      break;
    case NativeSetupState::providerDisabled:
      drawFileSystem();
      break;
    // States without a case of their own share the attention layout, whose title is worked out
    // from the fields and the setup step.
    default:
      drawAttention(fields);
      break;
  }
  // On the file system screen the message is left out and message_ stays null, even when the
  // fields carry one.
  if (fields.message && fields.state != NativeSetupState::providerDisabled) {
    auto* message = new RiduveMessage(ui::text(*fields.message), fields.messageIsError);
    column_->addWidget(message);
    message_ = &message->label();
  }
  if (fields.removalNeedsConfirmation) drawRetainedQuestion();
  notices_ = retainedFilesNotices(fields, [this] { window_.showRetainedFiles(); }, nullptr);
  if (notices_) column_->addWidget(notices_);
  column_->addStretch(1);
  // Done once the page's layout exists, as QScrollArea requires. The scroll area owns the page
  // from now until clear() takes it back.
  scroll_->setWidget(content_);
  drawFooter(fields);
  // Disables the page and the footer together. This relies on `busy` being part of the key:
  // otherwise the early return above would skip this line when only `busy` changes.
  setEnabled(!fields.busy);
}

// For titles that stand alone in the column. The ready and file system screens build theirs by
// hand, to keep the subtitle 8 below the title instead of the column's 18.
QLabel* SetupScrollingScreen::addTitle(std::string_view content) {
  title_ = plainLabel(ui::text(content), nullptr);
  title_->setFont(titleFont(font()));
  column_->addWidget(title_);
  return title_;
}

void SetupScrollingScreen::drawSignedOut() { addTitle(text::kSignedOutTitle); }

void SetupScrollingScreen::drawAttention(const AccountSetupFields& fields) {
  addTitle(attentionTitle(fields, setupStep(fields, window_.model().hasPasskeys())));
  // The voucher entry appears only when the voucher has to be replaced. In other cases voucher_
  // stays null and the title is the whole of this part.
  if (!fields.voucherNeedsReplacement) return;
  SetupWindowModel& model = window_.model();
  // The model is captured by reference and must outlive the entry view. The link callback goes
  // through window_ at the time of the click, so it uses the host's openLink as it is then.
  voucher_ = new VoucherEntryView({.setVoucherCode = [&model](std::string code) { model.setVoucherCode(std::move(code)); },
                                   .openFollowLink = [this] {
                                     if (window_.host_.openLink) window_.host_.openLink(QString::fromUtf8(kFollowLinkTarget));
                                   }});
  voucher_->draw(fields);
  column_->addWidget(voucher_);
}

void SetupScrollingScreen::drawReady(const AccountSetupFields& fields) {
  // The labels are created without a parent. They get one when column_ adopts this layout, which
  // is already installed on the centred widget.
  auto* header = new QVBoxLayout();
  header->setSpacing(8);
  title_ = plainLabel(ui::text(text::kReadyTitle), nullptr);
  title_->setFont(titleFont(font()));
  header->addWidget(title_);
  header->addWidget(secondaryText(ui::text(text::kReadySubtitle), TextStyle::body, nullptr));
  column_->addLayout(header);

  auto* features = new QVBoxLayout();
  features->setSpacing(18);
  features->addWidget(featureRow(ui::symbol::kFolder, text::kStartWithFileTitle, text::kStartWithFileDetail, nullptr));
  features->addWidget(featureRow(ui::symbol::kDownload, text::kOnDemandTitle, text::kReadyOnDemandDetail, nullptr));
  if (fields.recommendsSecondPasskey) {
    // Both rows suggest a second passkey; the wording depends on whether the only one is a
    // security key. The row is missing, and secondPasskey_ null, when nothing is recommended.
    secondPasskey_ = fields.onlyPasskeyIsSecurityKey
                         ? featureRow(ui::symbol::kPersonKey, text::kSecondWayBackTitle, text::kSecondWayBackDetail, nullptr)
                         : featureRow(ui::symbol::kPersonKey, text::kSecondPasskeyTitle, text::kSecondPasskeyDetail, nullptr);
    features->addWidget(secondPasskey_);
  }
  column_->addLayout(features);

  // The mark as the tray shows it, in the text accent.
  auto* menuBar = new QHBoxLayout();
  // The mark is 2 points wider than a feature row's symbol column: the
  // texts line up with the feature rows' texts.
  menuBar->setSpacing(10);
  mark_ = new QLabel;
  const QImage mark = ui::markImage(ui::asset::kMenuMark, ui::assetColour(ui::asset::kAccentTextColor),
                                    devicePixelRatioF() * 2);
  // The image is rendered larger than needed and scaled down smoothly to physical pixels, then
  // tagged with the ratio so that it is laid out in points. At a ratio of 2 it fits within 48 by
  // 36 pixels and shows at no more than 24 by 18.
  QPixmap pixmap = QPixmap::fromImage(mark).scaled(QSize(24, 18) * devicePixelRatioF(), Qt::KeepAspectRatio,
                                                   Qt::SmoothTransformation);
  pixmap.setDevicePixelRatio(devicePixelRatioF());
  mark_->setPixmap(pixmap);
  mark_->setFixedSize(24, 18);
  mark_->setAlignment(Qt::AlignCenter);
  menuBar->addWidget(mark_, 0, Qt::AlignTop);
  auto* menuTexts = new QVBoxLayout();
  menuTexts->setSpacing(3);
  auto* menuTitle = plainLabel(ui::text(text::kMenuBarTitle), nullptr);
  menuTitle->setFont(semiboldCallout(font()));
  menuTexts->addWidget(menuTitle);
  menuTexts->addWidget(secondaryText(ui::text(text::kMenuBarDetail), TextStyle::callout, nullptr));
  menuBar->addLayout(menuTexts, 1);
  column_->addLayout(menuBar);

  const SetupWindowHost& host = window_.host_;
  // With neither preference to offer there is no group box at all, rather than an empty one, and
  // preferences_ stays null.
  if (!fields.offersLoginStartup && !host.analyticsSupported) return;
  preferences_ = new QGroupBox(ui::text(text::kPreferences));
  auto* group = new QVBoxLayout(preferences_);
  group->setContentsMargins(8, 8, 8, 8);
  group->setSpacing(14);
  if (fields.offersLoginStartup) {
    launchAtLogin_ = new QCheckBox(ui::text(text::kLaunchAtLogin), preferences_);
    // Comes before the connect below, so drawing the stored value does not call
    // setLaunchAtLogin().
    launchAtLogin_->setChecked(fields.launchAtLogin);
    QPalette tinted = launchAtLogin_->palette();
    tinted.setColor(QPalette::Highlight, ui::assetColour(ui::asset::kAccentColor));
    launchAtLogin_->setPalette(tinted);
    SetupWindowModel& model = window_.model();
    QObject::connect(launchAtLogin_, &QCheckBox::toggled, preferences_, [&model](bool on) { model.setLaunchAtLogin(on); });
    // The checkbox and its explanation stay together as the usage-data
    // switch and its explanation do; the group's spacing is between them.
    auto* launch = new QVBoxLayout();
    launch->setSpacing(8);
    launch->addWidget(launchAtLogin_);
    QLabel* quietly = secondaryText(ui::text(text::kLaunchAtLoginDetail), TextStyle::caption, preferences_);
    quietly->setIndent(20);
    launch->addWidget(quietly);
    group->addLayout(launch);
    // The failure text and the settings button come as a pair. The message is in the layout key,
    // so a failure that arrives later rebuilds the page with both.
    if (fields.loginStartupMessage) {
      auto* failure = plainLabel(ui::text(*fields.loginStartupMessage), preferences_);
      failure->setFont(styledFont(font(), TextStyle::callout));
      group->addWidget(failure);
      loginItems_ = new QPushButton(ui::text(text::kLoginItemsSettings), preferences_);
      QObject::connect(loginItems_, &QPushButton::clicked, preferences_, [this] {
        if (window_.host_.openSettings) window_.host_.openSettings();
      });
      group->addWidget(loginItems_, 0, Qt::AlignLeft);
    }
  }
  if (host.analyticsSupported) {
    analytics_ = new RiduveAnalyticsControls(true, host.analyticsPreference, true, [](bool) {}, nullptr, preferences_);
    group->addWidget(analytics_);
  }
  column_->addWidget(preferences_);
}

void SetupScrollingScreen::drawFileSystem() {
  const QString name = QString::fromStdString(window_.host_.displayName);
  auto* header = new QVBoxLayout();
  header->setSpacing(8);
  title_ = plainLabel(ui::text(text::kAllowInFinderTitle), nullptr);
  title_->setFont(titleFont(font()));
  header->addWidget(title_);
  header->addWidget(secondaryText(ui::text(text::kAllowInFinderSubtitle), TextStyle::body, nullptr));
  column_->addLayout(header);
  auto* steps = new QVBoxLayout();
  steps->setSpacing(20);
  steps->setContentsMargins(0, 8, 0, 8);
  steps->addWidget(numberedStep(1, ui::text(text::kInstallFuseTitle), ui::text(text::kInstallFuseDetail), nullptr));
  steps->addWidget(numberedStep(2, ui::text(text::kAllowFusePrefix) + name + ui::text(text::kAllowFuseSuffix),
                                ui::text(text::kAllowFuseDetail), nullptr));
  steps->addWidget(
      numberedStep(3, ui::text(text::kReturnToRiduveTitle), ui::text(text::kReturnToRiduveDetail), nullptr));
  column_->addLayout(steps);
  auto* help = new QWidget;
  auto* helpLines = new QVBoxLayout(help);
  helpLines->setContentsMargins(0, 0, 0, 0);
  helpLines->setSpacing(8);
  helpLines->addWidget(secondaryText(ui::text(text::kFuseHelpDevice), TextStyle::body, help));
  helpLines->addWidget(secondaryText(
      ui::text(text::kFuseHelpGroupPrefix) + name + ui::text(text::kFuseHelpGroupSuffix), TextStyle::body, help));
  // The open or closed state is kept in helpExpanded_, which clear() leaves alone, so a redraw
  // does not fold up help the user is reading.
  column_->addWidget(disclosure(ui::text(text::kFuseHelpTitle), help, 6, helpExpanded_,
                                [this](bool on) { helpExpanded_ = on; }, nullptr));
}

void SetupScrollingScreen::drawRetainedQuestion() {
  selectFolder_ = new QPushButton(ui::text(text::kSelectRetainedFolder));
  // The page is the context object, so the connection ends when the page is deleted. The handler
  // may cause a redraw, as clear() defers that deletion.
  QObject::connect(selectFolder_, &QPushButton::clicked, content_, [this] { window_.chooseRetainedFolder(); });
  column_->addWidget(selectFolder_, 0, Qt::AlignLeft);
  noFolder_ = new QPushButton(ui::text(text::kNoFolderRetained));
  QObject::connect(noFolder_, &QPushButton::clicked, content_, [this] { window_.confirmNoRetainedFolder(); });
  column_->addWidget(noFolder_, 0, Qt::AlignLeft);
}

void SetupScrollingScreen::drawFooter(const AccountSetupFields& fields) {
  const SetupWindowModel& model = window_.model();
  const bool passkeys = model.hasPasskeys();
  // setupFooter() decides which buttons there are, their order and which one is the default; the
  // code below only turns its answer into widgets.
  const SetupFooter footer = setupFooter(fields, passkeys, needsFinderConnection(fields, passkeys),
                                         canDiscardRecovery(fields), canRecoverAccount(fields));
  footer_ = new QWidget;
  auto* row = new QHBoxLayout(footer_);
  row->setContentsMargins(0, 0, 0, 0);
  auto add = [&](const SetupFooterButton& item) {
    auto* button = new QPushButton(ui::text(item.text), footer_);
    const std::string_view title = item.text;
    // Captures the title as a view, so the text behind it must outlive the button, as the string
    // constants do. footerAction() later picks the action by comparing that title.
    QObject::connect(button, &QPushButton::clicked, footer_, [this, title] { footerAction(title); });
    if (item.isDefault) ui::makeProminent(*button);
    if (title == text::kFinishLater) button->setToolTip(ui::text(text::kFinishLaterHelp));
    if (title == text::kOpenFileSystemExtensions)
      button->setToolTip(ui::text(text::kOpenExtensionsHelpPrefix) + QString::fromStdString(window_.host_.displayName) +
                         ui::text(text::kFullStop));
    row->addWidget(button);
    footerButtons_.push_back(button);
  };
  for (const SetupFooterButton& item : footer.before) add(item);
  // The stretch pushes the `after` buttons to the right edge. Both groups are added left to right,
  // which gives footerButtons_ its visual order.
  row->addStretch(1);
  for (const SetupFooterButton& item : footer.after) add(item);
  footerRow_->addWidget(footer_);
}

// Maps a title to its action by comparing contents, so each title setupFooter() can return needs a
// branch here: one that matches none does nothing when clicked. Host callbacks are tested first
// because they may be empty.
void SetupScrollingScreen::footerAction(std::string_view title) {
  SetupWindowModel& model = window_.model();
  // Copies: finishing may close and destroy the window.
  const SetupWindowHost host = window_.host_;
  if (title == text::kFinishLater) {
    // Drawn earlier; the connection may have come since.
    if (needsFinderConnection(model.fields(), model.hasPasskeys()) && host.closeWindow) host.closeWindow();
  } else if (title == text::kCreateNewAccount) {
    model.startNewAccount();
  } else if (title == text::kUseRecoveryPhrase || title == text::kSignInWithRecoveryPhrase ||
             title == text::kRecoverAccount) {
    model.beginRecovery();
  } else if (title == text::kSignInWithPasskey) {
    model.signInWithPasskey();
  } else if (title == text::kDone) {
    if (host.finish) host.finish();
  } else if (title == text::kOpenRiduveFolder) {
    // The folder opens only if finish() reports success. By then this screen may be gone, so only
    // the local `host` copy is used after the call.
    if (host.finish && host.finish() && host.openFinder) host.openFinder();
  } else if (title == text::kCheckAgain || title == text::kTryAgain) {
    model.retryConnection();
  } else if (title == text::kOpenFileSystemExtensions) {
    if (host.openProviderSettings) host.openProviderSettings();
  } else if (title == text::kStartOver) {
    window_.confirmStartOver();
  } else if (title == text::kContinueWithNewVoucher) {
    model.replaceVoucher();
  }
}

}  // namespace riduve
