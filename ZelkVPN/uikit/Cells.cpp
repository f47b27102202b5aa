/*
 * Builds the widgets shown as table rows and fills them from presentable items. A constructor
 * creates the child widgets, layout and signal connections once; configure then casts the item to
 * the type it expects and copies its texts, states and callbacks into the widgets, so one cell can
 * serve several items in turn. Clicks travel the other way: a connected lambda looks up the
 * callback stored by the last configure. The checkbox, radio and dropdown cells treat an item of
 * the wrong type as fatal, while the others ignore it and keep what they show. registerUIKitViews
 * ties identifier strings to the constructors.
 */
#include "ZelkVPN/uikit/Cells.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

void registerInformationScreenViews(ViewFactoryRegistry& registry);  // InformationScreens.cpp

namespace {

// The parent owns the label, so the cells hold plain pointers and have nothing to delete. The same
// holds for the button made below.
QLabel* makeLabel(QWidget* parent, int pixelSize, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    label->setFont(systemFont(pixelSize, weight));
    setTextColor(label, ThemeColor::primaryText());
    return label;
}

QPushButton* makePushButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFont(systemFont(13));
    installPointingHandCursor(button);
    return button;
}

}  // namespace

AttributedLabel::AttributedLabel(QWidget* parent) : QLabel(parent) {
    // The format is fixed because setText is given HTML from toHtml, and Qt would otherwise guess
    // the format from the string. Links open in the system's handler and react to the mouse alone,
    // so the text cannot be selected.
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setOpenExternalLinks(true);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
}

void AttributedLabel::setAttributedText(const AttributedString& text) {
    text_ = text;
    setText(text.toHtml());
}

AttributedString withLinkTextAttributes(const AttributedString& text) {
    AttributedString result = text;
    TextAttributes link;
    link.foreground = ThemeColor::linkBlue();
    link.underline = true;
    // Works one character at a time on a copy, so the caller's text is untouched and unlinked
    // characters keep their look. The overlay does not touch underlineColor: a link added with a
    // hidden underline turns blue here but is still rendered without the line.
    for (int i = 0; i < result.length(); ++i) {
        if (result.attributes(i).link) result.addAttributes(link, i, 1);
    }
    return result;
}

// ---- checkbox, switch and radio cells

namespace {
/// The switch in the right of its container, at the container's top.
SwitchControl* installSwitch(QWidget* container, const std::function<void(bool)>& onChange) {
    auto* control = makeSwitchControl(ControlState::off);
    control->setParent(container);
    // The container has no layout to size the control, so it takes its own size hint before being
    // pinned to the top right corner.
    control->resize(control->sizeHint());
    pin(control, PinSide::top, container, 0);
    pin(control, PinSide::right, container, 0);
    // onChange arrives by reference but is captured by copy, since the connection outlives this
    // call. The control is also the context object, so the connection ends with it. A state other
    // than off is reported as true.
    QObject::connect(control, &QAbstractButton::clicked, control,
                     [control, onChange] { onChange(control->state() != ControlState::off); });
    return control;
}
}  // namespace

CheckboxCell::CheckboxCell() {
    titleLabel = makeLabel(this, 13);
    switchButtonView = new QWidget(this);
    switchButtonView->setFixedSize(40, 24);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(titleLabel, 1);
    layout->addWidget(switchButtonView, 0, Qt::AlignTop);
    // The lambda reads the member at the moment of the click. configure can therefore swap the
    // callback for another item without reconnecting, and an empty callback makes the click do
    // nothing.
    switchOrCheckbox = installSwitch(switchButtonView, [this](bool on) {
        if (onCheckboxValueChange) onCheckboxValueChange(on);
    });
}

void CheckboxCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const CheckboxCellDTO*>(&item);
    if (!dto) fatalError("CheckboxCell: DTO type is different!");
    titleLabel->setText(QString::fromStdString(dto->title));
    if (switchOrCheckbox->state() != dto->checkboxState) switchOrCheckbox->setState(dto->checkboxState);
    // Without a handler in the item the switch is hidden, leaving a row with its title alone.
    switchOrCheckbox->setHidden(!dto->onCheckboxValueChange);
    onCheckboxValueChange = dto->onCheckboxValueChange;
}

