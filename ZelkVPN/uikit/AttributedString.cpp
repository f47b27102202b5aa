/*
 * Keeps a QString and a parallel vector with one TextAttributes per UTF-16 unit, and turns the
 * pair into HTML that QLabel can show. The constructor, addAttributes and append keep the two the
 * same length, which the index-based readers rely on. Styling is built up by laying partial
 * attribute sets over a range; toHtml then cuts the text into paragraphs and runs and asks the
 * local helpers for their CSS. addLink combines these steps for the common case of linking a
 * phrase.
 */
#include "ZelkVPN/uikit/AttributedString.h"

#include <algorithm>

namespace zelk::app {

// An absent field in other keeps the value from this, so an overlay can replace an attribute but
// not remove it. The same goes for underline: false means no change, which is why a link hides its
// underline through a transparent underlineColor.
TextAttributes TextAttributes::merged(const TextAttributes& other) const {
    TextAttributes result = *this;
    if (other.font) result.font = other.font;
    if (other.foreground) result.foreground = other.foreground;
    if (other.background) result.background = other.background;
    if (other.alignment) result.alignment = other.alignment;
    if (other.link) result.link = other.link;
    if (other.underlineColor) result.underlineColor = other.underlineColor;
    if (other.underline) result.underline = true;
    if (other.maximumLineHeight) result.maximumLineHeight = other.maximumLineHeight;
    return result;
}

// text has been moved from by the time attributes_ is built, so the size is read from text_, which
// is declared first and therefore initialised first.
AttributedString::AttributedString(QString text, const TextAttributes& attributes)
    : text_(std::move(text)), attributes_(static_cast<std::size_t>(text_.size()), attributes) {}

void AttributedString::addAttributes(const TextAttributes& attributes, int start, int length) {
    // Both ends are clipped separately. On a text of 5, start -2 with length 4 covers indexes 0
    // and 1, and start 3 with length 10 covers 3 and 4. A negative length gives an empty range,
    // because the end is never placed before from.
    const int from = std::clamp(start, 0, this->length());
    const int to = std::clamp(start + length, from, this->length());
    for (int i = from; i < to; ++i) {
        auto& entry = attributes_[static_cast<std::size_t>(i)];
        entry = entry.merged(attributes);
    }
}

void AttributedString::append(const AttributedString& other) {
    text_ += other.text_;
    attributes_.insert(attributes_.end(), other.attributes_.begin(), other.attributes_.end());
}

void AttributedString::endEditing() {
    // Nested batches count once, when the outermost one closes: begin, begin, end, end adds 1. An
    // end without a begin is ignored, so the depth stays at zero or above.
    if (editingDepth_ > 0 && --editingDepth_ == 0) ++editingBatches_;
}

namespace {
QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

QString style(const TextAttributes& a) {
    QString css;
    if (a.font) {
        css += QStringLiteral("font-family:'%1';").arg(a.font->family());
        if (a.font->pixelSize() > 0) css += QStringLiteral("font-size:%1px;").arg(a.font->pixelSize());
        // Weights collapse to three CSS steps: DemiBold and heavier become 700, Medium up to
        // DemiBold becomes 500, lighter ones 400.
        css += QStringLiteral("font-weight:%1;")
                   .arg(a.font->weight() >= QFont::DemiBold ? 700
                        : a.font->weight() >= QFont::Medium ? 500
                                                            : 400);
    }
    if (a.foreground) css += QStringLiteral("color:%1;").arg(cssColor(*a.foreground));
    if (a.background && a.background->alpha() > 0)
        css += QStringLiteral("background-color:%1;").arg(cssColor(*a.background));
    // A fully transparent underline colour wins over the underline flag. The explicit "none" is
    // needed as well, since rich text underlines anchors by default.
    const bool clearUnderline = a.underlineColor && a.underlineColor->alpha() == 0;
    css += (a.underline && !clearUnderline) ? QStringLiteral("text-decoration:underline;")
                                            : QStringLiteral("text-decoration:none;");
    return css;
}

QString alignmentName(Qt::Alignment alignment) {
    if (alignment & Qt::AlignHCenter) return QStringLiteral("center");
    if (alignment & Qt::AlignRight) return QStringLiteral("right");
    return QStringLiteral("left");
}
}  // namespace

QString AttributedString::toHtml() const {
    // One paragraph per line break; runs of equal attributes inside as spans.
    QString html;
    const auto openParagraph = [&](int index) {
        // A paragraph takes its alignment and line height from its first character. After a final
        // line break there is no such character, and the defaults apply.
        const TextAttributes* a = index < length() ? &attributes(index) : nullptr;
        const auto align = a && a->alignment ? *a->alignment : Qt::Alignment(Qt::AlignLeft);
        QString css = QStringLiteral("margin:0;");
        if (a && a->maximumLineHeight) css += QStringLiteral("line-height:%1px;").arg(*a->maximumLineHeight);
        html += QStringLiteral("<p align=\"%1\" style=\"%2\">").arg(alignmentName(align), css);
    };
    openParagraph(0);
    int i = 0;
    while (i < length()) {
        if (text_[i] == QLatin1Char('\n')) {
            html += QStringLiteral("</p>");
            openParagraph(i + 1);
            // In "a\n\nb" the middle paragraph would have no content; the space gives it the
            // height of a line.
            if (i + 1 < length() && text_[i + 1] == QLatin1Char('\n')) html += QStringLiteral("&nbsp;");
            ++i;
            continue;
        }
        // A run ends at a line break, at a change of attributes or at the end of the text. It
        // holds at least one character, so the loop moves forward.
        int end = i + 1;
        while (end < length() && text_[end] != QLatin1Char('\n') && attributes(end) == attributes(i)) ++end;
        const auto& a = attributes(i);
        // Escaping comes after the cut, because i and end count raw characters and escaping
        // changes the length.
        const QString piece = text_.mid(i, end - i).toHtmlEscaped();
        if (a.link) {
            // The three values go in through one arg call, so a "%1" or "%20" inside the address
            // or the text is not taken for a placeholder.
            html += QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>")
                        .arg(QString::fromStdString(*a.link).toHtmlEscaped(), style(a), piece);
        } else {
            html += QStringLiteral("<span style=\"%1\">%2</span>").arg(style(a), piece);
        }
        i = end;
    }
    html += QStringLiteral("</p>");
    return html;
}

void addLink(AttributedString& storage, const QString& substring, const std::string& url, bool hidesUnderline,
             std::optional<QColor> color) {
    const int start = storage.indexOf(substring);
    // The empty check is needed on its own: QString finds an empty string at index 0, not at -1.
    if (start < 0 || substring.isEmpty()) return;
    TextAttributes link;
    link.link = url;
    if (hidesUnderline) link.underlineColor = QColor(Qt::transparent);
    if (color) link.foreground = color;
    storage.beginEditing();
    storage.addAttributes(link, start, static_cast<int>(substring.size()));
    storage.endEditing();
}

}  // namespace zelk::app
