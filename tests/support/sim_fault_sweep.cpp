#include "support/sim_fault_sweep.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_comparison.h"
#include "devices/ngp_tandro_device.h"
#include "devices/ngp_tandro_messages.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_shared_usb_device.h"
#include "sim/sim_ws_programmer.h"
#include "support/watched_transfers.h"
#include "tasks/task_controller.h"
#include "verify/write_verification.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The emulated programmer as the host's device object sees it, with a hand on
// every transfer: an action can run just before the n-th transfer reaches
// the programmer, and each transfer is noted with whether a failure code in
// its place could be told from good data. A transfer submitted ahead reaches
// the programmer when it is waited for, through read() and write() below, so
// that the hook counts it and runs its actions in the order the programmer
// meets them.
class sim_sweep_hook : public watched_transfers<sim_shared_usb_device> {
public:
    sim_sweep_hook(std::shared_ptr<sim_usb_device> target, bool ngp_protocol)
        : watched_transfers(std::move(target)), ngp(ngp_protocol) {}

    void at_transfer(std::uint64_t n, std::function<void()> action) {
        actions.push_back({n, std::move(action)});
    }

    // Per transfer from the start, whether a failure code there is detectable.
    std::vector<bool> detectable;
    // Per transfer from the start, the code of the Neo Geo Pocket command it
    // wrote, or -1 (a read, a data packet).
    std::vector<int> commands;

    void close() override {
        bulk_packets_left = 0;
        sim_shared_usb_device::close();
    }
    using watched_transfers::read;
    using watched_transfers::write;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int ms) override {
        before_transfer();
        // Data packets of a Neo Geo Pocket bulk read carry no code.
        detectable.push_back(!(ngp && last_command == 0x04));
        commands.push_back(-1);
        return sim_shared_usb_device::read(data, size, ms);
    }
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        before_transfer();
        commands.push_back(-1);
        if (!ngp) {
            detectable.push_back(true);
        } else if (bulk_packets_left > 0) {
            bulk_packets_left -= std::min(bulk_packets_left, std::max(1u, size / 64));
            detectable.push_back(true);
        } else if (size > 0) {
            last_command = data[0];
            commands.back() = data[0];
            if (data[0] == 0x07 && size > 6)
                bulk_packets_left = data[6];
            // A bulk read of one packet answered by a failure packet reads as
            // that one data packet.
            detectable.push_back(!(data[0] == 0x04 && size > 6 && data[6] == 1));
        } else {
            detectable.push_back(true);
        }
        return sim_shared_usb_device::write(data, size, ms);
    }

private:
    void before_transfer() {
        const std::uint64_t next = target()->transfer_count() + 1;
        for (auto& a : actions) {
            if (a.first == next && a.second) {
                std::function<void()> action = std::move(a.second);
                a.second = nullptr;
                action();
            }
        }
    }

    bool ngp;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> actions;
    unsigned int bulk_packets_left = 0;
    unsigned char last_command = 0xFF;
};

sim_sweep_rig::~sim_sweep_rig() {
    // The cartridge before the device that it talks through.
    built.reset();
    host.reset();
}

void sim_sweep_rig::build(std::shared_ptr<sim_usb_device> programmer, bool ngp) {
    sim = std::move(programmer);
    hooked = new sim_sweep_hook(sim, ngp);
    if (ngp)
        host.reset(new ngp_tandro_device(hooked));
    else
        host.reset(new ws_tandro_device(hooked));
    host->init();
    built.reset(host->build_cartridge());
    hooked->detectable.clear();
    hooked->commands.clear();
}

namespace {

constexpr std::uint32_t KiB = 0x400;

class ngp_rig : public sim_sweep_rig {
public:
    explicit ngp_rig(std::unique_ptr<sim_ngp_programmer> programmer) : ngp(programmer.get()) {
        build(std::shared_ptr<sim_usb_device>(std::move(programmer)), true);
    }