CheckboxCellSubtitle::CheckboxCellSubtitle() {
    titleLabel = makeLabel(this, 13);
    subtitleTextField = makeLabel(this, 12);
    subtitleTextField->setWordWrap(true);
    button = makePushButton(this);
    button->setFixedHeight(buttonHeight);
    QObject::connect(button, &QPushButton::clicked, this, [this] {
        if (onButtonClickedAction) onButtonClickedAction();
    });
    checkboxView = new QWidget(this);
    checkboxView->setFixedSize(40, 24);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleTextField);
    texts->addWidget(button, 0, Qt::AlignLeft);
    // The stretch takes up spare height, so title, subtitle and button stay together at the top
    // instead of spreading apart.
    texts->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addLayout(texts, 1);
    layout->addWidget(checkboxView, 0, Qt::AlignTop);
    switchOrCheckbox = installSwitch(checkboxView, [this](bool on) {
        if (onCheckboxValueChange) onCheckboxValueChange(on);
    });
}

void CheckboxCellSubtitle::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const CheckboxCellSubtitleDTO*>(&item);
    if (!dto) fatalError("CheckboxCell: DTO type is different!");
    titleLabel->setText(QString::fromStdString(dto->title));
    subtitleTextField->setText(QString::fromStdString(dto->subtitle));
    setTextColor(subtitleTextField, ThemeColor::secondaryText());
    if (switchOrCheckbox->state() != dto->checkboxState) switchOrCheckbox->setState(dto->checkboxState);
    // Unlike CheckboxCell, this cell keeps its switch visible without a handler, and an item can
    // disable it instead.
    switchOrCheckbox->setEnabled(dto->checkboxEnabled);
    onCheckboxValueChange = dto->onCheckboxValueChange;
    if (dto->buttonTitle) {
        button->setText(QString::fromStdString(*dto->buttonTitle));
        // The title's own width plus 20, whatever title the reused cell had before.
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 20);
        button->setFixedHeight(buttonHeight);
        button->show();
        onButtonClickedAction = dto->buttonAction;
    } else {
        // An item without a button title hides the button, and the layout then gives its space
        // back to the texts.
        button->hide();
    }
}

RadioCell::RadioCell() {
    radioButton = new RadioButton(this);
    titleLabel = makeLabel(this, 13);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(radioButton);
    layout->addWidget(titleLabel, 1);
    // The click reports the row's index and leaves the other radio buttons alone, so clearing the
    // previous choice falls to whoever handles the callback.
    QObject::connect(radioButton, &QAbstractButton::clicked, this, [this] {
        if (onRadioSelection) onRadioSelection(radioButton->tag);
    });
}

void RadioCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const RadioCellDTO*>(&item);
    if (!dto) fatalError("RadioOptionsCell: DTO type is different!");
    setTextColor(titleLabel, ThemeColor::primaryText());
    titleLabel->setText(QString::fromStdString(dto->mainTitle));
    radioButton->setState(dto->isSelected ? ControlState::on : ControlState::off);
    // The tag is what a click reports, so it has to be renewed along with the texts; otherwise a
    // reused cell would report the index of the row it showed before.
    radioButton->tag = dto->cellIndex;
    onRadioSelection = dto->onRadioSelected;
}

// ---- text, link, separator and warning cells

DescriptionCell::DescriptionCell() {
    descriptionLabel = makeLabel(this, 12);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    // No vertical margin: a one-line row is as tall as its text (16 for 13 pixels).
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(descriptionLabel);
}

void DescriptionCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const DescriptionCellDTO*>(&item);
    if (!dto) return;
    setTextColor(descriptionLabel, ThemeColor::secondaryText());
    // The item's font replaces the 12 pixel one set at construction, so the row height follows the
    // item.
    descriptionLabel->setFont(dto->descriptionFont);
    descriptionLabel->setText(QString::fromStdString(dto->description));
}

