/*
 * Builds the edit screen for one preset and turns what is entered there into a stored preset. The
 * constructor picks the protocols to offer, creates the protocol and target selector and runs
 * setUpView, which fills the widgets from the initial preset or leaves them at their defaults for
 * a new one. A suggestion click writes into the selector, and a manual choice there moves the
 * suggestion back to the first segment. Shortcut rows live in a data source that reports back
 * through a responder. Saving commits the link under edit, writes the preset and returns to the
 * list.
 */
#include "ZelkVPN/presets/PreferencesPresetsEditController.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/PlainText.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

const QColor labelColour(0x33, 0x3B, 0x40);
const QColor secondaryColour(0x98, 0x9C, 0x9F);
const QColor accentColour(0x20, 0x58, 0x7F);

using Suggestion = core::Preset::Suggestion;
using Transport = xpc::VPNProtocol::CommunicationProtocol;

QLabel* makeLabel(QWidget* parent, const std::string& text, int size, const QColor& colour,
                  QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    setPlainTitle(label, text);
    label->setFont(systemFont(size, weight));
    setTextColor(label, colour);
    // Wrapping lets a long translation grow downwards instead of forcing the column wider.
    label->setWordWrap(true);
    return label;
}

/// A box with a 1 px border of `colour`, corner radius 4.
QWidget* makeBox(QWidget* parent, const char* name) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_StyledBackground);
    // The selector matches on the object name set above, so only the box itself gets the border; a
    // bare "border" rule would also be inherited by the widgets placed inside it.
    box->setStyleSheet(QString("#%1 { border: 1px solid #D1D1D4; border-radius: 4px; background: white; }").arg(name));
    return box;
}

// No technology stands for the recommended entry. The menu items and the closed row both take
// their text from here, so the selected title matches the title of its menu item.
std::string protocolTitle(const std::optional<xpc::VPNProtocol>& technology) {
    return technology ? dropdownTitle(DropdownPresentable(*technology))
                      : localizedString("vpnProtocolSwitchRecommendedOption");
}

/// The protocol row's menu: the recommended entry, then the preferred technologies.
class ProtocolDropdownDataSource final : public DropdownDataSource {
public:
    ProtocolDropdownDataSource(std::vector<xpc::VPNProtocol> protocols,
                               std::function<void(const std::optional<xpc::VPNProtocol>&)> changed)
        : protocols_(std::move(protocols)), changed_(std::move(changed)) {}

    // With two protocols this gives four items: recommended, separator, first protocol, second
    // protocol. The separator is disabled so that it cannot be chosen.
    std::vector<DropdownMenuItem> sections() override {
        std::vector<DropdownMenuItem> items;
        DropdownMenuItem recommended;
        recommended.title = protocolTitle(std::nullopt);
        recommended.action = [changed = changed_] { changed(std::nullopt); };
        items.push_back(recommended);
        DropdownMenuItem separator;
        separator.isSeparator = true;
        separator.enabled = false;
        items.push_back(separator);
        for (const auto& protocol : protocols_) {
            DropdownMenuItem item;
            item.title = protocolTitle(protocol);
            // The callback and the protocol are copied into the action, so a menu item keeps
            // working even if this data source has been replaced by a refill in the meantime.
            item.action = [changed = changed_, protocol] { changed(protocol); };
            items.push_back(item);
        }
        return items;
    }

private:
    std::vector<xpc::VPNProtocol> protocols_;
    std::function<void(const std::optional<xpc::VPNProtocol>&)> changed_;
};

// Two empty values count as the same (both recommended), one empty and one set as different. Two
// set values are compared by technologyId alone, so the optional is not dereferenced until both
// are known to hold something.
bool sameTechnology(const std::optional<xpc::VPNProtocol>& a, const std::optional<xpc::VPNProtocol>& b) {
    if (!a || !b) return !a && !b;
    return a->technologyId() == b->technologyId();
}

}  // namespace

// ---- the protocol and target selector