    std::vector<sim_flash_chip*> flash_chips() override {
        std::vector<sim_flash_chip*> chips;
        for (unsigned int c = 0; c < inserted()->num_chips(); ++c)
            chips.push_back(inserted()->chip(c));
        return chips;
    }
    std::string contents() override {
        std::string bytes;
        for (sim_flash_chip* chip : flash_chips()) {
            std::string chip_bytes(chip->size(), '\0');
            chip->peek_run(0, reinterpret_cast<unsigned char*>(&chip_bytes[0]), chip->size());
            bytes += chip_bytes;
        }
        return bytes;
    }
    void set_erase_never_ends() override {
        for (sim_flash_chip* chip : flash_chips())
            chip->set_erase_never_ends(true);
    }
    bool can_remove_cartridge() const override { return !ngp->is_integrated(); }
    void remove_cartridge() override { pulled = ngp->remove_cartridge(); }
    void reinsert_cartridge() override {
        if (pulled)
            ngp->insert_cartridge(std::move(pulled));
    }

private:
    sim_ngp_cartridge* inserted() const { return pulled ? pulled.get() : ngp->cartridge(); }

    sim_ngp_programmer* ngp;
    std::unique_ptr<sim_ngp_cartridge> pulled;
};

class ws_rig : public sim_sweep_rig {
public:
    explicit ws_rig(std::shared_ptr<sim_ws_cartridge> cartridge) : chips(std::move(cartridge)) {
        auto programmer = std::make_shared<sim_ws_programmer>(chips);
        ws = programmer.get();
        build(programmer, false);
    }

    std::vector<sim_flash_chip*> flash_chips() override { return {&chips->flash()}; }
    std::string contents() override {
        std::string bytes;
        for (unsigned int slot = 0; slot < chips->layout().num_slots; ++slot) {
            const std::vector<unsigned char> s = chips->slot_contents(slot);
            bytes.append(s.begin(), s.end());
        }
        const std::vector<unsigned char> sram = chips->sram_contents(0, 64 * KiB);
        bytes.append(sram.begin(), sram.end());
        return bytes;
    }
    void set_erase_never_ends() override { ws->set_erase_never_ends(true); }

private:
    std::shared_ptr<sim_ws_cartridge> chips;
    sim_ws_programmer* ws;
};

} // namespace

std::unique_ptr<sim_sweep_rig> sim_sweep_ngp_rig(std::unique_ptr<sim_ngp_programmer> programmer) {
    return std::make_unique<ngp_rig>(std::move(programmer));
}

std::unique_ptr<sim_sweep_rig> sim_sweep_ws_rig(std::shared_ptr<sim_ws_cartridge> chips) {
    return std::make_unique<ws_rig>(std::move(chips));
}

namespace {

// ---- the standard table -------------------------------------------------------

// A Neo Geo Pocket flash cartridge of one 512 KiB chip in the link
// programmer: block 0 (64 KiB) and block 9 (8 KiB) unprotected, so that a game
// can be flashed into block 0 and the save is those two blocks. Erases take
// 5 ms, so that a flash polls only a few times.
std::unique_ptr<sim_sweep_rig> standard_ngp_rig() {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.protected_blocks = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    sim_timing timing;
    timing.ngp_block_erase_ns = 5000000;
    auto cartridge = sim_make_ngp_cartridge({spec}, timing);
    sim_flash_chip* chip = cartridge->chip(0);
    std::vector<unsigned char> game(chip->size());
    for (std::uint32_t a = 0; a < chip->size(); ++a)
        game[a] = static_cast<unsigned char>(a * 13 + (a >> 9));
    chip->load(0, game.data(), chip->size());
    return sim_sweep_ngp_rig(sim_make_ngp_tandro(std::move(cartridge)));
}

// The WonderSwan flash cartridge cut to four slots of 256 KiB, a whole-slot
// game in slot 1 and 32 KiB of save data; erases take 2 ms.
std::unique_ptr<sim_sweep_rig> standard_ws_rig() {
    sim_ws_slot_layout layout;
    layout.num_slots = 4;
    layout.slot_size_exponent = 18;
    sim_timing timing;
    timing.ws_block_erase_ns = 2000000;
    auto chips = std::make_shared<sim_ws_cartridge>(layout, nullptr, timing);
    sim_ws_footer footer;
    footer.rom_size = 0;
    chips->load_game(1, sim_ws_game_image(256 * KiB, footer, 11));
    std::vector<unsigned char> save(32 * KiB);
    for (std::size_t i = 0; i < save.size(); ++i)
        save[i] = static_cast<unsigned char>(i * 7 + 3);
    chips->sram().load(0, save.data(), static_cast<std::uint32_t>(save.size()));
    return sim_sweep_ws_rig(chips);
}

std::unique_ptr<sim_sweep_rig> standard_rig(bool ngp) {
    return ngp ? standard_ngp_rig() : standard_ws_rig();
}

std::string pattern(std::size_t n, unsigned int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + seed + (i >> 7));
    return s;
}

