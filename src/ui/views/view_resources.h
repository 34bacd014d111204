#pragma once

// Registers the program's embedded icons (once per run), so that forms that
// show them can be built from any library that links the views.
void registerUiResources();

#include "base/system_type.h"

#include <QString>

class device_manager;
class game_catalog;
struct shown_name;

// The program's settings file (~/.config/neotandro/neotandro.conf), for
// QSettings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION).
extern const QString SETTINGS_ORGANIZATION;
extern const QString SETTINGS_APPLICATION;

// The application's registry of programmers; null without an application.
device_manager* applicationRegistry();

// The application's catalog of a system's games: the shipped catalog of the
// system, then the games learned from verified backups. Null without an
// application or for a system without a catalog.
game_catalog* applicationGameCatalog(system_type system);

// A name of the cartridge summary (catalogs/cartridge_summary.h) as the
// views show it: its fixed texts translated in the given context.
QString shownNameText(const shown_name& name, const char* context);
