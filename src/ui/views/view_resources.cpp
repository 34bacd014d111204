#include "ui/views/view_resources.h"

#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "services/program_services.h"
#include "ui/app_state.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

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

QString cartridgeGameName(cartridge* cart, int slot) {
    const int at = slot < 0 ? 0 : slot;
    try {
        if (auto* ngp = dynamic_cast<ngp_cartridge*>(cart)) {
            const ngp_cartridge::game_metadata* h = ngp->get_game_metadata(at);
            const std::string name(h->game_name, strnlen(h->game_name, sizeof h->game_name));
            const bool erased = h->startup_address == 0xFFFFFFFFu && h->game_id == 0xFFFF &&
                                h->game_version == 0xFF && h->compatible_system == 0xFF &&
                                name == std::string(12, '\xFF');
            if (erased)
                return QCoreApplication::translate("CartridgeWidget", "Empty");
            // The title's bytes, padded with spaces or NULs; one that holds
            // nothing printable is no title.
            const QString title = QString::fromLatin1(name.data(), int(name.size())).trimmed();
            for (QChar c : title)
                if (c.isPrint() && !c.isSpace() && c != QChar(0xFF))
                    return title;
        } else if (auto* ws = dynamic_cast<ws_cartridge*>(cart)) {
            const ws_cartridge::game_metadata* f = ws->get_game_metadata(at);
            unsigned char bytes[10];
            f->write_to_data_array(bytes);
            if (std::all_of(std::begin(bytes), std::end(bytes),
                            [](unsigned char b) { return b == 0xFF; }))
                return QCoreApplication::translate("CartridgeWidget", "Empty");
        }
    } catch (const std::exception&) {
        // A cartridge that was not built completely says nothing.
    }
    return QString();
}

QString shownGameName(const game_descriptor* game, cartridge* cart, int slot,
                      const QString& unknown) {
    if (game)
        return QString::fromUtf8(game->name);
    const QString said = cartridgeGameName(cart, slot);
    return said.isEmpty() ? unknown : said;
}

std::unique_ptr<game_descriptor> identifyGame(system_type system, cartridge* cart, int slot) {
    AppState* app = AppState::instance();
    program_services* services = app ? app->getServices() : nullptr;
    game_catalog* games = services ? services->games(system) : nullptr;
    return std::unique_ptr<game_descriptor>(games ? games->identify_game(cart, slot) : nullptr);
}