ConnectionProtocolAndTargetSelectController::ConnectionProtocolAndTargetSelectController(
    ConnectionTargetDropdownItemProvider::Ptr provider, std::vector<xpc::VPNProtocol> preferredTechnologies_)
    : ConnectionTargetSelectController(std::move(provider)),
      protocolDropdown(fromNib<Dropdown>("DropdownLeftTitle")),
      preferredTechnologies(std::move(preferredTechnologies_)) {
    protocolDropdown->setObjectName("protocolDropdown");
    protocolDropdown->setFixedHeight(static_cast<int>(cellHeight));
    configureProtocolDropdown();
    // The target rows have no parent widget at this point, so if a technology is selected they are
    // only filled here, not shown. setUpView reloads them once they are in a layout.
    reloadDropdowns();
}

ConnectionProtocolAndTargetSelectController::~ConnectionProtocolAndTargetSelectController() {
    // Once the row sits in a layout its parent widget owns it, and the QPointer turns null when
    // that parent deletes it. Only a row that was not placed anywhere has to be deleted here;
    // deleting without the parent check would take it away from the widget that still shows it.
    if (protocolDropdown && !protocolDropdown->parent()) delete protocolDropdown.data();
}

// Reads selectedTechnology for the row's title, so callers set the technology first and fill the
// row afterwards. The callback goes through a QPointer because the dropdown belongs to the widget
// tree and may outlive this controller.
void ConnectionProtocolAndTargetSelectController::configureProtocolDropdown() {
    QPointer<ConnectionProtocolAndTargetSelectController> self(this);
    DropdownCellDTO row;
    row.height = cellHeight;
    row.type = DropdownType::leftTitle(localizedString("settingsVPNProtocol"));
    row.dataSource = std::make_shared<ProtocolDropdownDataSource>(preferredTechnologies,
                                                                  [self](const std::optional<xpc::VPNProtocol>& item) {
                                                                      if (self) self->protocolDropdownChanged(item);
                                                                  });
    row.selectedItem = protocolTitle(selectedTechnology());
    protocolDropdown->configure(row);
}

void ConnectionProtocolAndTargetSelectController::refillProtocolDropdown() {
    protocolDropdown->prepareForReuse();
    configureProtocolDropdown();
}

void ConnectionProtocolAndTargetSelectController::protocolDropdownChanged(const std::optional<xpc::VPNProtocol>& item) {
    const auto& current = selectedTechnology();
    // Choosing what is already selected does nothing. Read it as: for a technology, return if the
    // current one exists and has the same raw value; for the recommended entry, return if there is
    // no current one. Going on would fire changeCallback and drop the chosen suggestion although
    // nothing changed.
    if (item ? current && current->rawValue() == item->rawValue() : !current) return;
    setSelectedTechnology(item);
    reloadDropdowns();
    // The callback is copied before the call, so it may replace or clear changeCallback without
    // destroying the function that is running.
    if (const auto changed = changeCallback) changed();
}

// Without a technology the recommended protocol is in effect and there is no target to choose, so
// both target rows are hidden. With one, the rows are filled again for it.
void ConnectionProtocolAndTargetSelectController::reloadDropdowns() {
    if (!selectedTechnology()) {
        firstDropdown->setVisible(false);
        secondDropdown->setVisible(false);
    } else {
        // A row not placed yet would open a window of its own when shown.
        if (firstDropdown->parentWidget()) ConnectionTargetSelectController::reloadDropdowns();
        else {
            // Fills the rows without touching their visibility; a later reload, after they have
            // been given a parent, takes the other branch.
            reloadFirstDropdown();
            reloadSecondDropdown();
        }
    }
    // Needed after both branches, because hiding or showing the target rows changes the height of
    // the content.
    layoutEnclosingScrollView();
}

// ---- the editor

/// The editor as its shortcuts list sees it: held weakly by the list, gone with the editor.
struct PreferencesPresetsEditController::Responder final : ShortcutEditing {
    explicit Responder(PreferencesPresetsEditController* editor) : editor_(editor) {}
    bool isShortcutEditing() const override { return editor_ && editor_->isShortcutEditing(); }
    void setShortcutEditing(bool editing) override {
        if (editor_) editor_->setShortcutEditing(editing);
    }
    void shortcutsDidChange() override {
        if (editor_) editor_->shortcutsDidChange();
    }
    // Turns null when the editor is destroyed. The calls above then do nothing, and
    // isShortcutEditing answers false.
    QPointer<PreferencesPresetsEditController> editor_;
};

