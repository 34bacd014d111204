#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <istream>
#include <memory>

class cartridge;
class digesting_ostream;
class game_catalog;
class game_descriptor;
class dump_services;
struct dump_report;

// The window's side of the dump checks: the list of known dumps and the
// learned catalog for the whole run, the "Verify after writing" setting, and
// the last report, which the status bar and the cartridge view show without
// a box of their own.
class DumpChecks : public QObject {
    Q_OBJECT
public:
    // The settings key of "Verify after writing" (on by default).
    static const char* const VERIFY_SETTING;

    // The one instance of the run, made on first use and owned by the
    // application object (or alive until the end of the program without one).
    static DumpChecks* instance();

    dump_services& services();
    // What went wrong with the list or the learned catalog, one line each.
    QStringList warnings() const;
    // Reads and writes the setting through QSettings.
    bool verifyAfterWriting() const;
    void setVerifyAfterWriting(bool on);

    // The shipped catalog's answer, else the learned catalog's. Owned by the caller.
    game_descriptor* identifyGame(game_catalog* shipped, cartridge* cart, int slot);

    // The progress label of the read-back after a flash or a save restore.
    static const char* const VERIFYING_LABEL;

    // After a task's transfer: checks the dump, teaches the learned catalog
    // and shows the report. Nothing here fails the task; a report that cannot
    // be made says so instead.
    void gameBackedUp(const cartridge& cart, int slot, const digesting_ostream& dump);
    void gameCompared(const cartridge& cart, int slot, std::istream& file, bool equal);
    void saveBackedUp(const digesting_ostream& dump);
    void saveCompared(std::istream& file);
    // After a flash or a save restore that ended normally.
    void written(bool verified);

    // Shows a report: the status bar and the cartridge view pick it up.
    void publish(const dump_report& report);
    void publish(const QString& summary, const QStringList& lines);
    QString lastSummary() const { return summary; }
    QStringList lastLines() const { return lines; }

    // For tests: start again with the list and learned catalog at these places.
    void reset(const QString& programFolder, const QString& learnedPath);

signals:
    // `summary` is one line; `lines` the whole report.
    void reportPublished(const QString& summary, const QStringList& lines);

private:
    DumpChecks();
    void reportSafely(const std::function<dump_report()>& make);
    ~DumpChecks() override;

    std::unique_ptr<dump_services> checks;
    QString summary;
    QStringList lines;
};
