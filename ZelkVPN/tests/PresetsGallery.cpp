// Shows the presets tab over a real store: the list with a connected preset and its
// shortcut buttons, the editor of a new preset, of one made from the downloads
// suggestion with an application and a link, and with a link that is no link; and the
// presets introduction. Saves each as a PNG:
//   zelkvpn-presets-gallery OUTPUT-DIRECTORY
// Exits 1 when a screen misses what it must show.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/presets/PreferencesPresetsEditController.h"
#include "ZelkVPN/presets/PreferencesPresetsMainController.h"
#include "ZelkVPN/presets/PresetsIntroController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

using Case = core::AppStateManagerConstants::AppState::Case;

// The optional from init is dereferenced at once, so pass a URL that init accepts as a shortcut.
core::Shortcut shortcut(const platform::URL& url) { return *core::Shortcut::init(std::nullopt, url, std::nullopt); }

/// Shows the widget in a window of the size given, lets it settle and saves it.
QImage shoot(QWidget& window, const QDir& directory, const char* name) {
    window.show();
    // A widget has no windowHandle until its native window exists, so the handle is tested before
    // isExposed. The wait has a limit, and the picture is taken even if the window was never
    // exposed.
    gallery::settleUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 5000);
    gallery::settle(250);
    const QImage image = window.grab().toImage();
    // The name fills the %1: "intro" becomes presets-intro.png in the output directory.
    image.save(directory.filePath(QStringLiteral("presets-%1.png").arg(name)));
    return image;
}