using backup_member = void (cartridge::*)(std::ostream&, int, task_controller*);
using compare_member = bool (cartridge::*)(std::istream&, int, task_controller*);
using verified_restore = void (*)(cartridge&, std::istream&, int, task_controller*, bool,
                                  const write_phase_listener&);
using run_function = std::function<bool(sim_sweep_rig&, task_controller*, std::string&)>;

run_function backup(backup_member m, int slot) {
    return [m, slot](sim_sweep_rig& r, task_controller* t, std::string& output) {
        std::ostringstream out;
        (r.cart().*m)(out, slot, t);
        output = out.str();
        return true;
    };
}

// A write as the window and the command line run it unless told not to:
// the restore, then the read-back of what it wrote.
run_function restore(verified_restore write, int slot, std::string file) {
    return [write, slot, file](sim_sweep_rig& r, task_controller* t, std::string&) {
        std::istringstream in(file);
        write(r.cart(), in, slot, t, true, write_phase_listener());
        return true;
    };
}

run_function compare(compare_member m, int slot, std::string file) {
    return [m, slot, file](sim_sweep_rig& r, task_controller* t, std::string&) {
        std::istringstream in(file);
        return (r.cart().*m)(in, slot, t);
    };
}

// What a fresh rig gives for a backup: the input of a verify.
std::string backed_up(bool ngp, backup_member m, int slot) {
    std::unique_ptr<sim_sweep_rig> r = standard_rig(ngp);
    std::ostringstream out;
    (r->cart().*m)(out, slot, nullptr);
    return out.str();
}

// A save file of the same records with other data in them.
std::string other_ngp_save(std::string save) {
    std::size_t at = 8;
    unsigned int seed = 5;
    while (at + 8 <= save.size()) {
        const std::uint32_t length =
            static_cast<unsigned char>(save[at + 4]) |
            static_cast<unsigned char>(save[at + 5]) << 8 |
            static_cast<unsigned char>(save[at + 6]) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(save[at + 7])) << 24;
        at += 8;
        save.replace(at, length, pattern(length, seed++));
        at += length;
    }
    return save;
}

// Where the records of a Neo Geo Pocket save file for chip 0 lie on the chip.
std::vector<std::pair<std::size_t, std::size_t>> ngp_save_covers(const std::string& save) {
    std::vector<std::pair<std::size_t, std::size_t>> covers;
    auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(save[at]) |
                                          static_cast<unsigned char>(save[at + 1]) << 8 |
                                          static_cast<unsigned char>(save[at + 2]) << 16 |
                                          static_cast<unsigned char>(save[at + 3]) << 24);
    };
    std::size_t at = 8;
    while (at + 8 <= save.size()) {
        const std::uint32_t length = le32(at + 4);
        covers.push_back({le32(at) - 0x200000u, length});
        at += 8 + length;
    }
    return covers;
}

// 130 KiB at the top of a slot: data at the end of one block and the start
// of the next, then blank flash that needs no programming.
std::string ws_flash_image() {
    std::string image(130 * KiB, '\xFF');
    const std::string data = pattern(2000 + 4136, 1);
    image.replace(0, data.size(), data);
    return image;
}

sim_swept_operation standard(const char* name, bool ngp, sim_sweep_kind kind, run_function run,
                             std::vector<std::pair<std::size_t, std::size_t>> covers = {}) {
    sim_swept_operation op;
    op.name = name;
    op.kind = kind;
    op.make_rig = [ngp] { return standard_rig(ngp); };
    op.run = std::move(run);
    op.covers = std::move(covers);
    return op;
}

