/*
 * Opens the program's main window with its title and a starting size.
 */
#include "ui/main_window.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // Sets the window title and a starting size of 650 by 500.
    setWindowTitle(QStringLiteral("NeoTandro"));
    resize(650, 500);
}
