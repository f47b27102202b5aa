/*
 * Gathers the small tools that views share: plain titles, queue shortcuts, a count of running
 * work, view factories by name, edge pinning, images, a spin animation and short texts. Most stand
 * alone. Pinning works through a helper object that lives as a child of the pinned view and reacts
 * to resize events. Images are read from the bundle at a given scale, can be put off until first
 * use, and carry their pixel ratio through resizing and composing.
 */
#include "ZelkVPN/uikit/ViewHelpers.h"

#include <QAction>
#include <QEvent>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

// ---- text from outside

void setPlainTitle(QLabel* label, const QString& title) {
    // By default a label guesses the format and would render text that looks like markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(plainText(title));
}

void setPlainTitle(QLabel* label, const std::string& title) { setPlainTitle(label, QString::fromStdString(title)); }

void setPlainTitle(QAction* action, const QString& title) {
    // In an action's text a single ampersand marks a shortcut letter; doubled, it is shown: "A &
    // B" becomes "A && B".
    action->setText(plainText(title).replace(QLatin1Char('&'), QLatin1String("&&")));
}

void setPlainTitle(QAction* action, const std::string& title) { setPlainTitle(action, QString::fromStdString(title)); }

void registerUIKitViews(ViewFactoryRegistry& registry);  // Cells.cpp

void fatalError(const std::string& message) {
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    // `abort` need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void dispatchOnMain(platform::Work work) { platform::DispatchQueue::main()->async(std::move(work)); }

void dispatchOnGlobal(platform::Work work) { platform::DispatchQueue::global()->async(std::move(work)); }

void dispatchAfter(const platform::DispatchQueue::Ptr& queue, double seconds, platform::Work work) {
    queue->asyncAfter(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(std::chrono::duration<double>(seconds)),
        std::move(work));
}

// Shared with the tokens, which may outlive the `WorkInFlight` that gave them out.
struct WorkInFlight::State {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

WorkInFlight::WorkInFlight() : state_(std::make_shared<State>()) {}

std::shared_ptr<void> WorkInFlight::begin() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->running;
    }
    // The token holds a null pointer, so it tests as false, yet its deleter still runs when the
    // last copy goes. Work counts as running for as long as anyone keeps a copy.
    return {nullptr, [state = state_](void*) {
                {
                    std::lock_guard lock(state->mutex);
                    --state->running;
                }
                // A waiter may return as soon as the lock is free and destroy the `WorkInFlight`;
                // the captured state keeps the condition variable alive for this call.
                state->done.notify_all();
            }};
}

// Returns at once when nothing runs. A caller that itself holds a token would wait forever.
void WorkInFlight::waitUntilDone() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [this] { return state_->running == 0; });
}

ViewFactoryRegistry& ViewFactoryRegistry::shared() {
    // Created once, even with several threads calling, and never deleted, so it can still be used
    // while the program exits. The new registry is passed on directly, because calling `shared()`
    // during its own initialization would re-enter it.
    static ViewFactoryRegistry* registry = [] {
        auto* made = new ViewFactoryRegistry;
        registerUIKitViews(*made);
        return made;
    }();
    return *registry;
}

void ViewFactoryRegistry::registerView(const std::string& name, ViewFactory factory) {
    factories_[name] = std::move(factory);
}

std::optional<ViewFactory> ViewFactoryRegistry::nib(const std::string& name) const {
    const auto found = factories_.find(name);
    if (found == factories_.end()) return std::nullopt;
    return found->second;
}