const std::vector<sim_swept_operation>& standard_operations() {
    static const std::vector<sim_swept_operation> ops = [] {
        const backup_member game_backup = &cartridge::backup_cartridge_game_data;
        const backup_member save_backup = &cartridge::backup_cartridge_save_data;
        const compare_member game_compare = &cartridge::compare_cartridge_game_data;
        const compare_member save_compare = &cartridge::compare_cartridge_save_data;
        const std::string ngp_game = backed_up(true, game_backup, 0).substr(0, 16 * KiB);
        const std::string ngp_save = backed_up(true, save_backup, 0);
        const std::string ws_game = backed_up(false, game_backup, 1);
        const std::string ngp_other_save = other_ngp_save(ngp_save);
        const std::string ws_save = backed_up(false, save_backup, 0).substr(0, 32 * KiB);
        return std::vector<sim_swept_operation>{
            standard("NGP backup game", true, SWEEP_BACKUP, backup(game_backup, 0)),
            standard("NGP flash game", true, SWEEP_WRITE,
                     restore(&restore_game_data_verified, 0, pattern(3000, 9)), {{0, 3000}}),
            standard("NGP verify game", true, SWEEP_VERIFY, compare(game_compare, 0, ngp_game)),
            standard("NGP backup save", true, SWEEP_BACKUP, backup(save_backup, 0)),
            standard("NGP restore save", true, SWEEP_WRITE,
                     restore(&restore_save_data_verified, 0, ngp_other_save),
                     ngp_save_covers(ngp_other_save)),
            standard("NGP verify save", true, SWEEP_VERIFY, compare(save_compare, 0, ngp_save)),
            standard("WS backup game", false, SWEEP_BACKUP, backup(game_backup, 1)),
            standard("WS flash game", false, SWEEP_WRITE,
                     restore(&restore_game_data_verified, 2, ws_flash_image()),
                     {{2 * 256 * KiB, 130 * KiB}}),
            standard("WS verify game", false, SWEEP_VERIFY, compare(game_compare, 1, ws_game)),
            standard("WS backup save", false, SWEEP_BACKUP, backup(save_backup, 0)),
            standard("WS restore save", false, SWEEP_WRITE,
                     restore(&restore_save_data_verified, 0, pattern(32 * KiB, 3)),
                     {{4 * 256 * KiB, 32 * KiB}}),
            standard("WS verify save", false, SWEEP_VERIFY, compare(save_compare, 0, ws_save)),
        };
    }();
    return ops;
}

// ---- the runner ---------------------------------------------------------------

// What a run without a fault gives.
struct reference {
    std::uint64_t transfers = 0;
    std::vector<bool> detectable;
    std::string output;
    bool answer = true;
    // The chips before and after the operation.
    std::string original;
    std::string contents;
};

std::vector<std::uint64_t> sample(std::uint64_t total, std::uint64_t budget) {
    std::set<std::uint64_t> picks;
    if (budget == 0 || total <= budget) {
        for (std::uint64_t n = 1; n <= total; ++n)
            picks.insert(n);
    } else {
        const std::uint64_t edge = budget / 4;
        for (std::uint64_t n = 1; n <= edge; ++n) {
            picks.insert(n);
            picks.insert(total + 1 - n);
        }
        const std::uint64_t middle = budget - 2 * edge;
        for (std::uint64_t i = 0; i < middle; ++i)
            picks.insert(edge + 1 + (total - 2 * edge) * i / middle);
    }
    return std::vector<std::uint64_t>(picks.begin(), picks.end());
}

