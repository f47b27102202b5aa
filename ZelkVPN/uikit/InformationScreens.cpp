/*
 * Builds the information screens: a text column beside a picture, with an exchangeable view of
 * buttons under the text. A make function fills a content object with texts, picture, bottom view
 * and a `dismissed` callback, and a view controller lays that content out in its constructor. Some
 * bottom views close the window after their action, others just run the action. A closing window
 * is noticed by WillCloseObserver, which calls `dismissed`, so a button and the window's own close
 * control end in the same place. The bottom view becomes a child of its screen, so one content
 * object serves one screen.
 */
#include "ZelkVPN/uikit/InformationScreens.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

const char* const privacyPolicyAddress = "https://www.zelkvpn.com/privacy-policy/";
const char* const keychainSupportArticleAddress = "https://support.zelkvpn.com/1124786242";

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

TextAttributes textStyle(int pixelSize, QFont::Weight weight, const QColor& colour, Qt::Alignment alignment) {
    TextAttributes attributes;
    attributes.font = systemFont(pixelSize, weight);
    attributes.foreground = colour;
    attributes.background = QColor(Qt::transparent);
    attributes.alignment = alignment;
    return attributes;
}

QLabel* makeImageView(QWidget* parent) {
    auto* view = new QLabel(parent);
    view->setAlignment(Qt::AlignCenter);
    return view;
}

// The label gets the picture's size in layout pixels, not device pixels: 600 by 400 with a ratio
// of 2 becomes 300 by 200. With no picture, or a null one, the label is hidden and the row gives
// it no room.
void showImage(QLabel* view, const std::optional<QImage>& image) {
    if (image && !image->isNull()) {
        view->setPixmap(QPixmap::fromImage(*image));
        view->setFixedSize((QSizeF(image->size()) / image->devicePixelRatio()).toSize());
    } else {
        view->hide();
    }
}

/// A white screen: the text column (with the bottom view 32 px below `anchor`) beside the picture.
void layOutScreen(QWidget* screen, QWidget* textContainer, QLabel* image) {
    setBackgroundColor(screen, Qt::white);
    auto* row = new QHBoxLayout(screen);
    row->setContentsMargins(40, 40, 40, 40);
    row->setSpacing(40);
    // The text keeps this width whatever the picture measures. With a picture 270 wide the row
    // needs 40 + 380 + 40 + 270 + 40 = 770.
    textContainer->setFixedWidth(380);
    row->addWidget(textContainer, 0, Qt::AlignTop);
    row->addWidget(image, 0, Qt::AlignVCenter);
}

/// Places the bottom view 32 px below the last text, on its leading edge, and hands it the close action.
void attachBottomView(QWidget* owner, QVBoxLayout* column, QWidget* bottomView) {
    // Content may come without a bottom view; the screen then ends with its text.
    if (!bottomView) return;
    column->addSpacing(32);
    // Adding the view to the layout also reparents it, so the screen owns it from here on. A
    // second screen made from the same content would take it away from the first.
    column->addWidget(bottomView, 0, Qt::AlignLeft);
    // Bottom views that don't implement this interface get no close action from here and depend on
    // the actions set on them elsewhere.
    if (auto* interactable = dynamic_cast<InformationForUserInteractable*>(bottomView)) {
        // The action is stored in the bottom view and may outlive the screen, so it holds a
        // guarded pointer that turns null when the screen is destroyed.
        QPointer<QWidget> controller(owner);
        interactable->setCloseAction([controller] {
            if (controller) closeWindowOf(controller);
        });
    }
}

/// Runs `dismissed` of the content when the window that shows `screen` closes, however
/// it closes: watches the window from the screen's first appearance in it.
class WillCloseObserver final : public QObject {
public:
    // Being a child of the screen, the observer is deleted with it and needs no other owner. It
    // shares the content, so the `dismissed` callback stays alive as long as the observer does.
    WillCloseObserver(QWidget* screen, std::shared_ptr<InformationForUserDataProviding> content)
        : QObject(screen), screen_(screen), content_(std::move(content)) {
        screen->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == screen_ && event->type() == QEvent::Show) {
            // In the constructor the screen usually has no window yet, so the window is looked up
            // at each show. A screen that is its own window is not watched. If the screen moves to
            // another window, `window_` follows, and close events from the earlier one no longer
            // match.
            if (QWidget* top = screen_->window(); top != screen_ && top != window_) {
                window_ = top;
                top->installEventFilter(this);
            }
        } else if (watched == window_ && event->type() == QEvent::Close && content_->dismissed) {
            // Runs before the window handles its close event, as event filters come first.
            content_->dismissed();
        }
        // Both events go on to their receivers; the observer just looks.
        return false;
    }