// An empty preset means a new one; initialData_ keeps that distinction for the whole life of the
// editor, and the save button's title and savePreset both depend on it. The selector has to exist
// before setUpView runs, since that function places its rows.
PreferencesPresetsEditController::PreferencesPresetsEditController(std::optional<core::Preset> preset,
                                                                   core::AppStateManager::Ptr appStateManager_,
                                                                   core::DBHelper::Ptr dbHelper_,
                                                                   PresetEventsTracker::Ptr presetEventsTracker_,
                                                                   core::IconLoadManaging::Ptr iconLoadManager,
                                                                   PresetsServices services)
    : appStateManager(std::move(appStateManager_)),
      dbHelper(std::move(dbHelper_)),
      presetEventsTracker(std::move(presetEventsTracker_)),
      shortcutsListDataSource(PreferencesPresetsEditShortcutsDataSource::make(std::move(iconLoadManager))),
      services_(std::move(services)),
      initialData_(std::move(preset)) {
    setObjectName("PreferencesPresetsEditController");
    auto preferred = services_.preferredConnectionTechnologies ? services_.preferredConnectionTechnologies()
                                                               : std::vector<xpc::VPNProtocol>{};
    // The list must not be empty because front() is read below. With no service or an empty
    // answer, OpenVPN over UDP becomes the single choice.
    if (preferred.empty()) preferred.push_back(xpc::VPNProtocol::ovpn(Transport::udp));
    // The provider takes the first technology before the list is moved into the selector on the
    // next statement; swapping the two would read a moved-from vector.
    auto provider = std::make_shared<ConnectionTargetDropdownItemProvider>(dbHelper, preferred.front());
    connectionTargetSelectController =
        std::make_unique<ConnectionProtocolAndTargetSelectController>(std::move(provider), std::move(preferred));
    setUpView();
}

PreferencesPresetsEditController::~PreferencesPresetsEditController() = default;

