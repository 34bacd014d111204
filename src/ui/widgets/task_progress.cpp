#include "ui/widgets/task_progress.h"

#include <QApplication>
#include <QFontMetrics>
#include <QProgressBar>
#include <QProgressDialog>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace {

// Speed is measured over this much of the recent past, so that it follows a
// change of pace (an erase, then programming) within a few seconds.
const qint64 estimate_window_ms = 5000;
// Shorter spans give no estimate at all.
const qint64 estimate_least_ms = 400;

// The room the window manager's title bar takes besides the title (icon and
// buttons), generously.
const int TITLE_BAR_ROOM = 160;

std::atomic<int>& event_interval() {
    static std::atomic<int> interval{TaskProgress::DEFAULT_EVENT_INTERVAL_MS};
    return interval;
}

std::atomic<TaskProgress::Clock>& pacing_clock() {
    static std::atomic<TaskProgress::Clock> clock{nullptr};
    return clock;
}

} // namespace

const QString TaskProgress::LONGEST_TITLE = QStringLiteral("1023.99 MiB/s, 99 h 59 min left");

void TransferEstimate::reset() {
    samples.clear();
}

void TransferEstimate::add(qint64 ms, qint64 done) {
    samples.emplace_back(ms, done);
    // Keep one sample at or before the window's start, so that the span stays
    // about as long as the window.
    while (samples.size() > 2 && samples[1].first <= ms - estimate_window_ms)
        samples.pop_front();
}

double TransferEstimate::bytesPerSecond() const {
    if (samples.size() < 2)
        return -1;
    const qint64 span = samples.back().first - samples.front().first;
    if (span < estimate_least_ms)
        return -1;
    return static_cast<double>(samples.back().second - samples.front().second) * 1000.0 /
           static_cast<double>(span);
}

double TransferEstimate::secondsLeft(qint64 expected) const {
    const double rate = bytesPerSecond();
    if (rate <= 0)
        return -1;
    const qint64 left = expected - samples.back().second;
    return left <= 0 ? 0.0 : static_cast<double>(left) / rate;
}

QString TransferEstimate::summary(qint64 expected) const {
    const double rate = bytesPerSecond();
    if (rate < 0)
        return QStringLiteral("Estimating time left");
    const double left = secondsLeft(expected);
    if (left < 0)
        return rateText(rate);
    return rateText(rate) + QStringLiteral(", ") + timeText(left) + QStringLiteral(" left");
}

QString TransferEstimate::rateText(double rate) {
    if (rate < 1024)
        return QStringLiteral("%1 B/s").arg(std::lround(rate < 0 ? 0 : rate));
    if (rate < 1024 * 1024)
        return QStringLiteral("%1 KiB/s").arg(rate / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MiB/s").arg(rate / (1024 * 1024), 0, 'f', 2);
}

QString TransferEstimate::timeText(double seconds) {
    const long s = std::lround(std::ceil(seconds < 0 ? 0 : seconds));
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
}

QProgressDialog* TaskProgress::open(const QString& label, int expected, QWidget* parent) {
    dialog = new QProgressDialog(label, QStringLiteral("Cancel"), 0, expected, parent);
    // The bar is set directly: QProgressDialog::setValue would run the event
    // loop on every change once the dialog is shown.
    bar = new QProgressBar(dialog);
    dialog->setBar(bar);
    dialog->setRange(0, expected);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    estimate.reset();
    clockStart = now();
    estimate.add(0, 0);
    lastTitle = 0;
    dialog->setWindowTitle(estimate.summary(expected));
    bar->setValue(0);
    // Wide enough for the longest title it will have (speed and time left)
    // to be read beside the title bar's buttons.
    const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
    dialog->setMinimumWidth(std::max(dialog->sizeHint().width(),
                                     title.horizontalAdvance(LONGEST_TITLE) + TITLE_BAR_ROOM));
    dialog->show();
    return dialog;
}

void TaskProgress::update(int progress) {
    show(progress, false);
}

void TaskProgress::finish(int progress) {
    show(progress, true);
}

void TaskProgress::close() {
    dialog = nullptr;
    bar = nullptr;
}

void TaskProgress::show(int progress, bool force) {
    if (!dialog)
        return;
    const qint64 time = elapsed();
    // A cancelled dialog has hidden itself; it stays hidden.
    if (!dialog->wasCanceled())
        bar->setValue(progress);
    if (time - lastTitle >= TITLE_INTERVAL_MS || force) {
        lastTitle = time;
        estimate.add(time, progress);
        dialog->setWindowTitle(estimate.summary(bar->maximum()));
    }
}

qint64 TaskProgress::elapsed() const {
    return now() - clockStart;
}

qint64 TaskProgress::now() {
    if (const Clock clock = pacing_clock())
        return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TaskProgress::setClock(Clock clock) {
    pacing_clock() = clock;
}

void TaskProgress::setEventInterval(int milliseconds) {
    event_interval() = milliseconds < 0 ? 0 : milliseconds;
}

int TaskProgress::eventInterval() {
    return event_interval();
}
