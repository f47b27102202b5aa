/*
 * Shows the monitor when it is on: a table whose first row sums up the account and whose further
 * rows are breaches, or one cell saying that the chosen tab is empty. The screen's model owns the
 * breaches, filters them by tab into cell models and publishes the result; the controller listens
 * and reloads the table, whose data source reads that published value. Clicks travel back from the
 * cells through a weak interactor to the model, which changes its data and publishes again. Row
 * heights come from laying out real cells at the table's width. The model must be created through
 * make(), and a cell must let go of its model's listeners before it changes models or dies.
 */
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOnScreen.h"

#include <QDate>
#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/PlainText.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

using Tab = DarkWebMonitorOnMainCellViewModel::BreachListTab;
using Kind = DarkWebMonitorOnViewModel::DisplayedBreaches::Kind;

const QColor bodyText(21, 25, 34);
const QColor secondaryText(138, 140, 145);
const QColor linkBlue(70, 135, 255);
const QColor boxColor = QColor::fromRgbF(0.973f, 0.973f, 0.973f);
constexpr int boxRadius = 6;

// Each identifier serves twice, as the key of the table's view factory and as the cell's object
// name.
constexpr const char* mainCellIdentifier = "DarkWebMonitorOnMainCellView";
constexpr const char* breachCellIdentifier = "DarkWebMonitorOnBreachCellView";
constexpr const char* emptyListCellIdentifier = "DarkWebMonitorOnEmptyListCellView";

// Goes through QString so that letters outside ASCII are lowered too. Icons are both requested and
// matched on arrival by this form, so the two places must keep using the same function.
std::string lowercasedName(const std::string& name) { return QString::fromStdString(name).toLower().toStdString(); }

/// Body text of 12 px over the whole text, then the advice link on its first occurrence.
AttributedString adviceText(const std::string& text, const QColor& color, const std::optional<std::string>& bold) {
    TextAttributes attributes;
    attributes.font = systemFont(12);
    attributes.foreground = color;
    attributes.background = QColor(Qt::transparent);
    attributes.alignment = Qt::AlignLeft;
    AttributedString styled(plainText(text), attributes);
    if (bold) {
        // The styled text went through plainText(), so the part to find must go through it as
        // well, or the two might not match. The same holds for the link text below. If the part is
        // not found, the text just stays regular.
        const QString boldText = plainText(*bold);
        if (const int at = styled.indexOf(boldText); at >= 0 && !boldText.isEmpty()) {
            TextAttributes heavy;
            heavy.font = systemFont(12, QFont::Bold);
            styled.addAttributes(heavy, at, static_cast<int>(boldText.size()));
        }
    }
    addLink(styled, plainText(strings::darkWebMonitorInfoLinkText()),
            DarkWebMonitorOnMainCellViewModel::kelvaraAddress(), true, linkBlue);
    return styled;
}

QLabel* makeLabel(QWidget* parent, const char* name, int size, QFont::Weight weight, const QColor& color,
                  bool wraps = true) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    label->setFont(systemFont(size, weight));
    setTextColor(label, color);
    return label;
}

/// A rounded box of the cells' off-white.
class RoundedBox : public QWidget {
public:
    explicit RoundedBox(QWidget* parent = nullptr) : QWidget(parent) {}
    // Read at paint time, so whoever changes it has to call update() as well.
    QColor color = boxColor;
    /// A circle: the radius is half the width.
    bool circle = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // The count circle is 32 px on each side, so its radius is 16. Only a square widget comes
        // out as a circle.
        const double radius = circle ? width() / 2.0 : boxRadius;
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
};

QPixmap pixmapNamed(const std::string& name, int size) {
    QImage image = imageNamed(name, QSize(size, size));
    if (image.isNull()) return {};
    QPixmap pixmap = QPixmap::fromImage(image);
    // Keeps all of the image's pixels while it is drawn at the asked size: an image 128 px wide
    // for a size of 64 gets a ratio of 2 and takes up 64 points.
    pixmap.setDevicePixelRatio(static_cast<qreal>(image.width()) / size);
    return pixmap;
}

/// A title-only button configuration.
ZelkButtonConfiguration titleButton(const std::string& title, int size, QFont::Weight weight, const QColor& color,
                                    ZelkButtonConfiguration::BackgroundType background, double widthPadding) {
    ZelkButtonConfiguration configuration;
    configuration.contentsType = ZelkButtonConfiguration::OnlyTitle{
        {.font = systemFont(size, weight), .title = title, .titleColor = color, .titleAlignment = Qt::AlignCenter}};
    configuration.backgroundType = std::move(background);
    configuration.cornerRadius = 4;
    configuration.widthPadding = widthPadding;
    return configuration;
}

/// Drops what the layout and the layouts inside it remember of their items' sizes: a
/// label's new text reaches only the layout right above it, and a box's item keeps the
/// height it had for a width until the box itself says its geometry changed.
void invalidateAll(QLayout* layout) {
    // An item is a nested layout, a widget or a spacer. Spacers pass both tests untouched, and a
    // widget with its own layout is descended into before it reports its geometry as changed.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QLayout* inner = item->layout()) invalidateAll(inner);
        if (QWidget* child = item->widget()) {
            if (child->layout()) invalidateAll(child->layout());
            child->updateGeometry();
        }
    }
    layout->invalidate();
}

/// The height the widget's layout needs at `width`, measured afresh (the cell that measures
/// is reused for every row, often without being shown).
int layoutHeightForWidth(const QWidget& widget, int width) {
    QLayout* layout = widget.layout();
    if (!layout) return widget.sizeHint().height();
    invalidateAll(layout);
    // Wrapping labels make a layout's height depend on its width; a layout without such items
    // falls back to its plain size hint.
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
}

}  // namespace

// ---- cell heights

DWMCellHeights DWMCellHeights::forLanguage(const std::string& languageCode) {
    // The code must be a bare lowercase language such as "de"; a form like "de_AT" would match
    // nothing. Languages not named here share the last set.
    if (languageCode == "de") return {357, 362, 362, 88, 104};
    if (languageCode == "es") return {357, 370, 346, 104, 104};
    if (languageCode == "fr") return {391, 362, 362, 104, 120};
    return {357, 346, 346, 88, 104};
}

