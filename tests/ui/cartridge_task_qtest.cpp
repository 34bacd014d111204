/*
 * Qt tests of the progress dialog, the cancelling and the error box shared by NgpCartridgeTask and
 * WsCartridgeTask, and of the transfer-rate estimate. ScriptedTask replaces a task's operation
 * with a lambda that reports progress through the task's own controller methods, while
 * DialogScript plays the user, answering boxes and recording what appeared. both() runs each
 * generic check with a Family tag for one family and then for the other. Watcher timers on the
 * window's thread sample the dialog, while the operation's thread uses awaitWindow to wait until
 * the window has seen a given state.
 */
#include "ui/tasks/ngp_cartridge_task.h"
#include "ui/tasks/ws_cartridge_task.h"
#include "ui/widgets/task_progress.h"

#include "ui/dialog_script.h"

#include <QProgressBar>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

// A task of either family whose operation is given by the test; it reports
// to itself as the cartridge operations do.
template <typename Base> class ScriptedTask : public Base {
public:
    // No cartridge and 0 go to the base; the scripted body does all the work.
    ScriptedTask(QWidget* parent, std::function<void(ScriptedTask&)> body)
        : Base(parent, nullptr, 0), operation(std::move(body)) {}
    void label(const QString& text);
    std::function<void(ScriptedTask&)> operation;

protected:
    void run_task() override { operation(*this); }
};

// The two families name their label setter differently, so label is specialised for each.
template <> void ScriptedTask<NgpCartridgeTask>::label(const QString& text) {
    setProgressLabel(text);
}
template <> void ScriptedTask<WsCartridgeTask>::label(const QString& text) {
    set_progress_label(text);
}

// An empty tag that carries a type, so that a generic lambda can recover the family through
// decltype.
template <typename T> struct Family { using type = T; };

// Waits on the operation's thread until the window's thread has seen what
// it waits for, or five seconds have passed.
bool awaitWindow(const std::atomic<bool>& seen) {
    QElapsedTimer waited;
    waited.start();
    // Busy-waits with yield and gives up after 5000 ms, in which case the caller gets false.
    while (!seen && waited.elapsed() < 5000)
        std::this_thread::yield();
    return seen;
}

QProgressBar* barOf(QWidget* window) {
    auto* dialog = window->findChild<QProgressDialog*>();
    // Gives null until go() has created the dialog, so watchers must allow for that.
    return dialog ? dialog->findChild<QProgressBar*>() : nullptr;
}

} // namespace

