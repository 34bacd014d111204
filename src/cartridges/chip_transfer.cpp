/*
 * Runs one chip transfer inside the task_controller progress protocol: a start report, per-step
 * updates, and an end report of completed, cancelled or failed. With a bulk operation the
 * programmer reports its own progress through a forwarder scaled to the byte count; otherwise
 * one_byte is called per byte and each is counted here. chip_read_bytes plugs the programmer's
 * bulk read or read_word() into this pattern.
 */
#include "cartridges/chip_transfer.h"

#include "devices/tandro_device.h"
#include "tasks/forwarding_task_controller.h"
#include "tasks/task_controller.h"

namespace {

task_status end_status(task_controller* controller, unsigned int done, unsigned int total) {
    // A short result counts as cancelled only when cancellation was asked; num_bytes 0 always
    // gives completed.
    return done < total && controller->is_task_cancelled() ? TASK_CANCELLED : TASK_COMPLETED;
}

} // namespace

unsigned int chip_transfer(unsigned int num_bytes, task_controller* controller, bool device_bulk,
                           const std::function<unsigned int(task_controller*)>& bulk,
                           const std::function<void(unsigned int)>& one_byte) {
    const int total = static_cast<int>(num_bytes);
    if (device_bulk) {
        if (!controller)
            return bulk(nullptr);
        forwarding_task_controller forwarder(controller);
        forwarder.scale_work_to(total);
        controller->on_task_start(total);
        unsigned int result = 0;
        // Cancelled before the start: bulk is skipped, result stays 0, and the end report gives
        // TASK_CANCELLED for any nonzero num_bytes.
        if (!controller->is_task_cancelled()) {
            try {
                result = bulk(&forwarder);
            } catch (...) {
                // The bulk result is lost with the exception, so the failure reports the progress
                // the controller already counted.
                controller->on_task_end(TASK_FAILED, controller->get_task_work_progress());
                throw;
            }
        }
        controller->on_task_end(end_status(controller, result, num_bytes),
                                static_cast<int>(result));
        return result;
    }

    if (controller)
        controller->on_task_start(total);
    for (unsigned int i = 0; i < num_bytes; ++i) {
        // Checked before each byte: a cancellation seen after 3 bytes reports and returns 3.
        if (controller && controller->is_task_cancelled()) {
            controller->on_task_end(TASK_CANCELLED, static_cast<int>(i));
            return i;
        }
        try {
            one_byte(i);
        } catch (...) {
            if (controller)
                controller->on_task_end(TASK_FAILED, static_cast<int>(i));
            throw;
        }
        if (controller)
            controller->on_task_update(TASK_RUNNING, 1);
    }
    if (controller)
        controller->on_task_end(TASK_COMPLETED, total);
    return num_bytes;
}

unsigned int chip_read_bytes(tandro_device* device, unsigned int chip, unsigned int address,
                             unsigned char* buffer, unsigned int num_bytes,
                             task_controller* controller) {
    return chip_transfer(
        num_bytes, controller, device->supports_read_bytes(),
        [&](task_controller* c) { return device->read_bytes(chip, address, buffer, num_bytes, c); },
        [&](unsigned int i) {
            // Only the low byte of the bus word is kept.
            buffer[i] = static_cast<unsigned char>(device->read_word(chip, address + i));
        });
}
