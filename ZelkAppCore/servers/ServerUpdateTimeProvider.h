#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zelk::core {

/// When the server list and the server loads were last downloaded.
class ServerUpdateTimeProviding {
public:
    using Ptr = std::shared_ptr<ServerUpdateTimeProviding>;
    using Date = std::chrono::system_clock::time_point;
    virtual ~ServerUpdateTimeProviding() noexcept = default;

    virtual std::optional<Date> lastServerListUpdate() const = 0;
    virtual void setLastServerListUpdate(std::optional<Date> date) = 0;
    virtual std::optional<Date> lastServerLoadsUpdate() const = 0;
    virtual void setLastServerLoadsUpdate(std::optional<Date> date) = 0;
};

/// The core's user-defaults keys that carry no prefix.
enum class CoreUserDefaultsKey { lastServerListUpdate, lastServerLoadsUpdate };
/// "lastServerDownloadTimeKey", "lastLoadUpdateTime".
const char* rawValue(CoreUserDefaultsKey key);

/// A value of type T kept in the standard user defaults under `keyPath`. Reading gives
/// none when the stored value is missing or of another type; writing none removes it.
template <class T>
struct UserDefaultsValue {
    std::string keyPath;

    explicit UserDefaultsValue(CoreUserDefaultsKey key) : keyPath(rawValue(key)) {}
    explicit UserDefaultsValue(std::string keyPath_) : keyPath(std::move(keyPath_)) {}

    std::optional<T> wrappedValue() const;
    void setWrappedValue(const std::optional<T>& value) const;
};

/// The two dates in the standard user defaults, under "lastServerDownloadTimeKey" and
/// "lastLoadUpdateTime"; every instance reads and writes the same stored dates.
class ServerUpdateTimeProvider final : public ServerUpdateTimeProviding {
public:
    std::optional<Date> lastServerListUpdate() const override { return list_.wrappedValue(); }
    void setLastServerListUpdate(std::optional<Date> date) override { list_.setWrappedValue(date); }
    std::optional<Date> lastServerLoadsUpdate() const override { return loads_.wrappedValue(); }
    void setLastServerLoadsUpdate(std::optional<Date> date) override { loads_.setWrappedValue(date); }

private:
    UserDefaultsValue<Date> list_{CoreUserDefaultsKey::lastServerListUpdate};
    UserDefaultsValue<Date> loads_{CoreUserDefaultsKey::lastServerLoadsUpdate};
};

}  // namespace zelk::core
