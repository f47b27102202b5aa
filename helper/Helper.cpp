#include "helper/Helper.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "helper/HelperInfo.h"
#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"
#include "platform/codesign/CodesignValidator.h"

namespace zelk::helper {

namespace {

constexpr const char* kDomainPrefix = "com_zelkvpn_osx_helper.";

bool isIpAddress(const std::string& text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool isPlainText(const std::string& text, std::size_t maxLength) {
    if (text.size() > maxLength || !text::isValidUtf8(text)) return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Creates the missing directories of `path`, each owner-only.
void createPrivateDirectories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

Helper::Helper(HelperPaths paths) : paths_(std::move(paths)), helperQueue_(platform::DispatchQueue::serial(helperQueueLabel)) {}

void Helper::setDelegate(std::weak_ptr<ConnectionStateDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ConnectionStateDelegate> Helper::currentDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

OvpnDriver::Ptr Helper::ovpnDriver() const {
    std::lock_guard lock(mutex_);
    return ovpnDriver_;
}

std::optional<Helper::Date> Helper::connectedDate() const {
    std::lock_guard lock(mutex_);
    return connectedDate_;
}

std::string Helper::configDirectoryURL() const { return paths_.configDirectory(std::string(HelperInfo::bundleIdentifier)); }

std::int64_t Helper::state() {
    const auto driver = ovpnDriver();
    return rawValue(driver ? driver->state() : OvpnDriverState::disconnected);
}

std::string Helper::connectionIdentifier() {
    const auto driver = ovpnDriver();
    return driver ? driver->identifier() : std::string();
}

void Helper::fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) {
    helperQueue_->async([self = shared_from_this(), completionHandler = std::move(completionHandler)] {
        if (completionHandler) completionHandler(self->connectedDate());
    });
}

void Helper::helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) {
    helperQueue_->async([self = shared_from_this(), completionHandler = std::move(completionHandler)] {
        if (completionHandler) completionHandler(std::string(HelperInfo::shortVersionString));
    });
}

void Helper::validateRequest(const xpc::VPNConfig& config, const std::string& password) {
    if (!isIpAddress(config.serverIp())) throw RequestError("server address");
    if (config.dns().size() > maxDnsServers) throw RequestError("too many DNS servers");
    for (const auto& server : config.dns()) {
        if (!isIpAddress(server)) throw RequestError("DNS server address");
    }
    if (!isPlainText(config.username(), maxCredentialLength)) throw RequestError("user name");
    if (!isPlainText(password, maxCredentialLength)) throw RequestError("password");
    // A missing template is the generator's to report.
    if (config.configTemplateData() && config.configTemplateData()->size() > maxTemplateBytes) {
        throw RequestError("configuration template too large");
    }
}

void Helper::ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer, const std::string&,
                                                const std::string&, const std::string& password,
                                                ConnectReply withReply) {
    helperQueue_->async([weak = weak_from_this(), config = propertiesContainer, password, withReply] {
        if (auto self = weak.lock()) self->connect(config, password, withReply);
    });
}

void Helper::connect(const xpc::VPNConfig& config, const std::string& password, const ConnectReply& reply) {
    const auto fail = [&reply](std::exception_ptr error) {
        if (reply) reply(errorObject(error));
    };
    try {
        validateRequest(config, password);
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    if (auto old = ovpnDriver()) old->stop();

    const std::filesystem::path directory = configDirectoryURL();
    createPrivateDirectories(directory);
    std::filesystem::path configFile;
    try {
        const ConfigFileCreator creator;
        creator.prepareDirectory(directory);
        // The directory holds the management password: owner only.
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
        ConfigFileCreator::Input input{config.serverIp(), config.vpnProtocol().rawValue(), config.configTemplateData()};
        configFile = creator.createConfigFile(input, directory);
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    auto driver = std::make_shared<OvpnDriver>(config.serverIp(), paths_.privilegedHelperToolsDirectory,
                                               configFile.string(), config.dns(), config.username(), password);
    driver->setReconnectTimeoutHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ovpnDisconnect();
    });
    driver->setDelegate(weak_from_this());
    {
        std::lock_guard lock(mutex_);
        ovpnDriver_ = driver;
    }
    try {
        driver->start();
    } catch (...) {
        fail(std::current_exception());
    }
}

void Helper::ovpnDisconnect() {
    helperQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (auto driver = self->ovpnDriver()) driver->stop();
        std::lock_guard lock(self->mutex_);
        self->ovpnDriver_.reset();
    });
}

void Helper::ovpnStateChanged(OvpnDriverState state, const std::string& identifier) {
    if (auto delegate = currentDelegate()) {
        delegate->stateChanged(rawValue(state), identifier);
        if (state == OvpnDriverState::connected) {
            std::lock_guard lock(mutex_);
            connectedDate_ = std::chrono::system_clock::now();
        }
    }
}

void Helper::ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut) {
    if (auto delegate = currentDelegate()) delegate->dataUsageChanged(bytesIn, bytesOut);
}

void Helper::ovpnAssignIp(const std::string& ip, const std::string& identifier) {
    if (auto delegate = currentDelegate()) delegate->ipAssigned(ip, identifier);
}

void Helper::ovpnRawOutput(const std::string& output) {
    if (auto delegate = currentDelegate()) delegate->rawOutputReceived(output);
}

platform::ErrorObject Helper::errorObject(std::exception_ptr error) {
    const auto domain = [](const char* type) { return std::string(kDomainPrefix) + type; };
    try {
        std::rethrow_exception(error);
    } catch (const OvpnDriver::ConnectError& e) {
        return {domain("OvpnDriver.ConnectError"), static_cast<std::int64_t>(e.errorCase()), e.what()};
    } catch (const CodesignValidator::CertificatesError& e) {
        return {domain("CodesignValidator.CertificatesError"), 0, e.what()};
    } catch (const CodeCertificates::SecError& e) {
        return {domain("CodeCertificates.SecError"), static_cast<std::int64_t>(e.code()), e.what()};
    } catch (const OVPNConfigValidator::ConfigError& e) {
        return {domain("OVPNConfigValidator.ConfigError"), static_cast<std::int64_t>(e.errorCase()), e.what()};
    } catch (const ConfigFileCreator::Error& e) {
        return {domain("ConfigFileCreator.Error"), static_cast<std::int64_t>(e.errorCase()), e.what()};
    } catch (const RequestError& e) {
        return {domain("Helper.RequestError"), 0, e.what()};
    } catch (const std::system_error& e) {
        return {"NSPOSIXErrorDomain", e.code().value(), e.code().message()};
    } catch (const std::exception& e) {
        return {domain("Error"), 0, e.what()};
    } catch (...) {
        return {domain("Error"), 0, "Unknown error."};
    }
}

}  // namespace zelk::helper
