#pragma once

#include "support/file_contents.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"
