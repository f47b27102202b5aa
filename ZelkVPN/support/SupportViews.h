#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>

#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

/// A centred, wrapping label of plain text (never read as markup) in `font` and `color`.
inline QLabel* makeSupportLabel(QWidget* parent, const char* name, const QFont& font, const QColor& color,
                                Qt::Alignment alignment = Qt::AlignCenter) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(alignment);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

}  // namespace zelk::app
