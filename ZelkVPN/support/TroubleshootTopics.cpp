/*
 * Decodes groups of help topics from the remote configuration and offers them as menu items. The
 * provider decodes the configured list and hands out one group; the menu stores the groups it is
 * built with, but shows items only once populate() is called. Each item carries a copy of its
 * topic, which the selection handler reads back to send the analytics event and then open the
 * article.
 */
#include "ZelkVPN/support/TroubleshootTopics.h"

#include <QAction>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QVariant>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/http/URL.h"

namespace zelk::app {

namespace {

constexpr int headerFontSize = 11;

TroubleshootGroup::GroupType decodeGroupType(const core::Decoder& decoder) {
    const auto text = decoder.decodeSingle<std::string>();
    // Matching goes through rawValue(), which keeps the names in one place, but a new type must be
    // added to this list as well or it will not decode. No return follows the loop, so the
    // function counts on dataCorrupted() not to come back.
    for (auto type : {TroubleshootGroup::GroupType::connectivity, TroubleshootGroup::GroupType::timeout}) {
        if (TroubleshootGroup::rawValue(type) == text) return type;
    }
    decoder.dataCorrupted("Cannot initialize GroupType from invalid String value " + text);
}

}  // namespace

std::string TroubleshootGroup::rawValue(GroupType type) {
    switch (type) {
        case GroupType::connectivity: return "connectivity";
        case GroupType::timeout: return "timeout";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

TroubleshootGroup::Topic TroubleshootGroup::Topic::decode(const core::Decoder& decoder) {
    Topic topic;
    topic.iconName = decoder.decode<std::string>("iconName");
    topic.title = decoder.decode<std::string>("title");
    const auto url = decoder.nested("url");
    const auto text = url.decodeSingle<std::string>();
    const auto parsed = platform::URL::make(text);
    // Raised on the decoder nested at "url", not on the topic's own.
    if (!parsed) url.dataCorrupted("Invalid URL string.");
    // Keeps the parsed URL's own text, not the configured string.
    topic.url = parsed->absoluteString();
    return topic;
}

TroubleshootGroup TroubleshootGroup::decode(const core::Decoder& decoder) {
    TroubleshootGroup group;
    group.type = decodeGroupType(decoder.nested("type"));
    group.topics = decoder.decode<std::vector<Topic>>("topics");
    return group;
}

std::optional<TroubleshootGroup> TroubleshootTopicsProvider::group(TroubleshootGroup::GroupType type) {
    const auto helper = RemoteConfigHelper::make();
    const auto param = RemoteConfigHelper::RemoteParam::connectionIssues;
    // No value at all is no decoding failure: nothing to log.
    if (!helper->stringValue(param)) return std::nullopt;
    const auto groups = helper->get<std::vector<TroubleshootGroup>>(param);
    if (!groups) return std::nullopt;
    for (const auto& group : *groups) {
        // Returned as a copy, so it does not depend on the decoded list, which ends with this
        // call.
        if (TroubleshootGroup::rawValue(group.type) == TroubleshootGroup::rawValue(type)) return group;
    }
    return std::nullopt;
}

TroubleshootTopicsMenu::Dependencies TroubleshootTopicsMenu::applicationDependencies() {
    Dependencies dependencies;
    // Asks the route services at each selection, so the handlers are those in force at that time.
    dependencies.eventHandlers = [] { return routeServices().eventHandlers(); };
    dependencies.openURL = &openURLOrTellUser;
    return dependencies;
}

TroubleshootTopicsMenu::TroubleshootTopicsMenu(std::vector<TroubleshootGroup> menuGroups, QWidget* parent)
    : TroubleshootTopicsMenu(std::move(menuGroups), applicationDependencies(), parent) {}

TroubleshootTopicsMenu::TroubleshootTopicsMenu(std::vector<TroubleshootGroup> groups_, Dependencies dependencies,
                                               QWidget* parent)
    : QMenu(parent), groups(std::move(groups_)), dependencies_(std::move(dependencies)) {
    setTitle(QString());
    // The headers are the menu's only disabled items: their text takes the dark grey.
    QPalette greyed = palette();
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        greyed.setColor(QPalette::Disabled, role, ThemeColor::darkGray());
    }
    // Some Qt styles draw disabled text with an etched copy in the Light colour behind it;
    // transparent makes that copy vanish.
    greyed.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    setPalette(greyed);
}

// Works from its argument, not from the `groups` member, and appends without clearing: a second
// call adds to what is there. A group with three topics gives five actions: header, three items,
// separator.
void TroubleshootTopicsMenu::populate(const std::vector<TroubleshootGroup>& groupsToShow) {
    for (const auto& group : groupsToShow) {
        auto* header = addAction(QString::fromStdString(strings::whatsYourProblem()));
        header->setEnabled(false);
        header->setFont(systemFont(headerFontSize, QFont::Normal));

        for (const auto& topic : group.topics) {
            auto* item = addAction(QString());
            setPlainTitle(item, " " + topic.title);
            item->setEnabled(true);
            // A name the application has no image for, or no plain name (the configuration
            // comes from outside), leaves the item without an icon.
            const QImage image = imageNamed(topic.iconName);
            if (!image.isNull()) item->setIcon(QIcon(QPixmap::fromImage(image)));
            // The item holds its own copy of the topic, so `groupsToShow` may go away after the
            // call.
            item->setData(QVariant::fromValue(topic));
            connect(item, &QAction::triggered, this, [this, item] { menuItemSelectedWithItem(item); });
        }
        addSeparator();
    }
}

void TroubleshootTopicsMenu::menuItemSelectedWithItem(QAction* item) {
    // Headers and separators carry no topic. Without the type check, value() would give a default
    // topic with an empty URL, which would then be tracked and opened.
    if (!item || item->data().metaType() != QMetaType::fromType<TroubleshootGroup::Topic>()) return;
    const auto topic = item->data().value<TroubleshootGroup::Topic>();
    if (dependencies_.eventHandlers) {
        track(dependencies_.eventHandlers(),
              TrackingEvent::appUsage({Constants::Analytics::Event::Action::connectionTroubleshoot, std::nullopt,
                                       topic.title, std::nullopt}));
    }
    // Either dependency may be left empty; its step is then skipped.
    if (dependencies_.openURL) dependencies_.openURL(topic.url);
}

}  // namespace zelk::app
