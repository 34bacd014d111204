#pragma once

#include <memory>
#include <mutex>

namespace usb {

class capture_writer;

// The capture that recording devices write into now, if any: a recording is
// started and stopped while the devices live (the window's "Record USB
// traffic…"), and every device shared with the switch follows at its next
// transfer. Thread safe.
class capture_switch {
public:
    capture_switch() = default;
    explicit capture_switch(std::shared_ptr<capture_writer> capture) : writer(std::move(capture)) {}
    capture_switch(const capture_switch&) = delete;
    capture_switch& operator=(const capture_switch&) = delete;

    std::shared_ptr<capture_writer> current() const {
        std::lock_guard<std::mutex> guard(lock);
        return writer;
    }
    // Replaces the capture (null: recording stops) and returns the one
    // written before, which its last user closes.
    std::shared_ptr<capture_writer> exchange(std::shared_ptr<capture_writer> capture) {
        std::lock_guard<std::mutex> guard(lock);
        writer.swap(capture);
        return capture;
    }

private:
    mutable std::mutex lock;
    std::shared_ptr<capture_writer> writer;
};

} // namespace usb