DWMCellHeights DWMCellHeights::forCurrentLanguage() {
    const QString name = QLocale().name();
    // The locale name joins language and territory with an underscore, so "de_AT" becomes "de".
    // The "C" locale becomes "c" and gets the set for other languages.
    return forLanguage(name.section('_', 0, 0).toLower().toStdString());
}

// ---- main cell model

const QColor DarkWebMonitorOnMainCellViewModel::red(246, 79, 100);
const QColor DarkWebMonitorOnMainCellViewModel::green(39, 190, 86);

std::string DarkWebMonitorOnMainCellViewModel::kelvaraAddress() {
    std::string host = "www.kelvara.com";
    if (const auto bundle = platform::Bundle::main()) {
        // A missing or empty bundle entry leaves the built-in host in place. The entry must be a
        // bare host, because the scheme and the query are added around it.
        if (auto value = bundle->object(kelvaraHostInfoKey); value && !value->empty()) host = *value;
    }
    return "https://" + host + "/?utm_source=VPNmacOS";
}

// The DTO is filled once and depends on the total alone, which stays fixed for the model's life.
// What changes as breaches are cleared lives in separate observables written by update(), so
// clearing one does not apply the whole cell again.
DarkWebMonitorOnMainCellViewModel::DarkWebMonitorOnMainCellViewModel(int totalCount_, int clearedCount,
                                                                     std::shared_ptr<UserSessionHelper> provider)
    : totalCount(totalCount_), userSessionProvider(std::move(provider)) {
    const int total = totalCount;
    // Stays empty when there is no helper, session, user or address; the line then shows its label
    // alone.
    std::string email;
    if (userSessionProvider && userSessionProvider->userSession()) {
        if (const auto user = userSessionProvider->userSession()->user(); user && user->email) email = *user->email;
    }
    // The day shown is the one on which this model is made. The pattern fixes the order of day,
    // month and year, and only the month's name follows the locale.
    const QString date = QLocale().toString(QDate::currentDate(), QStringLiteral("d MMM yyyy"));
    // The flags split on the total: 0 shows the never-leaked texts and hides counts, advice and
    // tabs, while 1 or more does the reverse. Cleared breaches still count, so clearing them all
    // does not bring back the never-leaked texts.
    dto.setWrappedValue(DTO{
        .shouldDisplayLeakCounts = total > 0,
        .shouldDisplayNeverLeakedLabels = total<1, .shouldDisplayTakeActionLabel = total> 0,
        .shouldDisplayBreachLists = total > 0,
        .neverLeakedSubtitle = strings::darkWebMonitorNeverLeakedSubtitle(),
        .email = strings::darkWebMonitorEmail() + email,
        .lastCheck = strings::darkWebMonitorLastCheck() + date.toStdString(),
        .totalCountText = strings::darkWebMonitorTotalCount() + std::to_string(total),
        .statusImageName = total < 1 ? "dwm-info-safe" : "dwm-info-leaked",
        .neverLeakedInfo1 = strings::darkWebMonitorNeverLeakedInfo1(),
        .neverLeakedInfo2 = adviceText(strings::darkWebMonitorNeverLeakedInfo2(), secondaryText, std::nullopt),
        .takeActionText =
            adviceText(strings::darkWebMonitorTakeAction(), bodyText, strings::darkWebMonitorTakeActionBold()),
        .turnOffButton = strings::darkWebMonitorTurnOffButton(),
        .tryKelvaraButton = strings::darkWebMonitorTryKelvaraButton(),
        .unclearedLeaksTab = strings::darkWebMonitorTabUncleared(),
        .clearedLeaksTab = strings::darkWebMonitorTabCleared(),
    });
    update(clearedCount);
}

// The title and the circle follow what is left to clear. With 5 breaches and 2 cleared, 3 are
// left, giving the new-leaks title in red; with all 5 cleared, 0 are left, giving the all-seen
// title in green. A total of 0 has its own title, which must be tested first because nothing is
// left to clear there either.
void DarkWebMonitorOnMainCellViewModel::update(int clearedCount) {
    const int uncleared = totalCount - clearedCount;
    if (totalCount == 0) {
        mainStatusTitle.setWrappedValue(strings::darkWebMonitorTitleNeverLeaked());
        newLeakCountColor.setWrappedValue(uncleared < 1 ? green : red);
    } else if (uncleared < 1) {
        mainStatusTitle.setWrappedValue(strings::darkWebMonitorTitleAllSeen());
        newLeakCountColor.setWrappedValue(green);
    } else {
        mainStatusTitle.setWrappedValue(strings::darkWebMonitorTitleNewLeaks());
        newLeakCountColor.setWrappedValue(red);
    }
    newLeakCount.setWrappedValue(std::to_string(uncleared));
    clearedCountText.setWrappedValue(strings::darkWebMonitorClearedCount() + std::to_string(clearedCount));
}

// ---- on screen model

std::shared_ptr<DarkWebMonitorOnViewModel> DarkWebMonitorOnViewModel::make(
    std::vector<core::Breach> breaches, DarkWebMonitorCoordinating::Ptr coordinator,
    std::shared_ptr<UserSessionHelper> userSessionProvider, core::DarkWebMonitorServicing::Ptr service,
    std::shared_ptr<DarkWebMonitorEventsTracker> tracker, std::shared_ptr<WebsiteIconProvider> websiteIconProvider,
    std::function<void(const std::string&)> openURL) {
    auto model = std::make_shared<DarkWebMonitorOnViewModel>(
        std::move(breaches), std::move(coordinator), std::move(userSessionProvider), std::move(service),
        std::move(tracker), std::move(websiteIconProvider), std::move(openURL));
    // This needs the shared pointer and so cannot be done in the constructor. It comes before the
    // first updateDisplayedBreaches(), which already asks the provider for icons.
    if (model->websiteIconProvider) model->websiteIconProvider->delegate = model;
    model->updateDisplayedBreaches();
    return model;
}

