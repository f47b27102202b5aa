/*
 * Builds parameter sets for the analytics endpoint and hands them to the session performer. Screen
 * views and events both start from defaultParameters, add their own keys and end in send, the one
 * place where the user's consent is checked. Mapped tracking events enter through track, which
 * passes them to sendMapped with this object as the receiver. Nothing is stored between hits, so
 * each one reflects the country, screen and window of its moment.
 */
#include "ZelkVPN/analytics/QuorvexHelper.h"

#include <QWidget>

#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

namespace {

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Sources are asked in the order given and the first non-empty code wins, so later ones are not
// called. With no user code and "LT" from the ISP, the Wi-Fi source is left alone.
std::optional<std::string> firstCountryCode(const std::vector<const QuorvexHelper::CountryCode*>& sources) {
    for (const auto* source : sources) {
        if (!*source) continue;
        if (auto code = (*source)(); code && !code->empty()) return code;
    }
    return std::nullopt;
}

}  // namespace

QuorvexHelper::QuorvexHelper(std::string cid_, core::QuorvexURLSessionPerformer::Ptr urlSessionPerformer_,
                             Sources sources)
    : cid(std::move(cid_)), urlSessionPerformer(std::move(urlSessionPerformer_)), sources_(std::move(sources)) {}

platform::Parameters QuorvexHelper::defaultParameters() const {
    platform::Parameters parameters = platform::Parameters::object();
    parameters["platform"] = "macos";
    parameters["cid"] = cid;
    parameters["ua"] = osVersionText();
    if (auto geoid =
            firstCountryCode({&sources_.userCountryCode, &sources_.ispCountryCode, &sources_.wifiCountryCode})) {
        parameters["geoid"] = *geoid;
    }
    // A size of 0 means no usable screen, and "sr" is then left out instead of reading "0x0".
    if (const int width = mainScreenWidth(), height = mainScreenHeight(); width > 0 && height > 0) {
        parameters["sr"] = sizeText(width, height);
    }
    if (const auto bundle = platform::Bundle::main(); bundle && !bundle->bundleIdentifier().empty()) {
        parameters["dh"] = bundle->bundleIdentifier();
    }
    // Drawn afresh for each hit, so the two hits of one trackScreen call carry different values.
    parameters["z"] = randomAlphanumericString(16);
    if (QWidget* window = sources_.mainWindow ? sources_.mainWindow() : nullptr) {
        // The frame geometry includes the window's title bar and borders, so the size is that of
        // the whole window and not of its content.
        const QSize size = window->frameGeometry().size();
        parameters["vp"] = sizeText(size.width(), size.height());
    }
    return parameters;
}

void QuorvexHelper::track(const TrackingEvent& event) { sendMapped(*this, event); }

void QuorvexHelper::trackScreen(Constants::Analytics::Screen screen) {
    auto screenView = defaultParameters();
    screenView["t"] = "screenview";
    screenView["cd"] = Constants::Analytics::caseName(screen);
    screenView["dp"] = "/";
    send(screenView);

    // Starts from new defaults, since reusing screenView would carry its "cd" and "dp" into the
    // page view.
    auto pageView = defaultParameters();
    pageView["t"] = "pageview";
    pageView["dt"] = rawValue(screen);
    if (const auto bundle = platform::Bundle::main()) {
        if (auto version = shortVersionString(*bundle)) pageView["dp"] = *version;
    }
    send(pageView);
}

void QuorvexHelper::sendEvent(const std::string& category, const std::string& action,
                              const std::optional<std::string>& label, std::optional<std::int64_t> value,
                              const Dimensions& dimensions) {
    auto parameters = defaultParameters();
    parameters["t"] = "event";
    parameters["ec"] = category;
    parameters["ea"] = action;
    if (label) parameters["el"] = *label;
    if (value) parameters["ev"] = *value;
    // Written last, so a dimension whose raw value equals an earlier key would replace that
    // parameter.
    for (const auto& [dimension, text] : dimensions) parameters[rawValue(dimension)] = text;
    send(parameters);
}

void QuorvexHelper::send(const platform::Parameters& parameters) const {
    const auto consents = DefaultsKeys::userDefaults()->bool_(DefaultsKeys::helpUsImprove().keyPath);
    const auto action = parameters.find("ea");
    // The type is tested before get, which throws on a value that is not a string.
    const bool isConsentSwitch =
        action != parameters.end() && action->is_string() &&
        action->get<std::string>() == rawValue(Constants::Analytics::Event::Action::collectData);
    // The consent switch's own hit passes even when consent is off, so that switching it off can
    // itself be reported.
    if (!consents && !isConsentSwitch) return;
    if (urlSessionPerformer) urlSessionPerformer->perform(parameters);
}

}  // namespace zelk::app
