/*
 * Strips Unicode direction controls from text one UTF-16 unit at a time; each listed control is a
 * single unit, so surrogate pairs pass through whole.
 */
#include "ZelkVPN/base/PlainText.h"

namespace zelk::app {

namespace {
bool isDirectionControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

QString plainText(const QString& outside) {
    QString shown;
    shown.reserve(outside.size());
    for (const QChar c : outside) {
        if (!isDirectionControl(c.unicode())) shown.append(c);
    }
    return shown;
}

QString plainText(const std::string& outside) { return plainText(QString::fromStdString(outside)); }

}  // namespace zelk::app
