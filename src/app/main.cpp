#include "app/log.h"
#include "app/pellix_app.h"

int main(int argc, char** argv) {
    log_init();
    log_start("program start...");
    PellixApp* app = new PellixApp(argc, argv, QT_VERSION);
    int result = app->exec();
    delete app;
    log_end("program end");
    log_deinit();
    return result;
}
