/*
 * Helpers that the operation tasks share: message boxes, Qt file dialogs, input streams, backup
 * destinations, and two complete flows. backUp writes a dump through a checksumming stream into a
 * backup_file, then commits or discards it. writeVerified restores game or save data, optionally
 * reads it back, and reports the outcome. Every file handed over by pointer reference is nulled
 * once it is released, so a task destructor that releases it again does nothing. runAside moves
 * slow work such as a commit off the window thread while that thread's event loop keeps turning.
 */
#include "ui/task_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>

#include "cartridges/backup_file.h"
#include "tasks/task_controller.h"
#include "ui/dump_checks.h"
#include "verify/dump_digest.h"
#include "verify/write_verification.h"

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

const char* const TaskSupport::OPERATION_ABORTED =
    "Operation aborted: cartridge may be in an unplayable state.";
const char* const TaskSupport::CARTRIDGE_MATCHES = "Cartridge and file match.";
const char* const TaskSupport::CARTRIDGE_DIFFERS = "Cartridge data does not match the chosen file.";

QString TaskSupport::errorText(const std::exception& error) {
    return QStringLiteral("An error occured during operation.\n\n") +
           QString::fromUtf8(error.what());
}

void TaskSupport::message(const QString& text) {
    QMessageBox box;
    box.setText(text);
    box.exec();
}

void TaskSupport::runReportingErrors(QWidget* parent, const std::function<void()>& run,
                                     const std::function<bool()>& cancelled) {
    try {
        // Only std::exception is caught here; an exception of any other type passes out of this
        // call.
        run();
    } catch (const std::exception& e) {
        // The error of an operation the user cancelled is dropped without a box.
        if (!cancelled()) {
            QMessageBox box(parent);
            box.setText(errorText(e));
            box.exec();
        }
    }
}

// Qt's own dialogs, not the desktop's: they behave the same everywhere and can
// be driven by the tests.
QString TaskSupport::openFileName(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter, nullptr,
                                        QFileDialog::DontUseNativeDialog);
}

QString TaskSupport::saveFileName(QWidget* parent, const QString& caption, const QString& name,
                                  const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, name, filter, nullptr,
                                        QFileDialog::DontUseNativeDialog);
}

std::ifstream* TaskSupport::openInput(const QString& name) {
    auto* file = new std::ifstream(name.toUtf8().constData(), std::ios::in | std::ios::binary);
    // A stream that failed to open is deleted here, so callers have only a null pointer to test.
    if (!file->is_open()) {
        delete file;
        return nullptr;
    }
    return file;
}

std::streamoff TaskSupport::inputLength(std::istream& in) {
    // clear resets any error flag so the rewind to the start can succeed. An empty file returns 0;
    // -1 is returned only when the stream is failing after the rewind.
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.clear();
    in.seekg(0, std::ios::beg);
    return in ? length : std::streamoff(-1);
}

void TaskSupport::closeInput(std::ifstream*& file) {
    if (!file)
        return;
    file->close();
    delete file;
    file = nullptr;
}

std::ifstream* TaskSupport::chooseInput(QWidget* parent, const QString& caption,
                                        const QString& filter) {
    const QString name = openFileName(parent, caption, filter);
    // An empty name is the user's cancel and shows no message. Only a file that will not open
    // shows one.
    if (name.isEmpty())
        return nullptr;
    std::ifstream* file = openInput(name);
    if (!file)
        message(QStringLiteral("Unable to open file"));
    return file;
}

backup_file* TaskSupport::chooseOutput(QWidget* parent, const QString& caption, const QString& name,
                                       const QString& filter) {
    const QString chosen = saveFileName(parent, caption, name, filter);
    if (chosen.isEmpty())
        return nullptr;
    backup_file* file = openOutput(chosen);
    if (!file)
        message(QStringLiteral("Unable to open destination file"));
    return file;
}

QString TaskSupport::slotNumber(int slot) {
    // Slots are counted from 0 in code and from 1 for users: slot 2 becomes "3".
    return QString::number(slot + 1);
}

void TaskSupport::reportComparison(bool equal, bool cancelled) {
    if (cancelled)
        return;
    message(QString::fromUtf8(equal ? CARTRIDGE_MATCHES : CARTRIDGE_DIFFERS));
}

