#include "ui/view_resources.h"

#include <QtGlobal>

// The initialiser that the resource compiler generates for resources.qrc. It
// lives in the views' static library and would be left out of a program that
// does not name it.
int qInitResources_resources();

void registerUiResources() {
    static const bool registered = qInitResources_resources() != 0;
    Q_UNUSED(registered);
}
