#include "ui/view_resources.h"

#include "app/pellix_app.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "operations/program_services.h"

#include <QtGlobal>

// The initialiser that the resource compiler generates for resources.qrc. It
// lives in the views' static library and would be left out of a program that
// does not name it.
int qInitResources_resources();

void registerUiResources() {
    static const bool registered = qInitResources_resources() != 0;
    Q_UNUSED(registered);
}

device_manager* applicationRegistry() {
    PellixApp* app = PellixApp::getInstance();
    return app ? app->getDeviceManager() : nullptr;
}

std::unique_ptr<game_descriptor> identifyGame(system_type system, cartridge* cart, int slot) {
    PellixApp* app = PellixApp::getInstance();
    program_services* services = app ? app->getServices() : nullptr;
    game_catalog* games = services ? services->games(system) : nullptr;
    return std::unique_ptr<game_descriptor>(games ? games->identify_game(cart, slot) : nullptr);
}
