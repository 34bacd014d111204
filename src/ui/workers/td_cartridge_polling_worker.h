#pragma once

#include <QObject>
#include <QTimer>

// Probes a link programmer for a cartridge every INTERVAL milliseconds on the
// thread it has been moved to, and reports when one is inserted or removed.
// A probe that cannot have the programmer's claim, or that fails, is skipped.
class TdCartridgePollingWorker : public QObject {
    Q_OBJECT
public:
    static const int INTERVAL = 2000;

    explicit TdCartridgePollingWorker(unsigned int device_id, QObject* parent = nullptr);

signals:
    void cartridgeInserted();
    void cartridgeRemoved();

public slots:
    void start();
    void stop();
    void run();

private:
    unsigned int deviceId;
    bool cartridgePresent;
    QTimer* pollTimer;
};