DarkWebMonitorOnViewModel::DarkWebMonitorOnViewModel(std::vector<core::Breach> breaches,
                                                     DarkWebMonitorCoordinating::Ptr coordinator_,
                                                     std::shared_ptr<UserSessionHelper> userSessionProvider,
                                                     core::DarkWebMonitorServicing::Ptr service_,
                                                     std::shared_ptr<DarkWebMonitorEventsTracker> tracker_,
                                                     std::shared_ptr<WebsiteIconProvider> websiteIconProvider_,
                                                     std::function<void(const std::string&)> openURL)
    : coordinator(std::move(coordinator_)),
      service(std::move(service_)),
      tracker(std::move(tracker_)),
      websiteIconProvider(std::move(websiteIconProvider_)),
      allBreaches(std::move(breaches)),
      openURL_(std::move(openURL)) {
    // Built in the body, when allBreaches already holds the moved-in list; the constructor's own
    // breaches argument is empty by then.
    mainCell.setWrappedValue(std::make_shared<DarkWebMonitorOnMainCellViewModel>(
        static_cast<int>(allBreaches.size()), clearedCount(), std::move(userSessionProvider)));
}

// Reports the final counts once, when the screen's model goes: 5 breaches of which 2 are cleared
// are tracked as 3 and 2. The total is widened before the subtraction.
DarkWebMonitorOnViewModel::~DarkWebMonitorOnViewModel() {
    if (!tracker) return;
    const int cleared = clearedCount();
    tracker->trackLeaks(static_cast<std::int64_t>(allBreaches.size()) - cleared, cleared);
}

// Counted afresh on each call, so no second number has to be kept in step with the isCleared
// flags.
int DarkWebMonitorOnViewModel::clearedCount() const {
    return static_cast<int>(
        std::count_if(allBreaches.begin(), allBreaches.end(), [](const core::Breach& b) { return b.isCleared; }));
}

// Publishes one of three results: the default value when there are no breaches at all, an empty
// notice when the selected tab has none, or the tab's list. The cell models are built anew each
// time, so state kept only in an old one is lost.
void DarkWebMonitorOnViewModel::updateDisplayedBreaches() {
    DisplayedBreaches shown;
    if (allBreaches.empty()) {
        displayedBreaches.setWrappedValue(shown);
        return;
    }
    const bool clearedTab = mainCell.wrappedValue()->selectedTab.wrappedValue() == Tab::cleared;
    // These point into allBreaches, which must not grow or shrink while they are in use. The
    // breaches keep their order.
    std::vector<const core::Breach*> breaches;
    for (const auto& breach : allBreaches) {
        // The uncleared tab keeps breaches whose flag is false and the cleared tab those whose
        // flag is true, so each breach belongs to exactly one tab.
        if (breach.isCleared == clearedTab) breaches.push_back(&breach);
    }
    if (breaches.empty()) {
        shown.kind = Kind::empty;
        shown.empty = std::make_shared<DarkWebMonitorOnEmptyListCellViewModel>(
            clearedTab ? DarkWebMonitorOnEmptyListCellViewModel::DTO{"dwm-empty-cleared",
                                                                     strings::darkWebMonitorEmptyListCleared()}
                       : DarkWebMonitorOnEmptyListCellViewModel::DTO{"dwm-empty-new-leaks",
                                                                     strings::darkWebMonitorEmptyListNewBreaches()});
        displayedBreaches.setWrappedValue(shown);
        return;
    }
    shown.kind = Kind::list;
    for (std::size_t i = 0; i < breaches.size(); ++i) {
        const core::Breach& breach = *breaches[i];
        std::string leaks;
        for (const auto& leak : breach.leaks) {
            if (!leaks.empty()) leaks += ", ";
            // Underscores are replaced in a copy, so the stored breach stays as it came. The leaks
            // "email_addresses" and "passwords" read "email addresses, passwords".
            std::string readable = leak;
            std::replace(readable.begin(), readable.end(), '_', ' ');
            leaks += readable;
        }
        // A cleared breach gets no button title, and the cell hides its button on that sign. The
        // last row is marked because it has a different bottom padding.
        DarkWebMonitorOnBreachCellViewModel::DTO dto{
            .breachID = breach.sourceId,
            .title = breach.name,
            .compromisedData = strings::darkWebMonitorCompromisedDataLabel() + leaks,
            .description = breach.description,
            .clearButtonTitle =
                breach.isCleared ? std::nullopt : std::optional<std::string>(strings::darkWebMonitorClearButton()),
            .isLastCell = i + 1 == breaches.size()};
        // May stay empty for now; an icon that arrives later is put into the cell model by
        // didLoadIcon().
        std::optional<QImage> icon;
        if (websiteIconProvider) icon = websiteIconProvider->icon(lowercasedName(breach.name));
        shown.list.push_back(std::make_shared<DarkWebMonitorOnBreachCellViewModel>(std::move(dto), std::move(icon)));
    }
    // Published only when complete, since the controller's listener reads the value and reloads
    // the table.
    displayedBreaches.setWrappedValue(shown);
}

// The tab must be set first, because updateDisplayedBreaches() reads it back to choose the
// breaches.
void DarkWebMonitorOnViewModel::select(Tab tab) {
    mainCell.wrappedValue()->selectedTab.setWrappedValue(tab);
    updateDisplayedBreaches();
}

void DarkWebMonitorOnViewModel::openKelvara() {
    const std::string address = DarkWebMonitorOnMainCellViewModel::kelvaraAddress();
    // The tracker and the opener may each be missing; the click then does only what the other
    // allows.
    if (tracker) tracker->trackKelvaraClick();
    if (openURL_) openURL_(address);
}

void DarkWebMonitorOnViewModel::turnOff() {
    // The loading screen replaces this one, whose model may go before the call returns, so the
    // coordinator is held by a local copy and not only by the member.
    const auto keep = coordinator;
    keep->showLoading(false);
}

