/*
 * Shows one rich notification in a details window. The coordinator asks its factory for a page and
 * a window, and puts the page, or an empty one when there is nothing to show, into the window
 * before presenting it. The view model turns the notification's elements into an image name, a
 * list of texts and a button title, which the page follows through listeners. A click travels back
 * the other way, from the button through the weakly held interactor to the model, which has the
 * coordinator open the link and then close the window. The model holds the coordinator strongly,
 * so the page on screen keeps its coordinator alive.
 */
#include "ZelkVPN/notifications/NotificationDetails.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ZelkVPN/notifications/NotificationsViewModel.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

using core::MQTTNotification;

namespace {

// The page is this image column plus 440 for the texts, 760 by 460 in all; the empty page uses the
// same sum, so both have one size.
constexpr int heroWidth = 320;
constexpr int windowHeight = 460;

}  // namespace

NotificationDetailsViewModel::NotificationDetailsViewModel(Services services, MQTTNotification notification,
                                                           std::shared_ptr<NotificationDetailsCoordinating> coordinator)
    : services_(std::move(services)), notification_(std::move(notification)), coordinator_(std::move(coordinator)) {}

// Elements are read in order: the first image with a non-empty name wins, headlines and body texts
// each become an item, and other types are skipped. Image "a", headline "Hi", image "b" and a body
// text without a title give the image name "a" and the items "Hi" and "".
NotificationDetailsViewModel::Ptr NotificationDetailsViewModel::make(
    Services services, MQTTNotification notification, std::shared_ptr<NotificationDetailsCoordinating> coordinator) {
    const auto& event = notification.message().data.event;
    if (!event || !event->attributes.content) return nullptr;
    const auto& attributes = event->attributes;
    using Type = MQTTNotification::VisualElementType;
    using Item = NotificationDetailsContentItemTextViewModel;
    std::vector<std::shared_ptr<Item>> items;
    std::string imageName;
    for (const auto& element : *attributes.content) {
        if (element.type == Type::image && imageName.empty() && element.imageName) imageName = *element.imageName;
        if (element.type == Type::headline)
            items.push_back(std::make_shared<Item>(Item::DTO{Item::ItemType::headline, element.title.value_or("")}));
        if (element.type == Type::bodyText)
            items.push_back(std::make_shared<Item>(Item::DTO{Item::ItemType::bodyText, element.title.value_or("")}));
    }
    // An image alone is not enough for a details page.
    if (items.empty()) return nullptr;
    // The notification is copied here, not moved, because attributes still refers into it when the
    // button title is read below.
    auto model =
        std::make_shared<NotificationDetailsViewModel>(std::move(services), notification, std::move(coordinator));
    model->dto = Observable<DTO>(DTO{imageName, attributes.callToActionTitle});
    model->content.setWrappedValue(std::move(items));
    return model;
}

void NotificationDetailsViewModel::loadImage() {
    const auto name = dto.wrappedValue().imageName;
    if (name.empty()) return;
    // The image may arrive after the page and its model are gone, so the callback holds the model
    // weakly. A failed load leaves the present image value untouched.
    std::weak_ptr<NotificationDetailsViewModel> weak = weak_from_this();
    loadNotificationImage(services_.imagesProvider, name, [weak](std::optional<QImage> loaded) {
        auto self = weak.lock();
        if (self && loaded) self->image.setWrappedValue(std::move(*loaded));
    });
}

void NotificationDetailsViewModel::performCallToAction() {
    // The event is read unchecked: make has already refused a notification without one.
    const auto& attributes = notification_.message().data.event->attributes;
    // The click is tracked before a link is looked for, so it counts even when there is none to
    // open.
    if (services_.eventsTracker)
        services_.eventsTracker->trackProceeded(notification_, dto.wrappedValue().actionButtonTitle);
    std::optional<platform::URL> url = attributes.callToActionUrl;
    const auto& part = notification_.message().notification;
    // The event's own link has priority; otherwise only the first action is consulted, and later
    // actions are not tried.
    if (!url && part && !part->actions.empty()) url = part->actions.front().url;
    // Without a link the window stays open.
    if (!url || !coordinator_) return;
    // The coordinator may let go of this model when the window closes.
    const auto coordinator = coordinator_;
    coordinator->open(services_.trackingParameters ? services_.trackingParameters(*url) : *url);
    coordinator->close();
}

