#pragma once

#include <QString>

#include <deque>
#include <utility>

class QProgressBar;
class QProgressDialog;
class QWidget;

// Speed and time left of a transfer, from samples of its progress over the
// last few seconds.
class TransferEstimate {
public:
    void reset();
    // A sample: `done` units (bytes) after `ms` milliseconds.
    void add(qint64 ms, qint64 done);
    // Bytes per second over the samples kept; negative while unknown.
    double bytesPerSecond() const;
    // Seconds until `expected` units are done at that speed; negative while unknown.
    double secondsLeft(qint64 expected) const;
    // "1.10 MiB/s, 35 s left", or "Estimating time left" while unknown.
    QString summary(qint64 expected) const;

    static QString rateText(double bytesPerSecond);
    static QString timeText(double seconds);

private:
    std::deque<std::pair<qint64, qint64>> samples;
};

// The progress dialog of an operation task, on the window's thread: how it is
// made and how it shows the progress that the operation's thread reports, at
// most once per event interval and always at the first and the last report.
// The dialog's title shows the transfer speed and the time left.
class TaskProgress {
public:
    static constexpr int DEFAULT_EVENT_INTERVAL_MS = 5;
    static constexpr int TITLE_INTERVAL_MS = 500;
    // The longest title the dialog shows; it is made wide enough for it.
    static const QString LONGEST_TITLE;

    // Label, "Cancel", range 0 to `expected`, no auto-close or auto-reset,
    // window modal to the parent, and shown at once.
    QProgressDialog* open(const QString& label, int expected, QWidget* parent);
    // A progress report: the bar shows `progress`.
    void update(int progress);
    // The last report: the bar shows `progress`, and the title the speed.
    void finish(int progress);
    // Forgets the dialog (its owner deletes it).
    void close();

    // The least time between two progress reports that reach the dialog; 0
    // lets every report through, and the operation waits until it is shown.
    // For tests and benchmarks.
    static void setEventInterval(int milliseconds);
    static int eventInterval();

    // The clock that paces the reports and the speed estimate, in
    // milliseconds from any start; null gives back the host's monotonic clock.
    // A benchmark on emulated programmers, which run far faster than the
    // hardware, sets one that adds their modelled time, so that reports are
    // paced as they would be on the hardware.
    using Clock = qint64 (*)();
    static void setClock(Clock clock);
    // That clock's time now; from any thread.
    static qint64 now();

private:
    void show(int progress, bool force);
    qint64 elapsed() const;

    QProgressDialog* dialog = nullptr;
    QProgressBar* bar = nullptr;
    qint64 clockStart = 0;
    qint64 lastTitle = 0;
    TransferEstimate estimate;
};
