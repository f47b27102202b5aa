#pragma once

#include <memory>
#include <string>

namespace zelk::app {

/// The browser sign-in service, one per process.
class ZelkAuthService {
public:
    static const std::shared_ptr<ZelkAuthService>& shared();

    /// Takes the browser's return link. The browser sign-in is not built yet: the
    /// link is dropped (unlogged: it may carry a sign-in code).
    void handleCallback(const std::string& url);
};

}  // namespace zelk::app
