/*
 * Lets the user switch custom DNS on or off and edit the list of server addresses, both kept in
 * the user defaults. The data source keeps no copy of the list: it reads the stored one for each
 * request, changes it and writes it back. An edit travels from the field through its row's
 * handler, which knows the row by index, to the data source. The row added by the Add button
 * exists as a flag until an address is confirmed in it. Leaving the pane drops that row first and
 * then the invalid entries.
 */
#include "ZelkVPN/preferences/PreferencesDnsController.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkAppCore/api/Location.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

namespace {

// A list that was never stored reads as empty, so callers need no case of their own for it.
std::vector<std::string> storedAddresses() {
    return DefaultsKeys::userDefaults()
        ->stringArray(DefaultsKeys::customDNS().keyPath)
        .value_or(std::vector<std::string>{});
}

// Replaces the whole stored list, so callers pass every entry that is to stay.
void storeAddresses(const std::vector<std::string>& addresses) {
    platform::DefaultsList values(addresses.begin(), addresses.end());
    DefaultsKeys::userDefaults()->set(platform::DefaultsValue(std::move(values)), DefaultsKeys::customDNS().keyPath);
}

bool isCommittable(const QString& text) { return !text.isEmpty() && core::IPValidator::validate(text.toStdString()); }

}  // namespace

// ---- a row

DnsCell::DnsCell() {
    titleTextField = new SettingsTextField(this);
    titleTextField->setObjectName("titleTextField");
    titleTextField->installEventFilter(this);
    setTextColor(titleTextField, ThemeColor::primaryText());
    // `textEdited` reports the user's edits but not `setText`, so filling the field in `configure`
    // or rewriting it in `controlTextDidChange` does not start the filter again.
    QObject::connect(titleTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    // `editingFinished` comes on Return and on loss of focus, whatever the text is, so
    // `onDnsTextChange` has to check the text itself.
    QObject::connect(titleTextField, &QLineEdit::editingFinished, this, [this] { onDnsTextChange(); });
    removeButton = makeRowRemoveButton(this);
    QObject::connect(removeButton, &QPushButton::clicked, this, [this] { removeButtonClicked(); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);
    row->addWidget(titleTextField, 1);
    row->addWidget(removeButton);
}

// Text and both handlers are overwritten together, so a cell configured again answers for its new
// row and not for the former one.
void DnsCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const DNSInputCellDTO*>(&item);
    if (!dto) fatalError("DnsCell: DTO type is different!");
    titleTextField->setText(QString::fromStdString(dto->dnsValue));
    titleTextField->setReadOnly(false);
    onValueChange = dto->onValueChange;
    onRemoveButtonAction = dto->onRemoveButtonAction;
    updateBorderColor();
}

void DnsCell::controlTextDidChange() {
    const QString text = titleTextField->text();
    QString cleaned;
    for (const QChar c : text) {
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')) cleaned.append(c);
    }
    // `setText` moves the cursor to the end, so its place is worked out first. Pasting "x1y.2"
    // into an empty field leaves the cursor at 5; two characters are dropped, giving "1.2" and
    // cursor 3. The clamp to 0 covers dropped characters that stood after the cursor.
    if (cleaned != text) {
        const int cursor = titleTextField->cursorPosition() - static_cast<int>(text.size() - cleaned.size());
        titleTextField->setText(cleaned);
        titleTextField->setCursorPosition(std::max(0, cursor));
    }
    updateBorderColor();
}

void DnsCell::updateBorderColor() {
    titleTextField->setBorderColor(isCommittable(titleTextField->text()) ? titleTextField->defaultColor
                                                                         : titleTextField->warningColor);
}

bool DnsCell::textShouldEndEditing() {
    updateBorderColor();
    return isCommittable(titleTextField->text());
}

void DnsCell::onDnsTextChange() {
    if (!textShouldEndEditing()) return;
    // The handler is called through a copy: it can reload the table, and configuring this cell
    // during that call would replace the member while it runs.
    if (auto action = onValueChange) action(titleTextField->text().toStdString());
}

void DnsCell::removeButtonClicked() {
    if (auto action = onRemoveButtonAction) action();
}

bool DnsCell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == titleTextField) {
        // Returning true consumes the key, so Escape neither reaches the field nor closes a
        // surrounding dialog.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            updateBorderColor();
            return true;
        }
        // A field that is already hidden, as when its pane goes away, must not claim the focus
        // back.
        if (event->type() == QEvent::FocusOut && isVisible()) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // Another window or a menu may take the focus; within the window the field keeps it.
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && !textShouldEndEditing()) {
                // The focus change is still in progress here, so taking it back waits for the next
                // turn of the event loop. The field is the timer's context object: if it is
                // destroyed before then, the call is dropped. Visibility is checked again because
                // it may have changed meanwhile.
                QTimer::singleShot(0, titleTextField, [field = titleTextField] {
                    if (field->isVisible()) field->setFocus(Qt::OtherFocusReason);
                });
            }
        }
    }
    return TableCellView::eventFilter(watched, event);
}

