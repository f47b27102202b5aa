#pragma once

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/Shortcut.h"
#include "ZelkAppCore/database/IconLoadManaging.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/sidebar/PresetRowViews.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// One row of a preset's shortcuts list: its shortcut (none for a new link row that has
/// no link yet) and the icon it shows.
class ShortcutInput {
public:
    /// A text that is no link the list takes; what() is the text shown under the field.
    class URLParsingError : public std::runtime_error {
    public:
        enum class Case { invalidInput };
        URLParsingError();
    };

    explicit ShortcutInput(std::optional<core::Shortcut> shortcut);

    const std::optional<core::Shortcut>& shortcut() const { return shortcut_; }
    /// Recomputes the icon.
    void setShortcut(std::optional<core::Shortcut> shortcut);
    /// Null without a shortcut.
    const QImage& iconImage() const { return iconImage_; }

    /// An edited link: nothing when it is the row's link; otherwise a new shortcut (fresh
    /// uuid, no icon) when the URL makes one.
    void update(const platform::URL& url);

    /// The link a text stands for: trimmed, taken as it is when valid, else with "http://"
    /// in front. Throws URLParsingError otherwise.
    static platform::URL parse(const std::string& text);
    /// None when the text is no absolute URL, has no scheme, is a file URL or a link the
    /// opener cannot open (`ShortcutOpener::canOpenLink`); a URL whose host has a dot;
    /// without one, none for exactly "http" and "https", the URL for any other scheme (mail).
    static std::optional<platform::URL> validatedURL(const std::string& text);

private:
    std::optional<core::Shortcut> shortcut_;
    QImage iconImage_;
};

/// The owner of a shortcuts list (the preset editor).
class ShortcutEditing {
public:
    virtual ~ShortcutEditing() noexcept = default;
    virtual bool isShortcutEditing() const = 0;
    virtual void setShortcutEditing(bool editing) = 0;
    /// After every change of the rows.
    virtual void shortcutsDidChange() = 0;
};

/// A stored shortcut: icon and title; a click on a link row starts its edit.
class PresetShortcutDisplayCell final : public PresetShortcutBaseCell {
public:
    struct Configuration {
        std::optional<QColor> backgroundColour;
        std::function<void()> removeCallback;
        QImage image;
        std::string title;
        std::function<void()> beginEditingCallback;
    };
    PresetShortcutDisplayCell();
    void configure(const Configuration& configuration);
    void prepareForReuse() override;

    QLabel* imageView;
    QLabel* titleView;
    std::function<void()> beginEditingCallback;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

/// A link under edit: the field, and the error under it while the text is no link.
class PresetShortcutEditCell final : public PresetShortcutBaseCell {
public:
    struct Configuration {
        std::function<void()> removeCallback;
        std::string text;
        std::function<platform::URL(const std::string&)> validator;
        std::function<void(const std::optional<platform::URL>&)> endEditingCallback;
        std::function<void(const std::string&)> changeCallback;
    };
    PresetShortcutEditCell();
    void configure(Configuration configuration);
    void prepareForReuse() override;

    /// Ends the edit with the field's text: an empty text ends it without a link. False
    /// when the text is no link (the error shows).
    bool commitEditing();
    bool validateAndCommit(const std::string& text);
    void cancelEditing();
    void clearError();
    bool isError() const { return isError_; }

    PreferencesTextField* textField;
    QLabel* errorLabel;

protected:
    void showEvent(QShowEvent* event) override;

private:
    Configuration configuration_;
    bool isError_ = false;
};

/// The rows of a preset's applications and links inside the editor: adding, editing in
/// place, removing, their website icons and the counts the editor reports. At most one
/// row is edited at a time; new rows go on top. Main thread only.
class PreferencesPresetsEditShortcutsDataSource final
    : public TableViewDataSource,
      public core::IconDataManaging,
      public std::enable_shared_from_this<PreferencesPresetsEditShortcutsDataSource> {
public:
    using Ptr = std::shared_ptr<PreferencesPresetsEditShortcutsDataSource>;
    static constexpr int rowHeight = 40;

    /// Registers with the icon load manager.
    static Ptr make(core::IconLoadManaging::Ptr iconLoadManager);

    /// Builds the table at the bottom of `container`; nothing when it exists already.
    void setUp(QWidget* container, QScrollArea* scrollView, const std::vector<core::Shortcut>& shortcuts);
    /// An application, or none for a new link row (taken only while no row is edited). A
    /// shortcut whose URL a row has already is not added.
    void add(const std::optional<core::Shortcut>& shortcut);
    void remove(int row);
    void beginEditing(int row);
    void endEditing(const std::optional<platform::URL>& url);
    void reloadRows(const std::vector<int>& rows);

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

    std::optional<platform::URL> getNextIconLoadURL() override;
    void didLoadIcon(const platform::URL& originalURL, const std::optional<core::Data>& iconData) override;

    const std::vector<std::shared_ptr<ShortcutInput>>& shortcuts() const { return shortcuts_; }
    const std::optional<int>& editingRow() const { return editingRow_; }
    const PresetEventsTracker::ShortcutEditingStats& editingStats() const { return editingStats_; }
    EditShortuctsTableView* tableView() const { return tableView_.data(); }
    /// The edit cell of the row under edit, made when needed; none without one.
    PresetShortcutEditCell* editingCell();

    std::weak_ptr<ShortcutEditing> shortcutEditingResponder;

private:
    explicit PreferencesPresetsEditShortcutsDataSource(core::IconLoadManaging::Ptr iconLoadManager)
        : iconLoadManager_(std::move(iconLoadManager)) {}
    void setEditingRow(std::optional<int> row);
    /// The table as tall as its rows, and the editor's page laid out again.
    void layoutChanged();

    core::IconLoadManaging::Ptr iconLoadManager_;
    QPointer<EditShortuctsTableView> tableView_;
    QPointer<QScrollArea> scrollView_;
    std::vector<std::shared_ptr<ShortcutInput>> shortcuts_;
    std::optional<int> editingRow_;
    /// What the field of the row under edit holds, kept over reloads.
    std::optional<std::string> editingText_;
    QPointer<PresetShortcutEditCell> detachedEditCell_;
    PresetEventsTracker::ShortcutEditingStats editingStats_;
};

}  // namespace zelk::app