// Creates the widgets from top to bottom and connects them as it goes. The widget pointers have no
// initial value, so a callback that could fire during construction must not reach a widget created
// further down; several steps below are ordered for that reason.
void PreferencesPresetsEditController::setUpView() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scrollView = new QScrollArea(this);
    scrollView->setObjectName("scrollView");
    scrollView->setFrameShape(QFrame::NoFrame);
    scrollView->setWidgetResizable(true);
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scrollView);
    auto* content = new QWidget;
    content->setObjectName("presetEditorContent");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);

    // 1. Name.
    nameInput = new QLineEdit(content);
    nameInput->setObjectName("nameInput");
    nameInput->setPlaceholderText(QString::fromStdString(localizedString("settingsPresetEditNamePlaceholder")));
    nameInput->setText(QString::fromStdString(initialData_ ? initialData_->name : std::string()));
    nameInput->setStyleSheet(
        "QLineEdit { color: #333B40; border: 1px solid #D1D1D4; border-radius: 3px; "
        "padding: 4px 6px; background: white; }");
    nameInput->setMinimumHeight(30);
    // Connected after the initial text is set. The handler touches saveButton, which does not
    // exist yet, so setting the text with the connection in place would use an uninitialised
    // pointer.
    QObject::connect(nameInput, &QLineEdit::textChanged, this, [this] { updateSaveButton(); });
    column->addWidget(nameInput);

    // 2. Suggestions.
    suggestionsTitle = makeLabel(content, localizedString("settingsPresetEditSuggestionsTitle"), 13, labelColour);
    suggestionSegments = new SegmentedControl(content);
    suggestionSegments->setObjectName("suggestionSegments");
    // The order is part of the data: a segment's index is the numeric value of the preset's
    // suggestion. It is cast to an index below, turned back in savePreset, and tested as 2 and 3
    // in applySuggestion, so reordering the titles means changing all of these.
    suggestionSegments->setSegments({localizedString("settingsPresetEditSuggestionCustom"),
                                     localizedString("settingsPresetEditSuggestionBrowsing"),
                                     localizedString("settingsPresetEditSuggestionSpeed"),
                                     localizedString("settingsPresetEditSuggestionDownload")});
    if (initialData_) suggestionSegments->setSelectedIndex(static_cast<int>(initialData_->usedSuggestion));
    QPointer<PreferencesPresetsEditController> weak(this);
    suggestionSegments->clickAction = [weak](int) {
        if (weak) weak->applySuggestion();
    };
    column->addWidget(suggestionsTitle);
    column->addWidget(suggestionSegments);

    // 3-5. Protocol, target and Sentrel.
    settingsTitle = makeLabel(content, localizedString("settingsPresetEditConfigBoxTitle"), 11, secondaryColour);
    settingsBox = makeBox(content, "settingsBox");
    settingsStackView = new QVBoxLayout(settingsBox);
    settingsStackView->setContentsMargins(12, 8, 12, 8);
    settingsStackView->setSpacing(4);
    auto& selector = *connectionTargetSelectController;
    if (initialData_) {
        // The technology goes in before the rows are refilled, because the protocol row takes its
        // title from it and reloadDropdowns uses it to decide whether the target rows are needed.
        selector.setSelectedTechnology(initialData_->technology);
        selector.refillProtocolDropdown();
        selector.reloadDropdowns();
        if (dbHelper) {
            // A preset stores only the key of its target, so the target itself is looked up in the
            // database. Without a database the selector keeps the target it already had.
            selector.itemProvider->setConnectionTarget(
                core::ConnectionTargetFactory::create(initialData_->connectionTargetPrimaryKey, *dbHelper));
        }
        selector.reloadDropdowns();
    }
    settingsStackView->addWidget(selector.protocolDropdown);
    settingsStackView->addWidget(selector.firstDropdown);
    settingsStackView->addWidget(selector.secondDropdown);
    // The earlier reloads ran while the rows had no parent and could only fill them. Now that the
    // layout has placed them in settingsBox, this one can go through the base class and show them.
    selector.reloadDropdowns();
    // Installed after the stored values are in, so filling the rows cannot reset the stored
    // suggestion. From here on a manual choice makes the preset a custom one, which is segment 0.
    selector.changeCallback = [weak] {
        if (weak) weak->suggestionSegments->setSelectedIndex(0);
    };
    if (initialData_) sentrelEnabled_ = initialData_->sentrel;
    sentrelSwitch = new CheckboxCellSubtitle;
    sentrelSwitch->setObjectName("sentrelSwitch");
    CheckboxCellSubtitleDTO sentrel;
    sentrel.height = 55;
    sentrel.title = localizedString("settingsSentrel");
    sentrel.subtitle = localizedString("settingsSentrelSubtitle");
    sentrel.checkboxState = sentrelEnabled_ ? ControlState::on : ControlState::off;
    // The member, not the checkbox, is what savePreset reads, so each change has to be copied over
    // here.
    sentrel.onCheckboxValueChange = [weak](bool on) {
        if (weak) weak->sentrelEnabled_ = on;
    };
    sentrelSwitch->configure(sentrel);
    sentrelSwitch->setFixedHeight(55);
    settingsStackView->addWidget(sentrelSwitch);
    column->addWidget(settingsTitle);
    column->addWidget(settingsBox);

    // 6. Shortcuts heading.
    auto* separator = new QFrame(content);
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet("color: #EDEFF1;");
    shortcutsTile =
        makeLabel(content, localizedString("settingsPresetEditShortcutsTitle"), 14, labelColour, QFont::Medium);
    shortcutsSubtitle = makeLabel(content, localizedString("settingsPresetEditShortcutsSubtitle"), 11, secondaryColour);
    column->addSpacing(6);
    column->addWidget(separator);
    column->addWidget(shortcutsTile);
    column->addWidget(shortcutsSubtitle);

    // 7-8. The shortcuts box: its header with the add buttons, then the rows.
    shortcutsBox = makeBox(content, "shortcutsBox");
    auto* boxColumn = new QVBoxLayout(shortcutsBox);
    boxColumn->setContentsMargins(1, 1, 1, 1);
    boxColumn->setSpacing(0);
    auto* header = new QWidget(shortcutsBox);
    header->setObjectName("shortcutsBoxHeader");
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 6, 8, 6);
    addShortcutTitle = makeLabel(header, "", 13, labelColour);
    addShortcutTitle->setObjectName("addShortcutTitle");
    const auto addButton = [this, header](const std::string& title, const char* name) {
        ZelkButtonConfiguration configuration;
        ZelkButtonConfiguration::TitleConfiguration text{systemFont(14), title, accentColour, Qt::AlignCenter};
        configuration.contentsType =
            ZelkButtonConfiguration::ImageAndTitle{imageNamed("SettingsTabOtherAppsActive", QSize(14, 14)),
                                                   ZelkButtonConfiguration::ImagePosition::right, text};
        configuration.backgroundType = ZelkButtonConfiguration::ImageBackground{""};
        configuration.cornerRadius = 2;
        configuration.widthPadding = 6;
        auto* button = new ZelkButton(configuration, header);
        button->setObjectName(name);
        return button;
    };
    addShortcutAppButton = addButton(localizedString("settingsAddShortcutAppButton"), "addShortcutAppButton");
    addShortcutWebButton = addButton(localizedString("settingsAddShortcutWebButton"), "addShortcutWebButton");
    addShortcutAppButton->clickAction = [weak] {
        if (weak) weak->pickApplication();
    };
    addShortcutWebButton->clickAction = [weak] {
        // Adds a row that has no shortcut yet. It counts towards the maximum at once, but
        // savePreset leaves it out if it still has none by then.
        if (weak) weak->shortcutsListDataSource->add(std::nullopt);
    };
    headerRow->addWidget(addShortcutTitle, 1);
    headerRow->addWidget(addShortcutAppButton);
    headerRow->addWidget(addShortcutWebButton);
    boxColumn->addWidget(header);
    shortcutsBoxContent = new QWidget(shortcutsBox);
    shortcutsBoxContent->setObjectName("shortcutsBoxContent");
    shortcutsBoxContent->resize(520, 0);
    boxColumn->addWidget(shortcutsBoxContent);
    column->addWidget(shortcutsBox);
    // A new preset and a stored one without a shortcut list both start with no rows.
    shortcutsListDataSource->setUp(
        shortcutsBoxContent, scrollView,
        initialData_ && initialData_->shortcuts ? *initialData_->shortcuts : std::vector<core::Shortcut>{});

    // 9. Save and cancel.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    ZelkButtonConfiguration cancel;
    cancel.contentsType = ZelkButtonConfiguration::OnlyTitle{ZelkButtonConfiguration::TitleConfiguration{
        systemFont(14), localizedString("cancel"), accentColour, Qt::AlignCenter}};
    cancel.backgroundType = ZelkButtonConfiguration::ImageBackground{""};
    cancelButton = new ZelkButton(cancel, content);
    cancelButton->setObjectName("cancelButton");
    // Leaves for the list without saving. It needs only the route function, so it holds no
    // reference to the editor.
    cancelButton->clickAction = [openRoute = services_.openRoute] {
        if (openRoute) openRoute(Route::preferences(PreferencesToolbarItem::presets(PresetsScreen::list())));
    };
    saveButton = new ZelkButton(ZelkButtonConfiguration::title(localizedString(
                                    initialData_ ? "settingsSavePresetExisting" : "settingsSavePresetNew")),
                                content);
    saveButton->setObjectName("saveButton");
    saveButton->clickAction = [weak] {
        if (weak) weak->saveClicked();
    };
    buttons->addWidget(cancelButton);
    buttons->addWidget(saveButton);
    saveErrorLabel = makeLabel(content, localizedString("somethingWentWrong") + " " + localizedString("tryAgain"), 12,
                               QColor(0xF8, 0x5F, 0x5D));
    saveErrorLabel->setObjectName("saveErrorLabel");
    saveErrorLabel->setAlignment(Qt::AlignRight);
    saveErrorLabel->hide();
    column->addSpacing(6);
    column->addLayout(buttons);
    column->addWidget(saveErrorLabel);
    column->addStretch(1);
    // The content widget was created without a parent; the scroll area takes ownership of it here.
    scrollView->setWidget(content);

    // 10.
    responder_ = std::make_shared<Responder>(this);
    // Attached after setUp, so the initial rows are not reported through it. That is why
    // shortcutsDidChange is called by hand below, where the buttons and the title it updates all
    // exist.
    shortcutsListDataSource->shortcutEditingResponder = responder_;
    updateSaveButton();
    shortcutsDidChange();
}

