/*
 * Lays out the presets introduction as one column of a title, two texts and two buttons, and wires
 * the buttons while constructing it. Both buttons close the window; one of them then goes on to
 * the presets list in the preferences. The size is settled in two stages: the constructor fixes
 * the width, and the first show fixes the size of the surrounding window.
 */
#include "ZelkVPN/presets/PresetsIntroController.h"

#include <QPointer>
#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

// `key` does double duty: it looks up the localized text and becomes the object name, so renaming
// a string key also renames the widget.
QLabel* introLabel(QWidget* parent, const char* key, int size, QFont::Weight weight) {
    auto* label = new QLabel(parent);
    label->setObjectName(key);
    setPlainTitle(label, localizedString(key));
    label->setFont(systemFont(size, weight));
    setTextColor(label, QColor(0x33, 0x3B, 0x40));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

}  // namespace

PresetsIntroController::PresetsIntroController() {
    setObjectName("PresetsIntroController");
    setBackgroundColor(this, Qt::white);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 36, 40, 24);
    column->setSpacing(14);
    titleLabel = introLabel(this, "presetsIntroTitle", 22, QFont::DemiBold);
    text1 = introLabel(this, "presetsIntroText1", 14, QFont::Normal);
    text2 = introLabel(this, "presetsIntroText2", 14, QFont::Normal);
    openPresetsButton = new ZelkButton(ZelkButtonConfiguration::title(localizedString("presetsIntroOpenButton")), this);
    openPresetsButton->setObjectName("presetsIntroOpenButton");
    dismissButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    dismissButton->applyPlainTitleStyle(localizedString("presetsIntroDismissButton"));
    dismissButton->setObjectName("presetsIntroDismissButton");
    QPointer<PresetsIntroController> weak(this);
    // The route is opened after the close and uses nothing captured, so it runs even when the
    // controller is already gone.
    openPresetsButton->clickAction = [weak] {
        if (weak) closeWindowOf(weak);
        routes::open(Route::preferences(PreferencesToolbarItem::presets(PresetsScreen::list())));
    };
    dismissButton->clickAction = [weak] {
        if (weak) closeWindowOf(weak);
    };
    column->addWidget(titleLabel);
    column->addWidget(text1);
    column->addWidget(text2);
    column->addSpacing(10);
    column->addWidget(openPresetsButton, 0, Qt::AlignHCenter);
    column->addWidget(dismissButton, 0, Qt::AlignHCenter);
    setFixedWidth(460);
}

void PresetsIntroController::showEvent(QShowEvent* event) {
    // When the controller is its own window, only the constructor's fixed width applies. Otherwise
    // the larger of hint and current size is taken per dimension: a 460x300 hint in a 500x280
    // window fixes it at 500x300.
    QWidget::showEvent(event);
    // The window keeps the size it opened with.
    if (QWidget* shown = window(); shown != this) shown->setFixedSize(shown->sizeHint().expandedTo(shown->size()));
}

}  // namespace zelk::app
