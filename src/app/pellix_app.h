#pragma once

#include <QApplication>

// Placeholder until the application object is built.
class PellixApp : public QApplication {
    Q_OBJECT
public:
    PellixApp(int& argc, char** argv, int flags);
};
