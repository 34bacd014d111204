#pragma once

// Reading a cartridge that may not read the same twice. A worn or dirty
// contact makes a read wrong now and then, and nothing in the protocol shows
// it: a link programmer answers a read of a chip that is out of contact with
// the idle bus, bytes like any others. Reading every block twice, and again
// until two reads agree, finds such a read before it reaches a backup; a
// comparison reads a differing block again before it calls it different.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class task_controller;

struct read_policy {
    // A backup reads every block twice and again until two reads agree; a
    // comparison reads a block that differs from the file again before it
    // counts it as different.
    bool read_twice = false;
};

// Blocks whose reads never agreed. The text names the address of the first
// byte that differed in each of the first few blocks, how many blocks there
// were, and what to do about it.
class unsettled_read_error : public std::runtime_error {
public:
    unsettled_read_error(std::vector<std::uint64_t> addresses, std::uint64_t blocks);

    // The first few addresses (at most NAMED), in reading order.
    const std::vector<std::uint64_t>& addresses() const { return named; }
    std::uint64_t blocks() const { return count; }

    static constexpr std::size_t NAMED = 4;

private:
    std::vector<std::uint64_t> named;
    std::uint64_t count;
};

// The reads of one transfer under a read policy. Every read goes through
// read(buffer, controller), which reads the block once and reports its
// progress to the controller it is given (a forwarder onto the transfer's
// own controller, or null). A read that comes back short without a
// cancellation to explain it fails the transfer ("ERROR").
//
// Progress: a backup that reads twice counts both reads as work (its total is
// backup_work() of its bytes); the reads beyond the second, and a
// comparison's reads of a block again, move no progress.
class block_reader {
public:
    // Reads of a block that differ before it is given up: the two reads of a
    // backup and three more.
    static constexpr unsigned int MAX_READS = 5;

    using read_function = std::function<unsigned int(unsigned char*, task_controller*)>;

    block_reader(const read_policy& policy, task_controller* controller);

    const read_policy& policy() const { return rules; }
    // The work a backup of `bytes` bytes announces.
    std::uint64_t backup_work(std::uint64_t bytes) const;
    // The work reported so far: what the counted reads moved.
    std::uint64_t work() const { return reported; }

    // Reads a block of a backup into buffer; address is the cartridge address
    // of its first byte. Reading twice, it reads until two reads agree; a
    // block that never settles keeps its last read and is noted. Returns the
    // bytes read (fewer when cancelled).
    unsigned int read(std::uint64_t address, unsigned char* buffer, unsigned int n,
                      const read_function& read_block);
    // Reads a block to compare with `expected`: once, and, reading twice, when
    // it differs, again until a read equals `expected` or two reads agree (a
    // block that never settles is noted). buffer holds the read that counts.
    unsigned int read_compared(std::uint64_t address, unsigned char* buffer,
                               const unsigned char* expected, unsigned int n,
                               const read_function& read_block);

    bool any_unsettled() const { return unsettled_blocks > 0; }
    // Throws unsettled_read_error when a block never settled.
    void check() const;

private:
    // One read of the block, counted as n units of work or as none.
    unsigned int read_once(unsigned char* buffer, unsigned int n, bool counted,
                           const read_function& read_block);
    // Reads again until one of the reads so far agrees with a new one; false
    // when the block never settles. reads holds the reads so far.
    bool settle(std::uint64_t address, unsigned int n,
                std::vector<std::vector<unsigned char>>& reads, const unsigned char* expected,
                const read_function& read_block, bool* cancelled);
    // settle(), then the read that counts into buffer; 0 when cancelled.
    unsigned int read_again(std::uint64_t address, unsigned char* buffer, unsigned int n,
                            std::vector<std::vector<unsigned char>>& reads,
                            const unsigned char* expected, const read_function& read_block);
    void note_unsettled(std::uint64_t address, const std::vector<unsigned char>& a,
                        const std::vector<unsigned char>& b);

    read_policy rules;
    task_controller* controller;
    std::uint64_t reported = 0;
    std::vector<std::uint64_t> unsettled;
    std::uint64_t unsettled_blocks = 0;
};

// "The cartridge gave different data on every read at 0x012345: ...", the
// addresses in upper-case hexadecimal of at least six digits.
std::string unsettled_read_text(const std::vector<std::uint64_t>& addresses, std::uint64_t blocks);
