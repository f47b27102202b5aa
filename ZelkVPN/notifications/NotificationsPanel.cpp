/*
 * Draws a panel anchored at the bottom left that shows a button, a stack of banners or a list, and
 * passes clicks to a weakly held interactor. The first show event loads the current state and
 * binds listeners to the model; from then on each new state goes through apply, which reconciles
 * the banners, cross-fades the elements and reports the finished transition. No outer layout
 * places the three elements: layoutElements sets their geometry and tells the host when the wanted
 * size changes. List content waits until the list shows, and row heights are measured on a cell
 * that is never displayed.
 */
#include "ZelkVPN/notifications/NotificationsPanel.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Cells.h"

namespace zelk::app {

namespace {

// The duration is kept in seconds while Qt takes whole milliseconds: 0.2 * 1000 gives 200.
constexpr int animationMilliseconds = static_cast<int>(NotificationsController::animationDuration * 1000);
// Marks a banner view that is on its way out. updateSingles skips marked views, so a state that
// arrives during the fade neither removes the view twice nor takes it for a banner still shown.
constexpr const char* removingProperty = "zelkRemoving";

/// A plain view painted in one colour, with rounded corners when asked.
class FilledView final : public QWidget {
public:
    FilledView(QColor colour, double radius = 0) : colour_(colour), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A negative radius means half the shorter side: the 8 by 8 unread dot, made with -1, gets
        // 4 and becomes a circle.
        const double radius = radius_ < 0 ? std::min(width(), height()) / 2.0 : radius_;
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(path, colour_);
    }

private:
    QColor colour_;
    double radius_;
};

/// Fades `view` from where it is to `opacity`.
QPropertyAnimation* fade(QWidget* view, double opacity) {
    // At opacity 1 a view has no effect in the way, but the animation needs one to drive. The cap
    // makes an opaque view start at 0.999, while a view caught at 0.4 stays at 0.4.
    setOpacity(view, std::min(opacityOf(view), 0.999));
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    // A disabled effect would leave the view drawn unfaded while its opacity value changes.
    effect->setEnabled(true);
    auto* animation = new QPropertyAnimation(effect, "opacity");
    animation->setDuration(animationMilliseconds);
    // No start value is set, so Qt takes the opacity found when the animation starts; a fade that
    // replaces another goes on from where that one had got to.
    animation->setEndValue(opacity);
    // The last step goes through setOpacity, so a view that ends at 1 is drawn without an effect
    // again. With the view as context, the connection goes when the view does.
    QObject::connect(animation, &QPropertyAnimation::finished, view, [view, opacity] { setOpacity(view, opacity); });
    return animation;
}

/// Drops what `layout` and the layouts in it measured before.
void invalidateAll(QLayout* layout) {
    layout->invalidate();
    for (int index = 0; index < layout->count(); ++index) {
        if (auto* inner = layout->itemAt(index)->layout()) invalidateAll(inner);
    }
}

// Wrapped texts make the height depend on the width, so heightForWidth is asked first. A view
// without one, or one that answers with a negative number, gives the height of its size hint.
int heightAt(QWidget* view, int width) {
    const int height = view->hasHeightForWidth() ? view->heightForWidth(width) : -1;
    return height >= 0 ? height : view->sizeHint().height();
}

}  // namespace

// ---- list row

void NotificationsListCell::registerView() {
    // Each data source calls this when it is built; the flag keeps the registration to one per
    // process.
    static std::once_flag once;
    std::call_once(
        once, [] { ViewFactoryRegistry::shared().registerView(nibName, [] { return new NotificationsListCell; }); });
}

