// Names and texts from outside the application (a nearby access point's name, the
// service's server and country names, remote link titles, pushed notifications) in every
// place that shows them: markup, entities and direction controls show as the characters
// they are, and an ampersand marks no keyboard shortcut.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/mainwindow/map/MapView.h"
#include "ZelkVPN/mainwindow/menubar/MainActionsView.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewStateChangeApplier.h"
#include "ZelkVPN/notifications/NotificationDetails.h"
#include "ZelkVPN/preferences/PreferencesTrustedNetworkCellView.h"
#include "ZelkVPN/support/TroubleshootTopics.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"

namespace zelk::app::testing {
namespace {

// The initialiser of this namespace-scope constant runs before main, so the environment is
// registered before the first test starts. googletest takes ownership of it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using State = core::AppStateManagerConstants::AppState;

/// What a person sees of a label, and whether it was read as markup.
struct Shown {
    QString text;
    bool plain = true;
};

// Any format other than plain text counts as markup, including Qt's automatic detection, even when
// the present text has no tags. Such a label is read through a document, which drops tags and
// decodes entities: "<b>Home</b>" comes back as "Home", and the comparison with the outside text
// fails.
Shown shownBy(const QLabel* label) {
    if (label->textFormat() == Qt::PlainText) return {label->text(), true};
    QTextDocument document;
    document.setHtml(label->text());
    return {document.toPlainText(), false};
}

/// A menu entry's or button's text as it is drawn: "&&" is one ampersand, a lone one marks a shortcut.
QString shownAsMnemonicText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "R&&D" gives "R&D", while "R&D" gives "RD". A lone ampersand is dropped, also at the end
        // of the text, where the length check keeps the look ahead within bounds.
        if (text[i] != QLatin1Char('&')) {
            shown.append(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
            shown.append(QLatin1Char('&'));
            // Steps over the second ampersand of the pair, which would otherwise be examined again
            // as the start of another.
            ++i;
        }
    }
    return shown;
}

// Answers the text alone. An ampersand left unescaped still shows up as a difference, because it
// is missing from the result.
QString shownBy(const QAction* action) { return shownAsMnemonicText(action->text()); }

/// A button's title as drawn; plain when it holds no keyboard shortcut.
Shown shownBy(const QAbstractButton* button) {
    // For "R&D" the mnemonic is Alt+D and plain is false; for "R&&D" the sequence is empty and
    // plain is true.
    return {shownAsMnemonicText(button->text()), QKeySequence::mnemonic(button->text()).isEmpty()};
}

// Offers a single section with one title, so the outside text is the entry at index 0 of the
// dropdown.
struct Entries final : DropdownDataSource {
    explicit Entries(std::string entry) : title(std::move(entry)) {}
    std::vector<DropdownMenuItem> sections() override { return {{.title = title}}; }
    std::string title;
};

// Keeps one instance of nearly every view under test. The functions from places() fill these same
// views again for each text, so a view must also replace what the former case left in it.
class OutsideText : public ShellFixture {
protected:
    struct PinDelegate final : MapViewDelegate {
        MapAnnotationView* viewFor(MapView&, const MapPinPtr& pin) override {
            auto* view = new MapAnnotationView(nullptr, "PinPopup");
            view->setAnnotation(pin);
            return view;
        }
    };

    /// One place that shows outside text: it takes the text and answers what is seen.
    struct Place {
        const char* name;
        // Called once for each text, so it has to work repeatedly on the same fixture.
        std::function<Shown(const std::string& outside)> show;
        /// The text around the outside one where the place adds its own.
        QString before, after;
        /// Read as markup on purpose, the outside text escaped inside it.
        bool escapedMarkup = false;
    };

