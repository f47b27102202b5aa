#pragma once

#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/uikit/Cells.h"

namespace zelk::app {

/// The other-applications tab: a card for each of the maker's other products, whose
/// button opens the product's page in the browser. Stores nothing.
class PreferencesOtherAppsController : public QWidget {
public:
    static constexpr int separatorHeight = 38;
    static constexpr auto category = Constants::Analytics::Event::Category::discoverApps;
    /// The query every product page carries.
    static constexpr const char* campaignQuery = "utm_source=zelkvpn_mac&utm_medium=app&utm_campaign=zelkvpn_mac_sl";

    /// What the pane works with: whom it reports to and how it opens a page; none: the application's.
    struct Services {
        std::vector<AnalyticsTrackable::Ptr> eventHandlers;
        std::function<bool(const std::string& url)> openURL;
    };
    explicit PreferencesOtherAppsController(std::optional<Services> services = std::nullopt, QWidget* parent = nullptr);

    /// A card: name, description, image and the page its button opens with `clickAction` reported.
    ButtonCell* makeAppCell(const std::string& title, const std::string& description, const QImage& image,
                            const std::string& url, Constants::Analytics::Event::Action clickAction);
    /// Opens the page when `url` is a web address, then reports `action`.
    void openApp(const std::string& url, Constants::Analytics::Event::Action action);

    /// The page of a product: `scheme`://host`path` with the campaign query; the host is the
    /// resource setting `hostKey` of "OtherApps.json", none when it is missing.
    static std::optional<std::string> pageAddress(const std::string& scheme, const std::string& hostKey,
                                                  const std::string& path);

    QVBoxLayout* stackView;
    std::vector<ButtonCell*> cards;

private:
    void viewDidLoad();
    Services services_;
};

}  // namespace zelk::app
