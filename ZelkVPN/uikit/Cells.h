#pragma once

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/uikit/AttributedString.h"
#include "ZelkVPN/uikit/Controls.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ZelkButton.h"

class QProgressBar;
class QVBoxLayout;

namespace zelk::app {

/// A label that shows an `AttributedString`, its links opened by the desktop.
class AttributedLabel : public QLabel {
public:
    explicit AttributedLabel(QWidget* parent = nullptr);
    void setAttributedText(const AttributedString& text);
    const AttributedString& attributedText() const { return text_; }

private:
    AttributedString text_;
};

/// The links of a text view: link blue, underlined (the pointing hand comes with the link).
AttributedString withLinkTextAttributes(const AttributedString& text);

// ---- checkbox, switch and radio cells

struct CheckboxCellDTO final : CellPresentable {
    double height = 0;
    std::string title;
    ControlState checkboxState = ControlState::off;
    /// Told the new value when the user flips the switch; without it the switch is hidden.
    std::function<void(bool)> onCheckboxValueChange;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "CheckboxCell"; }
};

class CheckboxCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "CheckboxCell";
    CheckboxCell();
    void configure(const CellPresentable& item) override;

    QLabel* titleLabel;
    QWidget* switchButtonView;
    SwitchControl* switchOrCheckbox;
    std::function<void(bool)> onCheckboxValueChange;
};

struct CheckboxCellSubtitleDTO final : CellPresentable {
    enum class ButtonType { bordless, regular };
    double height = 0;
    std::string title;
    std::string subtitle;
    ControlState checkboxState = ControlState::off;
    bool checkboxEnabled = true;
    std::function<void(bool)> onCheckboxValueChange;
    std::optional<std::string> buttonTitle;
    ButtonType buttonType = ButtonType::regular;
    std::function<void()> buttonAction;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "CheckboxCellSubtitle"; }
};

class CheckboxCellSubtitle : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "CheckboxCellSubtitle";
    CheckboxCellSubtitle();
    void configure(const CellPresentable& item) override;

    QLabel* titleLabel;
    QLabel* subtitleTextField;
    QPushButton* button;
    QWidget* checkboxView;
    static constexpr int buttonHeight = 30;
    SwitchControl* switchOrCheckbox;
    std::function<void()> onButtonClickedAction;
    std::function<void(bool)> onCheckboxValueChange;
};

struct RadioCellDTO final : CellPresentable {
    double height = 0;
    std::string mainTitle;
    bool isSelected = false;
    int cellIndex = 0;
    std::function<void(int)> onRadioSelected;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "RadioCell"; }
};

class RadioCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "RadioCell";
    RadioCell();
    void configure(const CellPresentable& item) override;

    QLabel* titleLabel;
    RadioButton* radioButton;
    std::function<void(int)> onRadioSelection;
};

// ---- text, link, separator and warning cells

struct DescriptionCellDTO final : CellPresentable {
    std::string description;
    QFont descriptionFont;
    double height = 0;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "DescriptionCell"; }
};

class DescriptionCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "DescriptionCell";
    DescriptionCell();
    void configure(const CellPresentable& item) override;
    QLabel* descriptionLabel;
};

class LinkCell : public TableCellView, public CellPresenting {
public:
    struct DTO final : CellPresentable {
        double height = 0;
        AttributedString leftCell;
        AttributedString middlleCell;
        AttributedString rightCell;

        double cellHeight() const override { return height; }
        std::string cellIdentifier() const override { return "LinkCell"; }
    };
    static constexpr const char* nibName = "LinkCell";
    LinkCell();
    void configure(const CellPresentable& item) override;

    AttributedLabel* leftCell;
    AttributedLabel* middleCell;
    AttributedLabel* rightCell;
};

struct RulesCellDTO final : CellPresentable {
    double height = 0;
    AttributedString rules;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "RulesCell"; }
};

class RulesCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "RulesCell";
    RulesCell();
    void configure(const CellPresentable& item) override;
    AttributedLabel* textView;
};

struct SeparatorCellDTO final : CellPresentable {
    enum class LayoutType { bottom, center };
    double height = 0;
    LayoutType layoutType = LayoutType::center;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "SeparatorCell"; }
};

class SeparatorCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "SeparatorCell";
    SeparatorCell();
    void configure(const CellPresentable& item) override;
    QWidget* separatorView;
    /// Whether the line sits on the bottom edge (once set, kept for reuse) or in the middle.
    bool pinnedToBottom = false;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

/// The model of the preferences' warning banner: the banner shows whatever `dto` holds,
/// now and after every change. One model drives one view, the last one given it.
class WarningViewModel {
public:
    using Ptr = std::shared_ptr<WarningViewModel>;

    struct DTO {
        /// The banner's first line.
        std::string title;
        /// The body, already styled.
        AttributedString text;
        bool showIcon = true;
        /// The button's title; none: no button.
        std::optional<std::string> button;
        bool operator==(const DTO&) const = default;
    };

    /// The body becomes 14 px regular secondary text (#989C9F) on a clear background, left aligned.
    WarningViewModel(std::string title, const std::string& text, bool showIcon, std::optional<std::string> button);
    static Ptr make(std::string title, const std::string& text, bool showIcon, std::optional<std::string> button) {
        return std::make_shared<WarningViewModel>(std::move(title), text, showIcon, std::move(button));
    }

    Observable<DTO> dto;
};

class WarningViewInteracting {
public:
    virtual ~WarningViewInteracting() noexcept = default;
    /// The button of the banner showing `viewModel` was clicked.
    virtual void warningButtonClicked(const WarningViewModel::Ptr& viewModel) = 0;
};

/// The preferences' warning banner: icon, title, text and an optional button.
class WarningView : public QWidget {
public:
    static constexpr const char* nibName = "WarningView";
    static constexpr int mainFontSize = 14;
    WarningView();

    /// Shows the model's `dto` now and whenever it changes, until another model is set.
    /// The view keeps the model; the model does not keep the view.
    void setViewModel(WarningViewModel::Ptr viewModel);
    const WarningViewModel::Ptr& viewModel() const { return viewModel_; }
    /// Held weakly: the interactor must outlive the view or be cleared first.
    WarningViewInteracting* interactor = nullptr;

    /// The space under the last line: 10 px with a button, 16 px without.
    int bottomConstraint() const;

    QWidget* titleStackView;
    QWidget* iconContainer;
    QLabel* titleLabel;
    AttributedLabel* textLabel;
    QPushButton* button;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void render(const WarningViewModel::DTO& dto);
    void buttonClicked();

    WarningViewModel::Ptr viewModel_;
    QVBoxLayout* mainStackView_;
};

class WarningCell : public TableCellView, public CellPresenting, public WarningViewInteracting {
public:
    struct DTO final : CellPresentable {
        std::string title;
        std::string text;
        std::string button;
        std::function<void()> buttonAction;

        double cellHeight() const override { return 200; }
        std::string cellIdentifier() const override { return "WarningCell"; }
    };
    static constexpr const char* nibName = "WarningCell";
    WarningCell();
    void configure(const CellPresentable& item) override;
    void warningButtonClicked(const WarningViewModel::Ptr& viewModel) override;

    QWidget* contentView;
    WarningView* warningView;
    std::function<void()> buttonAction;
};

// ---- button and info cells

struct ButtonCellDTO final : CellPresentable {
    double height = 0;
    AttributedString title;
    AttributedString subtitle;
    std::string buttonTitle;
    QImage screenImage;
    std::function<void()> onButtonClickedAction;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "ButtonCell"; }
};

class ButtonCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "ButtonCell";
    ButtonCell();
    void configure(const CellPresentable& item) override;

    AttributedLabel* titleLabel;
    AttributedLabel* subtitleLabel;
    QPushButton* sidebutton;
    QLabel* logoView;
    std::function<void()> buttonClickedAction;
};