// Whether a write that reported success left the chips as it should: as the
// run without a fault left them. After a re-seat, only the bytes that its
// file covers must be so (the read-back compared those), and every other
// byte may also be as it was before: an erase cut short by the power cut
// leaves the rest of its block after the file's end unerased, the host sees
// the erase end (the chip reads its array again) and programs and reads back
// the file's bytes, and nothing of the user's is lost or wrong.
bool written_as_asked(const sim_swept_operation& op, sim_sweep_fault fault,
                      const std::string& contents, const reference& ref) {
    if (contents == ref.contents)
        return true;
    if (fault != SWEEP_CARTRIDGE_REINSERTED || contents.size() != ref.contents.size() ||
        ref.original.size() != contents.size())
        return false;
    std::vector<bool> covered(contents.size(), false);
    for (const auto& c : op.covers)
        for (std::size_t i = c.first; i < c.first + c.second && i < covered.size(); ++i)
            covered[i] = true;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (contents[i] == ref.contents[i])
            continue;
        if (covered[i] || contents[i] != ref.original[i])
            return false;
    }
    return true;
}

// " (bytes 0x… to 0x…)": where two equally long strings first and last differ.
std::string differing_span(const std::string& a, const std::string& b) {
    std::size_t first = a.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) {
            first = std::min(first, i);
            last = i;
        }
    if (first > last)
        return "";
    char text[64];
    std::snprintf(text, sizeof text, " (bytes 0x%zX to 0x%zX)", first, last);
    return text;
}

// Whether a wrong result is all that a cartridge out of contact for one read
// command leaves: the programmer answered that command from the empty slot,
// whose bus reads the same byte everywhere, with bytes the host cannot tell
// from data (the chips answer their ids again at the end). A backup then
// differs from the right one only in such bytes, within what one command
// reads; a verify finds a difference there.
bool contact_lost_for_one_read(const sim_swept_operation& op, sim_sweep_fault fault,
                               std::uint64_t n, const sim_sweep_hook& hook,
                               const std::string& output, bool answer, const reference& ref) {
    if (fault != SWEEP_CARTRIDGE_REINSERTED ||
        (op.kind != SWEEP_BACKUP && op.kind != SWEEP_VERIFY) || n > hook.commands.size())
        return false;
    const int command = hook.commands[n - 1];
    if (command != ngpmsg::MSG_READ64XN && command != ngpmsg::MSG_READ)
        return false;
    if (op.kind == SWEEP_VERIFY)
        return ref.answer && !answer;
    if (output.size() != ref.output.size())
        return false;
    const char absent = static_cast<char>(sim_ngp_programmer::NO_CHIP_BYTE);
    std::size_t first = output.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == ref.output[i])
            continue;
        if (output[i] != absent)
            return false;
        first = std::min(first, i);
        last = i;
    }
    return first <= last && last - first < 255u * ngpmsg::PACKET_SIZE;
}

