// The floor of the window start benchmark: a Qt application that shows one
// empty main window and waits to be ended. Its heap is set up and trimmed once
// settled as the application's is.

#include <malloc.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <chrono>

int main(int argc, char* argv[]) {
    ::mallopt(M_ARENA_MAX, 2);
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.show();
    QTimer::singleShot(std::chrono::seconds(3), [] { ::malloc_trim(0); });
    return QApplication::exec();
}