// Does not wait for the service: the breach moves to the cleared tab at once. If the service
// reports an error, the data is loaded again, which replaces the local guess. An unknown ID is
// ignored.
void DarkWebMonitorOnViewModel::clear(std::int64_t breachID) {
    const auto found = std::find_if(allBreaches.begin(), allBreaches.end(),
                                    [breachID](const core::Breach& b) { return b.sourceId == breachID; });
    if (found == allBreaches.end()) return;
    std::weak_ptr<DarkWebMonitorOnViewModel> weak = weak_from_this();
    // The service is handed the breach before its flag is changed below. The callback holds the
    // model weakly, so an error that arrives after the screen has gone starts no loading.
    service->clear(*found, [weak](const std::optional<core::ResponseError>& error) {
        const auto self = weak.lock();
        if (self && error) self->coordinator->showLoading(std::nullopt);
    });
    // The flag comes first because both calls after it read it. Clearing the only breach of the
    // uncleared tab turns the list into the empty notice, and the main cell's count drops to 0.
    found->isCleared = true;
    updateDisplayedBreaches();
    mainCell.wrappedValue()->update(clearedCount());
}

// The name has to be in the lowercase form used for the request. The loop does not stop at the
// first match, since several breaches may share a name. When no list is shown the icon is dropped
// here, and the next list asks the provider again.
void DarkWebMonitorOnViewModel::didLoadIcon(const QImage& icon, const std::string& name) {
    const auto& shown = displayedBreaches.wrappedValue();
    if (shown.kind != Kind::list) return;
    for (const auto& cell : shown.list) {
        if (lowercasedName(cell->dto.wrappedValue().title) == name) cell->websiteIcon.setWrappedValue(icon);
    }
}

// ---- wrapping label

WrappingTextLabel::WrappingTextLabel(QWidget* parent) : QWidget(parent), color_(bodyText) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a parent layout would not ask for heightForWidth() and would give wrapped
    // text the height of its size hint.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// New text can need another height as well as a repaint, so the parent layout is told too; a new
// colour needs the repaint alone.
void WrappingTextLabel::setText(const QString& text) {
    text_ = plainText(text);
    updateGeometry();
    update();
}

void WrappingTextLabel::setTextColor(const QColor& color) {
    color_ = color;
    update();
}

namespace {

/// Lays `text` out in lines of `width`; the height of all lines.
qreal layOut(QTextLayout& layout, int width) {
    QTextOption option;
    // Breaks between words where it can, and inside a word that is wider than the line, so a long
    // unbroken string is not cut off at the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of 0 or less, as before the first layout, is raised to 1.
        line.setLineWidth(std::max(1, width));
        // Each line is placed below the sum of the earlier ones: three lines of 15 px lie at 0, 15
        // and 30, and the height returned is 45.
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

}  // namespace

// Uses the same layOut() as paintEvent(), so the measured lines are the painted ones. Part of a
// pixel is rounded up, 44.2 to 45, to keep the last line whole. Empty text takes no height, where
// a text layout would still count a line.
int WrappingTextLabel::heightForWidth(int width) const {
    if (text_.isEmpty()) return 0;
    QTextLayout layout(text_, font());
    return static_cast<int>(std::ceil(layOut(layout, width)));
}

QSize WrappingTextLabel::sizeHint() const {
    // Text that measures 250 px asks for 251 and fits on one line; text of 900 px is held to 400
    // and asks for the height it needs when wrapped there.
    const int width = std::min(400, QFontMetrics(font()).horizontalAdvance(text_) + 1);
    return {width, heightForWidth(std::max(width, 1))};
}

// A minimum width of 1 lets the table shrink the cell freely, as the text can wrap at any width.
QSize WrappingTextLabel::minimumSizeHint() const { return {1, QFontMetrics(font()).height()}; }

void WrappingTextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    QTextLayout layout(text_, font());
    layOut(layout, width());
    layout.draw(&painter, QPointF(0, 0));
}

// ---- main cell

