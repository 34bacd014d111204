#pragma once

// The program information lives with what every layer shares.
#include "base/program_info.h"
