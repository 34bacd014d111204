/*
 * Implements block reads under a read policy and the error text for blocks whose reads never
 * agreed. A transfer calls read or read_compared for each block. Both start with read_once and,
 * when reading twice and a doubt arises, hand over to read_again. read_again runs settle until a
 * new read matches an earlier one or the expected bytes. Blocks that never settle are only noted
 * while reading goes on; check, called after the walk, turns them into one unsettled_read_error.
 */
#include "cartridges/read_policy.h"

#include "cartridges/cartridge_transfer.h"
#include "tasks/forwarding_task_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Formats as 0x followed by at least six upper-case hexadecimal digits, for example 0x012345; a
// longer address keeps all its digits.
std::string address_text(std::uint64_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%06llX", static_cast<unsigned long long>(address));
    return text;
}

} // namespace

std::string unsettled_read_text(const std::vector<std::uint64_t>& addresses, std::uint64_t blocks) {
    std::string where;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool last = i + 1 == addresses.size();
        // " and " joins the last two names only when every block is named; otherwise the unnamed
        // rest ends the list. Six blocks with four addresses give "6 places (0x000010, 0x000020,
        // 0x000030, 0x000040 and 2 more)", while a single block gives just its address.
        if (i > 0)
            where += last && blocks == addresses.size() ? " and " : ", ";
        where += address_text(addresses[i]);
    }
    if (blocks > addresses.size())
        where += " and " + std::to_string(blocks - addresses.size()) + " more";
    if (blocks > 1)
        where = std::to_string(blocks) + " places (" + where + ")";
    return "Reads of the cartridge never agreed at " + where +
           ": clean the cartridge's contacts, reseat it and try again.";
}

unsettled_read_error::unsettled_read_error(std::vector<std::uint64_t> addresses,
                                           std::uint64_t blocks)
    : std::runtime_error(unsettled_read_text(addresses, blocks)), named(std::move(addresses)),
      count(blocks) {}

block_reader::block_reader(const read_policy& policy, task_controller* progress)
    : rules(policy), controller(progress) {}

std::uint64_t block_reader::backup_work(std::uint64_t bytes) const {
    return rules.read_twice ? 2 * bytes : bytes;
}

unsigned int block_reader::read_once(unsigned char* buffer, unsigned int n, bool counted,
                                     const read_function& read_block) {
    // A read that is not counted passes 0 as its work, so it moves no progress. A counted read
    // adds what it actually got to reported.
    const unsigned int got = with_forwarder(
        controller, counted ? n : 0, [&](task_controller* c) { return read_block(buffer, c); });
    if (got < n && !transfer_cancelled(controller))
        transfer_failed();
    if (counted)
        reported += got;
    return got;
}

void block_reader::note_unsettled(std::uint64_t address, const std::vector<unsigned char>& a,
                                  const std::vector<unsigned char>& b) {
    // The two reads always differ here, because settle stops at the first read that agrees with an
    // earlier one, so the mismatch lies inside the block. Only the first NAMED addresses are kept,
    // but every block is counted.
    const auto m = std::mismatch(a.begin(), a.end(), b.begin());
    if (unsettled.size() < unsettled_read_error::NAMED)
        unsettled.push_back(address + static_cast<std::uint64_t>(m.first - a.begin()));
    ++unsettled_blocks;
}

bool block_reader::settle(std::uint64_t address, unsigned int n,
                          std::vector<std::vector<unsigned char>>& reads,
                          const unsigned char* expected, const read_function& read_block,
                          bool* cancelled) {
    while (reads.size() < MAX_READS) {
        std::vector<unsigned char> again(n);
        // A short read here is taken as a cancellation; read_again then returns 0 and leaves
        // buffer as it was.
        if (read_once(again.data(), n, false, read_block) < n) {
            *cancelled = true;
            return false;
        }
        // A new read settles the block when it equals the expected bytes or any earlier read, not
        // only the last one. Starting from two reads (a backup) this allows three more reads;
        // starting from one (a comparison) it allows four more.
        const bool as_expected = expected && std::memcmp(again.data(), expected, n) == 0;
        const bool agrees = std::find(reads.begin(), reads.end(), again) != reads.end();
        reads.push_back(std::move(again));
        if (as_expected || agrees)
            return true;
    }
    note_unsettled(address, reads[0], reads[1]);
    return false;
}

unsigned int block_reader::read_again(std::uint64_t address, unsigned char* buffer, unsigned int n,
                                      std::vector<std::vector<unsigned char>>& reads,
                                      const unsigned char* expected,
                                      const read_function& read_block) {
    bool cancelled = false;
    settle(address, n, reads, expected, read_block, &cancelled);
    if (cancelled)
        return 0;
    // After settling, the last read is the one that agreed. For a block that never settled it is
    // the fifth read, which the caller then keeps.
    std::copy(reads.back().begin(), reads.back().end(), buffer);
    return n;
}

unsigned int block_reader::read(std::uint64_t address, unsigned char* buffer, unsigned int n,
                                const read_function& read_block) {
    const unsigned int got = read_once(buffer, n, true, read_block);
    if (!rules.read_twice || got < n)
        return got;
    std::vector<std::vector<unsigned char>> reads;
    reads.emplace_back(buffer, buffer + n);
    std::vector<unsigned char> second(n);
    const unsigned int again = read_once(second.data(), n, true, read_block);
    if (again < n)
        return again;
    // Two equal reads settle the block at once. Otherwise both stay in reads, so that a third read
    // can agree with either of them.
    if (second == reads[0])
        return n;
    reads.push_back(std::move(second));
    return read_again(address, buffer, n, reads, nullptr, read_block);
}

unsigned int block_reader::read_compared(std::uint64_t address, unsigned char* buffer,
                                         const unsigned char* expected, unsigned int n,
                                         const read_function& read_block) {
    const unsigned int got = read_once(buffer, n, true, read_block);
    // Only this first read is counted. A read that already equals the file needs no second read,
    // even when reading twice.
    if (!rules.read_twice || got < n || std::memcmp(buffer, expected, n) == 0)
        return got;
    std::vector<std::vector<unsigned char>> reads;
    reads.emplace_back(buffer, buffer + n);
    return read_again(address, buffer, n, reads, expected, read_block);
}

// Called after a walk, so that all unsettled blocks end up in one error instead of the first one
// stopping the transfer.
void block_reader::check() const {
    if (unsettled_blocks > 0)
        throw unsettled_read_error(unsettled, unsettled_blocks);
}