DarkWebMonitorOnMainCellView::DarkWebMonitorOnMainCellView() {
    setObjectName(mainCellIdentifier);
    auto* column = new QVBoxLayout(this);
    // The breach and empty-list cells use the same left and right margins, which keeps the rows
    // aligned.
    column->setContentsMargins(32, 24, 50, 12);
    column->setSpacing(12);

    // Status image, title with the count circle, and the never-leaked subtitle.
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(16);
    statusImageView = new QLabel(this);
    statusImageView->setObjectName("statusImageView");
    statusImageView->setFixedSize(64, 64);
    statusRow->addWidget(statusImageView, 0, Qt::AlignTop);
    auto* statusText = new QVBoxLayout;
    statusText->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* circle = new RoundedBox(this);
    circle->circle = true;
    circle->color = DarkWebMonitorOnMainCellViewModel::red;
    // Kept as a plain widget, but the colour listener in setViewModel() casts it back to
    // RoundedBox, so nothing else may be put here.
    mainLeakCountContainer = circle;
    mainLeakCountContainer->setObjectName("mainLeakCountContainer");
    mainLeakCountContainer->setFixedSize(32, 32);
    mainNewLeakCount = makeLabel(mainLeakCountContainer, "mainNewLeakCount", 14, QFont::Bold, Qt::white, false);
    mainNewLeakCount->setAlignment(Qt::AlignCenter);
    pinToEdges(mainNewLeakCount, mainLeakCountContainer);
    titleRow->addWidget(mainLeakCountContainer, 0, Qt::AlignVCenter);
    mainStatusTitle = makeLabel(this, "mainStatusTitle", 20, QFont::DemiBold, bodyText);
    titleRow->addWidget(mainStatusTitle, 1);
    statusText->addLayout(titleRow);
    neverLeakedSubtitle = makeLabel(this, "neverLeakedSubtitle", 13, QFont::Normal, bodyText);
    statusText->addWidget(neverLeakedSubtitle);
    statusRow->addLayout(statusText, 1);
    column->addLayout(statusRow);

    // The address, the date of the check and the counts.
    userInfoContainer = new RoundedBox(this);
    userInfoContainer->setObjectName("userInfoContainer");
    auto* info = new QVBoxLayout(userInfoContainer);
    info->setContentsMargins(16, 12, 16, 12);
    info->setSpacing(4);
    emailLabel = makeLabel(userInfoContainer, "emailLabel", 13, QFont::Normal, bodyText);
    lastCheckLabel = makeLabel(userInfoContainer, "lastCheckLabel", 13, QFont::Normal, bodyText);
    info->addWidget(emailLabel);
    info->addWidget(lastCheckLabel);
    // The two counts share a container so that one call hides them together with their spacing.
    leakCountsContainer = new QWidget(userInfoContainer);
    leakCountsContainer->setObjectName("leakCountsContainer");
    auto* counts = new QHBoxLayout(leakCountsContainer);
    counts->setContentsMargins(0, 4, 0, 0);
    counts->setSpacing(24);
    totalCountLabel = makeLabel(leakCountsContainer, "totalCountLabel", 12, QFont::Normal, secondaryText, false);
    clearedCountLabel = makeLabel(leakCountsContainer, "clearedCountLabel", 12, QFont::Normal, secondaryText, false);
    counts->addWidget(totalCountLabel);
    counts->addWidget(clearedCountLabel);
    counts->addStretch(1);
    info->addWidget(leakCountsContainer);
    column->addWidget(userInfoContainer);

    // What to do.
    neverLeakedActionContainer = new QWidget(this);
    neverLeakedActionContainer->setObjectName("neverLeakedActionContainer");
    auto* never = new QVBoxLayout(neverLeakedActionContainer);
    never->setContentsMargins(0, 0, 0, 0);
    never->setSpacing(4);
    neverLeakedInfo1 = makeLabel(neverLeakedActionContainer, "neverLeakedInfo1", 13, QFont::Normal, bodyText);
    neverLeakedInfo2 = new AttributedLabel(neverLeakedActionContainer);
    neverLeakedInfo2->setObjectName("neverLeakedInfo2");
    never->addWidget(neverLeakedInfo1);
    never->addWidget(neverLeakedInfo2);
    column->addWidget(neverLeakedActionContainer);
    takeActionInfo = new AttributedLabel(this);
    takeActionInfo->setObjectName("takeActionInfo");
    column->addWidget(takeActionInfo);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    turnOffButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    turnOffButton->setObjectName("turnOffButton");
    tryKelvaraButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    tryKelvaraButton->setObjectName("tryKelvaraButton");
    buttons->addWidget(turnOffButton);
    buttons->addWidget(tryKelvaraButton);
    buttons->addStretch(1);
    column->addLayout(buttons);

    listSegmentsContainer = new QWidget(this);
    listSegmentsContainer->setObjectName("listSegmentsContainer");
    auto* segments = new QHBoxLayout(listSegmentsContainer);
    segments->setContentsMargins(0, 8, 0, 0);
    listSegmentedControl = new SegmentedControl(listSegmentsContainer);
    listSegmentedControl->setObjectName("listSegmentedControl");
    listSegmentedControl->setFixedWidth(300);
    segments->addWidget(listSegmentedControl);
    segments->addStretch(1);
    column->addWidget(listSegmentsContainer);

    // The cell may be deleted while a button still holds its action, hence the QPointer. The
    // interactor is looked up at click time, so it can be set after the actions are.
    QPointer<DarkWebMonitorOnMainCellView> weak(this);
    turnOffButton->clickAction = [weak] {
        if (!weak) return;
        if (auto target = weak->interactor.lock()) target->turnOff();
    };
    tryKelvaraButton->clickAction = [weak] {
        if (!weak) return;
        if (auto target = weak->interactor.lock()) target->openKelvara();
    };
    listSegmentedControl->clickAction = [weak](int index) {
        if (!weak) return;
        const auto target = weak->interactor.lock();
        if (!target) return;
        // The indexes follow the order of the segments set in apply(), uncleared first, and must
        // change together with it and with the selectedTab listener. Any other index is ignored.
        if (index == 0) target->select(Tab::uncleared);
        if (index == 1) target->select(Tab::cleared);
    };
}

DarkWebMonitorOnMainCellView::~DarkWebMonitorOnMainCellView() { unbind(); }

// The model can outlive the cell or pass to another one, so every listener set by setViewModel()
// has to be cleared here; a new one must be added in both places.
void DarkWebMonitorOnMainCellView::unbind() {
    if (!viewModel_) return;
    viewModel_->selectedTab.listener = nullptr;
    viewModel_->newLeakCountColor.listener = nullptr;
    viewModel_->newLeakCount.listener = nullptr;
    viewModel_->mainStatusTitle.listener = nullptr;
    viewModel_->clearedCountText.listener = nullptr;
    viewModel_->dto.listener = nullptr;
}

int DarkWebMonitorOnMainCellView::heightForWidth(int width) const { return layoutHeightForWidth(*this, width); }

// The old model is released before the new one is stored, since unbind() works on viewModel_.
// Passing null only detaches and leaves the last content in place.
void DarkWebMonitorOnMainCellView::setViewModel(DarkWebMonitorOnMainCellViewModel::Ptr viewModel) {
    unbind();
    viewModel_ = std::move(viewModel);
    if (!viewModel_) return;
    QPointer<DarkWebMonitorOnMainCellView> weak(this);
    viewModel_->selectedTab.listener = [weak](Tab tab) {
        if (weak) weak->listSegmentedControl->setSelectedIndex(tab == Tab::cleared ? 1 : 0);
    };
    viewModel_->newLeakCountColor.listener = [weak](const QColor& color) {
        if (!weak) return;
        static_cast<RoundedBox*>(weak->mainLeakCountContainer)->color = color;
        weak->mainLeakCountContainer->update();
    };
    viewModel_->newLeakCount.listener = [weak](const std::string& text) {
        if (weak) weak->mainNewLeakCount->setText(QString::fromStdString(text));
    };
    viewModel_->mainStatusTitle.listener = [weak](const std::string& text) {
        if (weak) weak->mainStatusTitle->setText(QString::fromStdString(text));
    };
    viewModel_->clearedCountText.listener = [weak](const std::string& text) {
        if (weak) weak->clearedCountLabel->setText(QString::fromStdString(text));
    };
    viewModel_->dto.listener = [weak](const DarkWebMonitorOnMainCellViewModel::DTO& dto) {
        if (weak) weak->apply(dto);
    };
    // Each listener is run once with the current value, because setting it reports only later
    // changes. The DTO goes last and sets the segments.
    viewModel_->selectedTab.listener(viewModel_->selectedTab.wrappedValue());
    viewModel_->newLeakCountColor.listener(viewModel_->newLeakCountColor.wrappedValue());
    viewModel_->newLeakCount.listener(viewModel_->newLeakCount.wrappedValue());
    viewModel_->mainStatusTitle.listener(viewModel_->mainStatusTitle.wrappedValue());
    viewModel_->clearedCountText.listener(viewModel_->clearedCountText.wrappedValue());
    viewModel_->dto.listener(viewModel_->dto.wrappedValue());
}

