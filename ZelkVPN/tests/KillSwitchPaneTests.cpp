// The kill switch pane over the test's defaults, in a shown window (offscreen Qt), with
// desktop entries in a private XDG tree, a copy of sleep as the application, the file
// dialog driven as the user does, and the real kill switch on a recording back end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/tests/ChildProcessSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;

// The one QApplication of the panes' test binary.
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

// The drain runs between two rounds of Qt events: the first delivers what a click has posted, the
// second what the drained work has posted to Qt in its turn.
void settle() {
    QApplication::processEvents();
    platform::RunLoop::drain();
    QApplication::processEvents();
}

// Holds one pane at a time in a real window. The tests write the defaults or drive the widgets,
// call settle(), then compare the defaults with what the rows show. root, log, defaults and vpn
// come from ConnectionControlFixture.
class KillSwitchPane : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = fs::path(ZELK_TEST_APP_RESOURCES)}));
        // Lies under root/system, which XDG_DATA_DIRS below names as its second entry, so the
        // entries written here count as installed ones.
        applications = root.path() / "system/applications";
        fs::create_directories(applications);
        // Put at the front of PATH below, so that an entry's bare Exec=zelk-pane-test-app resolves
        // to the copy in this folder.
        bin = root.path() / "bin";
        fs::create_directories(bin);
        // A copy of sleep: only this test's processes run it.
        program = bin / "zelk-pane-test-app";
        fs::copy_file(fs::canonical("/bin/sleep"), program);
        fs::permissions(program, fs::perms::owner_all);
        // Copied into a string before setenv changes PATH, because the pointer from getenv need
        // not stay valid after that.
        const char* path = std::getenv("PATH");
        previousPath = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + previousPath).c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root.path() / "nothing").string().append(":").append(root.path() / "system").c_str(),
                 1);
        // A red square: the icon an entry names by path.
        QImage red(16, 16, QImage::Format_ARGB32);
        red.fill(Qt::red);
        redIcon = root.path() / "red.png";
        red.save(QString::fromStdString(redIcon.string()));
        killer = std::make_shared<AppKiller>(log);
        window.resize(560, 420);
    }
    // The pane is forgotten, not deleted: it is a child of window, which deletes it when the
    // fixture is destroyed. What is still queued is run while the test's PATH and bundle are in
    // place.
    void TearDown() override {
        window.close();
        pane = nullptr;
        settle();
        ::setenv("PATH", previousPath.c_str(), 1);
        ::unsetenv("XDG_DATA_DIRS");
        platform::Bundle::setMain(nullptr);
        ConnectionControlFixture::TearDown();
    }

    // Writes a desktop entry and gives back its path, the form in which the kill switch list
    // stores it. The name carries its extension and serves as Name= too; lines adds keys such as
    // Exec and Icon to the same group.
    std::string entry(const std::string& name, const std::string& lines) {
        const auto file = applications / name;
        testsupport::writeFile(file, "[Desktop Entry]\nType=Application\nName=" + name + "\n" + lines + "\n");
        return file.string();
    }
    // Replaces the stored list without telling the pane. A pane already open needs reloadData()
    // before its rows can be relied on.
    void list(std::vector<std::string> paths) {
        platform::DefaultsList values(paths.begin(), paths.end());
        defaults->set(platform::DefaultsValue(std::move(values)), DefaultsKeys::appPathsToBeKilled().keyPath);
    }
    // A key that was never written reads as an empty list.
    std::vector<std::string> listed() const {
        return defaults->stringArray(DefaultsKeys::appPathsToBeKilled().keyPath).value_or(std::vector<std::string>{});
    }
    // Makes a fresh pane, so that it starts from what is stored now. Deleting the old one also
    // takes it out of the window's layout, which is made once and used again. References to the
    // old pane or its rows are dead after this call.
    PreferencesKillSwitchController& open() {
        delete pane;
        pane = new PreferencesKillSwitchController(killer, log);
        auto* layout = window.layout() ? window.layout() : new QVBoxLayout(&window);
        layout->addWidget(pane);
        window.show();
        settle();
        return *pane;
    }
    // Throws because a function that returns a reference cannot use ASSERT; GoogleTest reports the
    // exception as a failure. The cast gives null for a missing view as well as for one of another
    // type.
    AppToKillCell& row(int index) {
        auto* cell = dynamic_cast<AppToKillCell*>(pane->tableView->viewAtRow(index));
        if (!cell) throw std::runtime_error("no row " + std::to_string(index));
        return *cell;
    }
    std::vector<std::string> titles() {
        std::vector<std::string> shown;
        for (int index = 0; index < pane->tableView->numberOfRows(); ++index) {
            shown.push_back(row(index).titleLabel->text().toStdString());
        }
        return shown;
    }
    /// Clicks Add and picks `names` of the applications folder in the dialog, as the user does.
    void pick(const std::vector<std::string>& names) {
        pane->addButton->click();
        settle();
        // A failed ASSERT leaves pick() alone, not the test that called it, whose own expectations
        // still run.
        ASSERT_TRUE(pane->panel);
        ASSERT_TRUE(pane->panel->isVisible());
        // Programs have no name the entries' filter matches.
        pane->panel->selectNameFilter("All files (*)");
        auto* model = pane->panel->findChild<QFileSystemModel*>();
        ASSERT_NE(model, nullptr);
        // The file system model fills in the background and hands over its rows through events, so
        // the wait has to process them. It ends when the model has as many rows as the folder has
        // files, six in the test that picks three of them.
        ASSERT_TRUE(testsupport::eventually([&] {
            QApplication::processEvents();
            const auto folder = model->index(QString::fromStdString(applications.string()));
            return model->rowCount(folder) ==
                   static_cast<int>(std::distance(fs::directory_iterator(applications), fs::directory_iterator()));
        }));
        // Qt's file dialog reads several names from one field when each is in quotes: "a.desktop"
        // "b.desktop". The space after the last is trimmed off.
        QString typed;
        for (const auto& name : names) typed += "\"" + QString::fromStdString(name) + "\" ";
        // fileNameEdit and buttonBox are the object names inside Qt's own dialog; a native dialog
        // of the platform would have no such children.
        auto* field = pane->panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(field, nullptr);
        field->setText(typed.trimmed());
        auto* buttons = pane->panel->findChild<QDialogButtonBox*>("buttonBox");
        ASSERT_NE(buttons, nullptr);
        buttons->button(QDialogButtonBox::Open)->click();
        settle();
    }
    // One pixel is enough to tell the red icon from another. A cell without a picture gives 0,
    // which also differs from red, so a test that expects some icon must check for a null pixmap
    // as well.
    static QRgb iconCentre(AppToKillCell& cell) {
        const QImage image = cell.appIconView->pixmap().toImage();
        return image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2);
    }

    fs::path applications, bin, program, redIcon;
    std::string previousPath;
    std::shared_ptr<AppKiller> killer;
    QWidget window;
    // Owned by window once open() has put it into the layout; null until the first open().
    PreferencesKillSwitchController* pane = nullptr;
    ChildProcesses children;
};