private:
    QWidget* screen_;
    QPointer<QWidget> window_;
    std::shared_ptr<InformationForUserDataProviding> content_;
};

}  // namespace

// Does nothing for null or for a view that is itself a window, such as a bottom view not yet
// placed in a screen. Otherwise it closes the surrounding window, which leads WillCloseObserver to
// call `dismissed`.
void closeWindowOf(QWidget* view) {
    if (view && !view->isWindow()) view->window()->close();
}

AttributedString makeInformationTitle(const std::string& text) {
    auto attributes = textStyle(30, QFont::Bold, AppColor::infoText(), Qt::AlignLeft);
    // A line height equal to the font size keeps a title that wraps onto several lines tight.
    attributes.maximumLineHeight = 30;
    return AttributedString(qs(text), attributes);
}

TextAttributes informationBodyStyle() { return textStyle(13, QFont::Normal, AppColor::infoText(), Qt::AlignLeft); }

// Joins runs of different style into one text: the first paragraph, then a paragraph that opens
// with the bold button name, then the last one. The "\n\n" at the end of the first run and at the
// start of the last makes the blank lines between paragraphs.
AttributedString KeychainInfoDTO::makeScreenText() {
    const auto regular = informationBodyStyle();
    AttributedString text(qs(strings::keychainStandardStepText() + "\n\n"), regular);
    text.append(AttributedString(qs(strings::keychainAlwaysAllow()),
                                 textStyle(13, QFont::Bold, AppColor::infoText(), Qt::AlignLeft)));
    text.append(
        AttributedString(QStringLiteral(" "), textStyle(13, QFont::Normal, QColor(Qt::darkGray), Qt::AlignHCenter)));
    text.append(AttributedString(qs(strings::keychainAlwaysAllowText()), regular));
    text.append(AttributedString(qs("\n\n" + strings::keychainDenyText()), regular));
    return text;
}

AttributedString MoveAppDTO::makeScreenText() {
    return AttributedString(qs(strings::moveAppScreenText1() + "\n\n" + strings::moveAppScreenText2() + "\n\n" +
                               strings::moveAppScreenText3()),
                            informationBodyStyle());
}

AttributedString PrivacyConsentDTO::makeThirdCheckboxText() {
    const auto link = strings::appDataCollectionTextCheckBox3Link();
    AttributedString text(qs(formatWithText(strings::appDataCollectionTextCheckBox3(), link)), informationBodyStyle());
    if (const int at = text.indexOf(qs(link)); at >= 0 && !link.empty()) {
        TextAttributes attributes;
        attributes.link = privacyPolicyAddress;
        text.beginEditing();
        // The length is counted on the QString, as the position is. The UTF-8 string would be too
        // long for non-ASCII words: "ü" is two bytes there but one QString unit.
        text.addAttributes(attributes, at, static_cast<int>(qs(link).size()));
        text.endEditing();
    }
    return text;
}

AttributedString PrivacyConsentDTO::makeBottomText() {
    const auto bold = qs(strings::appDataCollectionTextBold5());
    // The three parts are joined without separators, so spaces around the bold words have to come
    // from the strings themselves.
    AttributedString text(qs(strings::appDataCollectionText4()) + bold + qs(strings::appDataCollectionText6()),
                          informationBodyStyle());
    if (const int at = text.indexOf(bold); at >= 0) {
        TextAttributes attributes;
        attributes.font = systemFont(13, QFont::Bold);
        text.addAttributes(attributes, at, static_cast<int>(bold.size()));
    }
    return text;
}

// `closeAction` becomes `dismissed`, not the button's action. The button merely closes the window,
// and `closeAction` then runs from the observer, as it does when the user closes the window in
// another way.
std::shared_ptr<KeychainInfoDTO> makeKeychainInfoDTO(std::function<void()> closeAction) {
    auto content = std::make_shared<KeychainInfoDTO>();
    content->screenTitle = makeInformationTitle(strings::keychainHeaderText());
    content->screenText = KeychainInfoDTO::makeScreenText();
    content->screenImage = imageNamed("permissionDialogsPreview");
    content->bottomView = fromNib<KeychainInfoScreenBottomView>();
    content->dismissed = std::move(closeAction);
    return content;
}