backup_file* TaskSupport::openOutput(const QString& name) {
    const std::string path = name.toUtf8().toStdString();
    // What could not be written in place is refused before the cartridge is
    // read, as writing the file itself would have been.
    struct stat existing;
    // A path that exists must be a writable non-directory. A path that does not exist yet is left
    // to backup_file, whose runtime_error also yields null.
    if (stat(path.c_str(), &existing) == 0 &&
        (S_ISDIR(existing.st_mode) || access(path.c_str(), W_OK) != 0))
        return nullptr;
    try {
        return new backup_file(path);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

std::ostream& TaskSupport::outputStream(backup_file& file) {
    return file.stream();
}

void TaskSupport::finishOutput(backup_file*& file, bool cancelled) {
    if (!file)
        return;
    // A cancelled backup is discarded and never committed.
    if (cancelled) {
        discardOutput(file);
        return;
    }
    // Writing the file out to the disk (fsync) and renaming it can take long
    // on a slow disk; meanwhile the window keeps painting.
    try {
        // If commit throws on the worker thread, runAside rethrows it here, and the destination is
        // discarded and nulled before the exception passes on.
        runAside([file] { file->commit(); });
    } catch (...) {
        discardOutput(file);
        throw;
    }
    delete file;
    file = nullptr;
}

void TaskSupport::discardOutput(backup_file*& file) {
    if (!file)
        return;
    file->discard();
    delete file;
    file = nullptr;
}

void TaskSupport::backUp(backup_file*& file, task_controller* task,
                         const std::function<void(std::ostream&)>& run,
                         const std::function<void(const digesting_ostream&)>& done) {
    // Wraps the destination's stream so that the checksums cover what `run` writes into it.
    digesting_ostream out(outputStream(*file));
    try {
        run(out);
    } catch (...) {
        discardOutput(file);
        throw;
    }
    // Read once, so finishing the file and calling `done` agree on whether the user cancelled.
    const bool cancelled = task->is_task_cancelled();
    finishOutput(file, cancelled);
    if (!cancelled)
        done(out);
}

void TaskSupport::writeVerified(cartridge& cart, std::ifstream*& file, int slot, bool game,
                                task_controller* task,
                                const std::function<void(const QString&)>& setLabel) {
    const bool verify = DumpChecks::instance()->verifyAfterWriting();
    bool verifying = false;
    // Records whether the latest phase is the read-back, and relabels the progress before that
    // phase's dialog opens.
    const write_phase_listener phase = [&](write_phase p) {
        // Read once, by the progress dialog that the read-back opens.
        verifying = p == WRITE_PHASE_VERIFYING;
        if (verifying)
            setLabel(QLatin1String(DumpChecks::VERIFYING_LABEL));
    };
    try {
        if (game)
            restore_game_data_verified(cart, *file, slot, task, verify, phase);
        else
            restore_save_data_verified(cart, *file, slot, task, verify, phase);
    } catch (...) {
        closeInput(file);
        // A cancel during the write itself shows the abort message even while an exception passes.
        // A cancel during the read-back shows none, since the cartridge is already written.
        if (task->is_task_cancelled() && !verifying)
            message(OPERATION_ABORTED);
        throw;
    }
    // written(true) only when verifying was on and nothing was cancelled. With verifying off, or
    // after a read-back was cancelled, it is told false.
    if (task->is_task_cancelled() && !verifying)
        message(OPERATION_ABORTED);
    else
        DumpChecks::instance()->written(verify && !task->is_task_cancelled());
    closeInput(file);
}

void TaskSupport::runAside(const std::function<void()>& work) {
    // Without an application object there is no event loop to turn, so the work runs inline on
    // this thread.
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            // The exception is kept and rethrown on the calling thread after the join, since it
            // cannot cross threads by itself.
            error = std::current_exception();
        }
        // Queued: delivered once the loop runs, even if it has not started yet.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // Returns early only when the application quits; the work is waited for
    // all the same.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The join keeps `loop` and `error`, which the worker uses by reference, alive until the
    // worker has finished with them.
    worker.join();
    if (error)
        std::rethrow_exception(error);
}