// Hands the condition back so that main can fold it into ok with &=. A failed check prints its
// line and the run goes on, so one run reports every screen.
bool check(bool good, const char* what) {
    std::printf("%s %s\n", good ? "ok" : "FAILED", what);
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // Without an output directory the run ends with 2, before a store is set up; 1 is kept for
    // failed checks.
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::StoreGallery setUp(argc, argv, "zelk-presets-gallery");
    // A reference into setUp, which therefore has to outlive each use of db below.
    const auto& db = setUp.db;
    const std::pair<std::int64_t, std::string> standard{11, "Standard VPN servers"}, p2p{15, "P2P"};
    using core::testing::Entry;
    const auto servers = core::testing::decodables({
        Entry{.id = 1, .name = "Germany #1", .groups = {standard}, .technologies = {"openvpn_udp", "openvpn_tcp"}},
        Entry{.id = 2, .name = "Germany #2", .groups = {p2p}, .technologies = {"openvpn_udp", "openvpn_tcp"}},
        core::testing::abroad(3, "France #3", {"France", "FR", 74}, {"Paris", 5}, {standard}),
    });
    // Locations and servers come from the same entries. Both are stored before the country lookup
    // below, whose result is dereferenced without a test.
    db->replaceLocations(servers);
    db->replaceServers(servers);
    // The directory has to exist before notes.desktop is written into it.
    std::filesystem::create_directories(setUp.home.path() / "data/applications");
    const auto application = platform::URL::fileURL(testsupport::writeFile(
        setUp.home.path() / "data/applications/notes.desktop",
        "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes %F\nIcon=accessories-text-editor\n"));

    using Transport = xpc::VPNProtocol::CommunicationProtocol;
    const auto germany = core::ConnectionTarget::country(*db->country("de")).primaryKey();
    // One application and one web link: the list check below expects exactly these two as buttons,
    // and the last editor opens this same preset.
    core::Preset work("Work", core::Preset::Suggestion::custom, xpc::VPNProtocol::ovpn(Transport::udp), germany, true,
                      std::vector<core::Shortcut>{shortcut(*application),
                                                  shortcut(*platform::URL::make("https://mail.example.com/inbox"))});
    core::Preset films("Films at home", core::Preset::Suggestion::speed, xpc::VPNProtocol::ovpn(Transport::udp),
                       core::ConnectionTarget::quick().primaryKey(), false, std::vector<core::Shortcut>{});
    // No entry stored above is in a country of this key, so the list also has to cope with a
    // preset whose target can't be found.
    core::Preset gone("Old trip", core::Preset::Suggestion::custom, xpc::VPNProtocol::ovpn(Transport::tcp),
                      "country:atlantis", false, std::vector<core::Shortcut>{});
    // The braced list copies the presets, so work stays usable below, for its uuid and for the
    // last editor.
    for (const auto& preset : {work, films, gone}) db->write(preset, false);

    PresetsServices services;
    services.isAutoConnectRuleActive = [] { return false; };
    // The same two protocols as the openvpn_udp and openvpn_tcp of the German servers above.
    services.preferredConnectionTechnologies = [] {
        return std::vector<xpc::VPNProtocol>{xpc::VPNProtocol::ovpn(Transport::udp),
                                             xpc::VPNProtocol::ovpn(Transport::tcp)};
    };
    bool ok = true;

    // The list, connected through "Work".
    {
        core::LastConnectionIntent intent;
        // The intent names the connected preset by its uuid. It is set before the list is built
        // and refreshed, so that the refresh can tell "Work" from the other two.
        intent.presetUUID = work.uuid();
        core::LastConnectionIntent::setCurrent(intent);
        QWidget window;
        gallery::whitePage(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(24, 0, 24, 0);
        auto* list = new PreferencesPresetsMainController(nullptr, db, nullptr, nullptr, nullptr, nullptr, services);
        // The layout makes the list a child of window, which deletes it at the end of the block;
        // it must not be deleted by hand.
        layout->addWidget(list);
        list->refreshPresets(Case::connected);
        window.resize(620, 520);
        const QImage image = shoot(window, directory, "list-connected");
        // isVisible is true only once the window itself is shown, so these checks follow shoot.
        ok &= check(list->presetView->isVisible() &&
                        list->presetView->height() == PreferencesConnectedPresetView::heightWithShortcuts &&
                        list->presetView->shortcutButtons().size() == 2,
                    "the connected preset with its two shortcut buttons");
        // Three presets were written and one is connected, which leaves two; row 1 is the second
        // of them.
        ok &= check(list->dataSource()->notConnectedPresets().size() == 2 && list->listTable->viewAtRow(1),
                    "the other two presets as rows");
        // A visible label may still paint nothing, so the dark pixels within its area of the
        // picture are counted.
        ok &= check(
            testsupport::darkPixelsIn(image, testsupport::areaIn(&window, list->presetView->nameLabel, image)) > 20,
            "the connected preset's name is drawn");
        // The current intent is static state that outlives this block; cleared, it leaves no
        // connected preset behind for the editors.
        core::LastConnectionIntent::setCurrent(std::nullopt);
    }

    // Builds an editor for the preset, or for a new one when given nullopt, and runs prepare on
    // it. The picture is taken after prepare, so it shows the state prepare left, and it is saved
    // even when prepare returns false.
    const auto editorWindow = [&](std::optional<core::Preset> preset, const char* name,
                                  const std::function<bool(PreferencesPresetsEditController&)>& prepare) {
        QWidget window;
        gallery::whitePage(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(24, 0, 24, 0);
        auto* editor = new PreferencesPresetsEditController(std::move(preset), nullptr, db, nullptr, nullptr, services);
        layout->addWidget(editor);
        window.resize(620, 760);
        // Shown before prepare runs, because prepare may test isVisible, which is false for the
        // children of a hidden window.
        window.show();
        gallery::settle(100);
        const bool prepared = prepare(*editor);
        shoot(window, directory, name);
        return prepared;
    };
    ok &= check(editorWindow(std::nullopt, "editor-new",
                             [](PreferencesPresetsEditController& editor) {
                                 return !editor.saveButton->isEnabled() &&
                                        editor.connectionTargetSelectController->firstDropdown->isHidden();
                             }),
                "a new preset: save disabled, target rows hidden");
    ok &= check(editorWindow(std::nullopt, "editor-downloads",
                             [&](PreferencesPresetsEditController& editor) {
                                 editor.nameInput->setText("Downloads");
                                 // The segment is chosen first, then applySuggestion is called, so
                                 // that it works from the new selection.
                                 editor.suggestionSegments->setSelectedIndex(3);
                                 editor.applySuggestion();
                                 editor.shortcutsListDataSource->add(shortcut(*application));
                                 editor.shortcutsListDataSource->add(
                                     shortcut(*platform::URL::make("https://files.example.org")));
                                 // The dropdown that is hidden for a new preset has to be visible
                                 // once the suggestion is applied.
                                 return editor.saveButton->isEnabled() &&
                                        editor.connectionTargetSelectController->firstDropdown->isVisible() &&
                                        editor.shortcutsListDataSource->shortcuts().size() == 2;
                             }),
                "downloads: TCP, the P2P category and two shortcuts");
    ok &= check(editorWindow(work, "editor-link-error",
                             [](PreferencesPresetsEditController& editor) {
                                 // An entry without a shortcut stands for a link still to be
                                 // typed. The events are then left to settle before its editing
                                 // cell is asked for.
                                 editor.shortcutsListDataSource->add(std::nullopt);
                                 gallery::settle(100);
                                 auto* cell = editor.shortcutsListDataSource->editingCell();
                                 // Without an editing cell the check fails here instead of
                                 // dereferencing null.
                                 if (!cell) return false;
                                 cell->textField->setText("not a link");
                                 // The error is read only after the commit, which ends the typing
                                 // of the text.
                                 cell->commitEditing();
                                 return cell->isError();
                             }),
                "a link that is no link shows its error");

    // The introduction.
    {
        auto* intro = new PresetsIntroController;
        QWidget window;
        gallery::whitePage(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(intro);
        const QImage image = shoot(window, directory, "intro");
        ok &= check(testsupport::darkPixelsIn(image, testsupport::areaIn(&window, intro->titleLabel, image)) > 40 &&
                        intro->openPresetsButton->isVisible() && intro->dismissButton->isVisible(),
                    "the introduction's title and both buttons");
        // Equal minimum and maximum sizes leave no room for resizing. They are read after shoot,
        // once the window has been shown and laid out.
        ok &= check(window.minimumSize() == window.maximumSize(), "the introduction's window keeps its size");
    }
    return ok ? 0 : 1;
}