// The child widgets are made without a parent and get this cell as theirs once they are added to
// its layouts. A widget left out of the layouts would be neither shown in the cell nor deleted
// with it.
NotificationsListCell::NotificationsListCell()
    : iconView_(new QLabel),
      titleLabel_(new QLabel),
      subtitleLabel_(new QLabel),
      actionButton_(plainButton(QString())),
      timeLabel_(new QLabel),
      unreadDot_(new FilledView(QColor(0xF6, 0x4F, 0x64), -1)),
      separator_(new FilledView(QColor(0xED, 0xEF, 0xF1))) {
    setObjectName("notificationsListCell");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 12, 12, 12);
    row->setSpacing(12);
    // The row joins the outer layout before it is filled, so widgets added to it are adopted by
    // the cell at once.
    outer->addLayout(row);
    separator_->setObjectName("separator");
    separator_->setFixedHeight(1);
    outer->addWidget(separator_);

    iconView_->setObjectName("iconView");
    iconView_->setFixedSize(32, 32);
    iconView_->setScaledContents(true);
    row->addWidget(iconView_, 0, Qt::AlignTop);

    auto* stackView = new QVBoxLayout;
    stackView->setSpacing(4);
    fillTextStack(stackView, titleLabel_, subtitleLabel_, actionButton_);
    row->addLayout(stackView, 1);

    auto* trailing = new QVBoxLayout;
    trailing->setSpacing(6);
    timeLabel_->setObjectName("timeLabel");
    timeLabel_->setTextFormat(Qt::PlainText);
    timeLabel_->setAlignment(Qt::AlignCenter);
    timeLabel_->setFont(systemFont(11));
    unreadDot_->setObjectName("unreadDot");
    unreadDot_->setFixedSize(8, 8);
    trailing->addWidget(timeLabel_, 0, Qt::AlignHCenter);
    trailing->addWidget(unreadDot_, 0, Qt::AlignHCenter);
    // Takes up the spare height, so the time and the dot stay at the top beside a text of several
    // lines.
    trailing->addStretch(1);
    row->addLayout(trailing);

    QObject::connect(actionButton_, &QPushButton::clicked, this, [this] { buttonAction(); });
}

void NotificationsListCell::bindViewModel() {
    // viewModel has to be set before this call: later updates are let through only while it is
    // still the model being followed, which is how a reused cell ignores its former one.
    if (viewModel) followModel(this, viewModel.get(), iconView_);
}

// Serves both displayed cells and the measuring prototype. Texts, fonts and anything else that
// affects the height belong here; set elsewhere, they would make the measured row differ from the
// drawn one.
void NotificationsListCell::configure(const NotificationsListCellViewModel::DTO& dto) {
    setPlainTitle(titleLabel_, dto.title);
    titleLabel_->setFont(systemFont(14));
    setTextColor(titleLabel_, QColor(0x33, 0x3B, 0x40));
    setPlainTitle(subtitleLabel_, dto.subtitle);
    subtitleLabel_->setFont(systemFont(12));
    setTextColor(subtitleLabel_, QColor(0x6D, 0x7A, 0x82));
    setActionTitle(actionButton_, dto.actionButtonTitle);
    unreadDot_->setVisible(!dto.isRead);
    setPlainTitle(timeLabel_, dto.timeAgo);
    // The time is red only for a row that is neither prompted nor read. A prompted but unread row
    // keeps its red dot and gets a grey time.
    setTextColor(timeLabel_, !dto.isPrompted && !dto.isRead ? QColor(0xF6, 0x4F, 0x64) : QColor(0x6D, 0x7A, 0x82));
}

void NotificationsListCell::buttonAction() {
    auto interactor = actionsInteractor.lock();
    // The local copy keeps the model alive through the call, even if the action leads to this cell
    // being given another one. With the interactor gone, the click does nothing.
    if (const auto model = viewModel; interactor && model) interactor->performListAction(model);
}

// ---- list data source

NotificationsListDataSource::NotificationsListDataSource() {
    NotificationsListCell::registerView();
    // The prototype has no parent, so the data source owns it.
    cellPrototype_.reset(fromNib<NotificationsListCell>());
}

NotificationsListDataSource::~NotificationsListDataSource() = default;