sim_sweep_run judge(const sim_swept_operation& op, sim_sweep_fault fault, std::uint64_t n,
                    const reference& ref) {
    sim_sweep_run result{fault, n, SWEEP_NOT_APPLICABLE, "", ""};
    std::unique_ptr<sim_sweep_rig> r = op.make_rig();
    const std::uint64_t at = r->programmer().transfer_count() + n;
    bool chips_judged = op.chips_judged;
    switch (fault) {
    case SWEEP_TIMEOUT:
        r->programmer().arm_fault(SIM_FAULT_TIMEOUT, n);
        break;
    case SWEEP_DISCONNECT:
        r->programmer().arm_fault(SIM_FAULT_DISCONNECT, n);
        chips_judged = false;
        break;
    case SWEEP_SHORT_TRANSFER:
        r->programmer().arm_fault(SIM_FAULT_SHORT_TRANSFER, n);
        break;
    case SWEEP_FAILURE_REPLY:
        if (n <= ref.detectable.size() && !ref.detectable[n - 1])
            return result;
        r->programmer().arm_fault(SIM_FAULT_FAILURE_REPLY, n);
        break;
    case SWEEP_ERASE_NEVER_ENDS:
        r->set_erase_never_ends();
        chips_judged = false;
        break;
    case SWEEP_CARTRIDGE_REMOVED:
    case SWEEP_CARTRIDGE_REINSERTED:
        if (!r->can_remove_cartridge())
            return result;
        {
            sim_sweep_rig* raw = r.get();
            raw->hook().at_transfer(at, [raw] { raw->remove_cartridge(); });
            if (fault == SWEEP_CARTRIDGE_REINSERTED)
                raw->hook().at_transfer(at + 1, [raw] { raw->reinsert_cartridge(); });
        }
        // A pulled cartridge loses power and comes back reading its arrays,
        // so nothing the host did before the pull can stay behind in the
        // chips; what it sends after a re-seat reaches fresh chips and can,
        // so the chips are judged. One that stays out is judged as the user
        // finds it next: pushed back in once the operation has ended.
        break;
    default:
        break;
    }

    task_controller progress;
    std::string output;
    bool answer = true;
    bool threw = false;
    try {
        answer = op.run(*r, &progress, output);
    } catch (const std::exception& e) {
        threw = true;
        result.error = e.what();
        if (result.error.empty())
            result.error = "(an exception without a text)";
    } catch (...) {
        threw = true;
        result.error = "(an exception that is not a std::exception)";
    }

    if (fault == SWEEP_CARTRIDGE_REMOVED)
        r->reinsert_cartridge();

    std::vector<std::string> faults;
    if (r->device().is_open() || r->programmer().is_open())
        faults.push_back("the programmer was left open");
    if (op.reports_progress && threw && progress.get_task_status() != TASK_FAILED)
        faults.push_back("failed with progress status " +
                         std::to_string(progress.get_task_status()));
    if (op.reports_progress && !threw && progress.get_task_status() != TASK_COMPLETED)
        faults.push_back("ended with progress status " +
                         std::to_string(progress.get_task_status()));
    // The wrong result of a run that reported success, if any.
    std::string wrong;
    if (!threw) {
        if (op.kind == SWEEP_BACKUP && output != ref.output)
            wrong = "reported success with a wrong backup";
        if (op.kind == SWEEP_VERIFY && answer != ref.answer)
            wrong = std::string("answered ") + (answer ? "equal" : "different") + " wrongly";
        if (op.kind == SWEEP_WRITE) {
            const std::string contents = r->contents();
            if (!written_as_asked(op, fault, contents, ref))
                wrong = "reported success with wrong chip contents" +
                        differing_span(contents, ref.contents);
        }
    }
    if (!wrong.empty())
        faults.push_back(wrong);
    // Reading never changes a cartridge, whatever goes wrong.
    if (op.kind != SWEEP_WRITE && r->contents() != ref.contents)
        faults.push_back("changed the cartridge while reading it");
    if (chips_judged) {
        for (sim_flash_chip* chip : r->flash_chips()) {
            // Any erase of a finite time has ended long since.
            chip->clock()->advance_ns(600000000000ULL);
            if (chip->is_erasing())
                faults.push_back("left an erase running");
            if (chip->in_autoselect())
                faults.push_back("left the chip in autoselect mode");
            if (chip->in_bypass())
                faults.push_back("left the chip in unlock bypass");
        }
    }
    if (op.afterwards) {
        const std::string after = op.afterwards(*r);
        if (!after.empty())
            faults.push_back(after);
    }
    if (faults.empty()) {
        result.outcome = threw ? SWEEP_FAILED_CLEANLY : SWEEP_COMPLETED_CORRECTLY;
        return result;
    }
    result.why = std::string(sim_sweep_fault_name(fault)) + " at transfer " + std::to_string(n) +
                 " of " + std::to_string(ref.transfers) + ": ";
    for (std::size_t i = 0; i < faults.size(); ++i)
        result.why += (i ? "; " : "") + faults[i];
    if (threw)
        result.why += " (error: " + result.error + ")";
    result.outcome = faults.size() == 1 && !wrong.empty() &&
                             contact_lost_for_one_read(op, fault, n, r->hook(), output, answer, ref)
                         ? SWEEP_UNDETECTABLE
                         : SWEEP_UNCLEAN;
    return result;
}

} // namespace

