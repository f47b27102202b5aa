#pragma once

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ZelkVPN/base/PlainText.h"
#include "platform/dispatch/DispatchQueue.h"

class QAction;
class QLabel;

namespace zelk::app {

// ---- text from outside

/// Shows outside text (see `plainText`) on a label: as plain text, never read as markup.
void setPlainTitle(QLabel* label, const QString& title);
void setPlainTitle(QLabel* label, const std::string& title);
/// Shows outside text on a menu entry or button's action: an ampersand shows as one.
void setPlainTitle(QAction* action, const QString& title);
void setPlainTitle(QAction* action, const std::string& title);

/// Stops the process: a programming or packaging error, never a run-time condition.
[[noreturn]] void fatalError(const std::string& message);

// ---- dispatch

/// Submits `work` to the main queue and returns at once.
void dispatchOnMain(platform::Work work);
/// Submits `work` to the global concurrent queue and returns at once.
void dispatchOnGlobal(platform::Work work);
/// Submits `work` to `queue` after `seconds` on the dispatch clock.
void dispatchAfter(const platform::DispatchQueue::Ptr& queue, double seconds, platform::Work work);

/// Work a widget handed to other threads: the widget waits for it before it goes, so
/// no worker outlives what it reads (nor the process's statics, at exit).
class WorkInFlight {
public:
    WorkInFlight();
    /// Held by the work while it runs; the work is done when the last copy goes.
    std::shared_ptr<void> begin();
    /// Blocks until every piece of work begun has finished.
    void waitUntilDone();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- views by class name

/// Makes a new view of one class.
using ViewFactory = std::function<QWidget*()>;

/// The views of the kit built in code, by class name: what a cell identifier or
/// a "nib" name refers to. The kit's own classes are registered on first use.
class ViewFactoryRegistry {
public:
    static ViewFactoryRegistry& shared();

    void registerView(const std::string& name, ViewFactory factory);
    /// The factory registered under `name`, or none.
    std::optional<ViewFactory> nib(const std::string& name) const;

private:
    std::map<std::string, ViewFactory> factories_;
};

/// A new view of class `T` from the factory `name` (the class's own name by
/// default). Stops the process with "Couldn't load <T>" when there is no such
/// factory or it makes a view of another class.
template <class T>
T* fromNib(const std::optional<std::string>& name = std::nullopt) {
    if (auto factory = ViewFactoryRegistry::shared().nib(name.value_or(T::nibName))) {
        QWidget* view = (*factory)();
        if (auto* typed = dynamic_cast<T*>(view)) return typed;
        delete view;
    }
    fatalError(std::string("Couldn't load ") + T::nibName);
}

// ---- layout

enum class PinSide { left = 0, right = 1, top = 2, bottom = 3, all = 4 };

/// Keeps `view` on all four edges of `container`, which must be its parent
/// (else the process stops with "superview and container differ").
void pinToEdges(QWidget* view, QWidget* container);
/// Keeps one edge (or all four) of `view` `constant` pixels inside the same edge
/// of `container`. A view pinned on both opposite edges stretches; on one, it keeps its size.
void pin(QWidget* view, PinSide side, QWidget* container, int constant);

// ---- fonts, images, animation

/// The application's font (DejaVu Sans on our desktops) at a pixel size.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);

/// Draws `widget`'s text in `color`, also once a style sheet above it has polished
/// it again (which drops a palette set on it alone).
void setTextColor(QWidget* widget, const QColor& color);

/// Fills `widget`'s background with `color`.
void setBackgroundColor(QWidget* widget, const QColor& color);

/// The kit's SVG image `name` from the bundle's "images" folder, drawn at `size`
/// (its own size when empty) for `scale` device pixels per pixel; null when missing
/// or when `name` is no plain name (`isPlainImageName`).
QImage imageNamed(const std::string& name, QSize size = {}, qreal scale = 2.0);

/// An image drawn the first time it is asked for and kept from then on, or one given
/// as it is. Rows carry their icons this way, so that only the rows shown draw theirs.
/// Copies share the drawing.
class LazyImage {
public:
    LazyImage() = default;
    /// An image at hand.
    LazyImage(QImage image);  // NOLINT(google-explicit-constructor): a drawn image is a lazy one
    /// `draw` runs once, on the first `image()`, on the thread that asks.
    explicit LazyImage(std::function<QImage()> draw);

    /// The image; null for none. Any thread.
    QImage image() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// A new image of the size, the receiver drawn into it whole, stretched.
QImage resized(const QImage& image, int width, int height);
/// A new image of `size` points at `base`'s pixel ratio: `base` drawn at (basePosition,
/// basePosition), `overlay` into `overlayRect`.
QImage composed(QSize size, const QImage& base, int basePosition, const QImage& overlay, const QRectF& overlayRect);

/// Turns the widget once (360° to 0) in `seconds`, forever when `repeats`: the
/// animation, a child named "rotate360", writes the angle to the widget's
/// "rotation" property and repaints it. The widget draws itself turned.
void rotate360(QWidget* widget, double seconds, bool repeats);

// ---- dates

/// How long ago `date` was, as of `now`, in the short localized forms:
/// now up to 300 s, then minutes, hours, days, weeks, months.
std::string relativeTimeText(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now);
/// `relativeTimeText` as of the dispatch clock's date.
std::string relativeTimeText(std::chrono::system_clock::time_point date);

/// Fills the first "%d" (or "%ld", "%@") of a localized form with `number`; the
/// text is never a printf format, so a translation cannot bring a directive in.
std::string formatWithNumber(const std::string& form, long long number);
/// Fills the first "%@" of a localized form with `text` (appended when the form has none).
std::string formatWithText(const std::string& form, const std::string& text);

}  // namespace zelk::app
