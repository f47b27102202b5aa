/*
 * Normalises UTF-8 text through ICU and hands the input back unchanged when ICU reports a failure.
 */
#include "ZelkAppCore/database/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zelk::core {

std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    // One status serves both calls, so it is checked again before the result is used.
    if (U_FAILURE(status)) return text;
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

}  // namespace zelk::core
