#pragma once

class QAbstractButton;

// Connects the button's clicked(bool) to the main window's slot of the given
// signature (for example "triggerActionBackupGame()"), by name at run time,
// so that the views need nothing of the window's class. Nothing is connected
// while there is no main window, or when it has no such slot, and the button
// then does nothing; the connection ends with the window.
void connectToMainWindowTrigger(QAbstractButton* button, const char* slot_signature);
