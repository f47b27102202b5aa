/*
 * Builds a pane of product cards whose buttons open web pages. The constructor chooses the
 * services, creates the layout and then runs viewDidLoad, which reports the visit and adds the
 * cards. Addresses are worked out at that moment from a bundled JSON file and captured by the
 * buttons, so existing cards don't follow a later change of the file. A product without a usable
 * address still gets its card, but openApp ignores the click.
 */
#include "ZelkVPN/preferences/PreferencesOtherAppsController.h"

#include <QPointer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

namespace {

constexpr int cardHeight = 48;

AttributedString cardText(const std::string& text, int size, const QColor& color) {
    TextAttributes attributes;
    attributes.font = systemFont(size);
    attributes.foreground = color;
    attributes.background = QColor(Qt::transparent);
    attributes.alignment = Qt::AlignLeft;
    return AttributedString(QString::fromStdString(text), attributes);
}

}  // namespace

PreferencesOtherAppsController::PreferencesOtherAppsController(std::optional<Services> services, QWidget* parent)
    : QWidget(parent) {
    setObjectName("preferencesOtherAppsController");
    if (services) {
        services_ = std::move(*services);
    } else {
        // Each default is filled in only when no services are passed; a passed set is taken whole,
        // even with an empty openURL.
        services_.eventHandlers = routeServices().eventHandlers();
        services_.openURL = &platform::DesktopServices::openURL;
    }
    // The layout must exist before viewDidLoad, which appends rows to it.
    stackView = new QVBoxLayout(this);
    stackView->setContentsMargins(20, 12, 20, 12);
    stackView->setSpacing(0);
    viewDidLoad();
}

std::optional<std::string> PreferencesOtherAppsController::pageAddress(const std::string& scheme,
                                                                       const std::string& hostKey,
                                                                       const std::string& path) {
    const auto file = platform::Bundle::main()->path("OtherApps", "json");
    if (!file) return std::nullopt;
    std::ifstream in(*file);
    // With exceptions turned off, bad JSON or an unreadable stream gives a discarded value, which
    // the object test below rejects.
    const auto settings = nlohmann::json::parse(in, nullptr, false);
    // The contains test has to come first: operator[] on a const object must not be given an
    // absent key.
    if (!settings.is_object() || !settings.contains(hostKey) || !settings[hostKey].is_string()) return std::nullopt;
    const auto host = settings[hostKey].get<std::string>();
    // Dot-separated labels of letters, digits and inner hyphens: "a-b.c1" passes, while "-a.b",
    // "a..b", "a:80" and "a/b" fail. The whole string must match, so a setting can't add a port,
    // path or user part.
    static const std::regex hostName(
        "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*");
    if (!std::regex_match(host, hostName)) return std::nullopt;
    return scheme + "://" + host + path + "?" + campaignQuery;
}

void PreferencesOtherAppsController::viewDidLoad() {
    track(services_.eventHandlers,
          TrackingEvent::preferences(category, Constants::Analytics::Event::Action::discoverOtherAppsClick));
    struct Card {
        std::string title, description, image, scheme, hostKey, path;
        Constants::Analytics::Event::Action action;
    };
    const std::vector<Card> products{
        {strings::kelvara(), strings::kelvaraDescription(), "KelvaraIcon", "https", "kelvaraHost", "/",
         Constants::Analytics::Event::Action::kelvaraClick},
        {strings::brovane(), strings::brovaneDescription(), "BrovaneIcon", "https", "brovaneHost", "/",
         Constants::Analytics::Event::Action::brovaneClick},
        {strings::calyxo(), strings::calyxoDescription(), "CalyxoIcon", "http", "calyxoHost", "/pricing/",
         Constants::Analytics::Event::Action::calyxoClick},
    };
    for (std::size_t index = 0; index < products.size(); ++index) {
        const auto& product = products[index];
        // Separators go only between cards: three products give two separators.
        if (index > 0) {
            auto* separator = makeSeparatorRow(this, separatorHeight);
            stackView->addWidget(separator);
        }
        auto* card =
            makeAppCell(product.title, product.description, imageNamed(product.image, {48, 48}),
                        pageAddress(product.scheme, product.hostKey, product.path).value_or(""), product.action);
        // The pane owns the card as its Qt parent; the cards vector holds plain pointers in
        // product order.
        card->setParent(this);
        stackView->addWidget(card);
        cards.push_back(card);
    }
    stackView->addStretch(1);
}

ButtonCell* PreferencesOtherAppsController::makeAppCell(const std::string& title, const std::string& description,
                                                        const QImage& image, const std::string& url,
                                                        Constants::Analytics::Event::Action clickAction) {
    auto* cell = fromNib<ButtonCell>();
    ButtonCellDTO dto;
    dto.height = cardHeight;
    dto.title = cardText(title, 14, ThemeColor::primaryText());
    dto.subtitle = cardText(description, 11, ThemeColor::secondaryText());
    dto.buttonTitle = strings::otherAppsButton();
    dto.screenImage = image;
    // The address is captured by value because the parameter may be a temporary, and the pane
    // weakly in case the cell outlives it.
    dto.onButtonClickedAction = [weak = QPointer<PreferencesOtherAppsController>(this), url, clickAction] {
        if (weak) weak->openApp(url, clickAction);
    };
    cell->configure(dto);
    cell->setMinimumHeight(cardHeight);
    return cell;
}

void PreferencesOtherAppsController::openApp(const std::string& url, Constants::Analytics::Event::Action action) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    // A relative string such as "page" is a valid QUrl without a host, hence the separate host
    // test. A rejected address is neither opened nor reported.
    if (url.empty() || !address.isValid() || address.host().isEmpty()) return;
    if (services_.openURL) services_.openURL(url);
    track(services_.eventHandlers, TrackingEvent::preferences(category, action));
}

}  // namespace zelk::app