class InfoCell : public TableCellView, public CellPresenting {
public:
    enum class ButtonType { primary, normal };
    struct DTO final : CellPresentable {
        double height = 0;
        AttributedString title;
        AttributedString subtitle;
        std::optional<std::string> buttonTitle;
        std::optional<ButtonType> buttonType;
        bool buttonEnabled = true;
        bool isProgressIndicatorHidden = true;
        std::optional<QImage> screenImage;
        std::function<void()> onButtonClickedAction;

        double cellHeight() const override { return height; }
        std::string cellIdentifier() const override { return "InfoCell"; }
    };
    static constexpr const char* nibName = "InfoCell";
    InfoCell();
    void configure(const CellPresentable& item) override;

    AttributedLabel* titleLabel;
    AttributedLabel* subtitleLabel;
    QWidget* progressIndicator;
    ZelkButton* button;
    QLabel* logoView;
    /// The width of the logo column; 0 once a record came without image (kept on reuse).
    int imageWidth = 48;
};

/// A spinning indicator of our own: turns while visible and animating.
class ProgressIndicator : public QWidget {
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    /// Whether a stopped indicator is still drawn (still, at its last angle).
    bool displayedWhenStopped = true;
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool animating_ = false;
};

// ---- dropdown

/// One entry of a dropdown's menu: an item, a disabled header or a separator.
struct DropdownMenuItem {
    std::string title;
    bool enabled = true;
    bool isSeparator = false;
    /// Run when the user chooses the item.
    std::function<void()> action;
    /// Shown before the title; none when null.
    QImage image;
};

class DropdownDataSource {
public:
    virtual ~DropdownDataSource() noexcept = default;
    /// Every entry of the menu, in order, sections already joined.
    virtual std::vector<DropdownMenuItem> sections() = 0;
};

struct DropdownType {
    enum class Kind { title, leftTitle, noTitle };
    Kind kind = Kind::title;
    std::string label;
    static DropdownType title(std::string text) { return {Kind::title, std::move(text)}; }
    static DropdownType leftTitle(std::string text) { return {Kind::leftTitle, std::move(text)}; }
    static DropdownType noTitle() { return {Kind::noTitle, {}}; }
};

struct DropdownCellDTO final : CellPresentable {
    double height = 0;
    DropdownType type;
    std::shared_ptr<DropdownDataSource> dataSource;
    std::optional<std::string> selectedItem;

    double cellHeight() const override { return height; }
    /// "Dropdown", "DropdownLeftTitle" or "DropdownOnly" by type.
    std::string cellIdentifier() const override;
};

/// The styled pop-up button of a dropdown: white, a grey 1 px border, radius 3.
class DropdownButton : public QComboBox {
public:
    explicit DropdownButton(QWidget* parent = nullptr);
    /// Posts "NSPopUpButtonWillPopUpNotification", then opens the menu, at most
    /// `maximumPopupWidth` wide (never narrower than the button): a long entry elides.
    void showPopup() override;

    static constexpr int maximumPopupWidth = 420;

protected:
    /// Draws as a combo box does, the chosen title elided to the room it has.
    void paintEvent(QPaintEvent* event) override;
};

/// A labelled pop-up menu whose items come from a `DropdownDataSource`.
class Dropdown : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "Dropdown";
    explicit Dropdown(DropdownType::Kind layout = DropdownType::Kind::title);
    void configure(const CellPresentable& item) override;
    void prepareForReuse() override;
    /// Selects the first item titled `selectedItem`; leaves the selection otherwise.
    void selectItem(const DropdownCellDTO& item);

    QLabel* titleLabel = nullptr;
    DropdownButton* dropdownButton;
    std::shared_ptr<DropdownDataSource> dataSource;

private:
    std::vector<DropdownMenuItem> items_;
};

}  // namespace zelk::app
