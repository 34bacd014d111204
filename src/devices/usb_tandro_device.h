#pragma once

#include "devices/tandro_device.h"

#include <functional>
#include <memory>
#include <string>

namespace usb {
class usb_device;
}

// What tells one programmer model apart on the USB side: the ids it answers
// to, the texts of its errors and the packets that ask for its firmware
// version.
struct usb_tandro_model {
    unsigned int vendor_id;
    unsigned int product_ids[2];
    unsigned int num_product_ids;
    // init(): the device is not one of the ids above.
    const char* not_identified;
    // A packet or a run of packets did not go out whole.
    const char* short_send;
    // A bulk read delivered fewer bytes than asked for.
    const char* short_bulk_receive;
    // firmware_version() and fetch_firmware_version() before init() and open();
    // nullptr for the initialised and open checks' own texts.
    const char* version_not_ready;
    void (*build_getversion_command)(unsigned char* packet);
    void (*get_getversion_reply)(const unsigned char* packet, unsigned char* major,
                                 unsigned char* minor);
};

// A programmer reached over its own USB device through 64-byte packets: the
// checks, opening and closing, the packet exchange and the firmware version
// that the programmer models share. Owns the USB device once init() has
// accepted it; a device that was refused stays with the caller, who still
// holds it.
class usb_tandro_device : public tandro_device {
public:
    static constexpr unsigned int PACKET_SIZE = 64;
    static constexpr unsigned int DEFAULT_TIMEOUT_MS = 2000;

    ~usb_tandro_device() override;

    void init() override;
    bool is_open() const override;
    unsigned int timeout() const override;
    void set_timeout(unsigned int milliseconds) override;
    void open() override;
    void close() override;
    std::string firmware_version() override;
    // Reads ahead where the model gives a command for it (bulk_read_command_for).
    void expect_read(unsigned int chip, unsigned int address, unsigned int num_bytes) override;
    // Both models read and program in bulk commands.
    bool supports_read_bytes() const override;
    bool supports_program_bytes() const override;

    // Asks the programmer for its firmware version (firmware_version() does it once).
    void fetch_firmware_version();

protected:
    usb_tandro_device(usb::usb_device* device, const usb_tandro_model& model);

    bool is_initialised() const { return initialised; }
    usb::usb_device& usb() const { return *device; }
    // Throws "Device not initialized" or "Device not opened".
    void check_initialised_and_open() const;
    // Sends one packet.
    void send(const unsigned char* packet) { send_run(packet, PACKET_SIZE); }
    // Sends a run of data packets in one bulk transfer.
    void send_run(const unsigned char* data, unsigned int size);
    // Sends the data packets of a bulk program command, `packets` of 64 bytes,
    // in one bulk transfer (the programmer takes them as fast as it programs
    // them), and reports 64 bytes of progress for each packet once it is done.
    void send_program_run(const unsigned char* data, unsigned int packets,
                          task_controller* controller);
    // Reads one packet; false when fewer than 64 bytes came.
    bool receive(unsigned char* packet);
    // Reads one packet; throws "Unexpected number of bytes received" when fewer came.
    void receive_whole(unsigned char* packet);
    // Reads a run of data packets in one bulk transfer.
    void receive_run(unsigned char* data, unsigned int size);

    // Builds the bulk read command for `packets` data packets from address.
    using bulk_read_command =
        std::function<void(unsigned char* packet, unsigned int address, unsigned int packets)>;
    // Reads the whole packets of num_bytes from address of chip into buffer:
    // a bulk read command of at most MAX_BULK_PACKETS packets, then its data
    // packets in one transfer, again and again. The next command and its
    // read are submitted while the data of the current one arrive, so that
    // the bus never waits for a call to reach it; when num_bytes is whole
    // packets and a read was expected (expect_read), its first command
    // follows the last one of this read in the same way, and a later call for
    // that read takes it over. Reports 64 bytes of progress per packet and
    // stops before a command when the controller is cancelled. Returns the
    // bytes read; packet (cleared by the caller) is left as the last command
    // sent, as if every command had been built in it.
    unsigned int read_bulk_runs(unsigned int chip, unsigned int address, unsigned char* buffer,
                                unsigned int num_bytes, task_controller* controller,
                                unsigned char* packet, const bulk_read_command& command);
    // The bulk read command for reads of chip, for reading ahead; an empty
    // function where the model does not read ahead (the default).
    virtual bulk_read_command bulk_read_command_for(unsigned int chip) const;
    static constexpr unsigned int MAX_BULK_PACKETS = 255;

    // Builds the bulk program command for `packets` data packets to address.
    using bulk_program_command = bulk_read_command;
    // Checks the programmer's answer to a bulk program command of `packets`
    // data packets and throws when it is not the expected one.
    using bulk_program_answer =
        std::function<void(const unsigned char* reply, unsigned int packets)>;
    // Programs the whole packets of num_bytes from data to address: a bulk
    // program command of at most MAX_BULK_PACKETS packets, its data packets in
    // one transfer and the programmer's answer, again and again. Every
    // command is built over the answer before it, as in one packet buffer.
    // Once an answer has shown what the buffer holds after one, the next
    // command and its data are submitted while the programmer still works on
    // the current ones, so that the bus never waits for a call to reach it;
    // should an answer then differ from the one before in bytes the command
    // leaves alone, the rest goes in lock-step again. Reports 64 bytes of
    // progress per packet once its run has gone out, and stops before a
    // command when the controller is cancelled (a command already on its way
    // is still carried out and counted). On an error the command on its way
    // is discarded. Returns the bytes programmed; packet is left as the last
    // answer.
    unsigned int program_bulk_runs(unsigned int address, const unsigned char* data,
                                   unsigned int num_bytes, task_controller* controller,
                                   unsigned char* packet, const bulk_program_command& command,
                                   const bulk_program_answer& check);

    // The progress protocol of the bulk operations; each does nothing without a controller.
    static bool cancelled(task_controller* controller);
    static void report_start(task_controller* controller, unsigned int num_bytes);
    static void report_progress(task_controller* controller, unsigned int n);
    // The end of a run that stopped at done of num_bytes: cancelled when it
    // stopped short and the controller (still) says so, else completed.
    static unsigned int report_end(task_controller* controller, unsigned int done,
                                   unsigned int num_bytes);

private:
    void check_object_initialised() const;
    void check_ready_for_version() const;
    // Calls off a read started ahead, and forgets the read expected: one not
    // yet on the bus never goes out, one under way is let finish and its data
    // dropped.
    void call_off_early_read() noexcept;

    // A read's first command and the read of its data, started ahead of the
    // read_bytes() call that will want them.
    struct early_read;
    std::unique_ptr<early_read> early;
    // The read expected after the next one (expect_read()).
    struct expectation {
        bool set = false;
        unsigned int chip = 0;
        unsigned int address = 0;
        unsigned int num_bytes = 0;
    } expected;

    usb::usb_device* device;
    const usb_tandro_model model;
    bool initialised;
    bool opened;
    bool version_fetched;
    unsigned int major_version;
    unsigned int minor_version;
};
