#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace zelk::app {

/// The attributes of one character of an `AttributedString`; absent ones are the view's.
struct TextAttributes {
    std::optional<QFont> font;
    std::optional<QColor> foreground;
    std::optional<QColor> background;
    std::optional<Qt::Alignment> alignment;
    std::optional<std::string> link;
    std::optional<QColor> underlineColor;
    bool underline = false;
    std::optional<int> maximumLineHeight;

    /// `other`'s attributes laid over these.
    TextAttributes merged(const TextAttributes& other) const;
    bool operator==(const TextAttributes&) const = default;
};

/// Text with attributes per character: what labels and text views show.
class AttributedString {
public:
    AttributedString() = default;
    explicit AttributedString(QString text, const TextAttributes& attributes = {});

    const QString& string() const { return text_; }
    int length() const { return static_cast<int>(text_.size()); }
    /// The attributes of the character at `index`.
    const TextAttributes& attributes(int index) const { return attributes_.at(static_cast<std::size_t>(index)); }
    /// Lays `attributes` over the range (clipped to the text).
    void addAttributes(const TextAttributes& attributes, int start, int length);
    void append(const AttributedString& other);
    /// Index of the first occurrence of `text`, or -1.
    int indexOf(const QString& text) const { return static_cast<int>(text_.indexOf(text)); }

    /// An editing batch: changes inside one are reported as one.
    void beginEditing() { ++editingDepth_; }
    void endEditing();
    int completedEditingBatches() const { return editingBatches_; }

    /// Rich text for QLabel: runs of equal attributes as styled spans, links as anchors.
    QString toHtml() const;

    /// The same text with the same attributes on every character.
    bool operator==(const AttributedString& other) const {
        return text_ == other.text_ && attributes_ == other.attributes_;
    }

private:
    QString text_;
    std::vector<TextAttributes> attributes_;
    int editingDepth_ = 0;
    int editingBatches_ = 0;
};

/// Adds, inside one editing batch, a link to `url` over the first occurrence of
/// `substring`; with `hidesUnderline` a clear underline colour, with a colour the
/// foreground. Without an occurrence nothing changes and no batch is opened.
void addLink(AttributedString& storage, const QString& substring, const std::string& url, bool hidesUnderline,
             std::optional<QColor> color);

}  // namespace zelk::app
