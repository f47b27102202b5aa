#pragma once

#include <QString>

#include <string>

namespace zelk::app {

/// Text that comes from outside the application (network, server, city and country
/// names, user names, e-mail addresses, pushed texts, link titles) as it is shown:
/// without the direction controls (embeddings, overrides, isolates, marks) that would
/// make it show as another text or turn the text after it round. Labels and menu
/// entries show it through `setPlainTitle` of the UI kit.
QString plainText(const QString& outside);
QString plainText(const std::string& outside);

}  // namespace zelk::app
