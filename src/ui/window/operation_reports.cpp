/*
 * Turns an operation_outcome into the text the window shows and logs, keeps the last report of
 * each programmer, and stores two boolean options in QSettings. findings() lists what an operation
 * found or left behind, and outcomeLine() closes with how and when it ended. reportLines joins the
 * two, reportSummary condenses them to one line, and logLine builds a separate single log entry
 * with byte counts and timings. Both publish overloads end in the string form, which updates the
 * per-device map and the last-published pair together and then emits its two signals. An empty
 * summary with no lines removes the device's entry instead of storing an empty report.
 */
#include "ui/window/operation_reports.h"

#include "base/logged_file_name.h"
#include "operations/run_operation.h"
#include "ui/views/view_resources.h"
#include "ui/widgets/plain_text.h"
#include "verify/dump_report.h"

#include <QSettings>
#include <QTime>

// Keys under which QSettings stores the two options; their defaults live in the getters below, not
// here.
const char* const OperationReports::VERIFY_SETTING = "options/verifyAfterWriting";
const char* const OperationReports::READ_TWICE_SETTING = "options/readTwice";

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// As the window's actions name them.
QString operationName(cartridge_operation operation) {
    // An operation outside these six cases gets an empty name, so its report line would begin with
    // the slot part.
    switch (operation) {
    case OPERATION_BACKUP_GAME:
        return QStringLiteral("Backup ROM");
    case OPERATION_FLASH_GAME:
        return QStringLiteral("Restore ROM");
    case OPERATION_VERIFY_GAME:
        return QStringLiteral("Verify ROM");
    case OPERATION_BACKUP_SAVE:
        return QStringLiteral("Backup Save");
    case OPERATION_RESTORE_SAVE:
        return QStringLiteral("Restore Save");
    case OPERATION_VERIFY_SAVE:
        return QStringLiteral("Verify Save");
    }
    return QString();
}

// "Verify ROM of slot 2: completed at 14:03:22." and the like.
QString outcomeLine(const operation_outcome& outcome, const QTime& ended) {
    // A negative slot means the whole cartridge; other slots are shown counting from one, so slot
    // 1 reads "of slot 2".
    const QString what = operationName(outcome.operation) +
                         (outcome.slot < 0 ? QStringLiteral(" of the entire cartridge")
                                           : QStringLiteral(" of slot %1").arg(outcome.slot + 1));
    const QString at = ended.toString(QStringLiteral("HH:mm:ss"));
    // Refused and failed outcomes fall out of the switch into the error form.
    switch (outcome.result) {
    case OPERATION_COMPLETED:
        return QStringLiteral("%1: completed at %2.").arg(what, at);
    case OPERATION_DECLINED:
        return QStringLiteral("%1: cancelled at %2, before the cartridge was touched.")
            .arg(what, at);
    case OPERATION_CANCELLED:
        return QStringLiteral("%1: cancelled at %2.").arg(what, at);
    case OPERATION_REFUSED:
    case OPERATION_FAILED:
        break;
    }
    // simplified() keeps a multi-line message on one line, and error_line stands in when error is
    // empty or only whitespace.
    QString error = text(outcome.error).simplified();
    if (error.isEmpty())
        error = text(outcome.error_line).simplified();
    return QStringLiteral("%1: failed at %2: %3").arg(what, at, error);
}

