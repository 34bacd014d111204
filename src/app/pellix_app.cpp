#include "app/pellix_app.h"

PellixApp::PellixApp(int& argc, char** argv, int flags) : QApplication(argc, argv, flags) {}