    // The functions capture this and are valid only as long as the fixture. Entries that stop
    // early leave before and after empty and escapedMarkup false, which means the outside text is
    // expected alone and as plain text.
    std::vector<Place> places() {
        return {
            {"trusted network row",
             [this](const std::string& name) {
                 PreferencesTrustedNetworkCellDTO row;
                 row.text = name;
                 trustedRow.setDto(row);
                 return shownBy(trustedRow.textLabel);
             }},
            {"map pin label",
             [this](const std::string& country) {
                 // The map received this shared pin in SetUp, so the title is changed in place and
                 // the label is then asked for anew.
                 pin->title = country;
                 MapAnnotationView* view = map->view(pin);
                 // A missing view or label answers with a text that matches no expectation, so the
                 // case fails with a message instead of dereferencing null.
                 if (!view) return Shown{"no pin", false};
                 view->showPinLabel(view);
                 return map->pinLabel ? shownBy(map->pinLabel) : Shown{"no label", false};
             },
             " ", " "},
            {"toolbar server",
             [this](const std::string& server) {
                 toolbarApplier->apply(
                     ToolbarStatusViewConfigurationFactory::configuration(State::Case::connected, server),
                     toolbar.get(), false);
                 return shownBy(toolbar->connectionInfoServerLabel);
             }},
            {"tray panel server and address",
             [this](const std::string& server) {
                 MainActionsViewUpdater::setTitle(&panelTitle, server, "10.8.0.1");
                 return shownBy(&panelTitle);
             },
             "", " (10.8.0.1)", true},
            {"settings dropdown entry",
             [this](const std::string& country) {
                 auto dto = std::make_shared<DropdownCellDTO>();
                 dto->type = DropdownType::title("Country");
                 dto->dataSource = std::make_shared<Entries>(country);
                 // The same dropdown is configured for each text. The entry read at index 0 is the
                 // new one only if the former entries are gone.
                 dropdown.prepareForReuse();
                 dropdown.configure(*dto);
                 // Nothing is read as markup here, so plain is fixed and the text alone decides.
                 return Shown{dropdown.dropdownButton->itemText(0), true};
             }},
            {"pushed notification's details text",
             [this](const std::string& text) {
                 detailsText.configure({NotificationDetailsContentItemTextViewModel::ItemType::bodyText, text});
                 return shownBy(detailsText.textLabel());
             }},
            {"pushed notification's call to action",
             [this](const std::string& title) {
                 details.configure({.imageName = "", .actionButtonTitle = title});
                 return shownBy(details.button());
             }},
            {"troubleshooting link title",
             [](const std::string& title) {
                 TroubleshootGroup group;
                 group.topics = {{.iconName = "none", .title = title, .url = "https://support.example/a"}};
                 TroubleshootTopicsMenu menu({}, TroubleshootTopicsMenu::Dependencies{});
                 menu.populate({group});
                 // The link is the second action of the menu. Its text is taken before the local
                 // menu is destroyed, and it is expected with one space in front.
                 return Shown{shownBy(menu.actions().at(1)), true};
             },
             " "},
        };
    }

    void SetUp() override {
        ShellFixture::SetUp();
        map = std::make_unique<MapView>();
        map->setDelegate(delegate);
        map->resize(400, 300);
        map->show();
        // The region below is computed from the viewport's size, so the window has to be on screen
        // first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(map.get()));
        // Centred on the coordinate the pin gets next, so the pin lies inside the visible part.
        map->setRegion(MapView::region({0, 0}, map->viewport()->size(), map->currentZoomLevel), false);
        pin->coordinate = {0, 0};
        map->setPins({pin});
        // Runs work queued by the calls above before a test asks for the pin's view.
        platform::RunLoop::drain();
    }
    void TearDown() override {
        // The map is a widget, so it goes before the base fixture takes down what it set up.
        map.reset();
        ShellFixture::TearDown();
    }

    PreferencesTrustedNetworkCellView trustedRow;
    std::shared_ptr<PinDelegate> delegate = std::make_shared<PinDelegate>();
    std::unique_ptr<MapView> map;
    // The country only makes a valid pin; its title is overwritten by each text.
    MapPinPtr pin = std::make_shared<MapPin>(core::Country{.id = 1, .name = "Germany", .code = "de"});
    std::unique_ptr<ToolbarStatusView> toolbar = std::make_unique<ToolbarStatusView>();
    // The state callback always answers connected, the same state the toolbar entry passes in its
    // configuration.
    std::shared_ptr<ToolbarStatusViewStateChangeApplier> toolbarApplier =
        std::make_shared<ToolbarStatusViewStateChangeApplier>([] { return State(State::Case::connected); });
    QLabel panelTitle;
    Dropdown dropdown;
    NotificationDetailsContentItemTextView detailsText;
    NotificationDetailsController details{nullptr};
};

TEST_F(OutsideText, ShowsAsTheCharactersItIsEverywhere) {
    struct Case {
        const char* what;
        std::string outside;
        QString seen;
    };
    // The outside text must come back unchanged, except for the direction controls: those five
    // characters vanish and the letters stay in their stored order. The Hebrew name has none and
    // keeps every letter.
    const Case cases[] = {
        {"bold markup", "<b>Home</b>", QStringLiteral("<b>Home</b>")},
        {"a local image", "<img src=\"/usr/share/pixmaps/debian-logo.png\">",
         QStringLiteral("<img src=\"/usr/share/pixmaps/debian-logo.png\">")},
        {"entities", "Caf&eacute; &lt;5G&gt; &amp; Bar", QStringLiteral("Caf&eacute; &lt;5G&gt; &amp; Bar")},
        {"an ampersand", "R&D Guest", QStringLiteral("R&D Guest")},
        // "Home" written backwards behind an override: it must not pass for "Home".
        {"direction controls", "\u202Eemoh\u202C \u2067Net\u2069\u200F", QStringLiteral("emoh Net")},
        {"a right-to-left name", "\u05D1\u05D9\u05EA", QStringLiteral("\u05D1\u05D9\u05EA")},
    };
    // Eight places with six texts each make 48 combinations. The checks do not stop at a failure,
    // so one run names each place and text that is wrong.
    for (const auto& place : places()) {
        for (const auto& [what, outside, seen] : cases) {
            const Shown shown = place.show(outside);
            EXPECT_EQ(shown.text.toStdString(), (place.before + seen + place.after).toStdString())
                << place.name << ", " << what;
            // Works both ways: the tray panel has to be markup, and the other places must not be.
            EXPECT_EQ(shown.plain, !place.escapedMarkup) << place.name << ", " << what;
        }
    }
}

}  // namespace
}  // namespace zelk::app::testing