// ---- rows

PreferencesDnsTableDataSource::PreferencesDnsTableDataSource(TableView* tableView_) : tableView(tableView_) {
    // Registered under the same name that `viewForRow` asks for.
    if (tableView_) tableView_->registerView(DnsCell::nibName, [] { return new DnsCell; });
}

std::vector<DNSInputCellDTO> PreferencesDnsTableDataSource::cellItems() {
    auto addresses = storedAddresses();
    if (placeholderShown_) addresses.emplace_back(placeholder);
    std::vector<DNSInputCellDTO> items;
    // The handlers may outlive the data source, so they hold it weakly and then do nothing. This
    // needs the object to be owned by a `shared_ptr`; otherwise the weak pointer is empty from the
    // start.
    const std::weak_ptr<PreferencesDnsTableDataSource> weak = weak_from_this();
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        DNSInputCellDTO item;
        item.dnsValue = addresses[index];
        // The index is the row's position when the record was made. After entries shift, the rows
        // have to be rebuilt before their handlers are right again.
        item.onValueChange = [weak, index](const std::string& text) {
            if (const auto self = weak.lock()) self->updateValue(text, index);
        };
        item.onRemoveButtonAction = [weak, index] {
            if (const auto self = weak.lock()) self->removeValue(index);
        };
        items.push_back(std::move(item));
    }
    return items;
}

// Must agree with the number of records from `cellItems`, or rows would be missing or stay
// unconfigured.
int PreferencesDnsTableDataSource::numberOfRows(TableView&) {
    return static_cast<int>(storedAddresses().size()) + (placeholderShown_ ? 1 : 0);
}

int PreferencesDnsTableDataSource::heightOfRow(TableView&, int) { return rowHeight; }

QWidget* PreferencesDnsTableDataSource::viewForRow(TableView& table, int row) {
    QWidget* view = table.makeView(DnsCell::nibName);
    const auto items = cellItems();
    // A row outside the current records gets its view back unconfigured.
    if (auto* cell = dynamic_cast<DnsCell*>(view); cell && row >= 0 && row < static_cast<int>(items.size())) {
        cell->configure(items[static_cast<std::size_t>(row)]);
    }
    return view;
}

void PreferencesDnsTableDataSource::addPlaceholder() {
    removePlaceholder();
    placeholderShown_ = true;
    if (tableView) tableView->reloadData();
}

// Does not reload: `addPlaceholder` and `viewDidDisappear` both go on to a reload of their own.
void PreferencesDnsTableDataSource::removePlaceholder() { placeholderShown_ = false; }

void PreferencesDnsTableDataSource::removeInvalidAddresses() {
    auto addresses = storedAddresses();
    std::erase_if(addresses, [](const std::string& address) { return !core::IPValidator::validate(address); });
    storeAddresses(addresses);
    if (tableView) tableView->reloadData();
}

