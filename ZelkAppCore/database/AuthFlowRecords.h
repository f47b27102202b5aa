#pragma once

#include <optional>
#include <string>

#include "ZelkAppCore/database/AccountRecords.h"

namespace zelk::core {

/// What an unfinished browser sign-in must keep across a restart. `challenge`
/// holds the attempt's verifier, a secret: nothing logs it.
struct ZelkAuthFlowInfo {
    std::optional<Date> startedAt;
    std::string attemptId;
    std::string challenge;

    bool operator==(const ZelkAuthFlowInfo&) const = default;
};

/// The stored ZelkAuthFlowInfo; primary key "id" (the database keeps at most one).
class ZelkAuthFlowInfoItem final : public Record {
public:
    static constexpr const char* className = "ZelkAuthFlowInfoItem";
    ZelkAuthFlowInfoItem() : Record(platform::Object(className)) {}
    explicit ZelkAuthFlowInfoItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::optional<Date> startedAt() const { return get<std::optional<Date>>("startedAt"); }
    std::string attemptId() const { return get<std::string>("attemptId"); }
    std::string challenge() const { return get<std::string>("challenge"); }

    void setId(std::int64_t value) { set("id", value); }
    void setStartedAt(const std::optional<Date>& value) { set("startedAt", storedValue(value)); }
    void setAttemptId(std::string value) { set("attemptId", std::move(value)); }
    void setChallenge(std::string value) { set("challenge", std::move(value)); }
};

}  // namespace zelk::core