int NotificationsListDataSource::numberOfRows(TableView&) { return static_cast<int>(cellItems.size()); }

int NotificationsListDataSource::heightOfRow(TableView& table, int row) {
    // A row outside the items has no height, and viewForRow gives no view for it, so a stale row
    // index does no harm.
    if (row < 0 || row >= static_cast<int>(cellItems.size())) return 0;
    // The prototype only measures: it takes no listener of the row's model, which
    // belongs to the row's own view.
    cellPrototype_->configure(cellItems[static_cast<std::size_t>(row)]->dto.wrappedValue());
    // The table's own width (it has no frame), less a scroll bar it shows: also while the
    // table is being resized, before its viewport follows.
    const auto* bar = table.verticalScrollBar();
    // A table 340 wide with a visible bar of 12 measures its rows at 328. The lower bound of 1
    // keeps the width positive before the table has been given any size.
    const int width = std::max(1, table.width() - (bar->isVisible() ? bar->width() : 0));
    cellPrototype_->setFixedWidth(width);
    // Only the width matters here: the height is worked out below and the 10 is not part of the
    // result.
    cellPrototype_->resize(width, 10);
    // The prototype is never shown: its layouts learn of the new texts only when told.
    invalidateAll(cellPrototype_->layout());
    return heightAt(cellPrototype_.get(), width);
}

QWidget* NotificationsListDataSource::viewForRow(TableView& table, int row) {
    if (row < 0 || row >= static_cast<int>(cellItems.size())) return nullptr;
    // The name has to match the one setUpTable registers with the table.
    QWidget* view = table.makeView(NotificationsListCell::nibName);
    if (auto* cell = dynamic_cast<NotificationsListCell*>(view)) {
        const auto& model = cellItems[static_cast<std::size_t>(row)];
        cell->stateInteractor = model;
        cell->actionsInteractor = cellActionsInteractor;
        // Set before bindViewModel, which does nothing without a model.
        cell->viewModel = model;
        cell->bindViewModel();
        // Asked for after the listener is bound, so a picture that arrives at once still reaches
        // the cell. The measuring prototype never asks for one.
        model->loadImage();
    }
    return view;
}

// ---- the panel