// Hidden widgets take no room in a Qt layout, so these flags also set the cell's height.
void DarkWebMonitorOnMainCellView::apply(const DarkWebMonitorOnMainCellViewModel::DTO& dto) {
    mainLeakCountContainer->setVisible(dto.shouldDisplayLeakCounts);
    leakCountsContainer->setVisible(dto.shouldDisplayLeakCounts);
    neverLeakedSubtitle->setVisible(dto.shouldDisplayNeverLeakedLabels);
    neverLeakedActionContainer->setVisible(dto.shouldDisplayNeverLeakedLabels);
    takeActionInfo->setVisible(dto.shouldDisplayTakeActionLabel);
    listSegmentsContainer->setVisible(dto.shouldDisplayBreachLists);
    neverLeakedSubtitle->setText(plainText(dto.neverLeakedSubtitle));
    emailLabel->setText(plainText(dto.email));
    lastCheckLabel->setText(QString::fromStdString(dto.lastCheck));
    totalCountLabel->setText(QString::fromStdString(dto.totalCountText));
    neverLeakedInfo1->setText(QString::fromStdString(dto.neverLeakedInfo1));
    neverLeakedInfo2->setAttributedText(dto.neverLeakedInfo2);
    takeActionInfo->setAttributedText(dto.takeActionText);
    statusImageView->setPixmap(pixmapNamed(dto.statusImageName, 64));
    // A pixmap does not carry the name it was loaded by, so the name is kept beside it.
    statusImageView->setProperty("imageName", QString::fromStdString(dto.statusImageName));
    turnOffButton->setConfiguration(
        titleButton(dto.turnOffButton, 14, QFont::Normal, bodyText,
                    ZelkButtonConfiguration::Bezeled{ZelkButtonConfiguration::BezelStyle::texturedSquare}, 12));
    tryKelvaraButton->setConfiguration(titleButton(dto.tryKelvaraButton, 14, QFont::Normal, linkBlue,
                                                   ZelkButtonConfiguration::ImageBackground{""}, 0));
    listSegmentedControl->setSegments({dto.unclearedLeaksTab, dto.clearedLeaksTab});
    // The selection is set again because the selectedTab listener may have run before the segments
    // were there. The comparison gives 1 for the cleared tab and 0 for the other.
    if (viewModel_) listSegmentedControl->setSelectedIndex(viewModel_->selectedTab.wrappedValue() == Tab::cleared);
}

// ---- breach cell

DarkWebMonitorOnBreachCellView::DarkWebMonitorOnBreachCellView() {
    setObjectName(breachCellIdentifier);
    // Kept as a member because apply() changes its bottom margin, the space between this box and
    // the next row.
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(32, 0, 50, regularBottomPadding);
    box = new RoundedBox(this);
    box->setObjectName("box");
    outer_->addWidget(box);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(12);
    websiteIconView = new QLabel(box);
    websiteIconView->setObjectName("websiteIconView");
    websiteIconView->setFixedSize(32, 32);
    // Icons come in sizes of their own, so the label scales them to its fixed 32 by 32.
    websiteIconView->setScaledContents(true);
    // Hidden until there is an image, so that the text starts at the box's left padding and not
    // after a blank square.
    websiteIconView->hide();
    row->addWidget(websiteIconView, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    title = new WrappingTextLabel(box);
    title->setObjectName("title");
    title->setFont(systemFont(14, QFont::Bold));
    compromisedDataLabel = new WrappingTextLabel(box);
    compromisedDataLabel->setObjectName("compromisedDataLabel");
    compromisedDataLabel->setFont(systemFont(12));
    descriptionLabel = new WrappingTextLabel(box);
    descriptionLabel->setObjectName("descriptionLabel");
    descriptionLabel->setFont(systemFont(12));
    descriptionLabel->setTextColor(secondaryText);
    text->addWidget(title);
    text->addWidget(compromisedDataLabel);
    text->addWidget(descriptionLabel);
    clearButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), box);
    clearButton->setObjectName("clearButton");
    text->addWidget(clearButton, 0, Qt::AlignLeft);
    row->addLayout(text, 1);
}

DarkWebMonitorOnBreachCellView::~DarkWebMonitorOnBreachCellView() { unbind(); }

void DarkWebMonitorOnBreachCellView::unbind() {
    if (!viewModel_) return;
    viewModel_->dto.listener = nullptr;
    viewModel_->websiteIcon.listener = nullptr;
}

int DarkWebMonitorOnBreachCellView::bottomPadding() const { return outer_->contentsMargins().bottom(); }

int DarkWebMonitorOnBreachCellView::heightForWidth(int width) const { return layoutHeightForWidth(*this, width); }

