/*
 * Non-template helpers for cartridge transfers: progress reports that do nothing without a
 * controller, device open and close wrappers that let the first exception through, and stream
 * helpers that turn a short or failed read or write into a runtime_error. The templates of the
 * header call these around each walk.
 */
#include "cartridges/cartridge_transfer.h"

#include <iostream>

bool transfer_cancelled(task_controller* controller) {
    return controller && controller->is_task_cancelled();
}

void report_transfer_start(task_controller* controller, uint64_t total) {
    if (controller)
        controller->on_task_start(static_cast<int>(total));
}

void report_transfer_end(task_controller* controller, uint64_t done, uint64_t total) {
    if (!controller)
        return;
    // Example: 0x40000 of 0x80000 bytes done with cancellation asked gives TASK_CANCELLED; all
    // 0x80000 done gives TASK_COMPLETED even if cancellation was asked.
    const task_status status =
        done < total && controller->is_task_cancelled() ? TASK_CANCELLED : TASK_COMPLETED;
    controller->on_task_end(status, static_cast<int>(done));
}

void report_transfer_failed(task_controller* controller) {
    if (controller)
        controller->on_task_end(TASK_FAILED, controller->get_task_work_progress());
}

void transfer_failed() {
    throw std::runtime_error("ERROR");
}

void close_device_quietly(tandro_device* device) {
    try {
        // Failures are swallowed so that the exception already on its way to the caller is the one
        // that arrives.
        device->close();
    } catch (...) {
    }
}

void reopen_device_quietly(tandro_device* device) {
    try {
        device->close();
        device->open();
    } catch (...) {
    }
}

void with_device_open(tandro_device* device, const std::function<void()>& f) {
    device->open();
    try {
        f();
        // Close sits inside the try, so a throwing close also gets a quiet second close, and then
        // its own exception goes on.
        device->close();
    } catch (...) {
        close_device_quietly(device);
        throw;
    }
}

void refuse_standard_input(const std::istream& in) {
    if (&in == &std::cin)
        throw std::invalid_argument("Standard input cannot be used in cartridge operations");
}

uint64_t stream_length(std::istream& in, const char* error_text) {
    // The stream must be seekable; any failed seek or tell sets the stream state and ends in
    // error_text.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || end < 0)
        throw std::runtime_error(error_text);
    return static_cast<uint64_t>(end);
}

void read_exactly(std::istream& in, unsigned char* buffer, unsigned int n) {
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(n));
    // gcount catches a file that ends before n bytes.
    if (static_cast<unsigned int>(in.gcount()) != n || in.fail())
        transfer_failed();
}

void write_all(std::ostream& out, const unsigned char* data, unsigned int n) {
    // Checked first so that an earlier failure of the stream is not hidden by this write.
    if (!out)
        transfer_failed();
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out)
        transfer_failed();
}