namespace {

/// Keeps a view's pinned edges inside its container on every resize of either.
class EdgePins final : public QObject {
public:
    // As a child of the view it is deleted with it. Both widgets are watched: a resized container
    // moves the pinned edges, and a resized view has to be put back on them.
    EdgePins(QWidget* view, QWidget* container) : QObject(view), view_(view), container_(container) {
        container->installEventFilter(this);
        view->installEventFilter(this);
    }
    // One object per pair of view and container, so that sides pinned in separate calls add up in
    // one set of insets.
    static EdgePins* of(QWidget* view, QWidget* container) {
        for (auto* child : view->children()) {
            if (auto* pins = dynamic_cast<EdgePins*>(child); pins && pins->container_ == container) return pins;
        }
        return new EdgePins(view, container);
    }
    void set(PinSide side, int constant) {
        // The side serves as the index: 0 left, 1 right, 2 top, 3 bottom, as `apply` reads them.
        // `all` must be split up before it gets here.
        insets_[static_cast<int>(side)] = constant;
        apply();
    }
    void apply() {
        // `setGeometry` sends a resize event, which the filter would turn into another call; the
        // flag ends that loop.
        if (!view_ || !container_ || applying_) return;
        applying_ = true;
        const auto& in = insets_;
        const QSize outer = container_->size();
        QRect frame = view_->geometry();
        // Two opposite pins set the size, one sets only the position. In a container 300 wide,
        // left 10 and right 20 give x 10 and width 270; right 20 alone keeps a width of 100 and
        // gives x 180. An axis without pins stays as it is.
        const int width = in[0] && in[1] ? outer.width() - *in[0] - *in[1] : frame.width();
        const int height = in[2] && in[3] ? outer.height() - *in[2] - *in[3] : frame.height();
        const int x = in[0] ? *in[0] : in[1] ? outer.width() - *in[1] - width : frame.x();
        const int y = in[2] ? *in[2] : in[3] ? outer.height() - *in[3] - height : frame.y();
        view_->setGeometry(x, y, std::max(0, width), std::max(0, height));
        applying_ = false;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if ((type == QEvent::Resize || type == QEvent::Show) && (watched == container_ || watched == view_)) apply();
        // The event is only observed and still reaches the widget.
        return false;
    }

private:
    QPointer<QWidget> view_;
    QPointer<QWidget> container_;
    std::optional<int> insets_[4];
    bool applying_ = false;
};

}  // namespace

void pinToEdges(QWidget* view, QWidget* container) {
    // Geometry counts from the view's parent, so the edges would be wrong for any other container.
    if (view->parentWidget() != container) fatalError("superview and container differ");
    pin(view, PinSide::all, container, 0);
}

void pin(QWidget* view, PinSide side, QWidget* container, int constant) {
    auto* pins = EdgePins::of(view, container);
    if (side == PinSide::all) {
        for (auto each : {PinSide::left, PinSide::right, PinSide::top, PinSide::bottom}) pins->set(each, constant);
    } else {
        pins->set(side, constant);
    }
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette colours = widget->palette();
    // Labels, text fields and buttons each read their text colour from a different role.
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::Text, color);
    colours.setColor(QPalette::ButtonText, color);
    widget->setPalette(colours);
    // Replaces the widget's whole style sheet, so any other rules must be set together with the
    // colour afterwards. `HexArgb` keeps the alpha.
    widget->setStyleSheet(QStringLiteral("color:%1;").arg(color.name(QColor::HexArgb)));
}

void setBackgroundColor(QWidget* widget, const QColor& color) {
    // Without it a plain child widget does not paint its window colour.
    widget->setAutoFillBackground(true);
    QPalette colours = widget->palette();
    colours.setColor(QPalette::Window, color);
    widget->setPalette(colours);
}

// Gives a null image when the name is refused, the file is missing or it cannot be read. An empty
// size means the image's own size.
QImage imageNamed(const std::string& name, QSize size, qreal scale) {
    // Names from outside reach this: only a plain name stays inside the images folder.
    if (!isPlainImageName(name)) return {};
    const auto path = platform::Bundle::main()->path("images/" + name, "svg");
    if (!path) return {};
    // Drawn by Qt's SVG image plugin: the SVG library is loaded when the first
    // image is read, not with the program.
    QImageReader reader(QString::fromStdString(path->string()), "svg");
    if (size.isEmpty()) size = reader.size();
    if (size.isEmpty()) return {};
    // A 16 by 16 image at scale 2 is drawn with 32 by 32 pixels; the pixel ratio set below makes
    // it take up 16 by 16 again.
    reader.setScaledSize(size * scale);
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (image.format() != QImage::Format_ARGB32_Premultiplied) image.convertTo(QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    return image;
}

// Shared by the copies of a `LazyImage`, so one drawing serves them all.
struct LazyImage::State {
    std::once_flag drawn;
    std::function<QImage()> draw;
    QImage image;
};

LazyImage::LazyImage(QImage image) : state_(std::make_shared<State>()) {
    // Uses up the flag, so that `image()` returns this image and draws nothing.
    std::call_once(state_->drawn, [&] { state_->image = std::move(image); });
}

LazyImage::LazyImage(std::function<QImage()> draw) : state_(std::make_shared<State>()) {
    state_->draw = std::move(draw);
}

QImage LazyImage::image() const {
    if (!state_) return {};
    // Threads that arrive during the drawing wait for its result. If `draw` throws, the flag stays
    // unused and the next call tries again; `draw` must not ask the same image for its result.
    std::call_once(state_->drawn, [this] {
        if (state_->draw) state_->image = state_->draw();
        // Releases whatever the function had captured.
        state_->draw = nullptr;
    });
    return state_->image;
}

QImage resized(const QImage& image, int width, int height) {
    const qreal scale = image.devicePixelRatio();
    // Width and height are in logical units: 20 by 20 at ratio 2 gives 40 by 40 pixels. The image
    // is stretched to fit, without keeping its proportions.
    QImage result(QSize(width, height) * scale, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    result.setDevicePixelRatio(scale);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, width, height), image);
    return result;
}

