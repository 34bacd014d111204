#pragma once

// The log lives with what every layer shares.
#include "base/log.h"