LinkCell::LinkCell() {
    leftCell = new AttributedLabel(this);
    middleCell = new AttributedLabel(this);
    rightCell = new AttributedLabel(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    for (auto* label : {leftCell, middleCell, rightCell}) {
        // AttributedLabel turns wrapping on by itself. It is turned off here so that the three
        // parts read as one line.
        label->setWordWrap(false);
        layout->addWidget(label);
    }
    // The stretch takes the remaining width, which keeps the three labels packed at the left with
    // 4 pixel gaps.
    layout->addStretch(1);
}

void LinkCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const DTO*>(&item);
    if (!dto) return;
    leftCell->setAttributedText(withLinkTextAttributes(dto->leftCell));
    middleCell->setAttributedText(withLinkTextAttributes(dto->middlleCell));
    rightCell->setAttributedText(withLinkTextAttributes(dto->rightCell));
}

RulesCell::RulesCell() {
    textView = new AttributedLabel(this);
    textView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textView);
}

void RulesCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const RulesCellDTO*>(&item);
    if (!dto) return;
    textView->setAttributedText(withLinkTextAttributes(dto->rules));
}

SeparatorCell::SeparatorCell() {
    separatorView = new QWidget(this);
    // Its own role: inside a table it would take the table's (Base, white) and fill with that.
    separatorView->setBackgroundRole(QPalette::Window);
    setBackgroundColor(separatorView, ThemeColor::separatorGrey());
}

void SeparatorCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const SeparatorCellDTO*>(&item);
    if (!dto) return;
    if (dto->layoutType == SeparatorCellDTO::LayoutType::bottom) pinnedToBottom = true;
    // The line may have to move although the cell's size has not changed, so the placement is run
    // by hand. The null event is fine because the handler does not read its argument.
    resizeEvent(nullptr);
}

void SeparatorCell::resizeEvent(QResizeEvent*) {
    const int thickness = 1;
    // For a cell 9 pixels high the line lies at y = 8 when pinned to the bottom and at y = 4 when
    // centred. The division rounds down, so a height of 10 also gives 4.
    const int y = pinnedToBottom ? height() - thickness : (height() - thickness) / 2;
    separatorView->setGeometry(0, y, width(), thickness);
}

WarningViewModel::WarningViewModel(std::string title, const std::string& text, bool showIcon,
                                   std::optional<std::string> button) {
    // The plain text gets one set of attributes over its whole length. The transparent background
    // produces no CSS, so the banner's own fill shows through.
    TextAttributes body;
    body.font = systemFont(14);
    body.foreground = ThemeColor::secondaryText();
    body.background = QColor(Qt::transparent);
    body.alignment = Qt::AlignLeft;
    dto.setWrappedValue(
        {std::move(title), AttributedString(QString::fromStdString(text), body), showIcon, std::move(button)});
}

WarningView::WarningView() {
    titleStackView = new QWidget(this);
    // The icon sits in a container of its own, so hiding that container also removes the icon's
    // place and spacing from the title row.
    iconContainer = new QWidget(titleStackView);
    iconContainer->setFixedSize(24, 24);
    auto* icon = new QLabel(iconContainer);
    icon->setPixmap(QPixmap::fromImage(imageNamed("warningIcon", QSize(24, 24))));
    icon->setFixedSize(24, 24);
    titleLabel = makeLabel(titleStackView, mainFontSize);
    auto* titleRow = new QHBoxLayout(titleStackView);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(8);
    titleRow->addWidget(iconContainer, 0, Qt::AlignVCenter);
    titleRow->addWidget(titleLabel, 1);

    textLabel = new AttributedLabel(this);
    button = makePushButton(this);
    button->setFont(systemFont(mainFontSize));
    button->setFlat(true);
    // Without border, padding and minimum width the button looks like a text link and can line up
    // with the left edge of the body.
    button->setStyleSheet(QStringLiteral(
        "QPushButton{border:none;padding:0px;margin:0px;min-width:0px;text-align:left;background:transparent;}"));
    setTextColor(button, ThemeColor::linkBlue());
    QObject::connect(button, &QPushButton::clicked, this, [this] { buttonClicked(); });

    // 8 px after the title; the body and its button closer together.
    auto* body = new QVBoxLayout;
    body->setSpacing(6);
    body->addWidget(textLabel);
    body->addWidget(button, 0, Qt::AlignLeft);
    mainStackView_ = new QVBoxLayout(this);
    mainStackView_->setContentsMargins(16, 16, 16, 16);
    mainStackView_->setSpacing(8);
    mainStackView_->addWidget(titleStackView);
    mainStackView_->addLayout(body);
    // The banner's content sits in the middle of whatever height the row gives it.
    mainStackView_->setAlignment(Qt::AlignVCenter);
}