void PreferencesDnsTableDataSource::updateValue(const std::string& text, std::size_t index) {
    auto addresses = storedAddresses();
    // The placeholder's index equals the stored count. With two entries it is row 2; confirming an
    // address makes the stored count 3 and clears the flag, so there are still three rows and
    // index 2 now means the stored entry. That is why no reload is needed there, while dropping
    // the untouched row does need one.
    if (placeholderShown_ && index == addresses.size()) {
        // The placeholder row: an address becomes a stored entry, the untouched text goes.
        placeholderShown_ = false;
        if (text == placeholder) {
            if (tableView) tableView->reloadData();
        } else {
            addresses.push_back(text);
            storeAddresses(addresses);
        }
        return;
    }
    // Comes from a row whose entry or placeholder is already gone, so it is ignored.
    if (index >= addresses.size()) return;
    // The placeholder text never overwrites a stored entry; it removes the entry when that is
    // itself the placeholder.
    if (text != placeholder) {
        addresses[index] = text;
        storeAddresses(addresses);
    } else if (addresses[index] == placeholder) {
        addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(index));
        storeAddresses(addresses);
        if (tableView) tableView->reloadData();
    }
}

void PreferencesDnsTableDataSource::removeValue(std::size_t index) {
    auto addresses = storedAddresses();
    if (placeholderShown_ && index == addresses.size()) {
        placeholderShown_ = false;
    } else if (index < addresses.size()) {
        addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(index));
        storeAddresses(addresses);
    } else {
        return;
    }
    // Removing row 0 of three turns rows 1 and 2 into 0 and 1, while their handlers still hold the
    // old indexes; the reload makes new ones.
    if (tableView) tableView->reloadData();
}

// ---- controller

PreferencesDnsController::PreferencesDnsController(std::optional<std::vector<AnalyticsTrackable::Ptr>> eventHandlers,
                                                   QWidget* parent)
    : QWidget(parent), eventHandlers_(eventHandlers ? std::move(*eventHandlers) : routeServices().eventHandlers()) {
    setObjectName("preferencesDnsController");
    const auto parts = layOutListPane(this, strings::settingsDnsAddButtonTitle(), [this] { addButtonAction(); });
    checkboxStackContainer = parts.checkboxStackContainer;
    scrollView = parts.scrollView;
    tableView = parts.tableView;
    addButton = parts.addButton;

    // Created with `make_shared` because the row handlers rely on `weak_from_this`, and before the
    // reload, which asks it for rows.
    dataSource = std::make_shared<PreferencesDnsTableDataSource>(tableView);
    tableView->setDataSource(dataSource);
    tableView->reloadData();
    checkboxCell = addCheckboxRow(checkboxStackContainer, strings::settingsDnsCheckboxTitle(),
                                  DefaultsKeys::userDefaults()->integer(DefaultsKeys::enableCustomDNS().keyPath) != 0,
                                  [weak = QPointer<PreferencesDnsController>(this)](bool on) {
                                      if (weak) weak->checkboxChanged(on);
                                  });
}

PreferencesDnsController::~PreferencesDnsController() {
    // The table goes with this pane: the list is cleaned, not shown again.
    dataSource->tableView = nullptr;
    // Covers a pane destroyed without being hidden first. After an earlier hide, a second pass
    // finds nothing more to drop.
    viewDidDisappear();
}

void PreferencesDnsController::checkboxChanged(bool on) {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::enableCustomDNS().keyPath;
    defaults->set(std::int64_t{on ? 1 : 0}, key);
    // The value is read back so that the event reports what is stored. The former value is taken
    // to be its opposite: switching on gives "from 0 to 1".
    const bool stored = defaults->integer(key) != 0;
    track(eventHandlers_, TrackingEvent::appUsage({Constants::Analytics::Event::Action::changedState, std::nullopt,
                                                   std::string("CustomDNS setting changed from ") +
                                                       (stored ? "0" : "1") + " to " + (stored ? "1" : "0"),
                                                   std::nullopt}));
}

void PreferencesDnsController::addButtonAction() { dataSource->addPlaceholder(); }

void PreferencesDnsController::viewDidDisappear() {
    // The flag is cleared first, so the reload in the next call no longer shows the placeholder
    // row.
    dataSource->removePlaceholder();
    dataSource->removeInvalidAddresses();
}

// When `PreferencesController::select` hides the frame, the event is not spontaneous, so the list
// is cleaned at the tab change, before the pane is destroyed.
void PreferencesDnsController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides its panes too; that is no leaving.
    if (!event->spontaneous()) viewDidDisappear();
}

}  // namespace zelk::app
