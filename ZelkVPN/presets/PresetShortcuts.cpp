/*
 * Lets the user edit a preset's shortcuts as table rows, with at most one row at a time turned
 * into a text field. The data source owns the rows and the index of the edited one; adding,
 * removing and editing change these first, then tell the responder and reload the table, which
 * asks viewForRow for fresh cells. Typed text goes from the edit cell through ShortcutInput::parse
 * to endEditing, which updates the row or removes it if it has no shortcut. Loaded icons come back
 * separately and find their rows by URL. setUp has to run first, since add and remove do nothing
 * without a table.
 */
#include "ZelkVPN/presets/PresetShortcuts.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {

const QColor evenRowColour(0xF9, 0xFA, 0xF9);
const QColor editCellColour(0x20, 0x58, 0x7F);

// Gives an empty string for text that is all whitespace. Otherwise both ends are inclusive, hence
// the + 1: two spaces, "a.com" and a newline give first 2, last 6 and a length of 5.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

// Sets the palette and the fill flag on every call, also without a colour, because a reused cell
// may still carry the tint of its former row.
void setBackground(QWidget* cell, const std::optional<QColor>& colour) {
    QPalette colours = cell->palette();
    colours.setColor(QPalette::Window, colour.value_or(Qt::transparent));
    cell->setPalette(colours);
    cell->setAutoFillBackground(colour.has_value());
}

}  // namespace

// ---- ShortcutInput

ShortcutInput::URLParsingError::URLParsingError()
    : std::runtime_error(localizedString("settingsAddShortcutURLError")) {}

ShortcutInput::ShortcutInput(std::optional<core::Shortcut> shortcut) { setShortcut(std::move(shortcut)); }

// The one place that changes the shortcut, so the icon image stays in step with it. No shortcut
// gives a null image.
void ShortcutInput::setShortcut(std::optional<core::Shortcut> shortcut) {
    shortcut_ = std::move(shortcut);
    iconImage_ = shortcut_ ? shortcutIconImage(*shortcut_, IconTheme::current()) : QImage();
}

// An unchanged link keeps the present shortcut together with its loaded icon. If no shortcut can
// be made from the new link, the old one stays, so a caller has to check shortcut() afterwards.
void ShortcutInput::update(const platform::URL& url) {
    if (shortcut_ && shortcut_->url() == url) return;
    if (auto made = core::Shortcut::init(std::nullopt, url, std::nullopt)) setShortcut(std::move(made));
}

std::optional<platform::URL> ShortcutInput::validatedURL(const std::string& text) {
    auto url = platform::URL::makeAbsolute(text);
    // Typed links may not point at files; file shortcuts enter the list through add() instead.
    if (!url || url->scheme().empty() || url->isFileURL()) return std::nullopt;
    // A link that nothing opens would be kept and then do nothing when clicked.
    if (!ShortcutOpener::canOpenLink(*url)) return std::nullopt;
    if (url->host().find('.') != std::string::npos) return url;
    if (url->scheme() == "http" || url->scheme() == "https") return std::nullopt;
    return url;
}

platform::URL ShortcutInput::parse(const std::string& text) {
    const std::string link = trimmed(text);
    if (auto url = validatedURL(link)) return *url;
    if (auto url = validatedURL("http://" + link)) return *url;
    throw URLParsingError();
}

// ---- cells

PresetShortcutDisplayCell::PresetShortcutDisplayCell() {
    setObjectName("PresetShortcutDisplayCell");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 8, 0);
    row->setSpacing(10);
    imageView = new QLabel(this);
    imageView->setFixedSize(16, 16);
    imageView->setScaledContents(true);
    titleView = new QLabel(this);
    titleView->setObjectName("titleView");
    // Titles are not written by the app, and a QLabel would by default render text that looks like
    // markup.
    titleView->setTextFormat(Qt::PlainText);
    titleView->setFont(systemFont(13));
    setTextColor(titleView, QColor(0x33, 0x3B, 0x40));
    row->addWidget(imageView);
    row->addWidget(titleView, 1);
    row->addWidget(removeButton);
}

