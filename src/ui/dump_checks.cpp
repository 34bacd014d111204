/*
 * Wraps one dump_services for the run and reads and writes the verify setting through QSettings.
 * It also turns the reports of backups and compares into a stored summary and lines, which it
 * emits through reportPublished. Each report hook runs its report maker through reportSafely, so
 * an exception becomes a one-line report instead of reaching the task.
 */
#include "ui/dump_checks.h"

#include "catalogs/game_descriptor.h"
#include "verify/dump_report.h"
#include "verify/dump_services.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>

#include <exception>

const char* const DumpChecks::VERIFY_SETTING = "options/verifyAfterWriting";
const char* const DumpChecks::VERIFYING_LABEL = "Verifying the data written to the cartridge";

namespace {

// The program's settings file (~/.config/neotandro/neotandro.conf).
const char* const ORGANIZATION = "neotandro";
const char* const APPLICATION = "neotandro";

// A QPointer becomes null when the instance is deleted, for example together with the application
// object, and instance then makes a fresh one.
QPointer<DumpChecks> theInstance;

} // namespace

DumpChecks* DumpChecks::instance() {
    if (!theInstance) {
        theInstance = new DumpChecks;
        // With an application object present, that object deletes the instance when it is itself
        // destroyed.
        if (QCoreApplication* app = QCoreApplication::instance())
            theInstance->setParent(app);
    }
    return theInstance;
}

DumpChecks::DumpChecks() {
    // Without an application object the folder comes from running_program_folder, and the learned
    // path starts empty.
    reset(QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                       : QString::fromStdString(running_program_folder()),
          QString());
}

DumpChecks::~DumpChecks() = default;

// Also drops the last report, without emitting, so views keep showing the old one until the next
// publish.
void DumpChecks::reset(const QString& programFolder, const QString& learnedPath) {
    checks.reset(new dump_services(programFolder.toStdString(), learnedPath.toStdString()));
    summary.clear();
    lines.clear();
}

QStringList DumpChecks::warnings() const {
    QStringList list;
    for (const std::string& w : checks->warnings())
        list << QString::fromStdString(w);
    return list;
}

dump_services& DumpChecks::services() {
    return *checks;
}

bool DumpChecks::verifyAfterWriting() const {
    QSettings s(QString::fromLatin1(ORGANIZATION), QString::fromLatin1(APPLICATION));
    // Each read opens the settings afresh, so a change written elsewhere is seen, and a missing
    // key reads as true.
    return s.value(QLatin1String(VERIFY_SETTING), true).toBool();
}

void DumpChecks::setVerifyAfterWriting(bool on) {
    QSettings s(QString::fromLatin1(ORGANIZATION), QString::fromLatin1(APPLICATION));
    s.setValue(QLatin1String(VERIFY_SETTING), on);
    // sync writes the value out at once rather than at some later point.
    s.sync();
}

game_descriptor* DumpChecks::identifyGame(game_catalog* shipped, cartridge* cart, int slot) {
    // A temporary learning catalog over the shipped catalog and the learned one is built for each
    // call.
    return learning_game_catalog(shipped, &checks->learned()).identify_game(cart, slot);
}

void DumpChecks::publish(const dump_report& report) {
    QStringList all;
    for (const std::string& line : report.lines())
        all << QString::fromStdString(line);
    publish(QString::fromStdString(report.summary()), all);
}

void DumpChecks::publish(const QString& newSummary, const QStringList& newLines) {
    summary = newSummary;
    lines = newLines;
    emit reportPublished(summary, lines);
}

// make runs here and now, so the lambdas below may capture by reference. The catch also covers a
// failing publish, and its text becomes both the summary and the only line.
void DumpChecks::reportSafely(const std::function<dump_report()>& make) {
    try {
        publish(make());
    } catch (const std::exception& e) {
        const QString text =
            QStringLiteral("No checksums for this operation: ") + QString::fromUtf8(e.what());
        publish(text, QStringList(text));
    }
}

void DumpChecks::gameBackedUp(const cartridge& cart, int slot, const digesting_ostream& dump) {
    reportSafely([&] {
        return report_game_backup(cart, slot, dump, checks->known_dumps(), &checks->learned());
    });
}

void DumpChecks::gameCompared(const cartridge& cart, int slot, std::istream& file, bool equal) {
    reportSafely([&] {
        return report_game_verify(cart, slot, file, equal, checks->known_dumps(),
                                  &checks->learned());
    });
}

void DumpChecks::saveBackedUp(const digesting_ostream& dump) {
    reportSafely([&] { return report_save_backup(dump); });
}

void DumpChecks::saveCompared(std::istream& file) {
    reportSafely([&] { return report_save_verify(file); });
}

void DumpChecks::written(bool verified) {
    const QString text = verified ? QStringLiteral("Written and verified: the cartridge holds "
                                                   "the file.")
                                  : QStringLiteral("Written, but not verified.");
    publish(text, QStringList(text));
}