// Locks the name field while a shortcut row is being edited and releases it afterwards, so only
// one text is under edit at a time.
void PreferencesPresetsEditController::setShortcutEditing(bool editing) {
    isShortcutEditing_ = editing;
    nameInput->setReadOnly(editing);
    nameInput->setEnabled(!editing);
}

void PreferencesPresetsEditController::shortcutsDidChange() {
    // Counts rows, including those that have no shortcut yet, so an unfinished row also takes up
    // one of the places.
    const int rows = static_cast<int>(shortcutsListDataSource->shortcuts().size());
    addShortcutAppButton->setEnabled(rows < maximumShortcuts);
    addShortcutWebButton->setEnabled(rows < maximumShortcuts);
    std::string title = localizedString("settingsAddShortcutTitle");
    // Two rows give "(2/6)" after the title and no rows give the bare title. At six rows it reads
    // "(6/6)" and both add buttons are off.
    if (rows > 0) title += " (" + std::to_string(rows) + "/" + std::to_string(maximumShortcuts) + ")";
    setPlainTitle(addShortcutTitle, title);
}

void PreferencesPresetsEditController::updateSaveButton() {
    // A name of nothing but spaces counts as empty. savePreset trims in the same way, so the
    // stored name is not empty when saving starts from the enabled button.
    saveButton->setEnabled(!nameInput->text().trimmed().isEmpty());
}

