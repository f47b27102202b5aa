#include "ZelkVPN/presets/PresetsIntroController.h"

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/uikit/InformationScreens.h"

namespace zelk::app {

PresetsIntroController::PresetsIntroController()
    : TitledScreen("PresetsIntroController", strings::presetsIntroTitle()) {
    auto* text =
        new QLabel(QString::fromStdString(strings::presetsIntroText1() + "\n\n" + strings::presetsIntroText2()), this);
    text->setWordWrap(true);
    column->addWidget(text);
    openButton = new ZelkButton(ZelkButtonConfiguration::title(strings::presetsIntroOpenButton()), this);
    openButton->setObjectName("presetsIntroOpenButton");
    openButton->clickAction = [this] {
        routes::open(Route::preferences(PreferencesToolbarItem{PreferencesToolbarItem::Tab::presets}));
        closeWindowOf(this);
    };
    // One primary action: "not now" is a plain link-like button under it.
    dismissButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    dismissButton->applyPlainTitleStyle(strings::presetsIntroDismissButton());
    dismissButton->setObjectName("presetsIntroDismissButton");
    dismissButton->clickAction = [this] { closeWindowOf(this); };
    column->addWidget(openButton, 0, Qt::AlignHCenter);
    column->addWidget(dismissButton, 0, Qt::AlignHCenter);
}

}  // namespace zelk::app
