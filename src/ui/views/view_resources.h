#pragma once

// Registers the program's embedded icons (once per run), so that forms that
// show them can be built from any library that links the views.
void registerUiResources();

#include "base/system_type.h"

#include <QString>

#include <memory>

class cartridge;
class device_manager;
class game_descriptor;

// The program's settings file (~/.config/neotandro/neotandro.conf), for
// QSettings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION).
extern const QString SETTINGS_ORGANIZATION;
extern const QString SETTINGS_APPLICATION;

// The application's registry of programmers; null without an application.
device_manager* applicationRegistry();

// The game in a slot (-1: the cartridge's one game) as the application's
// catalogs name it: the shipped catalog of the system, then the games learned
// from verified backups. Null when neither knows it.
std::unique_ptr<game_descriptor> identifyGame(system_type system, cartridge* cart, int slot);

// What the cartridge itself says of the game in a slot (-1: its one game),
// as the cartridge read it when it was built: "Empty" for an erased header
// (all bytes 0xFF), the readable title of a Neo Geo Pocket header, or nothing.
QString cartridgeGameName(cartridge* cart, int slot);
// The game's name in the views: the catalogs' (shipped or learned), else
// what the cartridge says, else `unknown`.
QString shownGameName(const game_descriptor* game, cartridge* cart, int slot,
                      const QString& unknown);