void PresetShortcutDisplayCell::configure(const Configuration& configuration) {
    removeCallback = configuration.removeCallback;
    setBackground(this, configuration.backgroundColour);
    imageView->setPixmap(QPixmap::fromImage(configuration.image));
    // Long titles (a 10,000-character link) elide instead of widening the row.
    titleView->setText(
        titleView->fontMetrics().elidedText(QString::fromStdString(configuration.title), Qt::ElideMiddle, 480));
    beginEditingCallback = configuration.beginEditingCallback;
    // The callback is missing for file shortcuts, so the cursor shows which rows can be edited in
    // place.
    setCursor(beginEditingCallback ? Qt::IBeamCursor : Qt::ArrowCursor);
}

// Both callbacks can carry a row number, and a waiting cell must not act on a row that has since
// moved or gone.
void PresetShortcutDisplayCell::prepareForReuse() {
    removeCallback = nullptr;
    beginEditingCallback = nullptr;
}

// The queued block holds its own copy of the callback, because the cell may be reused, and its
// member cleared, before the block runs. Without a callback the click gets the ordinary cell
// handling.
void PresetShortcutDisplayCell::mousePressEvent(QMouseEvent* event) {
    if (!beginEditingCallback) {
        TableCellView::mousePressEvent(event);
        return;
    }
    // Later, on the main queue: the click ends before the row turns into a field.
    platform::DispatchQueue::main()->async([callback = beginEditingCallback] { callback(); });
    event->accept();
}

PresetShortcutEditCell::PresetShortcutEditCell() {
    setObjectName("PresetShortcutEditCell");
    setBackground(this, editCellColour);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    textField = new PreferencesTextField(this);
    textField->setObjectName("shortcutTextField");
    textField->setPlaceholderText(QString::fromStdString(localizedString("settingsAddShortcutURLPlaceholder")));
    errorLabel = new QLabel(this);
    errorLabel->setObjectName("shortcutErrorLabel");
    errorLabel->setFont(systemFont(10));
    setTextColor(errorLabel, QColor(0xFF, 0xD2, 0xD1));
    errorLabel->hide();
    column->addWidget(textField);
    column->addWidget(errorLabel);
    row->addLayout(column, 1);
    row->addWidget(removeButton);
    textField->finishEditingCallback = [this](const std::string& text) {
        // A field that leaves the screen with its row reports nothing.
        if (isVisible()) validateAndCommit(text);
    };
    textField->cancelEditingCallback = [this] { cancelEditing(); };
    // Typing takes away the old error at once and passes the text on, so the data source can
    // refill the field if the table is reloaded during the edit.
    textField->changeCallback = [this] {
        clearError();
        if (configuration_.changeCallback) configuration_.changeCallback(textField->text().toStdString());
    };
}

// Clears the error as well, since a reused cell may still show the one from its previous edit.
void PresetShortcutEditCell::configure(Configuration configuration) {
    configuration_ = std::move(configuration);
    removeCallback = configuration_.removeCallback;
    textField->setText(QString::fromStdString(configuration_.text));
    clearError();
}

// With an empty configuration, a late event from the text field has no effect: validation stops
// without a validator, and the end and change callbacks are tested before use.
void PresetShortcutEditCell::prepareForReuse() {
    configuration_ = {};
    removeCallback = nullptr;
}

// Takes the focus whenever the cell appears, so the user can type at once, also after a reload has
// replaced the cell during an edit.
void PresetShortcutEditCell::showEvent(QShowEvent* event) {
    PresetShortcutBaseCell::showEvent(event);
    textField->setFocus(Qt::OtherFocusReason);
}

// The validator refuses text by throwing. The message then appears under the field, the edit stays
// open and the result is false. True means that the text was accepted and the end callback, if
// set, has been called.
bool PresetShortcutEditCell::validateAndCommit(const std::string& text) {
    if (!configuration_.validator) return false;
    std::optional<platform::URL> url;
    try {
        url = configuration_.validator(text);
    } catch (const std::exception& error) {
        errorLabel->setText(QString::fromStdString(error.what()));
        if (!isError_) {
            isError_ = true;
            errorLabel->show();
        }
        return false;
    }
    // Called through a local copy: ending the edit reloads the table, which may reset this cell's
    // configuration while the callback is still running.
    if (const auto end = configuration_.endEditingCallback) end(url);
    return true;
}

