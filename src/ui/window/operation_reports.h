#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>

struct dump_report;
struct operation_outcome;
class QTime;

// The window's record of its operations: the "Verify after writing" and
// "Read twice" settings and, for each programmer, the report of its last operation, which the
// status bar and the programmer's cartridge view show without a box of their
// own. A report is cleared when the next operation on its programmer starts,
// and it ends with how its operation ended and when.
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

    // An operation on the programmer starts: its earlier report goes.
    void clear(int device_id);
    // The programmer is gone, and its report with it.
    void forget(int device_id);
    // The report of an operation on the programmer that ended at `ended`:
    // what it found (a backup's or a comparison's verdict and checksums,
    // whether a write was verified, why it stopped), then its outcome.
    void publish(int device_id, const operation_outcome& outcome, const QTime& ended);
    void publish(int device_id, const QString& summary, const QStringList& lines);

    // The programmer's last report (empty: none).
    QString summaryOf(int device_id) const;
    QStringList linesOf(int device_id) const;
    // The report published last, whichever programmer it belongs to.
    QString lastSummary() const { return summary; }
    QStringList lastLines() const { return lines; }

    // The programmer an operation ran on, as the log names it.
    struct Programmer {
        QString name;
        QString firmware;
        QString serial;
    };
    // The log's line of an operation: what, on which programmer, slot, file
    // (as the log names files), the bytes written to and read from the
    // cartridge, how it ended (with the error), how long its transfer took,
    // and how long the whole operation took with its dialogs (`seconds`).
    static QString logLine(const operation_outcome& outcome, const Programmer& programmer,
                           double seconds);

    // The lines of an operation's report, and its one-line summary.
    static QStringList reportLines(const operation_outcome& outcome, const QTime& ended);
    static QString reportSummary(const operation_outcome& outcome, const QTime& ended);

signals:
    // `summary` is one line; `lines` the whole report; both empty when the
    // programmer's report was cleared.
    void reportPublished(const QString& summary, const QStringList& lines);
    // The report of the programmer changed (published, cleared or forgotten).
    void reportChanged(int device_id);

private:
    struct Report {
        QString summary;
        QStringList lines;
    };
    std::map<int, Report> reports;
    QString summary;
    QStringList lines;
};
