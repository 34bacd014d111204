#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QtTest>

#include <deque>
#include <functional>

// Chooses a file in a file dialog as a user types its name. selectFile()
// alone leaves the name field as it is while the field has the focus, as it
// may in a dialog that was shown before.
inline void typeFileName(QFileDialog* dialog, const QString& path) {
    dialog->selectFile(path);
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->setText(path);
}

// Plays the user in front of the dialogs that an operation opens: answers the
// file dialogs and message boxes in the order given, can press Cancel in the
// progress dialog, and writes down every dialog it saw, one line each:
//   file dialog      "open <caption> [<filter>]" or "save <caption> [<filter>] <proposed name>"
//   message box      "<text>", or "<title>: <text>" when the box has a title
//   progress dialog  "progress <label> 0..<maximum>"
// A dialog that the script has no answer for is written down as
// "UNEXPECTED ..." and closed, so that a test fails instead of hanging.
class DialogScript : public QObject {
public:
    DialogScript() { qApp->installEventFilter(this); }
    ~DialogScript() override { qApp->removeEventFilter(this); }

    // The next file dialog: choose this file. `then` runs right after the
    // dialog has been accepted (a test may remove the file there).
    void chooseFile(const QString& path, std::function<void()> then = {}) {
        answers.push_back([path, then](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog)
                return false;
            typeFileName(dialog, path);
            static_cast<QDialog*>(dialog)->accept(); // as the Open or Save button does
            if (then)
                then();
            return true;
        });
    }
    // The next file dialog: cancel it.
    void cancelFileDialog() {
        answers.push_back([](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog)
                return false;
            dialog->reject();
            return true;
        });
    }
    // The next message box: press this button (Ok for a plain box).
    void press(QMessageBox::StandardButton which = QMessageBox::Ok) {
        answers.push_back([which](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->button(which))
                return false;
            box->button(which)->click();
            return true;
        });
    }
    // The next message box: press the button of this text.
    void pressButton(const QString& text) {
        answers.push_back([text](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                return false;
            for (QAbstractButton* button : box->buttons())
                if (button->text() == text) {
                    button->click();
                    return true;
                }
            return false;
        });
    }
    // The next message box: press Enter (its default button) or Escape.
    void pressKey(Qt::Key key) {
        answers.push_back([key](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                return false;
            QTest::keyClick(box, key);
            return true;
        });
    }
    // Press Cancel in the progress dialog once its bar has reached `progress`.
    // The click is made at once from the bar's report, or, with `posted`,
    // queued like a real click, for the task's event processing to deliver.
    void cancelProgressAt(int progress, bool posted = false) {
        cancelAt = progress;
        cancelPosted = posted;
    }

    QStringList seen;
    // The informative text of each message box, in order.
    QStringList informative;
    // The folder each file dialog opened in, in order.
    QStringList folders;
    // The parent of each dialog, in the order of `seen`.
    QList<QWidget*> parents;
    // Whether each progress dialog was window modal and had "Cancel" on its button.
    QList<bool> progressLooksRight;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A dialog counts once per appearance: from its showing to its hiding.
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            if (dialog && dialog->isWindow() && !showing.contains(dialog)) {
                showing << dialog;
                arrived(dialog);
            }
        } else if (event->type() == QEvent::Hide) {
            showing.remove(watched);
        }
        return false;
    }

private:
    void arrived(QDialog* dialog) {
        parents << dialog->parentWidget();
        if (auto* progress = qobject_cast<QProgressDialog*>(dialog)) {
            seen << QStringLiteral("progress %1 0..%2")
                        .arg(progress->labelText())
                        .arg(progress->maximum());
            auto* cancel = progress->findChild<QPushButton*>();
            // Window modal, with "Cancel", and wide enough to show its title.
            const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
            progressLooksRight << (progress->windowModality() == Qt::WindowModal && cancel &&
                                   cancel->text() == QStringLiteral("Cancel") &&
                                   progress->width() >=
                                       title.horizontalAdvance("99.99 MiB/s, 59 min 59 s left"));
            if (cancelAt >= 0)
                watchForCancel(progress);
            return;
        }
        if (auto* file = qobject_cast<QFileDialog*>(dialog)) {
            const bool save = file->acceptMode() == QFileDialog::AcceptSave;
            folders << file->directory().absolutePath();
            QString line = QStringLiteral("%1 %2 [%3]")
                               .arg(save ? "save" : "open", file->windowTitle(),
                                    file->nameFilters().join(QStringLiteral(";;")));
            if (save)
                line += QLatin1Char(' ') + QFileInfo(file->selectedFiles().value(0)).fileName();
            seen << line;
        } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            informative << box->informativeText();
            seen << (box->windowTitle().isEmpty() ? box->text()
                                                  : box->windowTitle() + ": " + box->text());
        } else {
            seen << QStringLiteral("dialog ") + dialog->windowTitle();
        }
        QPointer<QDialog> target(dialog);
        QTimer::singleShot(0, this, [this, target] { answer(target); });
    }

    void answer(QPointer<QDialog> dialog) {
        if (!dialog || !dialog->isVisible())
            return;
        if (QApplication::activeModalWidget() != dialog) {
            QTimer::singleShot(1, this, [this, dialog] { answer(dialog); });
            return;
        }
        if (!answers.empty()) {
            auto next = answers.front();
            answers.pop_front();
            if (next(dialog))
                return;
        }
        seen.last().prepend(QStringLiteral("UNEXPECTED "));
        dialog->reject();
    }

    void watchForCancel(QProgressDialog* progress) {
        auto* bar = progress->findChild<QProgressBar*>();
        auto* cancel = progress->findChild<QPushButton*>();
        if (!bar || !cancel)
            return;
        QPointer<QPushButton> button(cancel);
        connect(bar, &QProgressBar::valueChanged, this, [this, button](int value) {
            if (cancelAt < 0 || value < cancelAt || !button)
                return;
            cancelAt = -1;
            if (cancelPosted)
                QTimer::singleShot(0, button, [button] { button->click(); });
            else
                button->click();
        });
    }

    std::deque<std::function<bool(QWidget*)>> answers;
    QSet<QObject*> showing;
    int cancelAt = -1;
    bool cancelPosted = false;
};
