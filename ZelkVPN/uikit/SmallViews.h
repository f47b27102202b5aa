#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "ZelkVPN/uikit/Cells.h"

namespace zelk::app {

/// An observed text with one listener, called with every new value.
struct LoadingViewModel {
    std::string loadingText;
    std::function<void(const std::string&)> listener;
    void setLoadingText(std::string text) {
        loadingText = std::move(text);
        if (listener) listener(loadingText);
    }
};

/// A spinner and a label that follows the model's text; the spinner turns only while shown.
class LoadingView : public QWidget {
public:
    LoadingView();
    ~LoadingView() override;
    /// Detaches the earlier model's listener, then follows the new one.
    void setViewModel(std::shared_ptr<LoadingViewModel> viewModel);
    void setVisible(bool visible) override;

    ProgressIndicator* spinner;
    QLabel* loadingLabel;

private:
    std::shared_ptr<LoadingViewModel> viewModel_;
};

/// A one-line label of outside text: plain text, never markup; its own width when
/// there is room, down to nothing (elided) when there is not. `text()` stays whole.
class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A translucent white overlay that swallows clicks meant for what lies beneath.
class BlockingOverlayView : public QWidget {
public:
    explicit BlockingOverlayView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
};

/// A scroll area that never scrolls itself by wheel: it hands the wheel to `parentScrollView`.
class DisabledScrollView : public QScrollArea {
public:
    explicit DisabledScrollView(QWidget* parent = nullptr) : QScrollArea(parent) {}
    QPointer<QScrollArea> parentScrollView;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

/// A scroll bar that draws its knob and nothing else: no track, no background.
class TransparentScroller : public QScrollBar {
public:
    explicit TransparentScroller(Qt::Orientation orientation = Qt::Vertical, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// An image that runs `clickCallback` on a press, with the pointing hand over it.
class ClickableImageView : public QLabel {
public:
    explicit ClickableImageView(QWidget* parent = nullptr);
    std::function<void()> clickCallback;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

/// A text field whose border its owner turns to the warning colour for invalid input.
class SettingsTextField : public QLineEdit {
public:
    explicit SettingsTextField(QWidget* parent = nullptr);
    QColor defaultColor;
    QColor warningColor;
    QColor currentColor;
    /// Sets `currentColor` and the border.
    void setBorderColor(const QColor& color);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

/// A settings text field that reports its own editing to its owner: Escape cancels and goes
/// no further, Return or leaving the field finishes with the text, each edit is reported.
/// The field is its own delegate.
class PreferencesTextField : public SettingsTextField {
public:
    explicit PreferencesTextField(QWidget* parent = nullptr);

    std::function<void(const std::string& text)> finishEditingCallback;
    std::function<void()> cancelEditingCallback;
    std::function<void()> changeCallback;

    const QObject* delegate() const { return delegate_; }
    /// Only the field itself (its callbacks run) or none (they do not); any other stops the
    /// process: the callbacks are the one way to follow the field's editing.
    void setDelegate(const QObject* delegate);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    const QObject* delegate_ = this;
};

/// A borderless text field whose one line sits in the vertical middle, `leftPadding`
/// and `rightPadding` in from the sides, at the same place while it is edited.
class VerticallyCenteredTextFieldCell : public QLineEdit {
public:
    explicit VerticallyCenteredTextFieldCell(QWidget* parent = nullptr);
    /// Moves the text in from the sides; both are 10 at first.
    void setPadding(double left, double right);
    double leftPadding() const { return leftPadding_; }
    double rightPadding() const { return rightPadding_; }

    /// The size the text needs within `bounds`: no wider than they are, one line high.
    QSizeF cellSizeForBounds(const QRectF& bounds) const;
    /// Where the text is drawn in a cell of `frame`'s size: (left padding, centred, fitted size).
    QRectF titleRectForBounds(const QRectF& frame) const;
    /// Where the text is edited: as the title, but as wide as the padding leaves.
    QRectF editingRectForBounds(const QRectF& frame) const;

private:
    QSizeF fittedSize(const QRectF& frame) const;

    double leftPadding_ = 10;
    double rightPadding_ = 10;
};

}  // namespace zelk::app