// The caller builds the bottom view and sets its actions. Closing the window without pressing a
// button reports nothing, since `dismissed` is an empty function here.
std::shared_ptr<PrivacyConsentDTO> makePrivacyConsentContent(QWidget* bottomView) {
    auto content = std::make_shared<PrivacyConsentDTO>();
    content->screenTitle = makeInformationTitle(strings::appDataCollectionTitle());
    content->screenText = AttributedString(qs(strings::appDataCollectionText1()), informationBodyStyle());
    content->firstCheckboxText =
        AttributedString(qs(strings::appDataCollectionTextCheckBox1()), informationBodyStyle());
    content->secondCheckboxText =
        AttributedString(qs(strings::appDataCollectionTextCheckBox2()), informationBodyStyle());
    content->thirdCheckboxText = PrivacyConsentDTO::makeThirdCheckboxText();
    content->bottomText = PrivacyConsentDTO::makeBottomText();
    // If the picture can't be loaded, `screenImage` keeps its default and is not passed to the
    // resizing.
    if (const QImage shield = imageNamed("appDataShield"); !shield.isNull()) {
        content->screenImage = resized(shield, 270, 325);
    }
    content->bottomView = bottomView;
    content->dismissed = [] {};
    return content;
}

// `buttonAction` is tied to the confirm button alone. Closing the window or choosing the other
// button runs no callback, as `dismissed` does nothing.
std::shared_ptr<MoveAppDTO> makeMoveAppDTO(std::function<void()> buttonAction) {
    auto content = std::make_shared<MoveAppDTO>();
    content->screenTitle = makeInformationTitle(strings::moveAppTitle());
    content->screenText = MoveAppDTO::makeScreenText();
    content->screenImage = imageNamed("moveApp");
    auto* bottom = fromNib<MoveAppBottomView>();
    // Can be set after the view is built because the button looks the action up when it is
    // clicked.
    bottom->buttonAction = std::move(buttonAction);
    content->bottomView = bottom;
    content->dismissed = [] {};
    return content;
}

// ---- the generic screen

