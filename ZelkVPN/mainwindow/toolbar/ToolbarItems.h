#pragma once

#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QWidgetAction>

#include <functional>

#include "ZelkVPN/mainwindow/toolbar/ZelkToolbarItem.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// Corner radii and border widths shared by the toolbar's items and a few other views.
struct LayoutMetrics {
    static constexpr double cornerRadius = 4.0;
    static constexpr double borderWidth = 1.0;
    static constexpr double secondaryCornerRadius = 6.0;
    static constexpr double tertiaryCornerRadius = 6.0;
};

/// The content colour of a toolbar button: white on the filled buttons
/// (`quickConnect`, `signup`, `tryAgain`), black at 65 % from `login` on.
QColor toolbarTintColor(ZelkToolbarItem item);

/// A toolbar item whose view is a borderless text button; `addBorder` gives it its outline.
class TextButtonToolbarItem : public QWidgetAction {
public:
    using Interaction = std::function<void(ZelkToolbarItem)>;

    TextButtonToolbarItem(ZelkToolbarItem item, Interaction interaction, bool isEnabled, QObject* parent = nullptr);

    const ZelkToolbarItem item;
    const Interaction interaction;
    /// Owned by the item.
    QPointer<ZelkButton> button;

    /// A 1 px separator-grey outline with rounded corners, `width` × `height`, over the
    /// button (a child named "borderLayer").
    void addBorder(int width, int height);
    /// The button's action.
    void clicked();
};

/// A toolbar item around a `ZelkButton` of a given configuration.
class ButtonToolbarItem : public QWidgetAction {
public:
    explicit ButtonToolbarItem(QObject* parent = nullptr) : QWidgetAction(parent) {}

    /// A new button (the previous one goes), its title shown when `showsTitle`, 26 px high.
    void configure(ZelkToolbarItem item, const ZelkButtonConfiguration& configuration, bool showsTitle,
                   std::function<void(ZelkToolbarItem)> interaction, bool isEnabled);

    /// Owned by the item.
    QPointer<ZelkButton> button;
};

/// A flat image-only button that runs `clickAction`.
class ToolbarImageButton : public QPushButton {
public:
    ToolbarImageButton(const QImage& image, std::function<void()> clickAction);

    std::function<void()> clickAction;
    void clicked();
};

/// A toolbar item holding a `ToolbarImageButton`, `padding` pixels wider on each side.
class ImageButtonToolbarItem : public QWidgetAction {
public:
    ImageButtonToolbarItem(double padding_, QObject* parent = nullptr) : QWidgetAction(parent), padding(padding_) {}
    const double padding;
};

/// An invisible 1 × 26 px item that keeps the toolbar at least the items' height.
class HeightToolbarItem : public QWidgetAction {
public:
    explicit HeightToolbarItem(QObject* parent = nullptr);
    void setupView();
};

}  // namespace zelk::app
