#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/notifications/NotificationsViewModel.h"
#include "ZelkVPN/uikit/TableView.h"

class QAbstractAnimation;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace zelk::app {

class ProgressIndicator;

/// A flat button of text only, with the pointing hand.
QPushButton* plainButton(const QString& text);
/// The action of a banner or row: its title as text in the link colour; hidden without one.
void setActionTitle(QPushButton* button, const std::optional<std::string>& title);

/// The texts of a banner or row, one under the other: title, subtitle (both wrapping plain
/// text) and the action.
void fillTextStack(QVBoxLayout* stack, QLabel* title, QLabel* subtitle, QPushButton* action);

/// A view whose opacity can be animated and that can be collapsed to no height.
/// Opacity 1 draws it as it is (no effect in the way).
double opacityOf(const QWidget* view);
void setOpacity(QWidget* view, double opacity);

/// Makes `view` (a banner or a row) follow `model`'s texts and picture, applied at once,
/// for as long as it shows that model: a view handed to another model ignores the old one.
template <class View, class Model>
void followModel(View* view, Model* model, QLabel* iconView) {
    QPointer<View> weak(view);
    model->dto.listener = [weak, model](const typename Model::DTO& dto) {
        if (weak && weak->viewModel.get() == model) weak->configure(dto);
    };
    view->configure(model->dto.wrappedValue());
    const auto show = [](QLabel* label, const std::optional<QImage>& image) {
        label->setPixmap(image ? QPixmap::fromImage(*image) : QPixmap());
    };
    model->image.listener = [weak, model, iconView, show](const std::optional<QImage>& image) {
        if (weak && weak->viewModel.get() == model) show(iconView, image);
    };
    show(iconView, model->image.wrappedValue());
}

/// One pop-up banner of the notification centre: an icon, a bold title, a subtitle,
/// an optional action and a close button on a white card. It arrives collapsed and
/// invisible; the panel expands and fades it in, and later out.
class NotificationsSingleView : public QWidget {
public:
    static constexpr const char* nibName = "NotificationsSingleView";
    static void registerView();

    NotificationsSingleView();