// With follow off, the cell takes the content and forgets the model. The measuring cell needs
// this: an observable has a single listener slot, so following would take the updates away from
// the cell on screen.
void DarkWebMonitorOnBreachCellView::setViewModel(DarkWebMonitorOnBreachCellViewModel::Ptr viewModel, bool follow) {
    unbind();
    viewModel_ = std::move(viewModel);
    if (!viewModel_) return;
    apply(viewModel_->dto.wrappedValue());
    showIcon(viewModel_->websiteIcon.wrappedValue());
    if (!follow) {
        // Forgetting the model also matters for the next call: unbind() would otherwise clear
        // listeners that belong to the visible cell.
        viewModel_ = nullptr;
        return;
    }
    QPointer<DarkWebMonitorOnBreachCellView> weak(this);
    viewModel_->dto.listener = [weak](const DarkWebMonitorOnBreachCellViewModel::DTO& dto) {
        if (weak) weak->apply(dto);
    };
    viewModel_->websiteIcon.listener = [weak](const std::optional<QImage>& icon) {
        if (weak) weak->showIcon(icon);
    };
}

// A null image counts as no icon. The pixmap is cleared as well, since the cell is reused and
// would otherwise keep the icon of an earlier breach.
void DarkWebMonitorOnBreachCellView::showIcon(const std::optional<QImage>& icon) {
    if (icon && !icon->isNull()) {
        websiteIconView->setPixmap(QPixmap::fromImage(*icon));
        websiteIconView->show();
    } else {
        websiteIconView->clear();
        websiteIconView->hide();
    }
}

void DarkWebMonitorOnBreachCellView::apply(const DarkWebMonitorOnBreachCellViewModel::DTO& dto) {
    title->setText(QString::fromStdString(dto.title));
    compromisedDataLabel->setText(QString::fromStdString(dto.compromisedData));
    descriptionLabel->setText(QString::fromStdString(dto.description));
    // Only the bottom margin depends on the row, so the others are read back and kept.
    QMargins margins = outer_->contentsMargins();
    margins.setBottom(dto.isLastCell ? lastCellBottomPadding : regularBottomPadding);
    outer_->setContentsMargins(margins);
    if (dto.clearButtonTitle) {
        clearButton->setConfiguration(titleButton(*dto.clearButtonTitle, 12, QFont::Bold, linkBlue,
                                                  ZelkButtonConfiguration::ImageBackground{""}, 0));
        QPointer<DarkWebMonitorOnBreachCellView> weak(this);
        // The ID is copied into the action, because the DTO is only a reference that need not last
        // until the click.
        const std::int64_t id = dto.breachID;
        clearButton->clickAction = [weak, id] {
            if (!weak) return;
            if (auto target = weak->interactor.lock()) target->clear(id);
        };
        clearButton->show();
    } else {
        // A reused cell may still hold the action of an earlier breach, so it is dropped along
        // with the button.
        clearButton->clickAction = nullptr;
        clearButton->hide();
    }
}

// ---- empty-list cell

DarkWebMonitorOnEmptyListCellView::DarkWebMonitorOnEmptyListCellView() {
    setObjectName(emptyListCellIdentifier);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 16, 50, 16);
    column->setSpacing(8);
    image = new QLabel(this);
    image->setObjectName("image");
    image->setFixedSize(48, 48);
    label = makeLabel(this, "label", 13, QFont::Normal, secondaryText);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(image, 0, Qt::AlignHCenter);
    column->addWidget(label);
}

DarkWebMonitorOnEmptyListCellView::~DarkWebMonitorOnEmptyListCellView() {
    if (viewModel_) viewModel_->dto.listener = nullptr;
}

int DarkWebMonitorOnEmptyListCellView::heightForWidth(int width) const { return layoutHeightForWidth(*this, width); }

// Follows the same order as the other cells: detach from the old model, store the new one, then
// listen and run the listener once. Null leaves the cell detached.
void DarkWebMonitorOnEmptyListCellView::setViewModel(DarkWebMonitorOnEmptyListCellViewModel::Ptr viewModel) {
    if (viewModel_) viewModel_->dto.listener = nullptr;
    viewModel_ = std::move(viewModel);
    if (!viewModel_) return;
    QPointer<DarkWebMonitorOnEmptyListCellView> weak(this);
    viewModel_->dto.listener = [weak](const DarkWebMonitorOnEmptyListCellViewModel::DTO& dto) {
        if (!weak) return;
        weak->image->setPixmap(pixmapNamed(dto.image, 48));
        weak->image->setProperty("imageName", QString::fromStdString(dto.image));
        weak->label->setText(QString::fromStdString(dto.label));
    };
    viewModel_->dto.listener(viewModel_->dto.wrappedValue());
}

// ---- the screen

class DarkWebMonitorOnViewController::DataSource final : public TableViewDataSource {
public:
    explicit DataSource(DarkWebMonitorOnViewController* owner) : owner_(owner) {}

    int numberOfRows(TableView&) override {
        // No rows without a model. releaseViewModel() relies on this when it reloads the table
        // after the reset to empty it.
        if (!owner_ || !owner_->viewModel) return 0;
        const auto& shown = owner_->viewModel->displayedBreaches.wrappedValue();
        switch (shown.kind) {
            // The main cell is always row 0, so a list of 4 breaches makes 5 rows; the empty
            // notice makes 2, and no breaches at all leave the main cell alone.
            case Kind::list: return static_cast<int>(shown.list.size()) + 1;
            case Kind::empty: return 2;
            case Kind::none: return 1;
        }
        return 1;
    }

    // Fills a cell with the row's content and asks how high it is at the viewport's width. Width
    // and height are kept at 1 or more, which covers a table that has not been laid out and a row
    // without a view.
    int heightOfRow(TableView& table, int row) override {
        QWidget* view = makeRow(table, row, true);
        if (!view) return 1;
        const int width = std::max(1, table.viewport()->width());
        return std::max(1, view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height());
    }

