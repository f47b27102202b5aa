#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/Breach.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/notifications/DarkWebMonitorServices.h"
#include "ZelkVPN/uikit/AttributedString.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/Controls.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ZelkButton.h"

class QBoxLayout;

namespace zelk::app {

class UserSessionHelper;

/// The row heights of the summary and empty-list rows for a language.
struct DWMCellHeights {
    double mainCellNeverBreached;
    double mainCellAllCleared;
    double mainCellNewLeaks;
    double emptyListCellLeaks;
    double emptyListCellCleared;

    /// By the lower-cased language code ("de", "es", "fr", anything else).
    static DWMCellHeights forLanguage(const std::string& languageCode);
    static DWMCellHeights forCurrentLanguage();
    bool operator==(const DWMCellHeights&) const = default;
};

class DarkWebMonitorOnMainCellViewModel {
public:
    using Ptr = std::shared_ptr<DarkWebMonitorOnMainCellViewModel>;
    enum class BreachListTab { uncleared = 0, cleared = 1 };

    struct DTO {
        bool shouldDisplayLeakCounts = false;
        bool shouldDisplayNeverLeakedLabels = false;
        bool shouldDisplayTakeActionLabel = false;
        bool shouldDisplayBreachLists = false;
        std::string neverLeakedSubtitle;
        std::string email;
        std::string lastCheck;
        std::string totalCountText;
        std::string statusImageName;
        std::string neverLeakedInfo1;
        AttributedString neverLeakedInfo2;
        AttributedString takeActionText;
        std::string turnOffButton;
        std::string tryKelvaraButton;
        std::string unclearedLeaksTab;
        std::string clearedLeaksTab;
        bool operator==(const DTO&) const = default;
    };

    static const QColor red;
    static const QColor green;

    /// `userSessionProvider` gives the e-mail address (none: an empty one).
    DarkWebMonitorOnMainCellViewModel(int totalCount, int clearedCount,
                                      std::shared_ptr<UserSessionHelper> userSessionProvider);

    /// The title, the circle's colour and number and the cleared count for `clearedCount`.
    void update(int clearedCount);

    /// The secure address of the sibling password manager's site (its host is a setting).
    static std::string kelvaraAddress();

    Observable<BreachListTab> selectedTab{BreachListTab::uncleared};
    Observable<QColor> newLeakCountColor{red};
    Observable<std::string> newLeakCount;
    Observable<std::string> mainStatusTitle;
    Observable<std::string> clearedCountText;
    Observable<DTO> dto;
    const int totalCount;
    const std::shared_ptr<UserSessionHelper> userSessionProvider;
};

class DarkWebMonitorOnBreachCellViewModel {
public:
    using Ptr = std::shared_ptr<DarkWebMonitorOnBreachCellViewModel>;
    struct DTO {
        std::int64_t breachID = 0;
        std::string title;
        std::string compromisedData;
        std::string description;
        /// None for a cleared breach.
        std::optional<std::string> clearButtonTitle;
        bool isLastCell = false;
        bool operator==(const DTO&) const = default;
    };
    explicit DarkWebMonitorOnBreachCellViewModel(DTO value, std::optional<QImage> icon = std::nullopt)
        : dto(std::move(value)), websiteIcon(std::move(icon)) {}