// The result takes its pixel ratio from the base. The base keeps its own size, offset equally on
// both axes, while the overlay is stretched into its rectangle.
QImage composed(QSize size, const QImage& base, int basePosition, const QImage& overlay, const QRectF& overlayRect) {
    const qreal scale = base.isNull() ? 1.0 : base.devicePixelRatio();
    QImage result(size * scale, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    result.setDevicePixelRatio(scale);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QPointF(basePosition, basePosition), base);
    painter.drawImage(QRectF(overlayRect), overlay);
    return result;
}

void rotate360(QWidget* widget, double seconds, bool repeats) {
    // A second call replaces the running animation, so two never write the same property.
    delete widget->findChild<QVariantAnimation*>(QStringLiteral("rotate360"), Qt::FindDirectChildrenOnly);
    auto* animation = new QVariantAnimation(widget);
    animation->setObjectName(QStringLiteral("rotate360"));
    animation->setStartValue(360.0);
    animation->setEndValue(0.0);
    animation->setDuration(static_cast<int>(seconds * 1000));
    animation->setLoopCount(repeats ? -1 : 1);
    QPointer<QWidget> target(widget);
    QObject::connect(animation, &QVariantAnimation::valueChanged, widget, [target](const QVariant& angle) {
        if (!target) return;
        // Only stores the angle and asks for a repaint; turning the picture is up to the widget's
        // own painting.
        target->setProperty("rotation", angle);
        target->update();
    });
    animation->start(repeats ? QAbstractAnimation::KeepWhenStopped : QAbstractAnimation::DeleteWhenStopped);
}

// Replaces one directive: "%ld min" with 5 gives "5 min". A form without any gets the number in
// front, so "min" gives "5min". No printf is involved, so other percent signs stay as they are.
std::string formatWithNumber(const std::string& form, long long number) {
    for (const char* directive : {"%ld", "%d", "%@"}) {
        if (const auto at = form.find(directive); at != std::string::npos) {
            return form.substr(0, at) + std::to_string(number) +
                   form.substr(at + std::char_traits<char>::length(directive));
        }
    }
    return std::to_string(number) + form;
}

std::string formatWithText(const std::string& form, const std::string& text) {
    const auto at = form.find("%@");
    // Without a place for it the text goes to the end: "Hello" and "Bob" give "Hello Bob".
    if (at == std::string::npos) return form + " " + text;
    return form.substr(0, at) + text + form.substr(at + 2);
}

std::string relativeTimeText(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now) {
    const long long age = std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
    struct Row {
        long long upTo;
        long long unit;
        // A function rather than a string, so the text is fetched at each call.
        const std::string& (*form)();
    };
    static constexpr Row rows[] = {{3600, 60, &strings::minutesAbbreviationForm},
                                   {86400, 3600, &strings::hoursAbbreviationForm},
                                   {604800, 86400, &strings::daysAbbreviationForm},
                                   {2592000, 604800, &strings::weeksAbbreviationForm}};
    // Also covers dates in the future, whose age is negative.
    if (age <= 300) return strings::nowAbbreviation();
    for (const auto& row : rows) {
        // Limits are inclusive and the division rounds down: 301 seconds give 5 minutes, 3600 give
        // 60 minutes, 3601 give 1 hour, and 2592000 give 4 weeks. Beyond that, months of 30 days
        // are counted.
        if (age <= row.upTo) return formatWithNumber(row.form(), age / row.unit);
    }
    return formatWithNumber(strings::monthAbbreviationForm(), age / 2592000);
}

std::string relativeTimeText(std::chrono::system_clock::time_point date) {
    return relativeTimeText(date, platform::DispatchClock::current()->date());
}

}  // namespace zelk::app