// Goes from empty defaults through a stored list to removal by the rows' buttons, and checks after
// each step that view and defaults agree.
TEST_F(KillSwitchPane, RowsAndTheSwitchShowWhatIsStored) {
    open();
    EXPECT_EQ(pane->tableView->numberOfRows(), 0);
    EXPECT_EQ(pane->checkboxCell->switchOrCheckbox->state(), ControlState::off);
    EXPECT_EQ(pane->checkboxCell->height(), checkboxCellHeight);

    const auto painted = entry("painted.desktop", "Exec=zelk-pane-test-app 600\nIcon=" + redIcon.string());
    const auto gone = (applications / "gone.desktop").string();
    // Three kinds of path: an entry with its own icon, an entry never written to disk, and a
    // program outside the applications folder.
    list({painted, gone, program.string()});
    defaults->set(true, DefaultsKeys::killSwitchEnabled().keyPath);
    open();
    EXPECT_EQ(pane->checkboxCell->switchOrCheckbox->state(), ControlState::on);
    // The file name with its extension; a file that is gone still shows, with its type's icon.
    EXPECT_EQ(titles(), (std::vector<std::string>{"painted.desktop", "gone.desktop", "zelk-pane-test-app"}));
    EXPECT_EQ(pane->dataSource->heightOfRow(*pane->tableView, 0), 40);
    EXPECT_EQ(qRed(iconCentre(row(0))), 255);
    EXPECT_FALSE(row(1).appIconView->pixmap().isNull());
    EXPECT_NE(iconCentre(row(1)), iconCentre(row(0)));

    // The switch writes at once and leaves the list alone.
    for (const bool on : {false, true}) {
        // The stored value is true here, so the first click gives false and the second true. The
        // loop's order depends on that.
        pane->checkboxCell->switchOrCheckbox->click();
        EXPECT_EQ(defaults->bool_(DefaultsKeys::killSwitchEnabled().keyPath), on);
        EXPECT_EQ(listed().size(), 3U);
    }

    // Removing a row takes every copy of its path off the list.
    list({painted, gone, painted});
    pane->tableView->reloadData();
    // The rows are painted, gone, painted. One click on the first takes out both painted rows and
    // leaves gone as row 0, which is why the row is looked up anew for the next click.
    row(0).removeButton->click();
    settle();
    EXPECT_EQ(listed(), std::vector<std::string>{gone});
    EXPECT_EQ(titles(), std::vector<std::string>{"gone.desktop"});
    row(0).removeButton->click();
    settle();
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(pane->tableView->numberOfRows(), 0);
}