void WarningView::setViewModel(WarningViewModel::Ptr viewModel) {
    viewModel_ = std::move(viewModel);
    // With a null model the last rendered content stays on screen, but its button does nothing,
    // since buttonClicked checks for a model.
    if (!viewModel_) return;
    // The listener renders only while this view still shows that model: a model handed
    // on to another view stops driving this one, and a model given up drives nothing here.
    QPointer<WarningView> weakSelf(this);
    // This raw pointer is compared and never followed. It serves as an identity tag that keeps
    // nothing alive.
    const WarningViewModel* model = viewModel_.get();
    viewModel_->dto.listener = [weakSelf, model](const WarningViewModel::DTO& dto) {
        if (weakSelf && weakSelf->viewModel_.get() == model) weakSelf->render(dto);
    };
    // The listener serves later changes; the value the model already holds is drawn here.
    render(viewModel_->dto.wrappedValue());
}

void WarningView::render(const WarningViewModel::DTO& dto) {
    titleLabel->setText(QString::fromStdString(dto.title));
    textLabel->setAttributedText(dto.text);
    iconContainer->setHidden(!dto.showIcon);
    // The bottom margin alone changes: 10 under a button, 16 under plain text. Both branches set
    // it, so switching between models with and without a button restores the right value. The
    // other three margins are read back and kept.
    const QMargins margins = mainStackView_->contentsMargins();
    if (dto.button) {
        button->setText(QString::fromStdString(*dto.button));
        // As wide as its title, so that the title starts where the body does.
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 2);
        button->show();
        mainStackView_->setContentsMargins(margins.left(), margins.top(), margins.right(), 10);
    } else {
        button->hide();
        mainStackView_->setContentsMargins(margins.left(), margins.top(), margins.right(), 16);
    }
}

// The margin is read from the layout, so it follows the last render: 10 with a button, 16 without
// one. Before the first render it is 16, from the constructor.
int WarningView::bottomConstraint() const { return mainStackView_->contentsMargins().bottom(); }

void WarningView::buttonClicked() {
    // Both the model and the interactor are looked up at the click, so the one passed on is the
    // model shown at that time. If either is missing the click is dropped.
    if (viewModel_ && interactor) interactor->warningButtonClicked(viewModel_);
}

void WarningView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    // The rounded shape covers the full widget, and the children are painted on top of it. The 4
    // pixel corners outside the path are left unpainted.
    background.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(background, ThemeColor::warningBackground());
}

WarningCell::WarningCell() {
    contentView = new QWidget(this);
    auto* layout = new QVBoxLayout(this);
    // The 8 pixels above and below lie outside the banner's coloured shape, so they separate it
    // from the neighbouring rows.
    layout->setContentsMargins(0, 8, 0, 8);
    layout->addWidget(contentView);
    warningView = fromNib<WarningView>();
    warningView->setParent(contentView);
    pinToEdges(warningView, contentView);
}

void WarningCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const DTO*>(&item);
    if (!dto) return;
    buttonAction = dto->buttonAction;
    // Each configure makes a new model. The previous one then no longer matches the view's current
    // model, so a late change to it is not drawn here.
    warningView->setViewModel(WarningViewModel::make(dto->title, dto->text, true, dto->button));
    // With the cell as interactor, a click runs from the banner's button through
    // WarningView::buttonClicked to warningButtonClicked and on to the item's buttonAction.
    warningView->interactor = this;
}

void WarningCell::warningButtonClicked(const WarningViewModel::Ptr&) {
    if (buttonAction) buttonAction();
}

// ---- button and info cells

ButtonCell::ButtonCell() {
    logoView = new QLabel(this);
    logoView->setFixedSize(48, 48);
    logoView->setScaledContents(true);
    titleLabel = new AttributedLabel(this);
    subtitleLabel = new AttributedLabel(this);
    sidebutton = makePushButton(this);
    QObject::connect(sidebutton, &QPushButton::clicked, this, [this] {
        if (buttonClickedAction) buttonClickedAction();
    });
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Equal stretches above and below keep the title and subtitle centred as a pair against the 48
    // pixel logo.
    texts->addStretch(1);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    texts->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(12);
    layout->addWidget(logoView);
    layout->addLayout(texts, 1);
    layout->addWidget(sidebutton);
}

void ButtonCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const ButtonCellDTO*>(&item);
    if (!dto) return;
    titleLabel->setAttributedText(dto->title);
    subtitleLabel->setAttributedText(dto->subtitle);
    logoView->setPixmap(QPixmap::fromImage(dto->screenImage));
    buttonClickedAction = dto->onButtonClickedAction;
    sidebutton->setText(QString::fromStdString(dto->buttonTitle));
    // The width is worked out again for the new title, as the text's advance plus 20 pixels. A
    // width fixed for an earlier item would otherwise cut off a longer title.
    sidebutton->setFixedWidth(sidebutton->fontMetrics().horizontalAdvance(sidebutton->text()) + 20);
}

ProgressIndicator::ProgressIndicator(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }

void ProgressIndicator::startAnimation() {
    animating_ = true;
    rotate360(this, 1.0, true);
}

void ProgressIndicator::stopAnimation() {
    animating_ = false;
    // The running rotation is found as a direct child by its object name, so the name here must
    // match the one rotate360 gives it. If there is none, the lookup yields null and delete does
    // nothing, which makes stopping twice harmless.
    delete findChild<QObject*>(QStringLiteral("rotate360"), Qt::FindDirectChildrenOnly);
    // Stopping needs one more repaint, in which paintEvent draws nothing unless
    // displayedWhenStopped is set.
    update();
}

void ProgressIndicator::paintEvent(QPaintEvent*) {
    if (!animating_ && !displayedWhenStopped) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    // The current angle is read from the dynamic property "rotation"; while it is unset the angle
    // is 0. The minus sign makes growing values turn the spokes counterclockwise, since QPainter's
    // positive direction is clockwise.
    painter.rotate(-property("rotation").toDouble());
    for (int i = 0; i < 8; ++i) {
        // Eight spokes 45 degrees apart fill the circle. Their alpha grows from 60 for the first
        // to 60 + 7 * 24 = 228 for the last, which gives the fading tail. Each spoke runs from 4
        // to 7 pixels from the centre.
        painter.setPen(QPen(QColor(0x80, 0x80, 0x80, 60 + i * 24), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -4), QPointF(0, -7));
        painter.rotate(45);
    }
}

InfoCell::InfoCell() {
    logoView = new QLabel(this);
    logoView->setScaledContents(true);
    logoView->setFixedSize(imageWidth, imageWidth);
    titleLabel = new AttributedLabel(this);
    subtitleLabel = new AttributedLabel(this);
    progressIndicator = new ProgressIndicator(this);
    // A hidden widget takes no room in the row, so the spinner's place and spacing are used only
    // while it shows.
    progressIndicator->hide();
    button = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch(1);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    texts->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);
    layout->addWidget(logoView);
    layout->addLayout(texts, 1);
    layout->addWidget(progressIndicator);
    layout->addWidget(button);
}

void InfoCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const DTO*>(&item);
    if (!dto) return;
    if (dto->screenImage) {
        logoView->setPixmap(QPixmap::fromImage(*dto->screenImage));
    } else {
        imageWidth = 0;
    }
    logoView->setFixedWidth(imageWidth);
    logoView->setVisible(imageWidth > 0);
    titleLabel->setAttributedText(dto->title);
    subtitleLabel->setAttributedText(dto->subtitle);
    if (dto->buttonTitle) {
        if (dto->buttonType == ButtonType::primary) {
            button->setConfiguration(ZelkButtonConfiguration::title(*dto->buttonTitle));
        } else {
            auto configuration = ZelkButtonConfiguration::bezeledTitle(*dto->buttonTitle);
            // std::get needs the configuration to hold OnlyTitle, which bezeledTitle is relied on
            // to provide. The colour is changed on the local copy first, so the button receives
            // the finished configuration in one call.
            std::get<ZelkButtonConfiguration::OnlyTitle>(configuration.contentsType).titleConfiguration.titleColor =
                ThemeColor::darkGray();
            button->setConfiguration(configuration);
        }
    }
    button->setHidden(!dto->buttonTitle);
    button->clickAction = dto->onButtonClickedAction;
    button->setEnabled(dto->buttonEnabled);
    // The cast is unchecked: it holds because the constructor stores a ProgressIndicator in this
    // field. Another widget type there would break it.
    auto* spinner = static_cast<ProgressIndicator*>(progressIndicator);
    if (dto->isProgressIndicatorHidden) {
        spinner->stopAnimation();
        spinner->hide();
    } else {
        spinner->startAnimation();
        spinner->show();
    }
}