    Observable<DTO> dto;
    Observable<std::optional<QImage>> websiteIcon;
};

struct DarkWebMonitorOnEmptyListCellViewModel {
    using Ptr = std::shared_ptr<DarkWebMonitorOnEmptyListCellViewModel>;
    struct DTO {
        std::string image;
        std::string label;
        bool operator==(const DTO&) const = default;
    };
    explicit DarkWebMonitorOnEmptyListCellViewModel(DTO value) : dto(std::move(value)) {}
    Observable<DTO> dto;
};

class DarkWebMonitorOnInteracting {
public:
    virtual ~DarkWebMonitorOnInteracting() noexcept = default;
    virtual void select(DarkWebMonitorOnMainCellViewModel::BreachListTab tab) = 0;
    virtual void openKelvara() = 0;
    virtual void turnOff() = 0;
};

class DarkWebMonitorBreachInteracting {
public:
    virtual ~DarkWebMonitorBreachInteracting() noexcept = default;
    virtual void clear(std::int64_t breachID) = 0;
};

/// The on screen's state: the summary, the breaches of the selected tab and the clears.
/// Main thread only. When it goes, it reports how many breaches were left uncleared and cleared.
class DarkWebMonitorOnViewModel final : public DarkWebMonitorOnInteracting,
                                        public DarkWebMonitorBreachInteracting,
                                        public WebsiteIconProviderDelegate,
                                        public std::enable_shared_from_this<DarkWebMonitorOnViewModel> {
public:
    struct DisplayedBreaches {
        enum class Kind { list, empty, none };
        Kind kind = Kind::none;
        std::vector<DarkWebMonitorOnBreachCellViewModel::Ptr> list;
        DarkWebMonitorOnEmptyListCellViewModel::Ptr empty;
    };

    /// The model, made the icon provider's delegate, with the breaches of the first tab shown.
    static std::shared_ptr<DarkWebMonitorOnViewModel> make(std::vector<core::Breach> breaches,
                                                           DarkWebMonitorCoordinating::Ptr coordinator,
                                                           std::shared_ptr<UserSessionHelper> userSessionProvider,
                                                           core::DarkWebMonitorServicing::Ptr service,
                                                           std::shared_ptr<DarkWebMonitorEventsTracker> tracker,
                                                           std::shared_ptr<WebsiteIconProvider> websiteIconProvider,
                                                           std::function<void(const std::string&)> openURL);
    DarkWebMonitorOnViewModel(std::vector<core::Breach> breaches, DarkWebMonitorCoordinating::Ptr coordinator,
                              std::shared_ptr<UserSessionHelper> userSessionProvider,
                              core::DarkWebMonitorServicing::Ptr service,
                              std::shared_ptr<DarkWebMonitorEventsTracker> tracker,
                              std::shared_ptr<WebsiteIconProvider> websiteIconProvider,
                              std::function<void(const std::string&)> openURL);
    ~DarkWebMonitorOnViewModel() override;

    int clearedCount() const;

    void select(DarkWebMonitorOnMainCellViewModel::BreachListTab tab) override;
    void openKelvara() override;
    void turnOff() override;
    /// Marks the breach cleared here at once and tells the service; a failed answer reloads the pane.
    void clear(std::int64_t breachID) override;
    void didLoadIcon(const QImage& icon, const std::string& name) override;

    Observable<DarkWebMonitorOnMainCellViewModel::Ptr> mainCell;
    Observable<DisplayedBreaches> displayedBreaches;
    const DarkWebMonitorCoordinating::Ptr coordinator;
    const core::DarkWebMonitorServicing::Ptr service;
    const std::shared_ptr<DarkWebMonitorEventsTracker> tracker;
    const std::shared_ptr<WebsiteIconProvider> websiteIconProvider;
    std::vector<core::Breach> allBreaches;

private:
    void updateDisplayedBreaches();
    std::function<void(const std::string&)> openURL_;
};

/// Plain text that wraps at word boundaries and, where a word is wider than the line, anywhere.
class WrappingTextLabel : public QWidget {
public:
    explicit WrappingTextLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setTextColor(const QColor& color);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
};

/// The summary row: status, count circle, address and counts, advice, buttons and the tab switch.
class DarkWebMonitorOnMainCellView : public TableCellView {
public:
    DarkWebMonitorOnMainCellView();
    ~DarkWebMonitorOnMainCellView() override;
    /// Drops the old model's listeners, then follows the new one.
    void setViewModel(DarkWebMonitorOnMainCellViewModel::Ptr viewModel);
    const DarkWebMonitorOnMainCellViewModel::Ptr& viewModel() const { return viewModel_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    std::weak_ptr<DarkWebMonitorOnInteracting> interactor;
    QLabel* mainNewLeakCount;
    QLabel* mainStatusTitle;
    QLabel* neverLeakedSubtitle;
    QLabel* emailLabel;
    QLabel* lastCheckLabel;
    QLabel* totalCountLabel;
    QLabel* clearedCountLabel;
    QLabel* neverLeakedInfo1;
    AttributedLabel* neverLeakedInfo2;
    AttributedLabel* takeActionInfo;
    ZelkButton* turnOffButton;
    ZelkButton* tryKelvaraButton;
    SegmentedControl* listSegmentedControl;
    QLabel* statusImageView;
    QWidget* mainLeakCountContainer;
    QWidget* userInfoContainer;
    QWidget* leakCountsContainer;
    QWidget* neverLeakedActionContainer;
    QWidget* listSegmentsContainer;

private:
    void unbind();
    void apply(const DarkWebMonitorOnMainCellViewModel::DTO& dto);
    DarkWebMonitorOnMainCellViewModel::Ptr viewModel_;
};

/// One breach: the site's icon, its name, what leaked, its description and the clear button.
class DarkWebMonitorOnBreachCellView : public TableCellView {
public:
    static constexpr int regularBottomPadding = 8;
    static constexpr int lastCellBottomPadding = 50;
    DarkWebMonitorOnBreachCellView();
    ~DarkWebMonitorOnBreachCellView() override;
    /// Shows the model; with `follow` also its later changes (the measuring cell does not follow).
    void setViewModel(DarkWebMonitorOnBreachCellViewModel::Ptr viewModel, bool follow = true);
    const DarkWebMonitorOnBreachCellViewModel::Ptr& viewModel() const { return viewModel_; }
    int bottomPadding() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    std::weak_ptr<DarkWebMonitorBreachInteracting> interactor;
    QWidget* box;
    QLabel* websiteIconView;
    WrappingTextLabel* title;
    WrappingTextLabel* compromisedDataLabel;
    WrappingTextLabel* descriptionLabel;
    ZelkButton* clearButton;

private:
    void unbind();
    void apply(const DarkWebMonitorOnBreachCellViewModel::DTO& dto);
    void showIcon(const std::optional<QImage>& icon);
    DarkWebMonitorOnBreachCellViewModel::Ptr viewModel_;
    QBoxLayout* outer_;
};

class DarkWebMonitorOnEmptyListCellView : public TableCellView {
public:
    DarkWebMonitorOnEmptyListCellView();
    ~DarkWebMonitorOnEmptyListCellView() override;
    void setViewModel(DarkWebMonitorOnEmptyListCellViewModel::Ptr viewModel);
    const DarkWebMonitorOnEmptyListCellViewModel::Ptr& viewModel() const { return viewModel_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    QLabel* image;
    QLabel* label;

private:
    DarkWebMonitorOnEmptyListCellViewModel::Ptr viewModel_;
};

/// The on screen: one table of the summary row and the breach rows, each row as high as
/// its view needs at the table's width.
class DarkWebMonitorOnViewController : public QWidget, public DarkWebMonitorScreen {
public:
    explicit DarkWebMonitorOnViewController(std::shared_ptr<DarkWebMonitorOnViewModel> viewModel,
                                            QWidget* parent = nullptr);
    ~DarkWebMonitorOnViewController() override;
    void releaseViewModel() override;

    PlainTableView* tableView;
    std::shared_ptr<DarkWebMonitorOnViewModel> viewModel;
    const DWMCellHeights cellHeights;

    /// The lazily made cells: each made once, then reused.
    DarkWebMonitorOnMainCellView* mainCellView();
    DarkWebMonitorOnEmptyListCellView* emptyListCell();
    DarkWebMonitorOnBreachCellView* prototypeBreachCell();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class DataSource;
    std::shared_ptr<DataSource> dataSource_;
    DarkWebMonitorOnMainCellView* mainCellView_ = nullptr;
    DarkWebMonitorOnEmptyListCellView* emptyListCell_ = nullptr;
    DarkWebMonitorOnBreachCellView* prototypeBreachCell_ = nullptr;
    int lastWidth_ = -1;
};

}  // namespace zelk::app
