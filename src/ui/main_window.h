#pragma once

#include <QMainWindow>

// The program's one top-level window. For now an empty frame under the
// program's title.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};
