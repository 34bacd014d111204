#include "ui/views/view_resources.h"

#include "catalogs/cartridge_summary.h"
#include "services/program_services.h"
#include "ui/app_state.h"

#include <QCoreApplication>
#include <QtGlobal>

// The initialiser that the resource compiler generates for resources.qrc. It
// lives in the views' static library and would be left out of a program that
// does not name it.
int qInitResources_resources();

void registerUiResources() {
    static const bool registered = qInitResources_resources() != 0;
    Q_UNUSED(registered);
}

const QString SETTINGS_ORGANIZATION = QStringLiteral("neotandro");
const QString SETTINGS_APPLICATION = QStringLiteral("neotandro");

device_manager* applicationRegistry() {
    AppState* app = AppState::instance();
    return app ? app->getDeviceManager() : nullptr;
}

game_catalog* applicationGameCatalog(system_type system) {
    AppState* app = AppState::instance();
    program_services* services = app ? app->getServices() : nullptr;
    return services ? services->games(system) : nullptr;
}

QString shownNameText(const shown_name& name, const char* context) {
    if (name.source == shown_name::FIXED)
        return QCoreApplication::translate(context, name.text.c_str());
    return QString::fromUtf8(name.text.data(), static_cast<int>(name.text.size()));
}