const char* sim_sweep_fault_name(sim_sweep_fault fault) {
    switch (fault) {
    case SWEEP_TIMEOUT:
        return "time-out";
    case SWEEP_DISCONNECT:
        return "disconnect";
    case SWEEP_SHORT_TRANSFER:
        return "short transfer";
    case SWEEP_FAILURE_REPLY:
        return "failure reply";
    case SWEEP_ERASE_NEVER_ENDS:
        return "endless erase";
    case SWEEP_CARTRIDGE_REMOVED:
        return "cartridge pulled";
    case SWEEP_CARTRIDGE_REINSERTED:
        return "cartridge re-seated";
    default:
        return "?";
    }
}

const char* sim_sweep_outcome_name(sim_sweep_outcome outcome) {
    switch (outcome) {
    case SWEEP_FAILED_CLEANLY:
        return "failed cleanly";
    case SWEEP_COMPLETED_CORRECTLY:
        return "completed correctly";
    case SWEEP_NOT_APPLICABLE:
        return "not applicable";
    case SWEEP_UNDETECTABLE:
        return "undetectable: contact lost for one read";
    case SWEEP_UNCLEAN:
        return "UNCLEAN";
    default:
        return "?";
    }
}

const std::vector<sim_sweep_fault>& sim_sweep_transfer_faults() {
    static const std::vector<sim_sweep_fault> faults = {SWEEP_TIMEOUT, SWEEP_DISCONNECT,
                                                        SWEEP_SHORT_TRANSFER, SWEEP_FAILURE_REPLY};
    return faults;
}

sim_sweep_row sim_sweep(const sim_swept_operation& op, const std::vector<sim_sweep_fault>& faults,
                        std::uint64_t positions,
                        const std::function<void(const sim_sweep_run&)>& each) {
    sim_sweep_row row;
    row.operation = op.name;

    reference ref;
    {
        std::unique_ptr<sim_sweep_rig> r = op.make_rig();
        const std::uint64_t before = r->programmer().transfer_count();
        ref.original = r->contents();
        task_controller progress;
        ref.answer = op.run(*r, &progress, ref.output);
        if (op.reports_progress && progress.get_task_status() != TASK_COMPLETED)
            throw std::logic_error(op.name + " does not complete without a fault");
        if (op.kind == SWEEP_VERIFY && !ref.answer)
            throw std::logic_error(op.name + " does not find the cartridge equal");
        ref.transfers = r->programmer().transfer_count() - before;
        ref.detectable = r->hook().detectable;
        ref.contents = r->contents();
    }
    row.transfers = ref.transfers;
    const std::vector<std::uint64_t> at = sample(ref.transfers, positions);
    row.positions = at.size();

    for (sim_sweep_fault fault : faults) {
        sim_sweep_cell& cell = row.cells[fault];
        const std::vector<std::uint64_t> where =
            fault == SWEEP_ERASE_NEVER_ENDS ? std::vector<std::uint64_t>{1} : at;
        for (std::uint64_t n : where) {
            const sim_sweep_run result = judge(op, fault, n, ref);
            ++cell.counts[result.outcome];
            if (result.outcome == SWEEP_UNCLEAN && cell.unclean.size() < 5)
                cell.unclean.push_back(result.why);
            if (result.outcome == SWEEP_UNDETECTABLE && cell.undetectable.size() < 5)
                cell.undetectable.push_back(result.why);
            if (each)
                each(result);
        }
    }
    return row;
}

const std::vector<std::string>& sim_sweep_operations() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const sim_swept_operation& op : standard_operations())
            v.push_back(op.name);
        return v;
    }();
    return names;
}

sim_swept_operation sim_sweep_standard_operation(unsigned int index, bool read_twice) {
    sim_swept_operation op = standard_operations().at(index);
    op.run = [run = op.run, read_twice](sim_sweep_rig& r, task_controller* t, std::string& output) {
        set_read_policy(r.cart(), read_policy{read_twice});
        return run(r, t, output);
    };
    return op;
}

sim_sweep_row sim_sweep_operation(unsigned int index, std::uint64_t positions, bool read_twice) {
    std::vector<sim_sweep_fault> all;
    for (int f = 0; f < SWEEP_FAULT_KINDS; ++f)
        all.push_back(static_cast<sim_sweep_fault>(f));
    return sim_sweep(sim_sweep_standard_operation(index, read_twice), all, positions);
}