NotificationDetailsContentItemTextView::NotificationDetailsContentItemTextView(QWidget* parent)
    : QWidget(parent), textLabel_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textLabel_);
    textLabel_->setObjectName("textLabel");
    textLabel_->setWordWrap(true);
    // A label left on automatic detection would render text that looks like HTML as markup; this
    // shows it literally.
    textLabel_->setTextFormat(Qt::PlainText);
    textLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    textLabel_->setAttribute(Qt::WA_TranslucentBackground);
    setTextColor(textLabel_, QColor(0x15, 0x19, 0x22));
}

void NotificationDetailsContentItemTextView::configure(const NotificationDetailsContentItemTextViewModel::DTO& dto) {
    const bool headline = dto.type == NotificationDetailsContentItemTextViewModel::ItemType::headline;
    // The font is set first because the minimum height below is measured from its metrics.
    textLabel_->setFont(systemFont(headline ? 34 : 14, headline ? QFont::Bold : QFont::Normal));
    setPlainTitle(textLabel_, dto.text);
    // An empty headline keeps its line.
    textLabel_->setMinimumHeight(textLabel_->fontMetrics().height());
}

NotificationDetailsController::NotificationDetailsController(NotificationDetailsViewModel::Ptr viewModel,
                                                             QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
    setObjectName("NotificationDetailsController");
    setBackgroundColor(this, Qt::white);
    setFixedSize(heroWidth + 440, windowHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    imageView_ = new QLabel(this);
    imageView_->setObjectName("imageView");
    imageView_->setFixedSize(heroWidth, windowHeight);
    imageView_->setAlignment(Qt::AlignCenter);
    row->addWidget(imageView_);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(40, 48, 40, 40);
    column->setSpacing(16);
    contentStackView_ = new QVBoxLayout;
    contentStackView_->setSpacing(12);
    column->addLayout(contentStackView_);
    // The stretch takes up the spare height and keeps the button at the bottom, however few texts
    // there are.
    column->addStretch(1);
    button_ = new ZelkButton(ZelkButtonConfiguration::title(""), this);
    button_->setObjectName("callToActionButton");
    column->addWidget(button_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
}

void NotificationDetailsController::viewDidLoad() {
    // The model can outlive this widget, so each listener checks a guarded pointer, which becomes
    // null when the widget is destroyed.
    QPointer<NotificationDetailsController> weak(this);
    viewModel_->dto.listener = [weak](const NotificationDetailsViewModel::DTO& dto) {
        if (weak) weak->configure(dto);
    };
    viewModel_->content.listener = [weak](const auto& items) {
        if (weak) weak->showContent(items);
    };
    viewModel_->image.listener = [weak](const std::optional<QImage>& image) {
        if (!weak) return;
        if (!image) {
            weak->imageView_->setPixmap(QPixmap());
            return;
        }
        // The image is fitted into twice the label's size and then marked as having two pixels per
        // point, to stay sharp on dense screens. A 1000 by 1000 image is scaled to fit 640 by 920,
        // becomes 640 by 640, and is shown at 320 by 320.
        QPixmap pixmap = QPixmap::fromImage(
            image->scaled(weak->imageView_->size() * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(2);
        weak->imageView_->setPixmap(pixmap);
    };
    // The model was filled before these listeners existed, so its present values are applied by
    // hand.
    configure(viewModel_->dto.wrappedValue());
    showContent(viewModel_->content.wrappedValue());
    viewModel_->image.listener(viewModel_->image.wrappedValue());
    // Loading starts last, so that an image delivered at once already finds its listener.
    if (auto model = interactor.lock()) model->loadImage();
}

void NotificationDetailsController::configure(const NotificationDetailsViewModel::DTO& dto) {
    button_->setConfiguration(
        ZelkButtonConfiguration::title(plainText(dto.actionButtonTitle.value_or("")).toStdString()));
    QPointer<NotificationDetailsController> weak(this);
    button_->clickAction = [weak] {
        if (!weak) return;
        // The locked pointer keeps the model alive until the action returns, even if closing the
        // window releases the page.
        if (auto model = weak->interactor.lock()) model->performCallToAction();
    };
    // A missing title hides the button; an empty one still shows it, without text.
    button_->setVisible(dto.actionButtonTitle.has_value());
}

void NotificationDetailsController::showContent(
    const std::vector<std::shared_ptr<NotificationDetailsContentItemTextViewModel>>& items) {
    // Taking an entry out of the layout passes its ownership to this loop. Deleting the entry does
    // not delete its widget, which is therefore released separately, once control returns to the
    // event loop.
    while (auto* entry = contentStackView_->takeAt(0)) {
        if (auto* widget = entry->widget()) widget->deleteLater();
        delete entry;
    }
    for (const auto& item : items) {
        auto* view = new NotificationDetailsContentItemTextView(this);
        view->viewModel = item;
        QPointer<NotificationDetailsContentItemTextView> weakView(view);
        // The view owns the item and the item refers to the view only weakly, so they form no
        // ownership cycle. Showing the same item again redirects its listener to the new view.
        item->dto.listener = [weakView](const NotificationDetailsContentItemTextViewModel::DTO& dto) {
            if (weakView) weakView->configure(dto);
        };
        view->configure(item->dto.wrappedValue());
        contentStackView_->addWidget(view);
    }
}

std::vector<NotificationDetailsContentItemTextView*> NotificationDetailsController::contentViews() const {
    std::vector<NotificationDetailsContentItemTextView*> views;
    for (int i = 0; i < contentStackView_->count(); ++i) {
        // Layout entries without a widget give null here and are skipped. Replaced views awaiting
        // deletion have already left the layout, so they are not returned.
        if (auto* view = dynamic_cast<NotificationDetailsContentItemTextView*>(contentStackView_->itemAt(i)->widget()))
            views.push_back(view);
    }
    return views;
}

NotificationDetailsCoordinator::NotificationDetailsCoordinator(
    std::shared_ptr<NotificationDetailsWindowProviding> windowFactory,
    std::shared_ptr<NotificationDetailsControllerProviding> viewControllerFactory, MQTTNotification notification,
    NotificationLinkOpener::Ptr links)
    : windowFactory_(std::move(windowFactory)),
      viewControllerFactory_(std::move(viewControllerFactory)),
      notification_(std::move(notification)),
      links_(links ? std::move(links) : NotificationLinkOpener::shared()) {}

// The coordinator must already be owned by a shared pointer, or shared_from_this throws.
void NotificationDetailsCoordinator::start() {
    QWidget* controller = viewControllerFactory_->makeNotificationDetailsController(notification_, shared_from_this());
    window_ = windowFactory_->makeNotificationDetailsWindow();
    if (!controller) {
        // Nothing to show: an empty page rather than the last notification's details.
        controller = new QWidget;
        controller->setObjectName("emptyNotificationDetails");
        controller->setFixedSize(heroWidth + 440, windowHeight);
        setBackgroundColor(controller, Qt::white);
    }
    window_->setContentViewController(controller);
    window_->present();
}

void NotificationDetailsCoordinator::open(const platform::URL& url) { links_->open(url); }

// Does nothing before start, when there is no window yet.
void NotificationDetailsCoordinator::close() {
    if (window_) window_->close();
}

// A second notification reuses the open window, and its page takes the place of the first one's.
std::shared_ptr<NotificationDetailsWindow> NotificationDetailsFactory::makeNotificationDetailsWindow() {
    if (auto existing = existingChildWindow<NotificationDetailsWindow>()) return existing;
    return ChildWindow::make<NotificationDetailsWindow>();
}

QWidget* NotificationDetailsFactory::makeNotificationDetailsController(
    const MQTTNotification& notification, const std::shared_ptr<NotificationDetailsCoordinating>& coordinator) {
    auto model = NotificationDetailsViewModel::make(services_, notification, coordinator);
    if (!model) return nullptr;
    auto* controller = new NotificationDetailsController(model);
    // Must be set before viewDidLoad, which asks the interactor for the image and would otherwise
    // skip the load. The reference is weak; the controller's own view model pointer keeps the same
    // object alive.
    controller->interactor = model;
    controller->viewDidLoad();
    return controller;
}

}  // namespace zelk::app
