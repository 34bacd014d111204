#include "app/log.h"
#include "app/pellix_app.h"

#include <QtGlobal>

#include <cstring>

// The icons live in a static library, whose resource object nothing else
// would pull into the program: register them before main runs.
static int registerResources() {
    Q_INIT_RESOURCE(resources);
    return 1;
}
static const int resourcesRegistered = registerResources();

int main(int argc, char** argv) {
    // --simulate: emulated programmers in place of the USB bus.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simulate") == 0)
            PellixApp::setSimulatedDevices(true);
    }
    log_init();
    log_start("program start...");
    PellixApp* app = new PellixApp(argc, argv, QT_VERSION);
    // Runs the event loop; after a failed start-up it shows the reason and
    // returns at once, so the program still ends through the same steps.
    const int result = app->run();
    delete app;
    log_end("program end");
    log_deinit();
    return result;
}