TEST_F(KillSwitchPane, TheDialogAddsOnlyWhatTheKillSwitchCanCloseAndOnlyOnce) {
    const auto listedEntry = entry("listed.desktop", "Exec=zelk-pane-test-app 1");
    const auto second = entry("second.desktop", "Exec=zelk-pane-test-app 2");
    // A bare program beside the entries, so that the dialog can offer it in the same folder.
    fs::copy_file(program, applications / "zelk-pane-test-app");
    const auto executable = (applications / "zelk-pane-test-app").string();
    // Neither an entry nor a program, an entry that runs a shell, one whose program is missing.
    testsupport::writeFile(applications / "notes.txt", "not an application\n");
    const auto shell = entry("shell.desktop", "Exec=sh -c \"zelk-pane-test-app 600\"");
    const auto missing = entry("missing.desktop", "Exec=no-such-program-anywhere");
    // One of the three files picked below is stored beforehand: the list must grow from one to
    // three, not four, with the new paths after the old in the order they were typed.
    list({listedEntry});
    open();

    pick({"listed.desktop", "second.desktop", "zelk-pane-test-app"});
    // The dialog belongs to the pane's window and opens in the applications folder.
    EXPECT_EQ(pane->panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(pane->panel->parentWidget(), &window);
    EXPECT_EQ(pane->panel->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(fs::path(pane->panel->directory().absolutePath().toStdString()), applications);
    EXPECT_EQ(listed(), (std::vector<std::string>{listedEntry, second, executable}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"listed.desktop", "second.desktop", "zelk-pane-test-app"}));
    EXPECT_TRUE(log->mentions("Kill switch list already holds " + listedEntry));

    QFileDialog* const panel = pane->panel;
    // All three are refused, so the list stays as it was and the log names each path.
    pick({"notes.txt", "shell.desktop", "missing.desktop"});
    EXPECT_EQ(pane->panel, panel) << "the dialog is made once";
    EXPECT_EQ(listed(), (std::vector<std::string>{listedEntry, second, executable}));
    for (const auto& refused : {(applications / "notes.txt").string(), shell, missing}) {
        EXPECT_TRUE(log->mentions("Kill switch cannot close " + refused)) << refused;
    }

    // Cancelling changes nothing.
    pane->addButton->click();
    settle();
    pane->panel->reject();
    settle();
    EXPECT_EQ(listed().size(), 3U);
}

// This pane is on the stack and was never put into a window or shown, so a dialog would have no
// window to belong to. The click must leave panel null.
TEST_F(KillSwitchPane, WithoutAWindowAddOpensNoDialog) {
    PreferencesKillSwitchController hidden(killer, log);
    hidden.addButton->click();
    settle();
    EXPECT_FALSE(hidden.panel);
}

// Runs the whole chain: the pane writes the switch and the path, the killer sees the state change,
// and a live process ends.
TEST_F(KillSwitchPane, AnApplicationAddedHereIsClosedWhenTheTunnelDrops) {
    vpn->notifier->register_(killer);
    // Connected comes first, so that the later state is a drop of the tunnel and not merely its
    // first state.
    vpn->notifier->set(vpnState(State::connected));
    entry("sleeper.desktop", "Exec=zelk-pane-test-app 600");
    open();
    // Nothing is stored yet and the switch starts off, so one click turns it on.
    pane->checkboxCell->switchOrCheckbox->click();
    pick({"sleeper.desktop"});
    ASSERT_EQ(listed().size(), 1U);

    // Started by its full path and not through the entry. The entry's Exec names the same program
    // by way of PATH, and that is what ties the two together.
    const auto pid = children.spawn({program.string(), "600"});
    vpn->disconnect({}, [&] { vpn->notifier->set(vpnState(State::disconnected)); });
    EXPECT_TRUE(children.killedBySigkill(pid));
}

}  // namespace
}  // namespace zelk::app::testing
