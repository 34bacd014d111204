#pragma once

#include <QObject>
#include <mutex>

#include <string>

class cartridge;

// Builds the cartridge object of one programmer, on the thread it has been
// moved to, and reads the name of the game in its first slot.
//
// finished() always comes, once: with the new cartridge (owned by the
// receiver) and the name, or with no cartridge. A load that was cancelled
// delivers no cartridge and an empty name; a load that failed delivers no
// cartridge and the reason, the error's text, in place of the name.
class TdCartridgeFetchingWorker : public QObject {
    Q_OBJECT
public:
    explicit TdCartridgeFetchingWorker(unsigned int device_id, QObject* parent = nullptr);

    bool isCancelled();
    // The cartridge that finished() handed out, taken back: for a receiver
    // that goes away before the queued result reaches it, so that the
    // cartridge is not lost. Null when there was none or it was taken.
    cartridge* takeUndeliveredCartridge();

signals:
    void finished(cartridge* cart, std::string cartridge_game_name);

public slots:
    void run();
    // Thread safe; called directly from the GUI thread. Takes effect at the
    // next check, always before finished(), and also ends a wait for the claim.
    void cancel();

private:
    unsigned int deviceId;
    // A standard mutex rather than a QMutex, whose ordering the thread checker
    // cannot see inside Qt.
    std::mutex mutex;
    bool cancelled;
    // Guarded by mutex.
    cartridge* delivered;
};
