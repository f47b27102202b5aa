#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/Shortcut.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkAppCore/database/AccountRecords.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::core {

class PresetItem;

/// A saved connection the user names. Identified by its uuid; no equality of its own.
class Preset {
public:
    enum class Suggestion : std::int8_t { custom = 0, browsing = 1, speed = 2, downloads = 3 };
    /// The suggestion of a raw value, or none outside 0 to 3.
    static std::optional<Suggestion> suggestion(std::int64_t rawValue);

    /// A new preset: a random uuid, created now.
    Preset(std::string name, Suggestion usedSuggestion, std::optional<xpc::VPNProtocol> technology,
           std::string connectionTargetPrimaryKey, bool sentrel, std::optional<std::vector<Shortcut>> shortcuts);

    /// The preset of a record, without its shortcuts. A uuid text that is no UUID
    /// gives a new random one; a suggestion outside 0 to 3 gives `custom`.
    static Preset mapModel(const PresetItem& item);

    const UUID& uuid() const { return uuid_; }
    Date createdOn() const { return createdOn_; }

    std::string name;
    Suggestion usedSuggestion;
    /// None: connections use the recommended protocol.
    std::optional<xpc::VPNProtocol> technology;
    std::string connectionTargetPrimaryKey;
    bool sentrel;
    /// None: the shortcuts were not loaded.
    std::optional<std::vector<Shortcut>> shortcuts;

private:
    Preset(UUID uuid, Date createdOn);

    UUID uuid_;
    Date createdOn_;
};

/// The record of one preset. Primary key "uuid" (lower-case text). `technology` is the
/// protocol's raw text, empty for none. The record owns its shortcut records.
class PresetItem final : public Record {
public:
    static constexpr const char* className = "PresetItem";
    /// A fresh record: created now, technology "ikev2".
    PresetItem();
    explicit PresetItem(platform::Object object) : Record(std::move(object)) {}

    /// A new, unstored record of the preset with records of its shortcuts.
    static PresetItem create(const Preset& from);

    std::string uuid() const { return get<std::string>("uuid"); }
    Date createdOn() const { return get<Date>("createdOn"); }
    std::string name() const { return get<std::string>("name"); }
    std::int64_t usedSuggestion() const { return get<std::int64_t>("usedSuggestion"); }
    std::string technology() const { return get<std::string>("technology"); }
    std::string connectionTargetPrimaryKey() const { return get<std::string>("connectionTargetPrimaryKey"); }
    bool sentrel() const { return get<bool>("sentrel"); }
    std::vector<ShortcutItem> shortcuts() const;

    void setUuid(std::string value) { set("uuid", std::move(value)); }
    void setCreatedOn(Date value) { set("createdOn", value); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setUsedSuggestion(std::int64_t value) { set("usedSuggestion", value); }
    void setTechnology(std::string value) { set("technology", std::move(value)); }
    void setConnectionTargetPrimaryKey(std::string value) { set("connectionTargetPrimaryKey", std::move(value)); }
    void setSentrel(bool value) { set("sentrel", value); }
    void appendShortcut(const ShortcutItem& shortcut) { object_.list("shortcuts").append(shortcut.object()); }
};

}  // namespace zelk::core
