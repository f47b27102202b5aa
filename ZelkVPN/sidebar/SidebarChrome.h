#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "ZelkVPN/uikit/TableView.h"

class QToolButton;

namespace zelk::app {

/// The search field above the sidebar's table: an idle look while nobody types
/// in it and an editing look from the click on it until editing ends. Its clear
/// button is the cancel button: with text, a click on it clears the field and is
/// no click on the field.
class SidebarSearchField : public QLineEdit {
public:
    enum class Appearance { vibrantLight, aqua };

    explicit SidebarSearchField(QWidget* parent = nullptr);

    Appearance appearance() const { return appearance_; }
    /// The click on the field: the editing look.
    void clicked();
    /// Whether a click at `point` (field coordinates) is a click on the field:
    /// not when the field has text and the point is on the cancel button.
    bool shouldBeginClick(const QPoint& point) const;
    /// The cancel button's rectangle in field coordinates (empty while it is hidden).
    QRect cancelButtonRect() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setAppearance(Appearance appearance);
    void addCancelButton();
    QToolButton* cancelButton() const;

    Appearance appearance_ = Appearance::vibrantLight;
};

/// The preferences button of the tray panel's bottom bar: its title in 11 pt
/// medium grey, blue with the active image while the pointer is over it.
class SidebarPreferencesButton : public QPushButton {
public:
    explicit SidebarPreferencesButton(QWidget* parent = nullptr);
    QString imageName() const { return imageName_; }
    QColor titleColor() const { return titleColor_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setLook(const QString& imageName, const QColor& titleColor, Qt::CursorShape cursor);

    QString imageName_;
    QColor titleColor_;
};

/// The help button of the bottom bar: its active image while the pointer is over it.
class SidebarContextHelpButton : public QPushButton {
public:
    explicit SidebarContextHelpButton(QWidget* parent = nullptr);
    QString imageName() const { return imageName_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setLook(const QString& imageName, Qt::CursorShape cursor);

    QString imageName_;
};

/// A section header row: its title (set and coloured by the table's data source).
/// A click on it does nothing.
class SidebarHeaderItemView : public TableCellView {
public:
    static constexpr const char* nibName = "SidebarHeaderItemView";
    SidebarHeaderItemView();
    QLabel* title;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace zelk::app
