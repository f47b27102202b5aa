/*
 * Decodes one flat JSON object into ISPDetails. Address, protection flag and place are required,
 * so their DecodingError reaches the caller, while a provider name or number that can't be read is
 * left empty.
 */
#include "ZelkAppCore/api/ISPDetails.h"

namespace zelk::core {

namespace {

/// Reads "isp_asn": a text other than "Unknown", else a whole number as its decimal text.
class ComplexDecoder {
public:
    explicit ComplexDecoder(const Decoder& container) : container_(container) {}

    std::optional<std::string> serviceProviderASN() const {
        try {
            auto text = container_.decode<std::string>("isp_asn");
            // "Unknown" falls through to the integer read, which refuses a text, so the result is
            // none. A number such as 64500 fails the text read above and comes back as "64500".
            if (text != "Unknown") return text;
        } catch (const DecodingError&) {
        }
        try {
            return std::to_string(container_.decode<std::int64_t>("isp_asn"));
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }

private:
    const Decoder& container_;
};

}  // namespace

ISPDetails ISPDetails::decode(const Decoder& decoder) {
    ISPDetails details;
    details.ipAddress = decoder.decode<std::string>("ip");
    // A missing, null or non-text "isp" is swallowed here and leaves serviceProvider empty, as
    // "Unknown" does.
    try {
        auto provider = decoder.decode<std::string>("isp");
        if (provider != "Unknown") details.serviceProvider = std::move(provider);
    } catch (const DecodingError&) {
    }
    details.serviceProviderASN = ComplexDecoder(decoder).serviceProviderASN();
    details.protected_ = decoder.decode<bool>("protected");
    details.countryName = decoder.decode<std::string>("country");
    details.countryCode = decoder.decode<std::string>("country_code");
    details.city = decoder.decode<std::string>("city");
    details.location = Location{decoder.decode<double>("latitude"), decoder.decode<double>("longitude")};
    return details;
}

}  // namespace zelk::core
