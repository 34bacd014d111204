/*
 * Connects a button's click to a slot of the main window, found by its signature string at run
 * time; nothing happens when there is no main window or its class has no such slot.
 */
#include "ui/window/main_window_link.h"

#include "ui/app_state.h"
#include "ui/window/main_window.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QMetaObject>

void connectToMainWindowTrigger(QAbstractButton* button, const char* slot_signature) {
    AppState* app = AppState::instance();
    QObject* window = app ? app->getMainWindow() : nullptr;
    if (!window)
        return;
    // Normalizing first lets a signature with extra spaces or const-reference arguments still
    // match the form indexOfSlot looks up.
    const QByteArray slot = QMetaObject::normalizedSignature(slot_signature);
    if (window->metaObject()->indexOfSlot(slot.constData()) < 0)
        return;
    // The SLOT() form: a code of 1 before the signature.
    QObject::connect(button, SIGNAL(clicked(bool)), window, QByteArray("1" + slot).constData());
}
