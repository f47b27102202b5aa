#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <optional>

#include "platform/dispatch/DispatchQueue.h"

// What the screenshot galleries share. Header only: they link Qt themselves.
namespace zelk::app::gallery {

/// The folder a gallery writes its screenshots to, its one argument, made; none
/// (after the usage line) when the argument is missing.
inline std::optional<QDir> outputDirectory(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return std::nullopt;
    }
    QDir directory(QString::fromLocal8Bit(argv[1]));
    directory.mkpath(".");
    return directory;
}

/// Gives `page` a white background, drawn by itself; answers it.
inline QWidget* whitePage(QWidget* page) {
    page->setAutoFillBackground(true);
    QPalette colours = page->palette();
    colours.setColor(QPalette::Window, Qt::white);
    colours.setColor(QPalette::Base, Qt::white);
    page->setPalette(colours);
    return page;
}

/// Grabs `window` with its frame from the screen and saves it as `name`.png in `directory`.
inline QImage shoot(QWidget& window, const QDir& directory, const QString& name) {
    const QRect shot = window.frameGeometry();
    const QImage image = window.screen()->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height()).toImage();
    image.save(directory.filePath(name + ".png"));
    return image;
}

/// Runs Qt's events and the main queue for at least `atLeastMs`, then on while
/// `busy` holds, never beyond `atMostMs`.
inline void settle(int atLeastMs, const std::function<bool()>& busy = {}, int atMostMs = 5000) {
    QElapsedTimer waited;
    waited.start();
    while ((waited.elapsed() < atLeastMs || (busy && busy())) && waited.elapsed() < atMostMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        platform::RunLoop::drain();
        QThread::msleep(10);
    }
}

/// Runs them until `done` holds or `atMostMs` has passed.
inline void settleUntil(const std::function<bool()>& done, int atMostMs) {
    settle(
        0, [&] { return !done(); }, atMostMs);
}

}  // namespace zelk::app::gallery
