#pragma once

// Registers the program's embedded icons (once per run), so that forms that
// show them can be built from any library that links the views.
void registerUiResources();

#include "devices/tandro_device.h"

#include <memory>

class cartridge;
class device_manager;
class game_descriptor;

// The application's registry of programmers; null without an application.
device_manager* applicationRegistry();

// The game in a slot (-1: the cartridge's one game) as the application's
// catalogs name it: the shipped catalog of the system, then the games learned
// from verified backups. Null when neither knows it.
std::unique_ptr<game_descriptor> identifyGame(system_type system, cartridge* cart, int slot);
