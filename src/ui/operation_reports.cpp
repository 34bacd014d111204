/*
 * Keeps the "Verify after writing" and "Read twice" settings and the last operation's report. Each
 * setting getter and setter opens its own QSettings object and shares no member state. Every
 * publish overload ends in the one that stores the summary and lines and emits reportPublished.
 */
#include "ui/operation_reports.h"

#include "operations/run_operation.h"
#include "verify/dump_report.h"

#include <QSettings>

const char* const OperationReports::VERIFY_SETTING = "options/verifyAfterWriting";
const char* const OperationReports::READ_TWICE_SETTING = "options/readTwice";

namespace {

// The program's settings file (~/.config/neotandro/neotandro.conf).
const char* const ORGANIZATION = "neotandro";
const char* const APPLICATION = "neotandro";

// `otherwise` is the value returned when the key has never been written.
bool setting(const char* key, bool otherwise) {
    QSettings s(QString::fromLatin1(ORGANIZATION), QString::fromLatin1(APPLICATION));
    return s.value(QLatin1String(key), otherwise).toBool();
}

void setSetting(const char* key, bool on) {
    QSettings s(QString::fromLatin1(ORGANIZATION), QString::fromLatin1(APPLICATION));
    s.setValue(QLatin1String(key), on);
    // sync writes the value out at once, so a QSettings object opened elsewhere afterwards reads
    // the new value.
    s.sync();
}

} // namespace

OperationReports::OperationReports(QObject* parent) : QObject(parent) {}

bool OperationReports::verifyAfterWriting() {
    return setting(VERIFY_SETTING, true);
}

void OperationReports::setVerifyAfterWriting(bool on) {
    setSetting(VERIFY_SETTING, on);
}

bool OperationReports::readTwice() {
    return setting(READ_TWICE_SETTING, false);
}

void OperationReports::setReadTwice(bool on) {
    setSetting(READ_TWICE_SETTING, on);
}

void OperationReports::publish(const operation_outcome& outcome) {
    if (is_write_operation(outcome.operation)) {
        // A completed write counts. A cancelled write counts only if it was stopped during its
        // read-back. A failed write, or one cancelled while writing, publishes nothing and leaves
        // the previous report in place.
        const bool written = outcome.result == OPERATION_COMPLETED ||
                             (outcome.result == OPERATION_CANCELLED && outcome.read_back_stopped);
        if (!written)
            return;
        const QString text =
            outcome.read_back
                ? QStringLiteral("Written and verified: the cartridge holds the file.")
                : QStringLiteral("Written, but not verified.");
        publish(text, QStringList(text));
        return;
    }
    // Other operations report only when they completed: with their dump report if there is one,
    // else with the reason none was made.
    if (outcome.result != OPERATION_COMPLETED)
        return;
    if (outcome.report) {
        publish(*outcome.report);
        return;
    }
    const QString text = QStringLiteral("No checksums for this operation: ") +
                         QString::fromStdString(outcome.report_error);
    publish(text, QStringList(text));
}

void OperationReports::publish(const dump_report& report) {
    QStringList all;
    // The summary becomes the one-line text, and every report line becomes an entry of the full
    // list.
    for (const std::string& line : report.lines())
        all << QString::fromStdString(line);
    publish(QString::fromStdString(report.summary()), all);
}

void OperationReports::publish(const QString& newSummary, const QStringList& newLines) {
    summary = newSummary;
    lines = newLines;
    emit reportPublished(summary, lines);
}