NotificationsController::NotificationsController(NotificationsViewModel::Ptr viewModel, QWidget* parent)
    : QWidget(parent),
      viewModel_(std::move(viewModel)),
      dataSource_(std::make_shared<NotificationsListDataSource>()),
      button_(new QPushButton(this)),
      singleContainer_(new QWidget(this)),
      singleNotificationsStack_(new QVBoxLayout(singleContainer_)),
      listContainer_(new FilledView(Qt::white, 6.0)),
      listTitleLabel_(new QLabel),
      listCloseButton_(plainButton(QStringLiteral("\u00D7"))),
      listTopSeparator_(new FilledView(QColor(0xED, 0xEF, 0xF1))),
      listTableView_(new PlainTableView),
      listEmptyContainer_(new QWidget),
      listEmptyLabel_(new QLabel),
      listLoader_(new ProgressIndicator) {
    setObjectName("notificationsController");
    NotificationsSingleView::registerView();
    button_->setObjectName("notificationsButton");
    button_->setFlat(true);
    button_->setCursor(Qt::PointingHandCursor);
    // The border and padding are removed so that the 36 pixel icon fills the button of the same
    // size.
    button_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    button_->setFixedSize(buttonSize, buttonSize);
    button_->setIconSize(QSize(buttonSize, buttonSize));

    singleContainer_->setObjectName("singleContainer");
    singleNotificationsStack_->setContentsMargins(0, 0, 0, 0);
    singleNotificationsStack_->setSpacing(0);
    // The panel has no layout of its own to react when the banners need another height; the filter
    // catches the container's layout request and places it again.
    singleContainer_->installEventFilter(this);

    // FilledView takes no parent when built, so it is given one here, before the list's layout is
    // filled.
    listContainer_->setParent(this);
    listContainer_->setObjectName("listContainer");
    auto* list = new QVBoxLayout(listContainer_);
    // The bottom margin equals the corner radius of 6, so the rows end above the rounded corners.
    list->setContentsMargins(0, 0, 0, 6);
    list->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 10, 10, 8);
    listTitleLabel_->setObjectName("listTitleLabel");
    listCloseButton_->setObjectName("listCloseButton");
    listCloseButton_->setFont(systemFont(16));
    setTextColor(listCloseButton_, QColor(0xA3, 0xAC, 0xB2));
    header->addWidget(listTitleLabel_, 1);
    header->addWidget(listCloseButton_);
    list->addLayout(header);
    listTopSeparator_->setObjectName("listTopSeparator");
    listTopSeparator_->setFixedHeight(1);
    list->addWidget(listTopSeparator_);
    listTableView_->setObjectName("listTableView");
    // Lets eventFilter measure the rows again when the table's width changes.
    listTableView_->installEventFilter(this);
    list->addWidget(listTableView_, 1);
    listEmptyContainer_->setObjectName("listEmptyContainer");
    auto* empty = new QVBoxLayout(listEmptyContainer_);
    listEmptyLabel_->setObjectName("listEmptyLabel");
    empty->addWidget(listEmptyLabel_, 1, Qt::AlignCenter);
    list->addWidget(listEmptyContainer_, 1);
    listLoader_->setObjectName("listLoader");
    list->addWidget(listLoader_, 1, Qt::AlignCenter);

    // A click changes nothing in the panel directly: it goes to the interactor, and the panel
    // switches when the model's state does.
    QObject::connect(button_, &QPushButton::clicked, this, [this] { openAction(); });
    QObject::connect(listCloseButton_, &QPushButton::clicked, this, [this] { closeListAction(); });
}

NotificationsController::~NotificationsController() {
    // The models outlive the panel: their listeners must not reach it.
    viewModel_->state.listener = nullptr;
    viewModel_->listState.listener = nullptr;
    viewModel_->hasUnpromptedAndUnreadNotifications.listener = nullptr;
    // The base class deletes the children after this class's members are gone, so their events
    // stop being filtered here first.
    singleContainer_->removeEventFilter(this);
    listTableView_->removeEventFilter(this);
}

void NotificationsController::loadViewIfNeeded() {
    if (loaded_) return;
    // Set before the work, so a call that comes back here while the state is being applied returns
    // at once.
    loaded_ = true;
    setUpAppearance();
    setUpTable();
    // Without animation the transition completes inside this call and is reported to the
    // interactor straight away; an interactor set later would miss that first report.
    apply(viewModel_->state.wrappedValue(), false);
    bindViewModel();
}

void NotificationsController::setUpAppearance() {
    setPlainTitle(listTitleLabel_, strings::notificationsTitle());
    listTitleLabel_->setFont(systemFont(12));
    listTitleLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTextColor(listTitleLabel_, QColor(0x6D, 0x7A, 0x82));
    setPlainTitle(listEmptyLabel_, strings::notificationsEmptyState());
    listEmptyLabel_->setFont(systemFont(14, QFont::DemiBold));
    listEmptyLabel_->setAlignment(Qt::AlignCenter);
    setTextColor(listEmptyLabel_, QColor(0xA3, 0xAC, 0xB2));
}

void NotificationsController::setUpTable() {
    dataSource_->tableView = listTableView_;
    // The model handles the row actions too. The data source shares ownership of it, while each
    // cell gets a weak pointer.
    dataSource_->cellActionsInteractor = viewModel_;
    listTableView_->registerView(NotificationsListCell::nibName, [] { return fromNib<NotificationsListCell>(); });
    listTableView_->setDataSource(dataSource_);
}

