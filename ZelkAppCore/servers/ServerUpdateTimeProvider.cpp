/*
 * Stores optional values in the standard user defaults under a text key. No copy is kept here, so
 * a read sees what any other instance wrote last.
 */
#include "ZelkAppCore/servers/ServerUpdateTimeProvider.h"

#include "platform/defaults/UserDefaults.h"

namespace zelk::core {

// These texts are the keys of dates already stored on devices; after a change here the old dates
// are no longer found.
const char* rawValue(CoreUserDefaultsKey key) {
    switch (key) {
        case CoreUserDefaultsKey::lastServerListUpdate: return "lastServerDownloadTimeKey";
        case CoreUserDefaultsKey::lastServerLoadsUpdate: return "lastLoadUpdateTime";
    }
    return "";
}

template <class T>
std::optional<T> UserDefaultsValue<T>::wrappedValue() const {
    return platform::UserDefaults::standard()->value<T>(keyPath);
}

template <class T>
void UserDefaultsValue<T>::setWrappedValue(const std::optional<T>& value) const {
    if (value) {
        platform::UserDefaults::standard()->set(platform::DefaultsValue(*value), keyPath);
    } else {
        platform::UserDefaults::standard()->removeObject(keyPath);
    }
}

// The member definitions are in this source file, so another value type needs its own
// instantiation line here, or its users fail to link.
template struct UserDefaultsValue<std::chrono::system_clock::time_point>;

}  // namespace zelk::core
