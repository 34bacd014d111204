/*
 * Adds two Help menu actions and a red status bar label to a window, and drives the program
 * services' USB capture and problem report from them. Toggling the record action asks for a file
 * and starts recording, or stops it. Either way showRecording then reads back what the services
 * report, so the check mark and indicator follow the services' real state rather than the click.
 * recordingChanged lets the window decide again whether its status bar should be visible.
 */
#include "ui/window/diagnostics_menu.h"

#include "services/problem_report.h"
#include "services/program_services.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QtGlobal>

#include <exception>

namespace {

const char* const CAPTURE_FILTER = "USB captures (*.pcapng)";
const char* const REPORT_FILTER = "Problem reports (*.tar.gz)";
// How long the status bar tells where a report went.
const int REPORT_MESSAGE_MS = 10000;

} // namespace

// Parented to the window through QObject(window), so the window deletes it; the caller need not
// keep the pointer.
DiagnosticsMenu* DiagnosticsMenu::addTo(QMenu* help, QMainWindow* window,
                                        program_services* services) {
    return new DiagnosticsMenu(help, window, services);
}

DiagnosticsMenu::DiagnosticsMenu(QMenu* help, QMainWindow* window, program_services* services)
    : QObject(window), window(window), services(services), record(nullptr), report(nullptr),
      recordingIndicator(new QLabel(QStringLiteral("● Recording USB traffic"), window)) {
    setObjectName(QStringLiteral("diagnosticsMenu"));
    record = help->addAction(QStringLiteral("&Record USB traffic…"));
    record->setObjectName(QStringLiteral("recordUsbTrafficAction"));
    record->setCheckable(true);
    // A replayed capture is not recorded again.
    record->setEnabled(services && services->can_record());
    connect(record, &QAction::toggled, this, &DiagnosticsMenu::setRecording);

    report = help->addAction(QStringLiteral("Save a &problem report…"));
    report->setObjectName(QStringLiteral("saveProblemReportAction"));
    report->setEnabled(services != nullptr);
    connect(report, &QAction::triggered, this, &DiagnosticsMenu::saveReport);

    recordingIndicator->setObjectName(QStringLiteral("recordingIndicator"));
    recordingIndicator->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
    window->statusBar()->addPermanentWidget(recordingIndicator);
    recordingIndicator->hide();
    // Once a passing message is gone, the window decides again whether its
    // status bar has anything to show.
    connect(window->statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (text.isEmpty())
            emit recordingChanged(this->services && this->services->recording());
    });
    // Recording from the start (--capture).
    showRecording();
}

void DiagnosticsMenu::showRecording() {
    const bool on = services && services->recording();
    {
        // Without the blocker, setChecked would emit toggled and call setRecording again, opening
        // a save dialog or stopping the capture.
        const QSignalBlocker quiet(record);
        record->setChecked(on);
    }
    recordingIndicator->setVisible(on);
    if (on)
        recordingIndicator->setToolTip(
            QStringLiteral("Every USB transfer goes into %1")
                .arg(QDir::toNativeSeparators(QString::fromStdString(services->capture_path()))));
    emit recordingChanged(on);
}

QString DiagnosticsMenu::chooseFile(const QString& caption, const QString& filter,
                                    const QString& name) {
    QFileDialog dialog(window, caption);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(filter);
    dialog.selectFile(name);
    // Cancelling gives an empty string, which both callers take as doing nothing.
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}

void DiagnosticsMenu::setRecording(bool on) {
    if (!services)
        return;
    if (!on) {
        services->stop_recording();
        showRecording();
        return;
    }
    // If the dialog is cancelled or start_recording throws, the services are not recording, so the
    // showRecording call below unchecks the action the user just checked.
    const QString path =
        chooseFile(QStringLiteral("Record USB traffic"), QString::fromLatin1(CAPTURE_FILTER),
                   QStringLiteral("neotandro-usb.pcapng"));
    if (!path.isEmpty()) {
        try {
            services->start_recording(path.toStdString());
        } catch (const std::exception& e) {
            QMessageBox::warning(window, QStringLiteral("Record USB traffic"),
                                 QString::fromUtf8(e.what()));
        }
    }
    showRecording();
}

void DiagnosticsMenu::saveReport() {
    if (!services)
        return;
    const QString path =
        chooseFile(QStringLiteral("Save a problem report"), QString::fromLatin1(REPORT_FILTER),
                   QStringLiteral("neotandro-report.tar.gz"));
    if (path.isEmpty())
        return;
    problem_report_options options;
    options.program_name = "neotandro";
    // qVersion gives the Qt library the program runs with, which can differ from the one it was
    // built against.
    options.versions.emplace_back("Qt", qVersion());
    try {
        write_problem_report(path.toStdString(), *services, options);
    } catch (const std::exception& e) {
        QMessageBox::warning(window, QStringLiteral("Save a problem report"),
                             QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path),
                                                          QString::fromUtf8(e.what())));
        return;
    }
    // The window may have hidden the status bar when it had nothing to show. It is shown here so
    // the message is seen. Once the message clears, the messageChanged handler emits
    // recordingChanged so the window can hide the bar again.
    window->statusBar()->show();
    window->statusBar()->showMessage(
        QStringLiteral("Problem report saved to %1").arg(QDir::toNativeSeparators(path)),
        REPORT_MESSAGE_MS);
}