    QWidget* viewForRow(TableView& table, int row) override { return makeRow(table, row, false); }

private:
    // Serves both measuring and showing. The main and empty-list cells exist once per screen and
    // are measured themselves; breach rows are measured on one spare cell, so asking for heights
    // creates no cell for each row.
    QWidget* makeRow(TableView& table, int row, bool measuring) {
        if (!owner_ || !owner_->viewModel) return nullptr;
        const auto& shown = owner_->viewModel->displayedBreaches.wrappedValue();
        if (row == 0) return measuring ? owner_->mainCellView() : table.makeView(mainCellIdentifier);
        if (shown.kind == Kind::list) {
            // Row 0 is the main cell, so row 3 shows list[2]. The bounds check covers a row asked
            // for after the list has become shorter.
            const auto index = static_cast<std::size_t>(row - 1);
            if (index >= shown.list.size()) return nullptr;
            auto* cell = measuring
                             ? owner_->prototypeBreachCell()
                             : dynamic_cast<DarkWebMonitorOnBreachCellView*>(table.makeView(breachCellIdentifier));
            if (!cell) return nullptr;
            // Only a cell to be shown follows its model. The interactor may be set afterwards
            // because the button looks it up when clicked.
            cell->setViewModel(shown.list[index], !measuring);
            cell->interactor = owner_->viewModel;
            return cell;
        }
        if (shown.kind == Kind::empty && row == 1) {
            return measuring ? owner_->emptyListCell() : table.makeView(emptyListCellIdentifier);
        }
        return nullptr;
    }

    QPointer<DarkWebMonitorOnViewController> owner_;
};

DarkWebMonitorOnViewController::DarkWebMonitorOnViewController(std::shared_ptr<DarkWebMonitorOnViewModel> viewModel_,
                                                               QWidget* parent)
    : QWidget(parent), viewModel(std::move(viewModel_)), cellHeights(DWMCellHeights::forCurrentLanguage()) {
    setObjectName("DarkWebMonitorOnViewController");
    tableView = new PlainTableView(this);
    tableView->setObjectName("tableView");
    tableView->allowsSelection = false;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView);
    // The first two factories return the one cell the controller keeps, which its listeners fill;
    // only breach cells are made anew on demand.
    tableView->registerView(mainCellIdentifier, [this] { return static_cast<QWidget*>(mainCellView()); });
    tableView->registerView(emptyListCellIdentifier, [this] { return static_cast<QWidget*>(emptyListCell()); });
    tableView->registerView(breachCellIdentifier, [] { return new DarkWebMonitorOnBreachCellView; });
    // The viewport is watched rather than this widget, because its width is the one rows are
    // measured with.
    tableView->viewport()->installEventFilter(this);
    dataSource_ = std::make_shared<DataSource>(this);
    tableView->setDataSource(dataSource_);

    QPointer<DarkWebMonitorOnViewController> weak(this);
    viewModel->mainCell.listener = [weak](const DarkWebMonitorOnMainCellViewModel::Ptr& model) {
        if (!weak) return;
        weak->mainCellView()->setViewModel(model);
        weak->mainCellView()->interactor = weak->viewModel;
    };
    // The main cell gets its model before the first reload below, so row 0 is measured with its
    // real content.
    viewModel->mainCell.listener(viewModel->mainCell.wrappedValue());
    viewModel->displayedBreaches.listener = [weak](const DarkWebMonitorOnViewModel::DisplayedBreaches& shown) {
        if (!weak) return;
        // makeRow() returns the empty-list cell without binding it, so its model has to be set
        // before the reload.
        if (shown.kind == Kind::empty) weak->emptyListCell()->setViewModel(shown.empty);
        weak->tableView->reloadData();
    };
    viewModel->displayedBreaches.listener(viewModel->displayedBreaches.wrappedValue());
}

DarkWebMonitorOnViewController::~DarkWebMonitorOnViewController() { releaseViewModel(); }

// A second call returns at once, so the destructor may follow an explicit release. Listeners go
// first, then the cells let go of their models, and only after the reset is the table reloaded,
// which then finds no rows.
void DarkWebMonitorOnViewController::releaseViewModel() {
    if (!viewModel) return;
    viewModel->mainCell.listener = nullptr;
    viewModel->displayedBreaches.listener = nullptr;
    // Tests the member instead of calling the accessor, which would create a cell just to detach
    // it.
    if (mainCellView_) mainCellView_->setViewModel(nullptr);
    if (emptyListCell_) emptyListCell_->setViewModel(nullptr);
    viewModel.reset();
    tableView->reloadData();
}

// Made on first use, and the same cell from then on. It starts hidden because it may be filled and
// measured before the table places it.
DarkWebMonitorOnMainCellView* DarkWebMonitorOnViewController::mainCellView() {
    if (!mainCellView_) {
        mainCellView_ = new DarkWebMonitorOnMainCellView;
        mainCellView_->setParent(tableView->viewport());
        mainCellView_->hide();
    }
    return mainCellView_;
}

DarkWebMonitorOnEmptyListCellView* DarkWebMonitorOnViewController::emptyListCell() {
    if (!emptyListCell_) {
        emptyListCell_ = new DarkWebMonitorOnEmptyListCellView;
        emptyListCell_->setParent(tableView->viewport());
        emptyListCell_->hide();
    }
    return emptyListCell_;
}

// Used only to measure breach rows. It belongs to the controller rather than the viewport and is
// never handed to the table as a row, so it stays hidden.
DarkWebMonitorOnBreachCellView* DarkWebMonitorOnViewController::prototypeBreachCell() {
    if (!prototypeBreachCell_) {
        prototypeBreachCell_ = new DarkWebMonitorOnBreachCellView;
        prototypeBreachCell_->setParent(this);
        prototypeBreachCell_->hide();
    }
    return prototypeBreachCell_;
}

bool DarkWebMonitorOnViewController::eventFilter(QObject* watched, QEvent* event) {
    // The rows' heights follow the table's width.
    if (watched == tableView->viewport() && event->type() == QEvent::Resize &&
        tableView->viewport()->width() != lastWidth_) {
        // Stored before the reload, so a resize event that the reload causes at the same width
        // does not start another. Changes of height alone never get here, as wrapping depends only
        // on the width.
        lastWidth_ = tableView->viewport()->width();
        if (viewModel) tableView->reloadData();
    }
    // The event is only observed; passing it on lets the viewport handle its resize as usual.
    return QWidget::eventFilter(watched, event);
}

}  // namespace zelk::app
