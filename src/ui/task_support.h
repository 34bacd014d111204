#pragma once

#include <QString>

#include <exception>
#include <fstream>
#include <functional>
#include <ios>

class QWidget;
class backup_file;
class cartridge;
class digesting_ostream;
class task_controller;

// What the operation tasks of both systems share: their dialogs and files.
class TaskSupport {
public:
    static const char* const OPERATION_ABORTED;
    static const char* const CARTRIDGE_MATCHES;
    static const char* const CARTRIDGE_DIFFERS;

    // The text of the box that reports an operation's error.
    static QString errorText(const std::exception& error);

    // A plain message box without a parent, text only, waited for.
    static void message(const QString& text);

    // Runs `run`; an exception it throws is shown in a message box with the
    // given parent, unless `cancelled` says the user stopped the operation.
    static void runReportingErrors(QWidget* parent, const std::function<void()>& run,
                                   const std::function<bool()>& cancelled);

    // The file dialogs, shown on the parent as Qt's own widgets. An empty name
    // means the user cancelled.
    static QString openFileName(QWidget* parent, const QString& caption, const QString& filter);
    static QString saveFileName(QWidget* parent, const QString& caption, const QString& name,
                                const QString& filter);

    // The file dialog, then the chosen file opened for reading ("Unable to
    // open file" when it cannot be); null when the user cancelled or the
    // file did not open. The caller owns it.
    static std::ifstream* chooseInput(QWidget* parent, const QString& caption,
                                      const QString& filter);
    // The save dialog, then the destination opened ("Unable to open
    // destination file" when it cannot be); null likewise.
    static backup_file* chooseOutput(QWidget* parent, const QString& caption, const QString& name,
                                     const QString& filter);

    // A file chosen for reading, opened in binary mode; null when it cannot be
    // opened. The caller owns it.
    static std::ifstream* openInput(const QString& name);
    // The length of an open input file, which is left at its start; negative
    // when it cannot be told.
    static std::streamoff inputLength(std::istream& in);
    // Closes and deletes a task's file stream, which may be null, and nulls it.
    static void closeInput(std::ifstream*& file);

    // Writes the file to the slot (game data when `game`, else save data) and
    // reads it back afterwards when the user wants that ("Verify after
    // writing"), the read-back with a label of its own. Then tells the
    // outcome: the abort message when the user stopped the write itself (a
    // stopped read-back leaves the written cartridge as it is), else whether
    // the data was verified. The file is closed and nulled on every path; an
    // exception passes on after that.
    static void writeVerified(cartridge& cart, std::ifstream*& file, int slot, bool game,
                              task_controller* task,
                              const std::function<void(const QString&)>& setLabel);

    // The outcome of a comparison: nothing when the user cancelled it.
    static void reportComparison(bool equal, bool cancelled);

    // A backup's destination: a temporary file beside the chosen one, which
    // replaces it only when the backup is complete. Null when it cannot be
    // made there. The caller owns it.
    static backup_file* openOutput(const QString& name);
    static std::ostream& outputStream(backup_file& file);
    // The backup has ended: a completed one replaces the chosen file, a
    // cancelled one is thrown away; either way the destination is deleted
    // and nulled. Throws when the chosen file cannot be replaced.
    static void finishOutput(backup_file*& file, bool cancelled);
    // Throws a destination away, leaving the chosen file as it was.
    static void discardOutput(backup_file*& file);
    // A whole backup into an open destination: `run` writes through a stream
    // that takes the checksums of exactly the bytes the file accepts; a
    // backup that throws is thrown away (the exception passes on), an ended
    // one is finished as above, and `done` is told the checksums unless the
    // user cancelled.
    static void backUp(backup_file*& file, task_controller* task,
                       const std::function<void(std::ostream&)>& run,
                       const std::function<void(const digesting_ostream&)>& done);

    // Runs `work` on a thread of its own while this thread's event loop keeps
    // turning (timers and repaints, no user input), so that a slow disk does
    // not freeze the window; returns when it is done and passes on what it
    // threw. Without an application object it simply runs `work`.
    static void runAside(const std::function<void()>& work);

    // "slot 3": the slot as users count them, from 1.
    static QString slotNumber(int slot);
};