// ---- dropdown

std::string DropdownCellDTO::cellIdentifier() const {
    // The identifier chooses the layout, which a Dropdown fixes at construction and cannot change
    // in configure. The strings must match the names in registerUIKitViews. The return after the
    // switch covers a value outside the three kinds.
    switch (type.kind) {
        case DropdownType::Kind::title: return "Dropdown";
        case DropdownType::Kind::leftTitle: return "DropdownLeftTitle";
        case DropdownType::Kind::noTitle: return "DropdownOnly";
    }
    return "Dropdown";
}

DropdownButton::DropdownButton(QWidget* parent) : QComboBox(parent) {
    setFont(systemFont(13));
    setMinimumHeight(26);
    setStyleSheet(QStringLiteral("QComboBox{background:white;border:1px solid %1;border-radius:3px;"
                                 "padding:2px 8px;color:%2;}"
                                 "QComboBox::drop-down{border:none;width:20px;}")
                      .arg(ThemeColor::borderGrey().name(), ThemeColor::primaryText().name()));
    setCursor(Qt::PointingHandCursor);
    // Sized by a few characters, not by the longest entry: a long name elides instead of widening the row.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(12);
}

void DropdownButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Room for the text is the edit field less the icon and a 4 pixel gap: a field of 100 with a
    // 16 pixel icon leaves 80. A very narrow button could make this negative, so it is raised to 0
    // before eliding.
    int room = field.width();
    if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
    // The shortened text lives in this paint's style option alone, so the entry keeps its full
    // title in the list.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, std::max(room, 0));
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void DropdownButton::showPopup() {
    // Posted before the list is opened. The button is passed as a QPointer, which reads as null if
    // the button is destroyed before an observer uses it.
    platform::NotificationCenter::defaultCenter()->post(
        NotificationNames::popUpButtonWillPopUp(), this,
        {{NotificationNames::popUpButtonKey, QPointer<QComboBox>(this)}});
    QComboBox::showPopup();
    QWidget* popup = view()->window();
    // A button wider than maximumPopupWidth sets the limit itself, so the list is never narrowed
    // below the button.
    const int widest = std::max(width(), maximumPopupWidth);
    // The popup's size is known only after the base class has shown it. If the view has no window
    // of its own, this would be the button's window, which must not be resized.
    if (popup == window() || popup->width() <= widest) return;
    // Narrowed, it goes back under the button, inside the screen.
    QRect geometry = popup->geometry();
    geometry.setWidth(widest);
    geometry.moveLeft(mapToGlobal(QPoint(0, 0)).x());
    if (const auto* shown = screen()) {
        const QRect available = shown->availableGeometry();
        // With a screen spanning 0 to 1919, a 300 pixel list under a button at 1800 would end at
        // 2099, so it moves left to start at 1620. The left edge is checked last and wins if the
        // list is wider than the screen.
        if (geometry.right() > available.right()) geometry.moveRight(available.right());
        if (geometry.left() < available.left()) geometry.moveLeft(available.left());
    }
    popup->setGeometry(geometry);
}

Dropdown::Dropdown(DropdownType::Kind layout) {
    dropdownButton = new DropdownButton(this);
    // activated comes from the user's choice and not from setCurrentIndex, so selecting an entry
    // in configure does not run its action. The row number indexes items_ directly, and entries
    // without an action are skipped.
    QObject::connect(dropdownButton, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(items_.size()) && items_[static_cast<std::size_t>(index)].action) {
            items_[static_cast<std::size_t>(index)].action();
        }
    });
    // This layout returns before a label is made, which is why configure tests titleLabel as well
    // as the item's kind.
    if (layout == DropdownType::Kind::noTitle) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(dropdownButton, 1);
        return;
    }
    titleLabel = makeLabel(this, 13);
    if (layout == DropdownType::Kind::leftTitle) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        titleLabel->setMinimumWidth(120);
        row->addWidget(titleLabel);
        row->addWidget(dropdownButton, 1);
    } else {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(titleLabel);
        column->addWidget(dropdownButton);
        column->addStretch(1);
    }
}

