#pragma once

#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// One DNS server row: the address as the field shows it and what its edits and its
/// remove button do.
struct DNSInputCellDTO final : CellPresentable {
    double height = 60;
    std::string dnsValue;
    std::function<void(const std::string&)> onValueChange;
    std::function<void()> onRemoveButtonAction;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "DnsCell"; }
};

/// A DNS server row: an address field that takes only digits and dots, its border red
/// while the text is no address, and a remove button. An empty or invalid text cannot
/// be committed: the field keeps the focus, Escape is taken and goes no further.
class DnsCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "DnsCell";
    DnsCell();

    /// Takes only a `DNSInputCellDTO`; any other record stops the process.
    void configure(const CellPresentable& item) override;

    /// Drops every character but digits and dots, then updates the border.
    void controlTextDidChange();
    /// Updates the border; whether the text may be committed.
    bool textShouldEndEditing();
    /// The field's action: hands its text to `onValueChange`.
    void onDnsTextChange();
    void removeButtonClicked();
    /// Sets the border from the text: the warning colour when empty or no address.
    void updateBorderColor();

    SettingsTextField* titleTextField;
    QPushButton* removeButton;
    std::function<void(const std::string&)> onValueChange;
    std::function<void()> onRemoveButtonAction;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/// The rows of the DNS list: the stored "customDNS" entries, read afresh on every call,
/// and, after Add, one placeholder row of the pane's own at the end. The placeholder
/// is never stored: confirming an address in it appends the address; confirming it
/// untouched or removing it drops the row.
class PreferencesDnsTableDataSource final : public TableViewDataSource,
                                            public std::enable_shared_from_this<PreferencesDnsTableDataSource> {
public:
    static constexpr const char* placeholder = "0.0.0.0";
    static constexpr int rowHeight = 40;

    /// Registers `DnsCell` on the table (held weakly).
    explicit PreferencesDnsTableDataSource(TableView* tableView);

    /// One record per stored entry, then the placeholder's when shown.
    std::vector<DNSInputCellDTO> cellItems();
    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

    /// Shows the placeholder row (one at most, always last) and reloads.
    void addPlaceholder();
    /// Drops the placeholder row.
    void removePlaceholder();
    /// Removes the stored entries that are no address and reloads.
    void removeInvalidAddresses();
    /// A committed text for row `index`.
    void updateValue(const std::string& text, std::size_t index);
    void removeValue(std::size_t index);

    bool isPlaceholderShown() const { return placeholderShown_; }

    QPointer<TableView> tableView;

private:
    bool placeholderShown_ = false;
};

/// The custom DNS tab: the switch ("enableCustomDNS") and the list of addresses ("customDNS").
class PreferencesDnsController : public QWidget {
public:
    /// `eventHandlers` hear the switch's changes; none: the router's.
    explicit PreferencesDnsController(std::optional<std::vector<AnalyticsTrackable::Ptr>> eventHandlers = std::nullopt,
                                      QWidget* parent = nullptr);
    /// Leaving the pane keeps no placeholder nor any invalid entry.
    ~PreferencesDnsController() override;

    void addButtonAction();
    void viewDidDisappear();

    QWidget* checkboxStackContainer;
    CheckboxCell* checkboxCell = nullptr;
    QFrame* scrollView = nullptr;
    PlainTableView* tableView;
    KillSwitchAddButtonCell* addButton;
    std::shared_ptr<PreferencesDnsTableDataSource> dataSource;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void checkboxChanged(bool on);
    std::vector<AnalyticsTrackable::Ptr> eventHandlers_;
};

}  // namespace zelk::app