// What both task families share: the progress dialog, cancelling, and the
// error box. Every case runs on both.
class CartridgeTaskTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test: one test sets the interval to 0, and this static setting would
    // otherwise carry over into later tests.
    void init() { TaskProgress::setEventInterval(TaskProgress::DEFAULT_EVENT_INTERVAL_MS); }

    void errorBeforeAnyWorkShowsTheErrorBoxAndNoProgress() {
        both([](auto tag) {
            using Task = ScriptedTask<typename decltype(tag)::type>;
            QWidget window;
            DialogScript user;
            // Queues one press, which answers the error box.
            user.press();
            Task task(&window, [](Task&) {
                // The escaped bytes must come out as the é in the expected text below.
                throw std::runtime_error("File too large for cartridge \xc3\xa9");
            });
            task.go();
            QCOMPARE(user.seen, QStringList{QStringLiteral("An error occured during operation.\n\n"
                                                           "File too large for cartridge é")});
            // The box must have the task's window as its parent.
            QCOMPARE(user.parents.value(0), &window);
        });
    }

    void cancelStopsTheOperationAndItsErrorIsNotShown() {
        TaskProgress::setEventInterval(0); // the cancel lands at the report asked for
        both([](auto tag) {
            using Task = ScriptedTask<typename decltype(tag)::type>;
            QWidget window;
            DialogScript user;
            // With an interval of 0, each report reaches the dialog, and the loop checks for
            // cancellation before every update, so once the cancel at 30 lands the count stops at
            // exactly 30.
            user.cancelProgressAt(30);
            int reported = 0;
            Task task(&window, [&](Task& t) {
                t.label("Working");
                t.on_task_start(100);
                while (!t.is_task_cancelled() && reported < 100) {
                    t.on_task_update(TASK_RUNNING, 10);
                    reported += 10;
                }
                t.on_task_end(TASK_CANCELLED, reported);
                // This throw after a cancel must not be shown: seen holds only the progress entry.
                throw std::runtime_error("ERROR");
            });
            task.go();
            QCOMPARE(reported, 30);
            QCOMPARE(user.seen, QStringList{"progress Working 0..100"});
            QCOMPARE(user.parents.value(0), &window);
            QCOMPARE(user.progressLooksRight, QList<bool>{true});
            // go() has closed and deleted the dialog.
            QVERIFY(!window.findChild<QProgressDialog*>());
        });
    }

    void noWorkStillOpensTheDialogAndTheLabelIsReadOnce() {
        both([](auto tag) {
            using Task = ScriptedTask<typename decltype(tag)::type>;
            QWidget window;
            DialogScript user;
            Task task(&window, [](Task& t) {
                t.label("First");
                // The label is taken at the start, so "Second" never appears, and the dialog opens
                // even for 0 expected work, with a range of 0..0.
                t.on_task_start(0);
                t.label("Second");
                t.on_task_end(TASK_COMPLETED, 0);
            });
            task.go();
            QCOMPARE(user.seen, QStringList{"progress First 0..0"});
            QVERIFY(!task.is_task_cancelled());
        });
    }

    // The operation runs on while the dialog shows its progress, at most once
    // per interval: the bar only moves on, never ahead of the reports, and a
    // queued click on Cancel gets through.
    void theBarFollowsTheReports() {
        both([](auto tag) {
            using Task = ScriptedTask<typename decltype(tag)::type>;
            QWidget window;
            DialogScript user;
            user.cancelProgressAt(1, true);
            std::atomic<int> reports{0};
            int ticks = 0;
            int shown = 0;
            bool following = true;
            QTimer watcher;
            // Runs on every pass of the window's event loop; a value below the previous sample or
            // above the reports so far clears following.
            QObject::connect(&watcher, &QTimer::timeout, [&] {
                QProgressBar* bar = barOf(&window);
                // A negative value is a bar that has not been given progress yet, so it is left
                // out of the samples.
                if (bar && bar->isVisible() && bar->value() >= 0) {
                    ++ticks;
                    following = following && bar->value() >= shown && bar->value() <= reports;
                    shown = bar->value();
                }
            });
            watcher.start(0);
            Task task(&window, [&](Task& t) {
                t.on_task_start(100000);
                while (!t.is_task_cancelled() && reports < 100000) {
                    ++reports;
                    t.on_task_update(TASK_RUNNING, 1);
                    // Sleeping 1 ms every 100 reports lets the window's thread deliver the queued
                    // click before all 100000 reports are done.
                    if (reports % 100 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                t.on_task_end(TASK_CANCELLED, reports);
            });
            task.go();
            QVERIFY(ticks > 0);
            QVERIFY(following);
            QVERIFY2(reports < 100000, "the queued click never reached the dialog");
            // The dialog went with go(), and with it the cancellation.
            QVERIFY(!task.is_task_cancelled());
        });
    }

    void theLastReportIsShown() {
        QWidget window;
        DialogScript user;
        std::atomic<bool> shown{false};
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            QProgressBar* bar = barOf(&window);
            shown = shown || (bar && bar->value() == 1000);
        });
        watcher.start(0);
        ScriptedTask<NgpCartridgeTask> task(&window, [&](ScriptedTask<NgpCartridgeTask>& t) {
            t.on_task_start(1000);
            // 999 single updates leave the progress at 999; only on_task_end brings it to 1000, so
            // a bar at 1000 shows that the final report is displayed despite the throttling.
            for (int i = 0; i < 999; ++i)
                t.on_task_update(TASK_RUNNING, 1);
            t.on_task_end(TASK_COMPLETED, 1000);
            // Keeps the operation running until the window has seen 1000, because the dialog goes
            // once go() returns.
            awaitWindow(shown);
        });
        task.go();
        QVERIFY(shown);
    }

    void theTitleShowsSpeedAndTimeLeft() {
        QWidget window;
        DialogScript user;
        const QRegularExpression speedAndTimeLeft(
            "^\\d+(\\.\\d+)? (B|KiB|MiB)/s, \\d+ (s|min \\d\\d s|h \\d\\d min) left$");
        QString title;
        std::atomic<bool> shown{false};
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (auto* dialog = window.findChild<QProgressDialog*>()) {
                title = dialog->windowTitle();
                shown = shown || speedAndTimeLeft.match(title).hasMatch();
            }
        });
        watcher.start(0);
        ScriptedTask<WsCartridgeTask> task(&window, [&](ScriptedTask<WsCartridgeTask>& t) {
            t.on_task_start(1 << 20);
            t.on_task_update(TASK_RUNNING, 1000);
            // Sleeping one title interval makes the second report due for a title refresh.
            std::this_thread::sleep_for(std::chrono::milliseconds(TaskProgress::TITLE_INTERVAL_MS));
            t.on_task_update(TASK_RUNNING, 1000);
            awaitWindow(shown);
            t.on_task_end(TASK_COMPLETED, 2000);
        });
        task.go();
        QVERIFY2(shown, qPrintable(title));
    }

    void estimatesFollowTheRecentPace_data() {
        QTest::addColumn<QList<qint64>>("samples"); // ms, done, ms, done, ...
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("summary");
        // After only 100 ms the expected text gives no estimate yet.
        QTest::newRow("no span yet")
            << QList<qint64>{0, 0, 100, 5000} << qint64(10000) << "Estimating time left";
        // 500 B in 1 s is 500 B/s, and the 500 B left take 1 s.
        QTest::newRow("bytes") << QList<qint64>{0, 0, 1000, 500} << qint64(1000)
                               << "500 B/s, 1 s left";
        // 65536 B/s is 64.0 KiB/s; of 61 × 65536 expected, 60 × 65536 remain, which is 60 s, shown
        // as "1 min 00 s".
        QTest::newRow("kibibytes") << QList<qint64>{0, 0, 1000, 65536} << qint64(65536 * 61)
                                   << "64.0 KiB/s, 1 min 00 s left";
        // 2 MiB in 2 s is 1.00 MiB/s; of 8200 MiB, 8198 MiB remain, which is 8198 s = 2 h 16 min
        // 38 s, shown to the minute.
        QTest::newRow("mebibytes") << QList<qint64>{0, 0, 2000, 2 << 20} << qint64(8200LL << 20)
                                   << "1.00 MiB/s, 2 h 16 min left";
        // Only the last five seconds count: an erase at the start is forgotten.
        QTest::newRow("window") << QList<qint64>{0, 0, 6000, 0, 7000, 0, 12000, 6000}
                                << qint64(12000) << "1.2 KiB/s, 5 s left"; // 6000 B in 5 s
        // With no progress the rate is 0 B/s, and the time-left part is left out.
        QTest::newRow("stalled") << QList<qint64>{0, 0, 1000, 0} << qint64(10) << "0 B/s";
    }
    void estimatesFollowTheRecentPace() {
        QFETCH(QList<qint64>, samples);
        QFETCH(qint64, expected);
        QFETCH(QString, summary);
        TransferEstimate estimate;
        // Samples are fed in pairs, in order; in the window row only 7000 to 12000 ms counts,
        // giving 1200 B/s, about 1.17 KiB/s and shown as 1.2, so the 6000 B left take 5 s.
        for (int i = 0; i + 1 < samples.size(); i += 2)
            estimate.add(samples[i], samples[i + 1]);
        QCOMPARE(estimate.summary(expected), summary);
    }

    // The operation runs on a thread of its own: the window's events run
    // meanwhile, from the start of the task to its end.
    void theWindowRunsWhileTheOperationWorks() {
        both([](auto tag) {
            using Task = ScriptedTask<typename decltype(tag)::type>;
            QWidget window;
            std::atomic<bool> ticked{false};
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, [&] { ticked = true; });
            // A 1 ms timer on the window's thread marks that its events have run.
            tick.start(1);
            bool ran = false;
            // If the operation ran on the window's thread, the timer could not fire during it, and
            // awaitWindow would give false after 5 s.
            Task task(&window, [&](Task&) { ran = awaitWindow(ticked); });
            task.go();
            QVERIFY(ran);
        });
    }

private:
    template <typename F> void both(F&& check) {
        check(Family<NgpCartridgeTask>{});
        // QCOMPARE and QVERIFY return only from the lambda, so a failure is checked here before
        // the second family runs, and the first failure stays the one reported.
        if (QTest::currentTestFailed())
            return;
        check(Family<WsCartridgeTask>{});
    }
};

QTEST_MAIN(CartridgeTaskTest)
#include "cartridge_task_qtest.moc"
