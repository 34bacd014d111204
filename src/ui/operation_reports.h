#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

struct dump_report;
struct operation_outcome;

// The window's record of its operations: the "Verify after writing" and
// "Read twice" settings and the report of the last operation, which the status bar and the
// cartridge view show without a box of their own.
class OperationReports : public QObject {
    Q_OBJECT
public:
    // The settings key of "Verify after writing" (on by default).
    static const char* const VERIFY_SETTING;
    // The settings key of "Read twice" (off by default).
    static const char* const READ_TWICE_SETTING;

    explicit OperationReports(QObject* parent = nullptr);

    // Read and written through QSettings, from any thread.
    static bool verifyAfterWriting();
    static void setVerifyAfterWriting(bool on);
    static bool readTwice();
    static void setReadTwice(bool on);

    // The report of an operation that ended: a backup's or a comparison's
    // checksums and verdict, whether a write was verified; nothing for an
    // operation that was refused, declined, failed or cancelled before its
    // end (a write stopped in its read-back is written, but not verified).
    void publish(const operation_outcome& outcome);
    // Shows a report: the status bar and the cartridge view pick it up.
    void publish(const dump_report& report);
    void publish(const QString& summary, const QStringList& lines);
    QString lastSummary() const { return summary; }
    QStringList lastLines() const { return lines; }

signals:
    // `summary` is one line; `lines` the whole report.
    void reportPublished(const QString& summary, const QStringList& lines);

private:
    QString summary;
    QStringList lines;
};
