/*
 * Implements windows that outlive their closing and the list of those on screen. present() does
 * its full work on the first call: it sizes and centres the window, records it in the current
 * registry and, for a modal window, blocks in a nested event loop. closeEvent() undoes this by
 * dropping the content, ending that loop and leaving the registry. The registry's strong reference
 * keeps an open window alive when its opener keeps none.
 */
#include "ZelkVPN/uikit/ChildWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"

namespace zelk::app {

namespace {
// Returned by reference so that setCurrent() can write the same slot current() reads; the slot is
// null until then, and callers must check for that.
ChildWindowRegistry::Ptr& currentRegistry() {
    static ChildWindowRegistry::Ptr registry;
    return registry;
}
}  // namespace

ChildWindowRegistry::Ptr ChildWindowRegistry::current() { return currentRegistry(); }

void ChildWindowRegistry::setCurrent(Ptr registry) { currentRegistry() = std::move(registry); }

void ChildWindowRegistry::append(const std::shared_ptr<ChildWindow>& window) {
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
}

void ChildWindowRegistry::remove(const ChildWindow* window) {
    std::erase_if(windows_, [window](const auto& each) { return each.get() == window; });
}

// CustomizeWindowHint switches off Qt's default decorations, so a button appears only when its bit
// is set: 0x8003 gives a title and a close button, 0x8001 a title alone. The 0x100 and 0x8000 bits
// change no flag here.
Qt::WindowFlags ChildWindow::windowFlags(std::uint32_t styleMask) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (styleMask & titled) flags |= Qt::WindowTitleHint;
    if (styleMask & closable) flags |= Qt::WindowCloseButtonHint;
    if (styleMask & miniaturizable) flags |= Qt::WindowMinimizeButtonHint;
    return flags;
}

ChildWindow::ChildWindow(std::uint32_t styleMask, QWidget* contentViewController)
    : QWidget(nullptr, windowFlags(styleMask)), styleMask_(styleMask) {
    // Lifetime belongs to the shared pointers; deletion by Qt on close would leave them dangling.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The title stays hidden: the content draws its own heading.
    setWindowTitle(QStringLiteral(" "));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (contentViewController) setContentViewController(contentViewController);
}

void ChildWindow::showTitle() { showTitle(applicationName); }

void ChildWindow::showTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

PrivacyDataWindow::PrivacyDataWindow(QWidget* content) : ChildWindow(standardStyleMask, content) {
    showTitle(strings::appDataCollectionTitle());
}

ZelkAuthWindow::ZelkAuthWindow(QWidget* content) : ChildWindow(standardStyleMask, content) {
    showTitle(strings::zelkAuthPopUpTitle());
}

PresetsIntroWindow::PresetsIntroWindow(QWidget* content) : ChildWindow(0x8101, content) {
    showTitle(strings::presetsIntroTitle());
}

void ChildWindow::setContentViewController(QWidget* content) {
    if (content_) {
        // Out of the layout at once: the window takes the new content's size, not both.
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        layout()->addWidget(content);
        // Takes the larger value per dimension: a hint of 300x200 with a minimum of 320x100 gives
        // 320x200.
        resize(content->sizeHint().expandedTo(content->minimumSizeHint()));
    }
}

void ChildWindow::present() {
    if (alreadyShown_) {
        show();
        raise();
        activateWindow();
        return;
    }
    // Must come before the move, which centres by the final width and height.
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    alreadyShown_ = true;
    // Held by the registry while on screen (the opener may let go).
    const auto self = weak_from_this().lock();
    if (auto registry = ChildWindowRegistry::current(); registry && self) registry->append(self);
    if (isModal()) {
        // Set before show(), since Qt does not apply a modality change to a window already
        // visible.
        setWindowModality(Qt::ApplicationModal);
        show();
        raise();
        activateWindow();
        QEventLoop loop;
        modalLoop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        modalLoop_ = nullptr;
    } else {
        show();
        raise();
        activateWindow();
    }
}

void ChildWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    QWidget::closeEvent(event);
    if (content_) {
        content_->hide();
        content_->deleteLater();
        content_ = nullptr;
    }
    // quit() only marks the loop to end; present() resumes after this handler has returned.
    if (modalLoop_) modalLoop_->quit();
    if (auto registry = ChildWindowRegistry::current()) registry->remove(this);
}

}  // namespace zelk::app