// What the operation found or left behind, before its outcome.
QStringList findings(const operation_outcome& outcome) {
    QStringList lines;
    // A write reports only whether its data was written and verified. A completed write with
    // read_back is verified. A completed write without it, or one cancelled during read-back, is
    // unverified. A cancel while writing gives the aborted text. Declined, refused or failed
    // writes add nothing.
    if (is_write_operation(outcome.operation)) {
        if (outcome.result == OPERATION_COMPLETED && outcome.read_back)
            lines << QStringLiteral("Written and verified: the cartridge holds the file.");
        else if (outcome.result == OPERATION_COMPLETED ||
                 (outcome.result == OPERATION_CANCELLED && outcome.read_back_stopped))
            lines << QStringLiteral("Written, but not verified.");
        else if (outcome.result == OPERATION_CANCELLED && outcome.write_stopped)
            lines << text(OPERATION_ABORTED_TEXT);
        return lines;
    }
    // For reads, a cancel leaves nothing usable: a backup wrote no file, and a verification has no
    // verdict.
    if (outcome.result == OPERATION_CANCELLED) {
        lines << (is_backup_operation(outcome.operation)
                      ? QStringLiteral("Stopped before the end: no file was written.")
                      : QStringLiteral("Stopped before the end: no verdict."));
        return lines;
    }
    // Declined, refused and failed reads add no findings, which leaves only the outcome line.
    if (outcome.result != OPERATION_COMPLETED)
        return lines;
    // A comparison's report leads with its verdict.
    if (is_comparison_operation(outcome.operation))
        lines << text(outcome.equal ? CARTRIDGE_MATCHES_TEXT : CARTRIDGE_DIFFERS_TEXT);
    // Without a dump report, the line gives report_error as the reason.
    if (outcome.report) {
        for (const std::string& line : outcome.report->lines())
            lines << text(line);
    } else {
        lines << QStringLiteral("No checksums for this operation: ") + text(outcome.report_error);
    }
    return lines;
}

