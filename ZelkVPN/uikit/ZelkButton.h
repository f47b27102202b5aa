#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace zelk::app {

/// A bottom view of an information screen: takes the callback that closes the screen's window.
class InformationForUserInteractable {
public:
    virtual ~InformationForUserInteractable() noexcept = default;
    /// Hands over the callback that closes the screen; the view may keep it or ignore it.
    virtual void setCloseAction(std::function<void()> closeAction) = 0;
};

/// Shows the pointing-hand cursor over `button` while it is enabled, the arrow otherwise.
void installPointingHandCursor(QAbstractButton* button);

/// How a `ZelkButton` looks.
struct ZelkButtonConfiguration {
    enum class ImagePosition { left = 0, right = 1 };
    struct TitleConfiguration {
        QFont font;
        std::string title;
        QColor titleColor;
        Qt::Alignment titleAlignment;
    };
    struct ImageAndTitle {
        QImage image;
        ImagePosition imagePosition;
        TitleConfiguration titleConfiguration;
    };
    struct OnlyImage {
        QImage image;
    };
    struct OnlyTitle {
        TitleConfiguration titleConfiguration;
    };
    using ContentsType = std::variant<ImageAndTitle, OnlyImage, OnlyTitle>;
    /// The look of a push button of the desktop's style (`QStyle`'s own bezel and highlight).
    enum class BezelStyle { texturedSquare = 8, roundedRect = 1, texturedRounded = 11 };
    struct ImageBackground {
        std::string imageName;
    };
    struct Bezeled {
        BezelStyle style;
    };
    using BackgroundType = std::variant<ImageBackground, Bezeled>;

    ContentsType contentsType;
    BackgroundType backgroundType;
    double cornerRadius = 4;
    double widthPadding = 12;

    static constexpr double defaultCornerRadius = 4;
    static constexpr double defaultWidthPadding = 12;
    /// The background image of the primary style.
    static constexpr const char* primaryBackgroundImage = "lightToolbarButtonPrimary";

    /// "Button" on the primary background.
    static const ZelkButtonConfiguration& defaultConfiguration();
    /// The primary style: a white 13 px title on the primary background image.
    static ZelkButtonConfiguration title(const std::string& title, double widthPadding = defaultWidthPadding);
    /// A white 13 px title on the toolkit's bezel.
    static ZelkButtonConfiguration bezeledTitle(const std::string& title);
    /// An image on the primary background.
    static ZelkButtonConfiguration image(const QImage& image);
    /// White, 13 px, centred.
    static TitleConfiguration standardTitle(const std::string& title);
};

/// The application's push button: its look comes from a configuration, its click runs `clickAction`.
class ZelkButton : public QPushButton, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "ZelkButton";

    explicit ZelkButton(const ZelkButtonConfiguration& configuration = ZelkButtonConfiguration::defaultConfiguration(),
                        QWidget* parent = nullptr);

    std::function<void()> clickAction;

    const ZelkButtonConfiguration& configuration() const { return configuration_; }
    /// Stores and applies the configuration at once.
    void setConfiguration(const ZelkButtonConfiguration& configuration);
    void apply(const ZelkButtonConfiguration& configuration);
    /// An empty bezeled configuration, then `title` in 13 px regular primary text,
    /// borderless on a separator-grey face.
    void applyPlainTitleStyle(const std::string& title);
    /// The same with the title in `titleColor`.
    void applyPlainTitleStyle(const std::string& title, const QColor& titleColor);

    bool isBordered() const { return bordered_; }
    /// Whether the dim overlay covers the button (while pressed, or flashing for a key equivalent).
    bool isDimLayerShown() const { return dimShown_; }
    /// The overlay's frame: the bounds inset by 1 px.
    QRect dimLayerFrame() const { return rect().adjusted(1, 1, -1, -1); }
    /// The contents' image frame in the button's coordinates.
    QRect imageRect() const;

    void setKeyEquivalent(const QString& key) { keyEquivalent_ = key; }
    const QString& keyEquivalent() const { return keyEquivalent_; }
    /// A key typed in the button's window: when it is the key equivalent, flashes the
    /// dim overlay for 0.2 s (on the dispatch clock), clicks and answers true.
    bool performKeyEquivalent(const QString& characters);

    /// Ignored: the button acts through `clickAction`.
    void setCloseAction(std::function<void()> closeAction) override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setDimShown(bool shown);
    QImage contentsImage() const;

    ZelkButtonConfiguration configuration_;
    bool bordered_ = false;
    bool dimShown_ = false;
    QColor dimColor_;
    QString keyEquivalent_;
    QString plainTitle_;
    QPointer<QObject> watchedWindow_;
    std::optional<QColor> faceColor_;
};

/// The small button of the information screens: the Return key is its key
/// equivalent, and a click runs `tap`.
class InformationForUserButton : public QPushButton, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "InformationForUserButton";

    explicit InformationForUserButton(QWidget* parent = nullptr);
    std::function<void()> tap;

    /// Stores the callback as `tap`, replacing the earlier one.
    void setCloseAction(std::function<void()> closeAction) override { tap = std::move(closeAction); }
    /// A styled title: font, colour; drawn flat, without a bezel.
    void setAttributedTitle(const QString& title, const QFont& font, const QColor& color);
};

}  // namespace zelk::app