void NotificationsController::bindViewModel() {
    // The listeners live in the model, which can outlast the panel, so they hold it weakly. Each
    // listener here is followed by one call with the current value, since setting it is not relied
    // on to deliver that.
    QPointer<NotificationsController> weak(this);
    viewModel_->listState.listener = [weak](const NotificationsListState& listState) {
        if (weak) weak->apply(listState);
    };
    apply(viewModel_->listState.wrappedValue());
    viewModel_->hasUnpromptedAndUnreadNotifications.listener = [weak](const bool& hasUnread) {
        if (weak) weak->updateButtonImage(hasUnread);
    };
    updateButtonImage(viewModel_->hasUnpromptedAndUnreadNotifications.wrappedValue());
    // The current state was already applied by loadViewIfNeeded, so only later changes come
    // through here, and those are animated.
    viewModel_->state.listener = [weak](const NotificationsState& state) {
        if (weak) weak->apply(state, true);
    };
}

void NotificationsController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Loaded before the interactor hears of the appearance, so whatever it changes in response
    // finds the listeners bound.
    loadViewIfNeeded();
    // Qt also sends show and hide events when the window is restored or minimised. The flag pairs
    // the reports: each appearance is followed by a disappearance before the next one.
    if (appeared_) return;
    appeared_ = true;
    viewDidAppear();
}

void NotificationsController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!appeared_) return;
    appeared_ = false;
    viewWillDisappear();
}

void NotificationsController::viewDidAppear() {
    if (auto interactor_ = interactor.lock()) interactor_->viewDidAppear();
}

void NotificationsController::viewWillDisappear() {
    if (auto interactor_ = interactor.lock()) interactor_->viewWillDisappear();
}

void NotificationsController::openAction() {
    if (auto interactor_ = interactor.lock()) interactor_->openList();
}

void NotificationsController::closeListAction() {
    if (auto interactor_ = interactor.lock()) interactor_->closeList();
}

void NotificationsController::updateButtonImage(bool hasUnread) {
    const std::string name = hasUnread ? "notificationsButtonUnread" : "notificationsButton";
    // The state is told again on every appearance; the bell is drawn only when it changes.
    if (name == buttonImageName_) return;
    buttonImageName_ = name;
    const QImage image = imageNamed(buttonImageName_, QSize(buttonSize, buttonSize));
    button_->setIcon(QIcon(QPixmap::fromImage(image)));
}

// Gives the banners from top to bottom, including those still fading out; callers that want only
// the lasting ones have to check the removing mark.
std::vector<NotificationsSingleView*> NotificationsController::singleViews() const {
    std::vector<NotificationsSingleView*> views;
    for (int index = 0; index < singleNotificationsStack_->count(); ++index) {
        if (auto* view = dynamic_cast<NotificationsSingleView*>(singleNotificationsStack_->itemAt(index)->widget()))
            views.push_back(view);
    }
    return views;
}

