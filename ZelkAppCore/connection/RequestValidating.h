#pragma once

#include <memory>
#include <optional>

#include "platform/http/HTTPTypes.h"

namespace zelk::core {

/// Decides whether requests may be made now.
class RequestValidating {
public:
    using Ptr = std::shared_ptr<RequestValidating>;
    virtual ~RequestValidating() noexcept = default;

    /// The request about to be made when requests may be made now, else none.
    /// Called from any thread; must not block.
    virtual std::optional<platform::URLRequest> validate(const platform::URLRequest& request) = 0;
};

}  // namespace zelk::core