void Dropdown::prepareForReuse() {
    TableCellView::prepareForReuse();
    // The rows and items_ are emptied together because configure appends to both. Without this a
    // reused cell would list the old entries ahead of the new ones.
    dropdownButton->clear();
    items_.clear();
}

void Dropdown::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const DropdownCellDTO*>(&item);
    if (!dto) fatalError("DropdownCell: DTO type is different!");
    if (dto->type.kind != DropdownType::Kind::noTitle && titleLabel) {
        setTextColor(titleLabel, ThemeColor::primaryText());
        titleLabel->setText(QString::fromStdString(dto->type.label));
    }
    dataSource = dto->dataSource;
    if (dataSource) {
        // Single entries can be disabled through QStandardItemModel, the model a QComboBox has by
        // default. With another model the cast gives null and the entries stay enabled.
        auto* model = qobject_cast<QStandardItemModel*>(dropdownButton->model());
        for (auto& entry : dataSource->sections()) {
            if (entry.isSeparator) {
                dropdownButton->insertSeparator(dropdownButton->count());
            } else {
                if (entry.image.isNull()) {
                    dropdownButton->addItem(plainText(entry.title));
                } else {
                    dropdownButton->addItem(QIcon(QPixmap::fromImage(entry.image)), plainText(entry.title));
                }
                // addItem appends, so the new entry is the last row, count() - 1.
                if (model && !entry.enabled) model->item(dropdownButton->count() - 1)->setEnabled(false);
            }
            // Separators are stored too, so row i of the button is items_[i]. The move comes last,
            // since the title, image and flags are read from entry above.
            items_.push_back(std::move(entry));
        }
    }
    // Selection has to follow the filling, as it searches items_ and sets a row that must exist.
    selectItem(*dto);
}

void Dropdown::selectItem(const DropdownCellDTO& item) {
    // Without rows or a requested title the button keeps its current row, and the same happens
    // when no title matches.
    if (dropdownButton->count() == 0 || !item.selectedItem) return;
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        const auto& entry = items_[static_cast<std::size_t>(i)];
        // Entries are matched by title, so of two with the same title the first is selected.
        // Separators are passed over but still counted in i, which keeps it a valid row.
        if (!entry.isSeparator && entry.title == *item.selectedItem) {
            dropdownButton->setCurrentIndex(i);
            return;
        }
    }
}

// ---- registry of the kit's views

void registerUIKitViews(ViewFactoryRegistry& registry) {
    registry.registerView("CheckboxCell", [] { return new CheckboxCell; });
    registry.registerView("CheckboxCellSubtitle", [] { return new CheckboxCellSubtitle; });
    registry.registerView("RadioCell", [] { return new RadioCell; });
    registry.registerView("DescriptionCell", [] { return new DescriptionCell; });
    registry.registerView("LinkCell", [] { return new LinkCell; });
    registry.registerView("RulesCell", [] { return new RulesCell; });
    registry.registerView("SeparatorCell", [] { return new SeparatorCell; });
    registry.registerView("WarningView", [] { return new WarningView; });
    registry.registerView("WarningCell", [] { return new WarningCell; });
    registry.registerView("ButtonCell", [] { return new ButtonCell; });
    registry.registerView("InfoCell", [] { return new InfoCell; });
    // One class serves three identifiers that differ in layout. These names must stay equal to
    // those returned by DropdownCellDTO::cellIdentifier.
    registry.registerView("Dropdown", [] { return new Dropdown(DropdownType::Kind::title); });
    registry.registerView("DropdownLeftTitle", [] { return new Dropdown(DropdownType::Kind::leftTitle); });
    registry.registerView("DropdownOnly", [] { return new Dropdown(DropdownType::Kind::noTitle); });
    // The information screens add their own views to the same registry, so a caller needs just
    // this one function for both sets.
    registerInformationScreenViews(registry);
}

}  // namespace zelk::app
