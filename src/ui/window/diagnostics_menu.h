#pragma once

#include <QObject>
#include <QString>

class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class program_services;

// The Help menu's entries for telling the developers about a problem:
// "Record USB traffic…", checked while every USB transfer of the run goes
// into a capture (with an indicator in the window's status bar), and "Save a
// problem report…", which writes the log, the versions, the programmers and
// the last capture into one archive.
class DiagnosticsMenu : public QObject {
    Q_OBJECT
public:
    // Adds the entries to the Help menu of the window.
    static DiagnosticsMenu* addTo(QMenu* help, QMainWindow* window, program_services* services);

    QAction* recordAction() const { return record; }
    QAction* reportAction() const { return report; }
    QLabel* indicator() const { return recordingIndicator; }

signals:
    // Recording started or stopped: the status bar's contents changed.
    void recordingChanged(bool recording);

private:
    DiagnosticsMenu(QMenu* help, QMainWindow* window, program_services* services);

    void setRecording(bool on);
    void saveReport();
    // A file chosen in a save dialog of Qt's own, or empty.
    QString chooseFile(const QString& caption, const QString& filter, const QString& name);
    void showRecording();

    QMainWindow* window;
    program_services* services;
    QAction* record;
    QAction* report;
    QLabel* recordingIndicator;
};
