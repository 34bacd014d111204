#include "cartridges/cartridge.h"

cartridge::~cartridge() = default;
