/*
 * Runs the kill-switch pane: a check box for the setting and an editable list of applications,
 * plus layout helpers that other list panes can share. The stored path list is the single source
 * of truth; the table's data source reads it again on each call and keeps no copy. Adding goes
 * from the button through a file dialog to addPaths(), removing goes from a row's button to the
 * AppKiller, and both end with a table reload. The list must therefore be changed before the
 * reload, or the table shows its old content.
 */
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "platform/desktop/Autostart.h"

namespace zelk::app {

namespace fs = std::filesystem;

namespace {

// A key that was never stored gives an empty list, so callers need no separate case for the first
// run.
std::vector<std::string> storedPaths() {
    return DefaultsKeys::userDefaults()
        ->stringArray(DefaultsKeys::appPathsToBeKilled().keyPath)
        .value_or(std::vector<std::string>{});
}

/// The icon a desktop entry names: a file of its own or a name of the icon theme.
QIcon desktopEntryIcon(const fs::path& path) {
    // Each failure in this function returns a null icon, which iconForFile() takes as the cue to
    // try the file type. The match is exact: "app.DESKTOP" does not pass, nor does a file named
    // just ".desktop", whose extension is empty.
    if (path.extension() != ".desktop") return {};
    std::ifstream in(path);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto entry = platform::DesktopEntry::parse(text);
    const auto name = entry ? entry->value("Icon") : std::nullopt;
    if (!name || name->empty()) return {};
    if (fs::path(*name).is_absolute()) {
        // With an error_code the check does not throw; a missing or unreadable file simply gives a
        // null icon.
        std::error_code error;
        return fs::is_regular_file(*name, error) ? QIcon(QString::fromStdString(*name)) : QIcon();
    }
    return QIcon::fromTheme(QString::fromStdString(*name));
}

}  // namespace

// ---- add button

KillSwitchAddButtonCell::KillSwitchAddButtonCell(const std::string& title, QWidget* parent) : QPushButton(parent) {
    setText(QString::fromStdString(title));
    setFont(systemFont(14));
    setFlat(true);
    // Return in a field of the pane confirms the field, never adds a row.
    setAutoDefault(false);
    installPointingHandCursor(this);
}

// Keeps 20 px free on both sides: bounds 200 wide give a rectangle from x = 20 with width 160. The
// origin of bounds is ignored, so callers pass a rectangle that starts at 0, 0, as paintEvent()
// does with rect().
QRect KillSwitchAddButtonCell::drawingRectForBounds(const QRect& bounds) {
    return {20, 0, bounds.width() - 40, bounds.height()};
}

// The 40 matches the two insets of drawingRectForBounds() and must change with them; 2 px are
// spare. A title 100 px wide asks for 142 by 30.
QSize KillSwitchAddButtonCell::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 40 + 2, 30}; }