void NotificationsController::apply(const NotificationsState& state, bool animated) {
    // The button is the default: every case other than list and single shows it and hides the
    // other two.
    QWidget* shown = button_;
    std::vector<QWidget*> hidden{listContainer_, singleContainer_};
    if (state.case_ == NotificationsState::Case::list) {
        shown = listContainer_;
        hidden = {button_, singleContainer_};
    } else if (state.case_ == NotificationsState::Case::single) {
        shown = singleContainer_;
        hidden = {listContainer_, button_};
    }
    // In the other cases an empty list is passed, so banners left from a single state are taken
    // away while their container fades.
    updateSingles(state.case_ == NotificationsState::Case::single ? state.singles
                                                                  : std::vector<NotificationsSingleViewModel::Ptr>{},
                  animated);
    shown->show();
    shown->raise();
    // The container has to be visible first: the pending content is laid out at the size the list
    // has when shown.
    if (shown == listContainer_) applyPendingListState();
    // Each switch takes a fresh id, and its completion acts only while that id is current. If a
    // list opens and is closed again before its fade ends, the first completion finds the second
    // id and leaves alone the button it would have hidden.
    const QUuid uuid = QUuid::createUuid();
    currentToggleAnimationUUID_ = uuid;
    QPointer<NotificationsController> weak(this);
    const auto completion = [weak, uuid, hidden, state] {
        // A newer transition has started: it finishes the switch.
        if (!weak || weak->currentToggleAnimationUUID_ != uuid) return;
        for (auto* view : hidden) view->hide();
        // Hiding the old elements can shrink the size hint, so the host is told again: from list
        // to button it stays 340 by 440 during the fade and drops to 36 by 36 here.
        weak->layoutElements();
        if (auto interactor_ = weak->interactor.lock()) interactor_->didFinishStateTransition(state);
    };
    if (!animated) {
        // The same end values as the fades reach, set at once; the completion then hides the
        // transparent views so they take no clicks or room.
        for (auto* view : hidden) setOpacity(view, 0.0);
        setOpacity(shown, 1.0);
        layoutElements();
        completion();
        return;
    }
    auto* group = new QParallelAnimationGroup(this);
    for (auto* view : hidden) group->addAnimation(fade(view, 0.0));
    group->addAnimation(fade(shown, 1.0));
    // Both old and new elements count towards the size now, so the host makes room before the fade
    // starts.
    layoutElements();
    QObject::connect(group, &QAbstractAnimation::finished, this, completion);
    track(group);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void NotificationsController::apply(const NotificationsListState& listState) {
    // A list that is not shown takes its state when it shows: laid out while hidden, its
    // texts would load fonts that nothing else on the window draws.
    pendingListState_ = listState;
    // Asks whether the list would show if the panel did, so the content is also taken while the
    // panel itself is hidden.
    if (listContainer_->isVisibleTo(this)) applyPendingListState();
}

void NotificationsController::applyPendingListState() {
    if (!pendingListState_) return;
    // Taken out and cleared before use, so one state is applied once and a nested call finds
    // nothing left to do.
    const NotificationsListState listState = std::move(*pendingListState_);
    pendingListState_.reset();
    // Table, empty text and loader share one place in the layout. All are hidden first, so exactly
    // the one for the case is shown.
    listTableView_->hide();
    listEmptyContainer_->hide();
    listLoader_->hide();
    listLoader_->stopAnimation();
    switch (listState.case_) {
        case NotificationsListState::Case::ok:
            listTableView_->show();
            dataSource_->cellItems = listState.rows;
            break;
        case NotificationsListState::Case::loading:
            listLoader_->show();
            listLoader_->startAnimation();
            // Emptied so that the reload below drops the old rows instead of keeping them behind
            // the loader.
            dataSource_->cellItems.clear();
            break;
        case NotificationsListState::Case::empty:
            listEmptyContainer_->show();
            dataSource_->cellItems.clear();
            break;
    }
    // The table measures its rows at the width the list gives it.
    listContainer_->layout()->activate();
    listTableView_->reloadData();
}

void NotificationsController::updateSingles(const std::vector<NotificationsSingleViewModel::Ptr>& banners,
                                            bool animated) {
    // Compares banners by notification id. With A and B shown and B and C wanted, B leaves
    // toCreate, A goes to removed and C is created. B keeps its view and the model it was made
    // with, even if the new list holds another model for the same id.
    auto toCreate = banners;
    std::vector<NotificationsSingleView*> removed;
    for (auto* view : singleViews()) {
        if (!view->viewModel || view->property(removingProperty).toBool()) continue;
        const auto& id = notificationID(view->viewModel->notification);
        const auto sameID = [&](const auto& banner) { return notificationID(banner->notification) == id; };
        if (std::any_of(banners.begin(), banners.end(), sameID)) {
            toCreate.erase(std::remove_if(toCreate.begin(), toCreate.end(), sameID), toCreate.end());
        } else {
            removed.push_back(view);
        }
    }
    std::vector<NotificationsSingleView*> added;
    for (const auto& banner : toCreate) {
        auto* view = fromNib<NotificationsSingleView>();
        view->stateInteractor = banner;
        view->actionsInteractor = viewModel_;
        view->viewModel = banner;
        view->bindViewModel();
        banner->loadImage();
        // Each new banner goes to the top, so the last one in the list ends up first: C then D
        // gives D, C.
        singleNotificationsStack_->insertWidget(0, view);
        added.push_back(view);
    }
    if (!added.empty() || !removed.empty()) animateSingles(added, removed, animated);
}

void NotificationsController::animateSingles(const std::vector<NotificationsSingleView*>& added,
                                             const std::vector<NotificationsSingleView*>& removed, bool animated) {
    // Brings the stack's geometry up to date, new views included, before any height is read.
    singleNotificationsStack_->activate();
    // Marked before the fade starts, because the views stay in the stack until the completion
    // runs.
    for (auto* view : removed) view->setProperty(removingProperty, true);
    // The completion may run after some views are gone, so it holds guarded pointers and skips
    // those that have become null.
    std::vector<QPointer<NotificationsSingleView>> addedViews(added.begin(), added.end());
    std::vector<QPointer<NotificationsSingleView>> removedViews(removed.begin(), removed.end());
    QPointer<NotificationsController> weak(this);
    const auto completion = [weak, addedViews, removedViews] {
        if (!weak) return;
        for (const auto& view : removedViews) {
            if (!view) continue;
            view->setZeroHeightConstraintActive(true);
            weak->singleNotificationsStack_->removeWidget(view);
            view->hide();
            // Deletion waits for the event loop: without animation this can run inside a signal of
            // the banner itself.
            view->deleteLater();
        }
        for (const auto& view : addedViews) {
            if (!view) continue;
            view->setZeroHeightConstraintActive(false);
            // A banner is reported as shown once, when its arrival is complete, and only if there
            // is a tracker.
            if (view->viewModel && weak->viewModel_->eventsTracker)
                weak->viewModel_->eventsTracker->trackShown(view->viewModel->notification);
        }
        weak->layoutElements();
    };
    if (!animated) {
        for (auto* view : added) {
            view->setZeroHeightConstraintActive(false);
            setOpacity(view, 1.0);
        }
        for (auto* view : removed) {
            view->setZeroHeightConstraintActive(true);
            setOpacity(view, 0.0);
        }
        layoutElements();
        completion();
        return;
    }
    // The width the banners will really get: 320 in a panel 500 wide, 300 in one of 300, and at
    // least 1 when the panel has no width yet.
    const int bannerW = std::min(bannerWidth, std::max(width(), 1));
    auto* group = new QParallelAnimationGroup(this);
    const auto addHeight = [&](NotificationsSingleView* view, int from, int to) {
        // Raising or lowering the maximum height opens or closes the banner gradually, and the
        // stack follows it.
        auto* height = new QPropertyAnimation(view, "maximumHeight");
        height->setDuration(animationMilliseconds);
        height->setStartValue(from);
        height->setEndValue(to);
        // Places the container again at each step, so its bottom edge stays put and the banners
        // grow upwards.
        QObject::connect(height, &QPropertyAnimation::valueChanged, this, [this] { layoutElements(); });
        group->addAnimation(height);
    };
    for (auto* view : added) {
        addHeight(view, 0, heightAt(view, bannerW));
        group->addAnimation(fade(view, 1.0));
    }
    for (auto* view : removed) {
        // Starts from the height the view has now, not from its full height, to avoid a jump.
        addHeight(view, view->height(), 0);
        group->addAnimation(fade(view, 0.0));
    }
    layoutElements();
    QObject::connect(group, &QAbstractAnimation::finished, this, completion);
    track(group);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void NotificationsController::track(QAbstractAnimation* animation) {
    // Drops the entries that were deleted or have stopped, which keeps the list short and in
    // starting order. The new animation is added after the sweep, because it is not running yet
    // and would be swept away.
    animations_.erase(std::remove_if(animations_.begin(), animations_.end(),
                                     [](const QPointer<QAbstractAnimation>& a) {
                                         return !a || a->state() != QAbstractAnimation::Running;
                                     }),
                      animations_.end());
    animations_.emplace_back(animation);
}

std::vector<QAbstractAnimation*> NotificationsController::runningAnimations() const {
    std::vector<QAbstractAnimation*> running;
    for (const auto& animation : animations_) {
        if (animation && animation->state() == QAbstractAnimation::Running) running.push_back(animation);
    }
    return running;
}

void NotificationsController::finishAnimations() {
    // A completion may start the next switch: those are finished too, within bounds.
    for (int round = 0; round < 8; ++round) {
        // Taken afresh each round, since a completion in the previous round can have started
        // further animations. After eight rounds, any that remain are left to run.
        const auto running = runningAnimations();
        if (running.empty()) return;
        for (auto* animation : running) {
            QPointer<QAbstractAnimation> guard(animation);
            // Moving to the end stops the animation and emits finished within this call, so its
            // completion has run before the next one is looked at. The state is checked again
            // because an earlier completion may have stopped it.
            if (guard && guard->state() == QAbstractAnimation::Running) guard->setCurrentTime(guard->totalDuration());
        }
    }
}

QSize NotificationsController::sizeHint() const {
    QSize size(0, 0);
    // isHidden looks at the element's own flag, not at its parents, so the hint is right before
    // the panel is on screen. Sizes combine by the larger of each side: a button and a banner 80
    // high give 320 by 80.
    if (!button_->isHidden()) size = size.expandedTo(QSize(buttonSize, buttonSize));
    if (!singleContainer_->isHidden())
        size = size.expandedTo(QSize(bannerWidth, heightAt(singleContainer_, bannerWidth)));
    if (!listContainer_->isHidden()) size = size.expandedTo(QSize(listWidth, listHeight));
    return size;
}

void NotificationsController::layoutElements() {
    // Banners that changed their height are measured as they are now.
    singleNotificationsStack_->activate();
    const int fullHeight = height();
    const int fullWidth = width();
    // Widget y grows downwards, so the bottom edge is the full height less the element's own: in a
    // panel 440 high the button sits at 404.
    button_->setGeometry(0, fullHeight - buttonSize, buttonSize, buttonSize);
    const int singleWidth = std::min(bannerWidth, fullWidth);
    const int singleHeight = heightAt(singleContainer_, std::max(singleWidth, 1));
    singleContainer_->setGeometry(0, fullHeight - singleHeight, singleWidth, singleHeight);
    // The list shrinks with the panel: one of 300 by 200 gives a list of the same size.
    const int listW = std::min(listWidth, fullWidth);
    const int listH = std::min(listHeight, fullHeight);
    listContainer_->setGeometry(0, fullHeight - listH, listW, listH);
    const QSize hint = sizeHint();
    if (hint == lastSizeHint_) return;
    // Stored before the callback: the host may resize the panel in it, which leads back here, and
    // the unchanged hint then ends the round.
    lastSizeHint_ = hint;
    if (preferredSizeChanged) preferredSizeChanged();
}

void NotificationsController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutElements();
}

bool NotificationsController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == singleContainer_ && event->type() == QEvent::LayoutRequest) {
        layoutElements();
    } else if (watched == listTableView_ && event->type() == QEvent::Resize) {
        // A change of height alone leaves the texts wrapped as they were, so only a new width
        // reloads the rows.
        const auto* resize = static_cast<QResizeEvent*>(event);
        // Row heights follow the table's width.
        if (resize->oldSize().width() != resize->size().width() && !dataSource_->cellItems.empty())
            listTableView_->reloadData();
    }
    // The event is only observed: the base class lets it through, so the watched widget still
    // handles it.
    return QWidget::eventFilter(watched, event);
}

}  // namespace zelk::app
