/*
 * Registers the database schema of a preset record and maps presets to and from such records.
 * create() builds a new record together with its shortcut records, while mapModel() copies the
 * plain fields back and leaves the shortcuts unset. Both rely on the same conventions, an empty
 * technology text for no protocol and an integer for the suggestion, so a change to one direction
 * needs the other.
 */
#include "ZelkAppCore/connection/Preset.h"

#include <chrono>

#include "ZelkAppCore/database/ServerRecords.h"
#include "platform/objectstore/Schema.h"

namespace zelk::core {

namespace {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;

// Being a namespace-scope constant, it is registered during static initialization. The property
// names must match the strings used by the accessors of PresetItem.
const ObjectSchemaRegistration presetItemType{
    ObjectSchema{PresetItem::className,
                 "uuid",
                 {Property::string("uuid"), Property::date("createdOn"), Property::string("name"),
                  Property::integer("usedSuggestion"), Property::string("technology", "ikev2"),
                  Property::string("connectionTargetPrimaryKey"), Property::boolean("sentrel"),
                  Property::list("shortcuts", ShortcutItem::className)}}};

}  // namespace

std::optional<Preset::Suggestion> Preset::suggestion(std::int64_t rawValue) {
    // The range is checked on the wide integer because the enum is only eight bits: 256 would be
    // cast to 0 and pass for `custom`. A new suggestion needs a higher bound here.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<Suggestion>(rawValue);
}

Preset::Preset(std::string name_, Suggestion usedSuggestion_, std::optional<xpc::VPNProtocol> technology_,
               std::string connectionTargetPrimaryKey_, bool sentrel_, std::optional<std::vector<Shortcut>> shortcuts_)
    : name(std::move(name_)),
      usedSuggestion(usedSuggestion_),
      technology(technology_),
      connectionTargetPrimaryKey(std::move(connectionTargetPrimaryKey_)),
      sentrel(sentrel_),
      shortcuts(std::move(shortcuts_)),
      createdOn_(std::chrono::system_clock::now()) {}

Preset::Preset(UUID uuid, Date createdOn)
    : usedSuggestion(Suggestion::custom), sentrel(false), uuid_(uuid), createdOn_(createdOn) {}

Preset Preset::mapModel(const PresetItem& item) {
    // The fallback uuid is made anew on each call, so mapping the same unreadable record twice
    // gives two different presets.
    Preset preset(UUID::fromString(item.uuid()).value_or(UUID()), item.createdOn());
    preset.name = item.name();
    preset.connectionTargetPrimaryKey = item.connectionTargetPrimaryKey();
    preset.sentrel = item.sentrel();
    preset.usedSuggestion = suggestion(item.usedSuggestion()).value_or(Suggestion::custom);
    const std::string technology = item.technology();
    if (!technology.empty()) preset.technology = xpc::VPNProtocol(technology);
    return preset;
}

PresetItem::PresetItem() : Record(platform::Object(className)) { setCreatedOn(std::chrono::system_clock::now()); }

std::vector<ShortcutItem> PresetItem::shortcuts() const {
    return records<ShortcutItem>(object_.list("shortcuts").objects());
}

PresetItem PresetItem::create(const Preset& from) {
    PresetItem item;
    item.setUuid(from.uuid().lowercasedString());
    item.setCreatedOn(from.createdOn());
    item.setName(from.name);
    item.setUsedSuggestion(static_cast<std::int64_t>(from.usedSuggestion));
    item.setConnectionTargetPrimaryKey(from.connectionTargetPrimaryKey);
    item.setSentrel(from.sentrel);
    // The empty text has to be written explicitly. A fresh record starts with "ikev2", which
    // mapModel() would otherwise read back as a chosen protocol.
    item.setTechnology(from.technology ? from.technology->rawValue() : std::string());
    // Shortcuts that were not loaded and an empty list give the same record, one without
    // shortcuts.
    if (from.shortcuts) {
        for (const auto& shortcut : *from.shortcuts) item.appendShortcut(ShortcutFactory::createShortcutItem(shortcut));
    }
    return item;
}

}  // namespace zelk::core