// Paints the whole button without calling the base class, so the style's own frame and focus mark
// do not appear.
void KillSwitchAddButtonCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ThemeColor::borderGrey(), 1.0));
    painter.setBrush(isDown() ? ThemeColor::offWhiteBackground() : QColor(Qt::white));
    // A 1 px pen is centred on its path; moving the path in by half a pixel puts the line on whole
    // pixels and keeps it from being cut off at the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4.0, 4.0);
    painter.setFont(font());
    painter.setPen(ThemeColor::linkBlue());
    painter.drawText(drawingRectForBounds(rect()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// Expects a pane without a layout, since it installs one. The pane owns the returned widgets
// through Qt parenthood, so the pointers are valid only as long as the pane's children are.
ListPaneParts layOutListPane(QWidget* pane, const std::string& addButtonTitle, std::function<void()> addAction) {
    ListPaneParts parts{};
    parts.checkboxStackContainer = new QWidget(pane);
    parts.checkboxStackContainer->setObjectName("checkboxStackContainer");
    (new QVBoxLayout(parts.checkboxStackContainer))->setContentsMargins(0, 0, 0, 0);
    parts.scrollView = new QFrame(pane);
    parts.scrollView->setObjectName("scrollView");
    // The selector limits the border to the frame with this object name, so the table inside does
    // not inherit it; renaming the object would lose the border.
    parts.scrollView->setStyleSheet(
        QStringLiteral("#scrollView{border:1px solid %1;border-radius:4px;}").arg(ThemeColor::borderGrey().name()));
    parts.tableView = new PlainTableView(parts.scrollView);
    parts.tableView->setObjectName("tableView");
    auto* frame = new QVBoxLayout(parts.scrollView);
    // Leaves room for the 1 px border, which the table would otherwise cover.
    frame->setContentsMargins(1, 1, 1, 1);
    frame->addWidget(parts.tableView);
    parts.addButton = new KillSwitchAddButtonCell(addButtonTitle, pane);
    parts.addButton->setObjectName("addButton");
    // With the pane as context object the connection ends when the pane is destroyed, so an action
    // that captures the pane is not run afterwards.
    QObject::connect(parts.addButton, &QPushButton::clicked, pane, std::move(addAction));

    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(20, 12, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(parts.checkboxStackContainer);
    // The stretch of 1 gives the table the height left over by the check box and the button.
    layout->addWidget(parts.scrollView, 1);
    layout->addWidget(parts.addButton, 0, Qt::AlignLeft);
    return parts;
}

QPushButton* makeRowRemoveButton(QWidget* row) {
    auto* button = new QPushButton(row);
    button->setObjectName("removeButton");
    button->setFlat(true);
    // A click on it leaves the editing of a field in the row as it is.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    button->setIcon(QIcon(QPixmap::fromImage(imageNamed("SettingsRemoveIcon", {16, 16}))));
    button->setFixedSize(24, 24);
    installPointingHandCursor(button);
    return button;
}

SeparatorCell* makeSeparatorRow(QWidget* parent, int height) {
    auto* separator = fromNib<SeparatorCell>();
    separator->setParent(parent);
    SeparatorCellDTO line;
    line.height = height;
    separator->configure(line);
    // In a stack of views no table assigns a row height, so the widget has to fix its own.
    separator->setFixedHeight(height);
    return separator;
}

// The container must already have a layout, as the one from layOutListPane() does, because the
// cell is appended to container->layout() without a check.
CheckboxCell* addCheckboxRow(QWidget* container, const std::string& title, bool on, std::function<void(bool)> changed) {
    auto* cell = fromNib<CheckboxCell>();
    CheckboxCellDTO dto;
    dto.height = checkboxCellHeight;
    dto.title = title;
    dto.checkboxState = on ? ControlState::on : ControlState::off;
    dto.onCheckboxValueChange = std::move(changed);
    cell->configure(dto);
    cell->titleLabel->setWordWrap(true);
    cell->setParent(container);
    cell->setFixedHeight(static_cast<int>(checkboxCellHeight));
    container->layout()->addWidget(cell);
    return cell;
}

// ---- a row

AppToKillCell::AppToKillCell() {
    appIconView = new QLabel(this);
    appIconView->setObjectName("appIconView");
    appIconView->setFixedSize(iconSize, iconSize);
    titleLabel = new ElidingLabel(this);
    titleLabel->setObjectName("titleLabel");
    titleLabel->setFont(systemFont(13));
    setTextColor(titleLabel, ThemeColor::primaryText());
    removeButton = makeRowRemoveButton(this);
    QObject::connect(removeButton, &QPushButton::clicked, this, [this] { removeButtonClicked(); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 8, 0);
    row->setSpacing(10);
    row->addWidget(appIconView);
    row->addWidget(titleLabel, 1);
    row->addWidget(removeButton);
}

// Tries three sources in turn: the desktop entry's icon, the theme icon of the file type, then the
// bundled application image.
QImage AppToKillCell::iconForFile(const fs::path& path) {
    QIcon icon = desktopEntryIcon(path);
    if (icon.isNull()) {
        const auto type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(path.string()));
        // The inner lookup is the fallback for the outer one. For a PNG file that means
        // "image-png" first and "image-x-generic" if the theme lacks it.
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    }
    if (icon.isNull()) return imageNamed("SettingsApplicationIcon", {iconSize, iconSize});
    // Asks for 24 by 24 at a pixel ratio of 2, so up to 48 by 48 real pixels, to stay sharp on
    // dense screens.
    return icon.pixmap(QSize(iconSize, iconSize), 2.0).toImage();
}

// Called again when a row widget is reused, so it replaces the path, the action, the icon and the
// title together.
void AppToKillCell::configure(const std::string& path, std::function<void()> action) {
    appPath = path;
    removeButtonAction = std::move(action);
    appIconView->setPixmap(QPixmap::fromImage(iconForFile(path)));
    // "/opt/foo.desktop" has its last slash at index 4 and shows "foo.desktop". A path without a
    // slash is shown as it is, and "/opt/foo/" leaves an empty name, so the full path is shown
    // instead.
    const auto slash = path.find_last_of('/');
    const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    setPlainTitle(titleLabel, name.empty() ? path : name);
}

// Does nothing until both configure() and the data source have filled the row. The path is removed
// before the action runs, because the action reloads the table from the stored list.
void AppToKillCell::removeButtonClicked() {
    if (!appPath || !killer) return;
    killer->removeApp(*appPath);
    // A copy: the action reloads the table, which may hand this row out again.
    if (auto action = removeButtonAction) action();
}

// ---- rows

PreferencesKillSwitchTableDataSource::PreferencesKillSwitchTableDataSource(TableView* tableView_,
                                                                           std::shared_ptr<AppKiller> killer_)
    : tableView(tableView_), killer(std::move(killer_)) {
    // The cell has to be registered under this name before viewForRow() asks the table to make
    // one.
    if (tableView_) tableView_->registerView(AppToKillCell::nibName, [] { return new AppToKillCell; });
}

int PreferencesKillSwitchTableDataSource::numberOfRows(TableView&) { return static_cast<int>(storedPaths().size()); }

int PreferencesKillSwitchTableDataSource::heightOfRow(TableView&, int) { return rowHeight; }

QWidget* PreferencesKillSwitchTableDataSource::viewForRow(TableView& table, int row) {
    const auto paths = storedPaths();
    // The list is read afresh here and may have shrunk since numberOfRows() answered. With three
    // stored paths, rows 0 to 2 are valid and row 3 gives no view.
    if (row < 0 || row >= static_cast<int>(paths.size())) return nullptr;
    QWidget* view = table.makeView(AppToKillCell::nibName);
    if (auto* cell = dynamic_cast<AppToKillCell*>(view)) {
        cell->killer = killer;
        // Holds the table weakly, as a row's action may be kept longer than the table itself.
        cell->configure(paths[static_cast<std::size_t>(row)], [weak = tableView] {
            if (weak) weak->reloadData();
        });
    }
    return view;
}

// ---- controller

PreferencesKillSwitchController::PreferencesKillSwitchController(std::shared_ptr<AppKiller> killer,
                                                                 core::LoggerDescriber::Ptr logger, QWidget* parent)
    : QWidget(parent),
      killer_(killer ? std::move(killer) : AppKiller::shared()),
      logger_(logger ? std::move(logger) : SharedServices::shared().appLogger()) {
    setObjectName("preferencesKillSwitchController");
    const auto parts = layOutListPane(this, strings::settingsKillSwitchAddApps(), [this] { addButtonAction(); });
    checkboxStackContainer = parts.checkboxStackContainer;
    scrollView = parts.scrollView;
    tableView = parts.tableView;
    addButton = parts.addButton;

    // Creating the data source registers the row cell, so this comes before the table is given the
    // source and reloaded.
    dataSource = std::make_shared<PreferencesKillSwitchTableDataSource>(tableView, killer_);
    tableView->setDataSource(dataSource);
    tableView->reloadData();
    checkboxCell =
        addCheckboxRow(checkboxStackContainer, strings::settingsKillSwitchCheckboxTitle(),
                       DefaultsKeys::userDefaults()->bool_(DefaultsKeys::killSwitchEnabled().keyPath),
                       [weak = QPointer<PreferencesKillSwitchController>(this)](bool on) {
                           if (weak) DefaultsKeys::userDefaults()->set(on, DefaultsKeys::killSwitchEnabled().keyPath);
                       });
}

std::optional<fs::path> PreferencesKillSwitchController::applicationsDirectory() {
    const char* variable = std::getenv("XDG_DATA_DIRS");
    // An unset and an empty variable are treated alike and fall back to the two standard folders.
    // The view refers to the environment's own text and copies nothing.
    std::string_view rest = variable && *variable ? variable : "/usr/local/share:/usr/share";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path directory(rest.substr(0, colon));
        // Cuts off the piece just read; after the last one the rest is empty and the loop ends.
        // For "share:/opt/share" the relative "share" is skipped and "/opt/share" is tested next.
        // An empty piece between two colons is not absolute either and is skipped too.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::error_code error;
        if (directory.is_absolute() && fs::is_directory(directory / "applications", error)) {
            return directory / "applications";
        }
    }
    return std::nullopt;
}

void PreferencesKillSwitchController::addButtonAction() {
    if (!window() || !window()->isVisible()) return;
    // The dialog is a child of the window, so if that window is destroyed the QPointer becomes
    // null and the next click builds a new dialog.
    if (!panel) {
        panel = new QFileDialog(window());
        panel->setObjectName("killSwitchPanel");
        // Our own dialog: a portal's answer would come from outside the window's modal session.
        panel->setOption(QFileDialog::DontUseNativeDialog);
        panel->setFileMode(QFileDialog::ExistingFiles);
        panel->setAcceptMode(QFileDialog::AcceptOpen);
        panel->setNameFilters({QStringLiteral("Applications (*.desktop)"), QStringLiteral("All files (*)")});
        // Runs only when the dialog is made, so opening it again does not force it back to this
        // folder.
        if (const auto directory = applicationsDirectory()) {
            panel->setDirectory(QString::fromStdString(directory->string()));
        }
        panel->setWindowModality(Qt::WindowModal);
        // The dialog belongs to the window and can outlive the pane; using the pane as context
        // drops the connection when the pane goes.
        QObject::connect(panel, &QFileDialog::filesSelected, this, [weak = QPointer(this)](const QStringList& files) {
            if (!weak) return;
            std::vector<std::string> paths;
            for (const auto& file : files) paths.push_back(file.toStdString());
            weak->addPaths(paths);
        });
    }
    // Returns at once. The choice arrives later through filesSelected, and cancelling adds
    // nothing.
    panel->open();
}

void PreferencesKillSwitchController::addPaths(const std::vector<std::string>& paths) {
    // A working copy that grows with each accepted path, so a repeat within one call is caught as
    // well: given the same new path twice, the first is added and the second is logged as already
    // held. Paths are compared as plain text, so two spellings of one file count as different.
    auto listed = storedPaths();
    std::vector<std::string> added;
    for (const auto& path : paths) {
        if (std::find(listed.begin(), listed.end(), path) != listed.end()) {
            logger_->info("Kill switch list already holds " + path);
        } else if (!killer_->programOf(path)) {
            logger_->warning("Kill switch cannot close " + path + ": no desktop entry or program it could tell apart");
        } else {
            added.push_back(path);
            listed.push_back(path);
        }
    }
    // Accepted paths go to the killer in a single call and in the order given, before the reload
    // reads the stored list again.
    if (!added.empty()) killer_->addApps(added);
    tableView->reloadData();
}

}  // namespace zelk::app