// Segments 0 and 1 select the recommended protocol, 2 selects OpenVPN over UDP, and 3 selects
// OpenVPN over TCP together with a P2P target. In each case the technology is set first, then the
// protocol row is refilled and the target rows are reloaded.
void PreferencesPresetsEditController::applySuggestion() {
    int index = suggestionSegments->selectedIndex();
    // An index outside the four segments is treated as custom.
    if (index >= 4 || index < 0) index = 0;
    auto& selector = *connectionTargetSelectController;
    const auto recommended = [&selector] {
        selector.setSelectedTechnology(std::nullopt);
        selector.refillProtocolDropdown();
        selector.reloadDropdowns();
    };
    if (index <= 1) return recommended();
    const auto candidate = xpc::VPNProtocol::ovpn(index == 2 ? Transport::udp : Transport::tcp);
    const auto& preferred = selector.preferredTechnologies;
    // A technology that is missing from the protocol row's menu must not be selected. If the
    // preferred list holds just UDP, for example, segment 3 asks for TCP, finds no match and falls
    // back to the recommended entry.
    const bool offered = std::any_of(preferred.begin(), preferred.end(), [&candidate](const xpc::VPNProtocol& p) {
        return p.rawValue() == candidate.rawValue();
    });
    if (!offered) return recommended();
    selector.setSelectedTechnology(candidate);
    selector.refillProtocolDropdown();
    selector.reloadDropdowns();
    // Speed is finished once the protocol is set. Only download goes on to pick a target, and that
    // needs the database.
    if (index == 2 || !dbHelper) return;
    const auto supported = core::DBHelperServerCategory::supported(candidate);
    // If TCP has no P2P servers, the protocol is still kept and no target is picked here.
    if (std::find(supported.begin(), supported.end(), core::DBHelperServerCategory::p2p) == supported.end()) return;
    const auto categories = dbHelper->categoriesFrom({core::DBHelperServerCategory::p2p});
    // Takes the first P2P category found in the database, or quick connect when the database has
    // none.
    selector.select(
        categories.empty() ? core::ConnectionTarget::quick() : core::ConnectionTarget::category(categories.front()),
        true);
}

// Asks for an application and adds it as a row. Each step can end without a result: no picker,
// nothing chosen, a path that gives no URL, or a URL that gives no shortcut. The list then stays
// as it was.
void PreferencesPresetsEditController::pickApplication() {
    if (!services_.pickApplication) return;
    const auto chosen = services_.pickApplication(this);
    if (!chosen) return;
    const auto url = platform::URL::fileURL(*chosen);
    if (!url) return;
    if (auto shortcut = core::Shortcut::init(std::nullopt, *url, std::nullopt)) shortcutsListDataSource->add(shortcut);
}

void PreferencesPresetsEditController::saveClicked() {
    // The link under edit is committed before savePreset collects the rows, otherwise the typed
    // text would be missing from the preset. A missing cell or a refused commit stops the save and
    // keeps the editor open.
    if (shortcutsListDataSource->editingRow()) {
        auto* cell = shortcutsListDataSource->editingCell();
        if (!cell || !cell->commitEditing()) return;
    }
    if (!savePreset()) {
        saveErrorLabel->show();
        return;
    }
    if (services_.openRoute)
        services_.openRoute(Route::preferences(PreferencesToolbarItem::presets(PresetsScreen::list())));
}

