#pragma once

// Registers the program's embedded icons (once per run), so that forms that
// show them can be built from any library that links the views.
void registerUiResources();