// Empty text counts as giving up, not as an error. Spaces are not empty here: they go to the
// validator, where parse trims them to nothing and throws, so the edit stays open and false is
// returned.
bool PresetShortcutEditCell::commitEditing() {
    const std::string text = textField->text().toStdString();
    if (text.empty()) {
        if (const auto end = configuration_.endEditingCallback) end(std::nullopt);
        return true;
    }
    return validateAndCommit(text);
}

// Passing no URL discards the typed text: a row that had a link keeps it, and a new empty row is
// removed.
void PresetShortcutEditCell::cancelEditing() {
    if (const auto end = configuration_.endEditingCallback) end(std::nullopt);
}

void PresetShortcutEditCell::clearError() {
    if (!isError_) return;
    isError_ = false;
    errorLabel->hide();
}

// ---- the data source

PreferencesPresetsEditShortcutsDataSource::Ptr PreferencesPresetsEditShortcutsDataSource::make(
    core::IconLoadManaging::Ptr iconLoadManager) {
    Ptr made(new PreferencesPresetsEditShortcutsDataSource(std::move(iconLoadManager)));
    // Registration takes a shared pointer to the object, which does not exist until construction
    // is over, so it cannot move into the constructor. A null manager is accepted; icons are then
    // not requested.
    if (made->iconLoadManager_) made->iconLoadManager_->addWeakIconDataManager(made);
    return made;
}

void PreferencesPresetsEditShortcutsDataSource::setUp(QWidget* container, QScrollArea* scrollView,
                                                      const std::vector<core::Shortcut>& shortcuts) {
    // A second call would append the same shortcuts again and add another table.
    if (tableView_) return;
    scrollView_ = scrollView;
    for (const auto& shortcut : shortcuts) shortcuts_.push_back(std::make_shared<ShortcutInput>(shortcut));
    // shared_from_this() needs an object already owned by a shared_ptr, which make() provides.
    auto* table = new EditShortuctsTableView(shared_from_this(), container->width());
    table->setObjectName("EditShortuctsTableView");
    // The table never scrolls by itself: layoutChanged() makes it as tall as its content, and the
    // surrounding scroll view does the scrolling.
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->allowsSelection = false;
    table->registerView("PresetShortcutDisplayCell", [] { return new PresetShortcutDisplayCell; });
    table->registerView("PresetShortcutEditCell", [] { return new PresetShortcutEditCell; });
    auto* layout = qobject_cast<QVBoxLayout*>(container->layout());
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(table);
    // Has to be set before layoutChanged(), which sizes the table through this member.
    tableView_ = table;
    table->reloadData();
    layoutChanged();
}

// Ending an edit also drops the typed text and the detached cell, so neither leaks into the next
// edit. Passing a row leaves both alone, which lets add() move a running edit to its new index
// without losing input.
void PreferencesPresetsEditShortcutsDataSource::setEditingRow(std::optional<int> row) {
    editingRow_ = row;
    if (!row) {
        editingText_.reset();
        detachedEditCell_ = nullptr;
    }
    if (const auto responder = shortcutEditingResponder.lock()) responder->setShortcutEditing(row.has_value());
}

void PreferencesPresetsEditShortcutsDataSource::layoutChanged() {
    if (tableView_) tableView_->setFixedHeight(std::max(tableView_->contentHeight(), 0));
    if (scrollView_ && scrollView_->widget()) scrollView_->widget()->adjustSize();
}

// No shortcut means a new empty row for a typed link, refused while another row is edited. A given
// shortcut may arrive during an edit. Duplicates are dropped silently, compared by URL.
void PreferencesPresetsEditShortcutsDataSource::add(const std::optional<core::Shortcut>& shortcut) {
    if (!tableView_ || (!shortcut && editingRow_)) return;
    const auto sameURL = [&shortcut](const std::shared_ptr<ShortcutInput>& row) {
        const auto& existing = row->shortcut();
        if (!existing || !shortcut) return !existing && !shortcut;
        return existing->url() == shortcut->url();
    };
    if (std::any_of(shortcuts_.begin(), shortcuts_.end(), sameURL)) return;
    if (!shortcut) {
        editingRow_ = 0;
    } else if (editingRow_) {
        // The new row goes in at the front and pushes the edited one down: an edit in row 2
        // continues in row 3. The index must be right before the reload, as viewForRow picks the
        // edit cell by it.
        editingRow_ = *editingRow_ + 1;
    }
    setEditingRow(editingRow_);
    shortcuts_.insert(shortcuts_.begin(), std::make_shared<ShortcutInput>(shortcut));
    // An empty row counts as a link, here and in remove(). One that is opened and abandoned
    // therefore adds 1 to linksAdded and 1 to linksRemoved, which cancel out.
    if (!shortcut || !shortcut->isFileURL()) {
        ++editingStats_.linksAdded;
    } else {
        ++editingStats_.appsAdded;
    }
    tableView_->reloadData();
    layoutChanged();
    // For the first row of an empty list this stays empty, and reloadRows() then just informs the
    // responder.
    std::vector<int> rows;
    for (int row = 1; row < static_cast<int>(shortcuts_.size()); ++row) {
        if (row != editingRow_) rows.push_back(row);
    }
    reloadRows(rows);
}