    QVBoxLayout* stackView() const { return stackView_; }
    QLabel* iconView() const { return iconView_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* actionButton() const { return actionButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    QWidget* container() const { return container_; }

    std::weak_ptr<NotificationsSingleViewStateInteracting> stateInteractor;
    std::weak_ptr<NotificationsSingleViewActionsInteracting> actionsInteractor;
    NotificationsSingleViewModel::Ptr viewModel;

    /// While active the view has no height.
    bool isZeroHeightConstraintActive() const { return zeroHeightConstraintActive_; }
    void setZeroHeightConstraintActive(bool active);

    void bindViewModel();
    void configure(const NotificationsSingleViewModel::DTO& dto);
    void buttonAction();
    void closeAction();

private:
    QWidget* container_;
    QVBoxLayout* stackView_;
    QLabel* iconView_;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QPushButton* actionButton_;
    QPushButton* closeButton_;
    bool zeroHeightConstraintActive_ = false;
};

/// One row of the notification list: the banner's texts, the age, an unread dot.
/// The row highlights but keeps the arrow; only its action button acts.
class NotificationsListCell : public ClickableTableViewCell {
public:
    static constexpr const char* nibName = "NotificationsListCell";
    static void registerView();

    NotificationsListCell();
    bool showsPointingHandCursor() const override { return false; }

    QLabel* iconView() const { return iconView_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* actionButton() const { return actionButton_; }
    QLabel* timeLabel() const { return timeLabel_; }
    QWidget* unreadDot() const { return unreadDot_; }
    QWidget* separator() const { return separator_; }

    std::weak_ptr<NotificationsListCellStateInteracting> stateInteractor;
    std::weak_ptr<NotificationsListCellActionsInteracting> actionsInteractor;
    NotificationsListCellViewModel::Ptr viewModel;

    void bindViewModel();
    void configure(const NotificationsListCellViewModel::DTO& dto);
    void buttonAction();

private:
    QLabel* iconView_;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QPushButton* actionButton_;
    QLabel* timeLabel_;
    QWidget* unreadDot_;
    QWidget* separator_;
};

/// The list's rows: one per row model, heights measured on a prototype at the table's width.
class NotificationsListDataSource final : public TableViewDataSource {
public:
    NotificationsListDataSource();
    ~NotificationsListDataSource() override;

    std::vector<NotificationsListCellViewModel::Ptr> cellItems;
    QPointer<TableView> tableView;
    std::shared_ptr<NotificationsListCellActionsInteracting> cellActionsInteractor;

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

private:
    std::unique_ptr<NotificationsListCell> cellPrototype_;
};

/// The notification centre over the map: the bell, the stack of banners above it and
/// the list panel, one of them shown at a time, switched with a short fade. What
/// shows is the view model's; this draws it and passes the clicks on.
class NotificationsController : public QWidget {
public:
    static constexpr double animationDuration = 0.2;
    static constexpr int bannerWidth = 320;
    static constexpr int listWidth = 340;
    static constexpr int listHeight = 440;
    static constexpr int buttonSize = 36;

    explicit NotificationsController(NotificationsViewModel::Ptr viewModel, QWidget* parent = nullptr);
    ~NotificationsController() override;

    std::weak_ptr<NotificationsInteracting> interactor;
    const NotificationsViewModel::Ptr& viewModel() const { return viewModel_; }

    /// Builds the panel's state from the view model once (the interactor set first).
    void loadViewIfNeeded();
    void viewDidAppear();
    void viewWillDisappear();
    void openAction();
    void closeListAction();

    QPushButton* button() const { return button_; }
    /// The bell's image name: "notificationsButton" or "notificationsButtonUnread".
    const std::string& buttonImageName() const { return buttonImageName_; }
    QWidget* singleContainer() const { return singleContainer_; }
    QVBoxLayout* singleNotificationsStack() const { return singleNotificationsStack_; }
    std::vector<NotificationsSingleView*> singleViews() const;
    QWidget* listContainer() const { return listContainer_; }
    QLabel* listTitleLabel() const { return listTitleLabel_; }
    QWidget* listTopSeparator() const { return listTopSeparator_; }
    TableView* listTableView() const { return listTableView_; }
    QWidget* listScrollView() const { return listTableView_; }
    QWidget* listEmptyContainer() const { return listEmptyContainer_; }
    QLabel* listEmptyLabel() const { return listEmptyLabel_; }
    ProgressIndicator* listLoader() const { return listLoader_; }
    QPushButton* listCloseButton() const { return listCloseButton_; }
    const std::shared_ptr<NotificationsListDataSource>& dataSource() const { return dataSource_; }
    const std::optional<QUuid>& currentToggleAnimationUUID() const { return currentToggleAnimationUUID_; }

    /// The space the shown elements take, anchored at the bottom left.
    QSize sizeHint() const override;
    /// Called when `sizeHint` changes, so that the host can give the panel its room.
    std::function<void()> preferredSizeChanged;

    /// The animations running now, oldest first.
    std::vector<QAbstractAnimation*> runningAnimations() const;
    /// Steps every running animation to its end, oldest first: their completions run now.
    void finishAnimations();

    void apply(const NotificationsState& state, bool animated);
    void apply(const NotificationsListState& listState);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpAppearance();
    void setUpTable();
    void bindViewModel();
    void updateButtonImage(bool hasUnread);
    void applyPendingListState();
    void updateSingles(const std::vector<NotificationsSingleViewModel::Ptr>& banners, bool animated);
    void animateSingles(const std::vector<NotificationsSingleView*>& added,
                        const std::vector<NotificationsSingleView*>& removed, bool animated);
    void layoutElements();
    void track(QAbstractAnimation* animation);

    NotificationsViewModel::Ptr viewModel_;
    std::shared_ptr<NotificationsListDataSource> dataSource_;
    QPushButton* button_;
    std::string buttonImageName_;
    QWidget* singleContainer_;
    QVBoxLayout* singleNotificationsStack_;
    QWidget* listContainer_;
    QLabel* listTitleLabel_;
    QPushButton* listCloseButton_;
    QWidget* listTopSeparator_;
    TableView* listTableView_;
    QWidget* listEmptyContainer_;
    QLabel* listEmptyLabel_;
    ProgressIndicator* listLoader_;
    std::optional<QUuid> currentToggleAnimationUUID_;
    std::vector<QPointer<QAbstractAnimation>> animations_;
    QSize lastSizeHint_;
    bool loaded_ = false;
    bool appeared_ = false;
    // The list's last state while the list is not the panel's shown part.
    std::optional<NotificationsListState> pendingListState_;
};

}  // namespace zelk::app