InformationForUserViewController::InformationForUserViewController(
    std::shared_ptr<InformationForUserDataProviding> presentationDataProvider)
    : presentationDataProvider_(std::move(presentationDataProvider)) {
    setObjectName(QString::fromUtf8(nibName));
    textContainer = new QWidget(this);
    screenTitle = new AttributedLabel(textContainer);
    screenText = new AttributedLabel(textContainer);
    screenImage = makeImageView(this);
    auto* column = new QVBoxLayout(textContainer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(screenTitle);
    column->addWidget(screenText);
    layOutScreen(this, textContainer, screenImage);

    screenTitle->setAttributedText(presentationDataProvider_->screenTitle);
    screenText->setAttributedText(presentationDataProvider_->screenText);
    showImage(screenImage, presentationDataProvider_->screenImage);
    // Has to follow the two text labels, since the column shows its items in the order they were
    // added.
    attachBottomView(this, column, presentationDataProvider_->bottomView);
    // The stretch comes last and takes up spare height, so texts and buttons stay together at the
    // top.
    column->addStretch(1);
    new WillCloseObserver(this, presentationDataProvider_);
}

// ---- the consent screen

PrivacyInfoViewController::PrivacyInfoViewController(std::shared_ptr<PrivacyConsentDTO> presentationDataProvider)
    : presentationDataProvider_(std::move(presentationDataProvider)) {
    setObjectName(QString::fromUtf8(nibName));
    applicationLogger()->info("Loaded privacy information view controller.");
    textContainer = new QWidget(this);
    screenTitle = new AttributedLabel(textContainer);
    screenText = new AttributedLabel(textContainer);
    firstCheckboxText = new AttributedLabel(textContainer);
    secondCheckboxText = new AttributedLabel(textContainer);
    thirdCheckboxText = new AttributedLabel(textContainer);
    bottomText = new AttributedLabel(textContainer);
    thirdCheckbox = new QCheckBox(textContainer);
    screenImage = makeImageView(this);

    auto* column = new QVBoxLayout(textContainer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(screenTitle);
    column->addWidget(screenText);
    // Lays out one statement with its box. The box is ticked and disabled: it shows what the user
    // agrees to and takes no input, so the choice is made with the buttons below.
    const auto addRow = [&](QCheckBox* box, AttributedLabel* label) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        box->setChecked(true);
        box->setEnabled(false);
        row->addWidget(box, 0, Qt::AlignTop);
        row->addWidget(label, 1);
        column->addLayout(row);
    };
    addRow(new QCheckBox(textContainer), firstCheckboxText);
    addRow(new QCheckBox(textContainer), secondCheckboxText);
    // The height is fixed from the box's own size hint plus the padding, so it must be set before
    // the row is laid out around it.
    thirdCheckbox->setFixedHeight(thirdCheckbox->sizeHint().height() + checkboxHeightPadding);
    addRow(thirdCheckbox, thirdCheckboxText);
    column->addWidget(bottomText);
    layOutScreen(this, textContainer, screenImage);

    const auto& content = *presentationDataProvider_;
    screenTitle->setAttributedText(content.screenTitle);
    screenText->setAttributedText(content.screenText);
    firstCheckboxText->setAttributedText(content.firstCheckboxText);
    secondCheckboxText->setAttributedText(content.secondCheckboxText);
    // On this screen the third text is the one that carries a link, hence the extra pass that the
    // other texts don't get.
    thirdCheckboxText->setAttributedText(withLinkTextAttributes(content.thirdCheckboxText));
    bottomText->setAttributedText(content.bottomText);
    showImage(screenImage, content.screenImage);
    attachBottomView(this, column, content.bottomView);
    column->addStretch(1);
    new WillCloseObserver(this, presentationDataProvider_);
}

// ---- bottom views

KeychainInfoScreenBottomView::KeychainInfoScreenBottomView() {
    button = new InformationForUserButton(this);
    button->setText(qs(strings::gotIt()));
    button->setFont(systemFont(13));
    button->setMinimumWidth(120);
    keychainHelpTextView = new AttributedLabel(this);
    QColor helpColour = AppColor::infoText();
    helpColour.setAlphaF(0.6f);
    const auto article = qs(strings::keychainArticleText());
    AttributedString help(qs(formatWithText(strings::keychainExplanationText(), strings::keychainArticleText())),
                          textStyle(11, QFont::Normal, helpColour, Qt::AlignLeft));
    // The article's title was inserted into the sentence from the same string, so the search text
    // for the link matches it exactly.
    addLink(help, article, keychainSupportArticleAddress, false, AppColor::actionBlue());
    keychainHelpTextView->setAttributedText(help);
    // Same width as the text column in `layOutScreen`; the two should change together.
    keychainHelpTextView->setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(button, 0, Qt::AlignLeft);
    column->addWidget(keychainHelpTextView);
}

// Called by `attachBottomView` when the view is placed in a screen. A later call replaces the
// earlier action.
void KeychainInfoScreenBottomView::setCloseAction(std::function<void()> closeAction) {
    button->tap = std::move(closeAction);
}

TwoButtonsInfoBottomView::TwoButtonsInfoBottomView() {
    // Shows a default look until `setMainButton` supplies a title and an action.
    mainButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    secondaryButton = new InformationForUserButton(this);
    bottomTextLabel = new QLabel(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(mainButton);
    row->addWidget(secondaryButton);
    row->addWidget(bottomTextLabel);
}

// The action runs alone: unlike PrivacyInfoBottomView, this view doesn't close the window
// afterwards, so an action that should end the screen has to do that itself.
void TwoButtonsInfoBottomView::setMainButton(const std::string& title, std::function<void()> action) {
    mainButton->clickAction = std::move(action);
    mainButton->setConfiguration(ZelkButtonConfiguration::title(title));
}

void TwoButtonsInfoBottomView::setSecondaryButton(const std::string& title, std::function<void()> action) {
    // Hidden while title and action change, then shown, so the button ends up visible even if it
    // had been hidden before.
    secondaryButton->hide();
    secondaryButton->setAttributedTitle(qs(title), systemFont(13), AppColor::actionBlue());
    secondaryButton->tap = std::move(action);
    secondaryButton->show();
}

OneButtonInfoBottomView::OneButtonInfoBottomView() {
    button = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(button);
}

// As with TwoButtonsInfoBottomView, closing the window is left to the action.
void OneButtonInfoBottomView::configure(const std::string& title, std::function<void()> action) {
    button->clickAction = std::move(action);
    button->setConfiguration(ZelkButtonConfiguration::title(title));
}

MoveAppBottomView::MoveAppBottomView() {
    confirmButton = new ZelkButton(ZelkButtonConfiguration::title(strings::downloadNewAppNow()), this);
    QPointer<MoveAppBottomView> self(this);
    confirmButton->clickAction = [self] {
        if (!self) return;
        // Read at click time, so the action may be set or replaced after construction. When it is
        // empty, the click still closes the window.
        if (self->buttonAction) self->buttonAction();
        closeWindowOf(self);
    };
    dismissButton = new ZelkButton(ZelkButtonConfiguration::bezeledTitle(""), this);
    dismissButton->applyPlainTitleStyle(strings::notNow());
    // Closes without calling `buttonAction`, which is how the two choices differ for the caller.
    dismissButton->clickAction = [self] {
        if (self) closeWindowOf(self);
    };
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(confirmButton);
    row->addWidget(dismissButton);
}

PrivacyInfoBottomView::PrivacyInfoBottomView() {
    mainButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    secondaryButton = new InformationForUserButton(this);
    // In a dialog, Qt may let the Enter key press a default or auto-default button. With both
    // switched off, Enter doesn't pick the secondary choice by accident.
    secondaryButton->setDefault(false);
    secondaryButton->setAutoDefault(false);
    // Stays hidden until `configureSecondaryButton` is called, so the view also serves screens
    // with one button.
    secondaryButton->hide();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(mainButton);
    row->addWidget(secondaryButton);
}

// Wraps the action so that the window closes after it. The order matters: the caller's action has
// finished before the close makes the observer call `dismissed`. An empty action gives a button
// that just closes.
void PrivacyInfoBottomView::configureMainButton(const std::string& title, std::function<void()> action) {
    QPointer<PrivacyInfoBottomView> self(this);
    mainButton->clickAction = [self, action = std::move(action)] {
        if (action) action();
        if (self) closeWindowOf(self);
    };
    mainButton->setConfiguration(ZelkButtonConfiguration::title(title));
}

// Follows the same order as the main button, action first and then close, and also makes the
// button visible.
void PrivacyInfoBottomView::configureSecondaryButton(const std::string& title, std::function<void()> action) {
    secondaryButton->setAttributedTitle(qs(title), systemFont(13), AppColor::actionBlue());
    QPointer<PrivacyInfoBottomView> self(this);
    secondaryButton->tap = [self, action = std::move(action)] {
        if (action) action();
        if (self) closeWindowOf(self);
    };
    secondaryButton->show();
}

MoveAppMainBottomView::MoveAppMainBottomView() {
    moveNowButton = new ZelkButton(ZelkButtonConfiguration::title(strings::moveNow()), this);
    moveNowButton->setFixedSize(static_cast<int>(movenowButtonWidth), static_cast<int>(moveNowButtonHight));
    QPointer<MoveAppMainBottomView> self(this);
    moveNowButton->clickAction = [self] {
        // Leaves the window open after the action, unlike MoveAppBottomView; without an action the
        // click has no effect.
        if (self && self->buttonAction) self->buttonAction();
    };
    movePromptLabel = new QLabel(qs(strings::appMovedMainBottomLabel()), this);
    movePromptLabel->setFont(systemFont(12, QFont::Medium));
    // Changes a copy of the palette and gives it back to the label, so the colour applies to this
    // label and not to its siblings.
    QPalette colours = movePromptLabel->palette();
    colours.setColor(QPalette::WindowText, AppColor::infoText());
    movePromptLabel->setPalette(colours);
    auto* row = new QHBoxLayout(this);
    const int padding = static_cast<int>(buttonPadding);
    row->setContentsMargins(padding + 8, padding, padding, padding);
    row->setSpacing(12);
    // The stretch factor gives spare width to the label, which keeps the button at the trailing
    // edge.
    row->addWidget(movePromptLabel, 1);
    row->addWidget(moveNowButton);
}

void MoveAppMainBottomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    // Half a pixel is taken off each side because a 1 px line is centred on its path. In a view
    // 300 wide the path runs from 0.5 to 299.5 and the line covers 0 to 1 and 299 to 300, so the
    // edge isn't cut off.
    background.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
    painter.fillPath(background, Qt::white);
    painter.setPen(QPen(ThemeColor::separatorGrey(), 1));
    painter.drawPath(background);
}

// Registers a maker for each bottom view under its class name, so a renamed class needs its string
// changed too. Each call of a maker returns a new view without a parent, which belongs to the
// caller until a layout or parent takes it.
void registerInformationScreenViews(ViewFactoryRegistry& registry) {
    registry.registerView("KeychainInfoScreenBottomView", [] { return new KeychainInfoScreenBottomView; });
    registry.registerView("TwoButtonsInfoBottomView", [] { return new TwoButtonsInfoBottomView; });
    registry.registerView("OneButtonInfoBottomView", [] { return new OneButtonInfoBottomView; });
    registry.registerView("MoveAppBottomView", [] { return new MoveAppBottomView; });
    registry.registerView("PrivacyInfoBottomView", [] { return new PrivacyInfoBottomView; });
    registry.registerView("MoveAppMainBottomView", [] { return new MoveAppMainBottomView; });
}

}  // namespace zelk::app