void PreferencesPresetsEditShortcutsDataSource::remove(int row) {
    if (!tableView_ || row < 0 || row >= static_cast<int>(shortcuts_.size())) return;
    // During an edit, the edited row is the one that can go. With row 2 in edit, remove(0) is
    // ignored, so the stored index cannot come to point at another row.
    if (editingRow_ && *editingRow_ != row) return;
    // A reference into the row, so it has to be read before the erase below.
    const auto& removed = shortcuts_[static_cast<std::size_t>(row)]->shortcut();
    if (!removed || !removed->isFileURL()) {
        ++editingStats_.linksRemoved;
    } else {
        ++editingStats_.appsRemoved;
    }
    setEditingRow(std::nullopt);
    shortcuts_.erase(shortcuts_.begin() + row);
    tableView_->reloadData();
    layoutChanged();
    std::vector<int> rows(shortcuts_.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
    reloadRows(rows);
}

// The click arrives here through the main queue, when the rows may already have changed or another
// edit may have begun; hence the checks. File rows are kept out by viewForRow, not by this method.
void PreferencesPresetsEditShortcutsDataSource::beginEditing(int row) {
    if (editingRow_ || row < 0 || row >= static_cast<int>(shortcuts_.size())) return;
    setEditingRow(row);
    reloadRows({row});
}

void PreferencesPresetsEditShortcutsDataSource::endEditing(const std::optional<platform::URL>& url) {
    if (!editingRow_ || *editingRow_ >= static_cast<int>(shortcuts_.size())) return;
    const int row = *editingRow_;
    // Cleared before anything else, so the reload draws a display row and a second end report for
    // the same edit, such as one from a field losing focus, is ignored at the top.
    setEditingRow(std::nullopt);
    auto& input = *shortcuts_[static_cast<std::size_t>(row)];
    if (!url) {
        if (!input.shortcut()) {
            remove(row);
            return;
        }
    } else {
        input.update(*url);
        // A changed link starts without an icon, so the manager is prompted to look for something
        // to load.
        if (iconLoadManager_) iconLoadManager_->checkNextLoad();
        // A link no shortcut takes leaves a row without one: it goes like an empty new row.
        if (!input.shortcut()) {
            remove(row);
            return;
        }
    }
    reloadRows({row});
}

// The responder hears of each call, even with no rows. The indexes merely decide whether to
// reload: any entry reloads the whole table.
void PreferencesPresetsEditShortcutsDataSource::reloadRows(const std::vector<int>& rows) {
    if (const auto responder = shortcutEditingResponder.lock()) responder->shortcutsDidChange();
    if (rows.empty() || !tableView_) return;
    tableView_->reloadData();
}

int PreferencesPresetsEditShortcutsDataSource::numberOfRows(TableView&) { return static_cast<int>(shortcuts_.size()); }

int PreferencesPresetsEditShortcutsDataSource::heightOfRow(TableView&, int) { return rowHeight; }

QWidget* PreferencesPresetsEditShortcutsDataSource::viewForRow(TableView& table, int row) {
    if (row < 0 || row >= static_cast<int>(shortcuts_.size())) return nullptr;
    // Cell callbacks hold the data source weakly, so a cell that outlives it does nothing when
    // clicked and does not keep it alive.
    const std::weak_ptr<PreferencesPresetsEditShortcutsDataSource> weak = weak_from_this();
    const auto& input = *shortcuts_[static_cast<std::size_t>(row)];
    if (editingRow_ == row) {
        auto* cell = dynamic_cast<PresetShortcutEditCell*>(table.makeView("PresetShortcutEditCell"));
        if (!cell) return nullptr;
        PresetShortcutEditCell::Configuration configuration;
        // Looks up the edited row at the time of the click instead of capturing it, since add()
        // can shift the row while a detached cell lives on.
        configuration.removeCallback = [weak] {
            if (const auto self = weak.lock(); self && self->editingRow_) self->remove(*self->editingRow_);
        };
        // Text already typed wins over the stored link, so a reload in mid-edit loses nothing. A
        // new row starts empty.
        configuration.text =
            editingText_.value_or(input.shortcut() ? input.shortcut()->url().absoluteString() : std::string());
        configuration.validator = [](const std::string& text) { return ShortcutInput::parse(text); };
        configuration.endEditingCallback = [weak](const std::optional<platform::URL>& url) {
            if (const auto self = weak.lock()) self->endEditing(url);
        };
        configuration.changeCallback = [weak](const std::string& text) {
            if (const auto self = weak.lock()) self->editingText_ = text;
        };
        cell->configure(std::move(configuration));
        return cell;
    }
    if (!input.shortcut()) return nullptr;
    auto* cell = dynamic_cast<PresetShortcutDisplayCell*>(table.makeView("PresetShortcutDisplayCell"));
    if (!cell) return nullptr;
    PresetShortcutDisplayCell::Configuration configuration;
    // Rows count from 0, so the first, third and fifth are tinted.
    if (row % 2 == 0) configuration.backgroundColour = evenRowColour;
    // Capturing the number works because each insertion and removal reloads the table, which gives
    // the cells new callbacks.
    configuration.removeCallback = [weak, row] {
        if (const auto self = weak.lock()) self->remove(row);
    };
    configuration.image = input.iconImage();
    configuration.title = input.shortcut()->localizedTitle();
    if (!input.shortcut()->isFileURL()) {
        configuration.beginEditingCallback = [weak, row] {
            if (const auto self = weak.lock()) self->beginEditing(row);
        };
    }
    cell->configure(configuration);
    return cell;
}

// Gives access to the running edit even when the table has no cell for its row. The detached cell
// is built by viewForRow, so it starts with the text typed so far. Null without an edit or a
// table.
PresetShortcutEditCell* PreferencesPresetsEditShortcutsDataSource::editingCell() {
    if (!editingRow_ || !tableView_) return nullptr;
    if (auto* shown = dynamic_cast<PresetShortcutEditCell*>(tableView_->viewAtRow(*editingRow_))) return shown;
    // Out of view: one cell for the edit, kept until it ends.
    if (!detachedEditCell_) {
        detachedEditCell_ = dynamic_cast<PresetShortcutEditCell*>(viewForRow(*tableView_, *editingRow_));
    }
    return detachedEditCell_.data();
}

// Offers the first web link in list order that has no icon yet, and nothing when none is left.
// Files and other schemes are passed over.
std::optional<platform::URL> PreferencesPresetsEditShortcutsDataSource::getNextIconLoadURL() {
    for (const auto& input : shortcuts_) {
        const auto& shortcut = input->shortcut();
        if (!shortcut || shortcut->iconData) continue;
        const auto& scheme = shortcut->url().scheme();
        if (scheme == "https" || scheme == "http") return shortcut->url();
    }
    return std::nullopt;
}

// Matches by URL, as rows may have moved since the load began; an icon for a link that was edited
// meanwhile finds no row and is dropped. Each matching shortcut is copied, given the icon and
// stored through setShortcut(), which rebuilds its image.
void PreferencesPresetsEditShortcutsDataSource::didLoadIcon(const platform::URL& originalURL,
                                                            const std::optional<core::Data>& iconData) {
    std::vector<int> rows;
    for (std::size_t i = 0; i < shortcuts_.size(); ++i) {
        auto shortcut = shortcuts_[i]->shortcut();
        if (!shortcut || !(shortcut->url() == originalURL)) continue;
        shortcut->iconData = iconData;
        shortcuts_[i]->setShortcut(std::move(shortcut));
        // If the edited row is the sole match, the list stays empty and the table is not reloaded,
        // which leaves the text field undisturbed.
        if (static_cast<int>(i) != editingRow_) rows.push_back(static_cast<int>(i));
    }
    reloadRows(rows);
}

}  // namespace zelk::app
