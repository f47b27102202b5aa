/*
 * Supplies the rows that choose when and where to connect automatically: a switch, a connect-to
 * dropdown, a narrowing dropdown where one applies, and a separator. The target is kept in the
 * defaults per VPN protocol; it is read back, turned into menus with the help of the database, and
 * replaced through a change handler when the user chooses. After a choice the rows are rebuilt
 * from the defaults, so the handler must have stored the new target by the time it returns. A
 * protocol change triggers the same rebuild. The row count moves only between three and four, and
 * the table update depends on that.
 */
#include "ZelkVPN/preferences/PreferencesAutoConnectStatusDataSource.h"

#include <algorithm>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/sidebar/ServerSorting.h"
#include "ZelkVPN/sidebar/SidebarServices.h"

namespace zelk::app {

namespace {

using core::ConnectionTarget;
using Case = ConnectionTarget::Case;

/// A heading's section followed by the entries' section.
template <class T>
std::vector<std::vector<DropdownPresentable>> headed(const std::string& header, const std::vector<T>& items) {
    // Gives two sections even for an empty list, so a bare heading would remain. Callers that
    // don't want one must test the list first.
    return {{DropdownHeaderItem{header}}, {items.begin(), items.end()}};
}

void append(std::vector<std::vector<DropdownPresentable>>& sections,
            std::vector<std::vector<DropdownPresentable>> more) {
    for (auto& section : more) sections.push_back(std::move(section));
}

// Leaves categoryCity out. As countryOf() does not cover it either, such a target gets a narrowing
// menu with the recommended entry and an empty server list.
bool carriesCategory(Case targetCase) {
    return targetCase == Case::category || targetCase == Case::categoryServer || targetCase == Case::categoryCountry;
}

/// The country a server, city or country target names: {name, code}.
std::optional<std::pair<std::string, std::string>> countryOf(const ConnectionTarget& target) {
    // Quick and the category cases name no country here, even categoryCountry, whose menu is built
    // from its category instead.
    switch (target.targetCase()) {
        case Case::server: return std::pair{target.serverPayload()->countryName, target.serverPayload()->countryCode};
        case Case::city: return std::pair{target.cityPayload()->countryName, target.cityPayload()->countryCode};
        case Case::country: return std::pair{target.countryPayload()->name, target.countryPayload()->code};
        default: return std::nullopt;
    }
}

}  // namespace

// The rule is read through dbHelper_ before that pointer is moved into its member. C++ initializes
// members in the order of their declaration, so autoConnectRule has to stay declared ahead of
// dbHelper. The helper must not be null.
PreferencesAutoConnectStatusDataSource::PreferencesAutoConnectStatusDataSource(
    TableView* tableView, std::function<void(const core::ConnectionTarget&)> targetChangeHandler,
    std::function<void(bool)> ruleChangeHandler, core::DBHelper::Ptr dbHelper_)
    : autoConnectRule(dbHelper_->autoConnectConfig().connectRule),
      autoConnectRuleChangeHandler(std::move(ruleChangeHandler)),
      autoConnectTargetChangeHandler(std::move(targetChangeHandler)),
      dbHelper(std::move(dbHelper_)),
      tableView_(tableView) {}

// Setup that needs weak_from_this() is done here and not in the constructor, because it yields an
// empty pointer until a shared_ptr owns the object. Row closures made any earlier would never
// reach it.
PreferencesAutoConnectStatusDataSource::Ptr PreferencesAutoConnectStatusDataSource::create(
    TableView* tableView, std::function<void(const core::ConnectionTarget&)> autoConnectTargetChangeHandler,
    std::function<void(bool)> autoConnectRuleChangeHandler, core::DBHelper::Ptr dbHelper) {
    Ptr made(new PreferencesAutoConnectStatusDataSource(tableView, std::move(autoConnectTargetChangeHandler),
                                                        std::move(autoConnectRuleChangeHandler), std::move(dbHelper)));
    if (tableView) registerCells(*tableView, {"DropdownLeftTitle", CheckboxCell::nibName, SeparatorCell::nibName});
    // Targets and menus both depend on the protocol, so a change rebuilds the rows. The observer
    // holds a weak reference and does not keep the data source alive.
    made->protocolChange_ = platform::NotificationCenter::defaultCenter()->addObserver(
        NotificationNames::vpnProtocolDidChange(), nullptr,
        [weak = std::weak_ptr<PreferencesAutoConnectStatusDataSource>(made)](const platform::Notification&) {
            if (auto self = weak.lock()) self->recreateCellItems();
        });
    made->createCellItems();
    return made;
}

// Looks up the current protocol's entry in a dictionary of primary keys and lets the factory
// resolve it against the database. With an entry for one protocol only, switching to another gives
// none, and the rows fall back to quick. An entry that is not a string is passed on as an empty
// key.
std::optional<core::ConnectionTarget> PreferencesAutoConnectStatusDataSource::storedTarget() const {
    const auto targets =
        DefaultsKeys::userDefaults()->dictionary(DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    if (!targets) return std::nullopt;
    const auto found = targets->find(DefaultsKeys::currentVPNProtocol().rawValue());
    if (found == targets->end()) return std::nullopt;
    const auto* primaryKey = found->second.getIf<std::string>();
    return core::ConnectionTargetFactory::create(primaryKey ? *primaryKey : std::string(), *dbHelper);
}

// ---- rows

std::shared_ptr<CheckboxCellDTO> PreferencesAutoConnectStatusDataSource::switchItem() {
    auto item = std::make_shared<CheckboxCellDTO>();
    item->height = switchHeight;
    item->title = strings::autoConnectOnUntrustedWIFI();
    // Only onWiFiAndEthernet counts as on; any other rule shows the switch off.
    item->checkboxState =
        autoConnectRule == core::AutoConnectRule::onWiFiAndEthernet ? ControlState::on : ControlState::off;
    // Weak, because this object owns the row in cellItems; a strong pointer in the closure would
    // make a cycle and neither would be freed.
    item->onCheckboxValueChange = [weak = weak_from_this()](bool on) {
        if (auto self = weak.lock()) self->switchChanged(on);
    };
    return item;
}

void PreferencesAutoConnectStatusDataSource::createCellItems() {
    // Read once, so both dropdowns describe the same target.
    const auto stored = storedTarget();
    const auto weak = weak_from_this();
    std::vector<std::shared_ptr<const CellPresentable>> items{switchItem()};

    auto connectTo = std::make_shared<DropdownCellDTO>();
    connectTo->height = autoConnectDropdownHeight;
    connectTo->type = DropdownType::leftTitle(strings::autoConnectConnectTo());
    connectTo->dataSource = std::make_shared<ConnectionTargetDropdownDataSource>(
        firstDropdownSections(), DropdownCallback::legacyValue([weak](const SelectedDropdownValueDTO& value) {
            if (auto self = weak.lock()) self->firstDropdownChosen(value);
        }));
    // Nothing stored is treated as quick, which selects no entry by name.
    connectTo->selectedItem = firstDropdownSelectedItem(stored.value_or(ConnectionTarget::quick()));
    items.push_back(connectTo);

    // Quick has nothing to narrow. The list then has three rows, otherwise four, with the
    // narrowing dropdown at row 2 just before the separator.
    if (stored && stored->targetCase() != Case::quick) {
        auto narrowing = std::make_shared<DropdownCellDTO>();
        narrowing->height = countryDropdownHeight;
        narrowing->type = DropdownType::leftTitle("");
        narrowing->dataSource = std::make_shared<ConnectionTargetDropdownDataSource>(
            secondDropdownSections(*stored),
            DropdownCallback::legacyValue([weak](const SelectedDropdownValueDTO& value) {
                if (auto self = weak.lock()) self->secondDropdownChosen(value);
            }));
        narrowing->selectedItem = secondDropdownSelectedItem(*stored);
        items.push_back(narrowing);
    }

    auto separator = std::make_shared<SeparatorCellDTO>();
    separator->height = separatorHeight;
    separator->layoutType = SeparatorCellDTO::LayoutType::center;
    items.push_back(separator);
    // Only the description of the rows changes here. The table may still show the former number
    // until updateTableRows() compares the two.
    cellItems = std::move(items);
}

// The order matters: updateTableRows() works out what to insert or remove from the new list and
// the table's old count.
void PreferencesAutoConnectStatusDataSource::recreateCellItems() {
    createCellItems();
    updateTableRows();
}

void PreferencesAutoConnectStatusDataSource::reloadRow(int row) {
    if (!tableView_ || row < 0 || row >= static_cast<int>(cellItems.size())) return;
    QWidget* view = tableView_->viewAtRow(row);
    // A row without a view passes both casts as null and is skipped. The cell is reset before it
    // is filled, so that nothing of its former content remains.
    if (auto* cell = dynamic_cast<TableCellView*>(view)) cell->prepareForReuse();
    if (auto* cell = dynamic_cast<CellPresenting*>(view)) cell->configure(*cellItems[static_cast<std::size_t>(row)]);
}

// Brings the table to the new list with the smallest change, assuming the counts differ by one at
// most and that the row in question is the narrowing one.
void PreferencesAutoConnectStatusDataSource::updateTableRows() {
    if (!tableView_) return;
    const int descriptions = static_cast<int>(cellItems.size());
    const int rows = tableView_->numberOfRows();
    if (descriptions > rows) {
        // From three rows to four, 4 - 2 = 2: the narrowing row goes in before the separator.
        tableView_->insertRows({descriptions - 2});
    } else if (descriptions < rows) {
        // From four rows to three, 3 - 1 = 2: the same position, this time counted from the
        // shorter list.
        tableView_->removeRows({descriptions - 1});
    } else if (descriptions > narrowingRow + 1) {  // the narrowing row is shown
        reloadRow(descriptions - 2);
    }
    // The connect-to row follows the protocol and the stored target too: its view would
    // otherwise keep the menu of the protocol it was first filled for.
    reloadRow(1);
    if (auto* cell = dynamic_cast<CheckboxCell*>(tableView_->viewAtRow(0))) cell->configure(*switchItem());
}

// ---- the menus

std::vector<std::vector<DropdownPresentable>> PreferencesAutoConnectStatusDataSource::firstDropdownSections() const {
    const auto protocol = DefaultsKeys::currentVPNProtocol();
    std::vector<core::DBHelperServerCategory> specialty;
    // Standard is skipped because its countries get a section of their own below.
    for (const auto& category : core::DBHelperServerCategory::supported(protocol)) {
        if (category != core::DBHelperServerCategory::standard) specialty.push_back(category);
    }
    std::vector<std::vector<DropdownPresentable>> sections{
        {AutoConnectCountryDropdownItem{strings::settingsRecommendedCountry()}}};
    append(sections, headed(strings::sideBarSpecialtyServers(), dbHelper->categoriesFrom(specialty)));
    append(sections, headed(strings::serversListCountries(),
                            dbHelper->countries(protocol, {core::DBHelperServerCategory::standard}, "")));
    return sections;
}

std::vector<std::vector<DropdownPresentable>> PreferencesAutoConnectStatusDataSource::secondDropdownSections(
    const core::ConnectionTarget& stored) const {
    // Offers what lies beneath the first choice. A category target lists that category's countries
    // and servers; a server, city or country target lists the cities and standard servers of its
    // country. If the category's name is not recognized, countryOf() finds nothing either and both
    // lists stay empty.
    const auto protocol = DefaultsKeys::currentVPNProtocol();
    std::vector<core::Country> countries;
    std::vector<core::City> cities;
    std::vector<core::Server> servers;
    const auto category = carriesCategory(stored.targetCase())
                              ? core::DBHelperServerCategory::category(stored.categoryPayload()->name)
                              : std::nullopt;
    if (category) {
        countries = dbHelper->countries(protocol, {*category}, "");
        servers = dbHelper->servers(protocol, {*category}, "");
    } else if (const auto country = countryOf(stored)) {
        // Cities are looked up by the country's name but servers by its code, which is why
        // countryOf() returns both.
        cities = dbHelper->citiesByCountryName(country->first);
        servers = dbHelper->serversWithCountryCode(protocol, country->second, "standard");
    }
    // Stable, so servers the predicate ranks equal keep the order the database gave them.
    std::stable_sort(servers.begin(), servers.end(), serverSortPredicate);

    std::vector<std::vector<DropdownPresentable>> sections{
        {AutoConnectServerDropdownItem{strings::settingsRecommendedServer()}}};
    if (!countries.empty()) append(sections, headed(strings::serversListCountries(), countries));
    // A single city is no choice.
    if (cities.size() > 1) append(sections, headed(strings::serversListRegions(), cities));
    // Added without a check, unlike the two above, so the server heading appears even when no
    // server was found.
    append(sections, headed(strings::serversListServers(), servers));
    return sections;
}

std::optional<std::string> PreferencesAutoConnectStatusDataSource::firstDropdownSelectedItem(
    const core::ConnectionTarget& stored) {
    // Gives the broader half of the target, while secondDropdownSelectedItem() gives the narrower.
    // A categoryCountry target selects its category here and its country there; a city target
    // selects its country here and the city there.
    switch (stored.targetCase()) {
        case Case::server: return stored.serverPayload()->countryName;
        case Case::city: return stored.cityPayload()->countryName;
        case Case::country: return stored.countryPayload()->name;
        case Case::category:
        case Case::categoryServer:
        case Case::categoryCountry: return stored.categoryPayload()->name;
        case Case::categoryCity:
        case Case::quick: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> PreferencesAutoConnectStatusDataSource::secondDropdownSelectedItem(
    const core::ConnectionTarget& stored) {
    // Country and category targets give none, since nothing beneath them has been picked yet.
    switch (stored.targetCase()) {
        case Case::server:
        case Case::categoryServer: return stored.serverPayload()->name;
        case Case::city: return stored.cityPayload()->name;
        case Case::categoryCountry: return stored.countryPayload()->name;
        default: return std::nullopt;
    }
}

// Combines the stored target with an entry of the second menu without losing the first menu's
// choice. A quick entry takes the narrowing back: a stored city becomes its country, a stored
// categoryServer its plain category.
core::ConnectionTarget PreferencesAutoConnectStatusDataSource::narrowedTarget(
    const core::ConnectionTarget& stored, const core::ConnectionTarget& chosen) const {
    const bool quick = chosen.targetCase() == Case::quick;
    switch (stored.targetCase()) {
        case Case::server:
        case Case::city: {
            if (!quick) return chosen;
            // Only server and city targets get here, and countryOf() has a value for both, so it
            // can be dereferenced. If the country is not found, the quick target itself is
            // returned and the narrowing row goes away.
            const auto country = storedCountry(*dbHelper, countryOf(stored)->second);
            return country ? ConnectionTarget::country(*country) : chosen;
        }
        case Case::country: return quick ? stored : chosen;
        case Case::category:
        case Case::categoryServer:
        case Case::categoryCountry: {
            // The category is kept and any earlier narrowing dropped: categoryServer followed by a
            // country gives categoryCountry, with no trace of the server.
            const auto& category = *stored.categoryPayload();
            if (chosen.targetCase() == Case::server)
                return ConnectionTarget::categoryServer(category, *chosen.serverPayload());
            if (chosen.targetCase() == Case::country) {
                return ConnectionTarget::categoryCountry(category, *chosen.countryPayload());
            }
            // Quick lands here, and so does any other entry a category cannot be combined with,
            // such as a city.
            return ConnectionTarget::category(category);
        }
        case Case::categoryCity:
        case Case::quick: return stored;
    }
    return stored;
}

// ---- choices

void PreferencesAutoConnectStatusDataSource::switchChanged(bool on) {
    // Only turning on needs a signed-in user; turning off goes straight to the handler.
    if (on) {
        const auto session = routeServices().userSession();
        if (!session || !session->user()) {
            routes::open(Route::zelkAuth());
            if (tableView_) {
                if (auto* cell = dynamic_cast<CheckboxCell*>(tableView_->viewAtRow(0))) {
                    // The rule has not changed, so the cell is filled from it again; otherwise it
                    // would stay ticked although nothing was turned on.
                    cell->configure(*switchItem());
                }
            }
            return;
        }
    }
    autoConnectRuleChangeHandler(on);
}

void PreferencesAutoConnectStatusDataSource::firstDropdownChosen(const SelectedDropdownValueDTO& value) {
    // The handler runs first because the rebuild reads the stored target. Going from a country to
    // quick, for instance, takes the list from four rows to three.
    autoConnectTargetChangeHandler(value.target);
    recreateCellItems();
}

void PreferencesAutoConnectStatusDataSource::secondDropdownChosen(const SelectedDropdownValueDTO& value) {
    // Read again at the time of the choice, not captured when the menu was built, because the
    // protocol may have changed since. Without a target there is nothing to narrow and the choice
    // is dropped.
    const auto stored = storedTarget();
    if (!stored) return;
    autoConnectTargetChangeHandler(narrowedTarget(*stored, value.target));
    recreateCellItems();
}

}  // namespace zelk::app