// A fresh QSettings per call means no settings object is shared between callers; `otherwise`
// applies only while the key has never been stored.
bool setting(const char* key, bool otherwise) {
    QSettings s(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
    return s.value(QLatin1String(key), otherwise).toBool();
}

void setSetting(const char* key, bool on) {
    QSettings s(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
    s.setValue(QLatin1String(key), on);
    // sync() writes the value to permanent storage at once rather than at some later point.
    s.sync();
}

} // namespace

OperationReports::OperationReports(QObject* parent) : QObject(parent) {}

// Defaults to true when the setting was never stored; readTwice below defaults to false.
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

// The findings come first and the outcome line always comes last, so a report is never empty.
QStringList OperationReports::reportLines(const operation_outcome& outcome, const QTime& ended) {
    return findings(outcome) << outcomeLine(outcome, ended);
}

QString OperationReports::reportSummary(const operation_outcome& outcome, const QTime& ended) {
    QString found;
    // Only a completed non-write with a dump report uses the report's own summary, with the match
    // verdict in front for comparisons. Every other case takes the first findings line, which is
    // empty when there were none.
    if (outcome.result == OPERATION_COMPLETED && !is_write_operation(outcome.operation) &&
        outcome.report) {
        found = text(outcome.report->summary());
        if (is_comparison_operation(outcome.operation))
            found = text(outcome.equal ? CARTRIDGE_MATCHES_TEXT : CARTRIDGE_DIFFERS_TEXT) +
                    QLatin1Char(' ') + found;
    } else {
        found = findings(outcome).value(0);
    }
    const QString end = outcomeLine(outcome, ended);
    // Findings and outcome are joined by an em dash, for example "Written, but not verified. —
    // Restore ROM of slot 1: completed at 14:03:22."; with no findings the summary is just the
    // outcome line.
    return found.isEmpty() ? end : found + QStringLiteral(" \u2014 ") + end;
}

QString OperationReports::logLine(const operation_outcome& outcome, const Programmer& programmer,
                                  double seconds) {
    // An error text that names the operation's file names it as the log does.
    const auto errorText = [&outcome] {
        // As a lambda, the error text is built only for refused and failed outcomes.
        return text(text_naming_logged_files(outcome.error, {outcome.file})).simplified();
    };
    QString ended;
    switch (outcome.result) {
    case OPERATION_COMPLETED:
        ended = QStringLiteral("completed");
        if (is_comparison_operation(outcome.operation))
            ended += outcome.equal ? QStringLiteral(" (cartridge and file match)")
                                   : QStringLiteral(" (cartridge and file differ)");
        else if (is_write_operation(outcome.operation))
            ended += outcome.read_back ? QStringLiteral(" (read back and verified)")
                                       : QStringLiteral(" (not read back)");
        break;
    case OPERATION_DECLINED:
        ended = QStringLiteral("declined");
        break;
    case OPERATION_CANCELLED:
        // write_stopped separates a cancel in the middle of writing from a cancel at any other
        // point.
        ended = outcome.write_stopped ? QStringLiteral("cancelled while writing")
                                      : QStringLiteral("cancelled");
        break;
    case OPERATION_REFUSED:
        ended = QStringLiteral("refused: ") + errorText();
        break;
    case OPERATION_FAILED:
        ended = QStringLiteral("failed: ") + errorText();
        break;
    }
    // What went over the wire, as the transfer reported it, however it ended.
    QString moved;
    // Byte counts are printed whatever the result, so a failed write still shows how far it got;
    // read-back bytes appear only when some were read.
    if (is_write_operation(outcome.operation)) {
        moved = QStringLiteral("%1 bytes written").arg(outcome.written);
        if (outcome.read > 0)
            moved += QStringLiteral(", %1 bytes read back").arg(outcome.read);
    } else {
        moved = QStringLiteral("%1 bytes read").arg(outcome.read);
    }
    // The transfer's own time, then the whole operation's with its dialogs.
    const QString total =
        QStringLiteral("%1 s with the dialogs").arg(QString::number(seconds, 'f', 2));
    // transfer_started chooses between the transfer's own seconds and "no transfer"; both carry
    // the whole time, for example "3.42 s (5.10 s with the dialogs)".
    const QString took = outcome.transfer_started
                             ? QStringLiteral("%1 s (%2)")
                                   .arg(QString::number(outcome.transfer_seconds, 'f', 2), total)
                             : QStringLiteral("no transfer (%1)").arg(total);
    // A missing firmware or serial shows as "?", and a missing file as "file none"; the ended text
    // goes through showableText just as the programmer fields do.
    return QStringLiteral("%1: programmer %2 (firmware %3, serial %4), %5, %6, %7, %8, %9")
        .arg(operationName(outcome.operation), showableText(programmer.name),
             programmer.firmware.isEmpty() ? QStringLiteral("?")
                                           : showableText(programmer.firmware),
             programmer.serial.isEmpty() ? QStringLiteral("?") : showableText(programmer.serial),
             outcome.slot < 0 ? QStringLiteral("entire cartridge")
                              : QStringLiteral("slot %1").arg(outcome.slot + 1),
             outcome.file.empty() ? QStringLiteral("file none")
                                  : text(logged_file_name(outcome.file)),
             moved, showableText(ended), took);
}

// Clearing means publishing an empty report: the entry goes, and listeners receive empty texts.
void OperationReports::clear(int device_id) {
    publish(device_id, QString(), QStringList());
}

// Unlike clear, this leaves the last-published pair alone and signals only when the device
// actually had a report.
void OperationReports::forget(int device_id) {
    if (reports.erase(device_id))
        emit reportChanged(device_id);
}

void OperationReports::publish(int device_id, const operation_outcome& outcome,
                               const QTime& ended) {
    publish(device_id, reportSummary(outcome, ended), reportLines(outcome, ended));
}

void OperationReports::publish(int device_id, const QString& newSummary,
                               const QStringList& newLines) {
    // The last-published pair is updated even when a report is cleared, so lastSummary and
    // lastLines follow whichever device published most recently, even with an empty report.
    summary = newSummary;
    lines = newLines;
    if (newSummary.isEmpty() && newLines.isEmpty())
        reports.erase(device_id);
    else
        reports[device_id] = Report{newSummary, newLines};
    // reportPublished comes before reportChanged, so a receiver of reportChanged already sees the
    // new lastSummary.
    emit reportPublished(summary, lines);
    emit reportChanged(device_id);
}

// An unknown device gives empty results, the same as a cleared report.
QString OperationReports::summaryOf(int device_id) const {
    const auto found = reports.find(device_id);
    return found == reports.end() ? QString() : found->second.summary;
}

QStringList OperationReports::linesOf(int device_id) const {
    const auto found = reports.find(device_id);
    return found == reports.end() ? QStringList() : found->second.lines;
}