// Collects the values from the widgets, writes them and only then prompts and reports, so a
// refused write has no effect outside the editor.
bool PreferencesPresetsEditController::savePreset() {
    const auto& selector = *connectionTargetSelectController;
    const core::ConnectionTarget target = selector.selectedConnectionTarget();
    const std::string name = nameInput->text().trimmed().toStdString();
    const auto suggestion = core::Preset::suggestion(suggestionSegments->selectedIndex()).value_or(Suggestion::custom);
    const auto technology = selector.selectedTechnology();
    std::vector<core::Shortcut> shortcuts;
    for (const auto& row : shortcutsListDataSource->shortcuts()) {
        // Rows still without a shortcut are skipped, so the stored list can be shorter than the
        // list on screen.
        if (row->shortcut()) shortcuts.push_back(*row->shortcut());
    }
    const bool isNew = !initialData_;
    bool connectionChanged = false;
    // An existing preset is copied rather than built anew, which keeps its UUID; isPresetInUse
    // compares by it. Only one side of the choice is evaluated, so for an existing preset the
    // shortcuts have not been moved yet and can be moved in below.
    core::Preset preset =
        isNew ? core::Preset(name, suggestion, technology, target.primaryKey(), sentrelEnabled_, std::move(shortcuts))
              : *initialData_;
    if (!isNew) {
        // Has to be compared before the new values are assigned below, or old and new would be
        // equal. Name, suggestion and shortcuts are left out because they do not affect the
        // connection: renaming a preset in use brings no reconnect question.
        connectionChanged = preset.connectionTargetPrimaryKey != target.primaryKey() ||
                            !sameTechnology(preset.technology, technology) || preset.sentrel != sentrelEnabled_;
        preset.name = name;
        preset.usedSuggestion = suggestion;
        preset.technology = technology;
        preset.connectionTargetPrimaryKey = target.primaryKey();
        preset.sentrel = sentrelEnabled_;
        preset.shortcuts = std::move(shortcuts);
    }
    // The second argument tells the store whether the preset already exists there. Without a
    // database the save counts as failed.
    if (!dbHelper || !dbHelper->write(preset, !isNew)) return false;
    saveErrorLabel->hide();
    if (connectionChanged) showReconnectAlert(preset);
    if (presetEventsTracker) {
        presetEventsTracker->trackPresetSaved(preset, target, isNew, shortcutsListDataSource->editingStats());
    }
    return true;
}

bool PreferencesPresetsEditController::isPresetInUse(const core::Preset& preset) const {
    // Being connected through a preset is not enough, since it may be a different one. The last
    // connection intent tells which, and an intent without a preset matches nothing.
    if (!appStateManager || !appStateManager->isConnectedUsingPreset()) return false;
    const auto intent = core::LastConnectionIntent::current();
    return intent && intent->presetUUID && *intent->presetUUID == preset.uuid();
}

void PreferencesPresetsEditController::showReconnectAlert(const core::Preset& preset) {
    if (!isPresetInUse(preset)) return;
    QWidget* shownOn = window();
    if (!shownOn || !shownOn->isVisible()) return;
    // The answer comes after the editor has left: the question keeps what it needs.
    askOnWindow(shownOn, QMessageBox::Critical, "presetReconnectAlert", "alertPresetReconnectTitle",
                "alertPresetReconnectMessage", "alertPresetReconnectButton", "alertPresetReconnectLaterButton",
                [preset, services = services_, window = QPointer<QWidget>(shownOn)](bool reconnect) {
                    // Works on copies of the preset and the services. The window is held through a
                    // QPointer, which gives null if it was closed before the answer or before a
                    // connect error is shown.
                    if (!reconnect || !services.connectPreset) return;
                    try {
                        services.connectPreset(preset, ConnectSource::preferencesPreset);
                    } catch (const std::exception& error) {
                        if (services.showConnectError) services.showConnectError(window.data(), error, preset);
                    }
                });
}

}  // namespace zelk::app
