/*
 * Keeps emulated memories in a directory held under an exclusive flock for the store's life. Each
 * attached memory, a flash chip's blocks or an SRAM's pages seen through the memory interface,
 * gets a folder with one file per block, named by the block's base address. Attaching loads that
 * folder at once, giving each block its file's bytes or blanking it when it has no file, and
 * records a fingerprint of every file loaded. save() walks every block, rewrites only those whose
 * fingerprint changed, each through a temporary file renamed into place, and removes the files of
 * blocks that have lost their storage.
 */
#include "sim/sim_state_store.h"

#include "sim/sim_flash_chip.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_sram.h"
#include "sim/sim_ws_cartridge.h"
#include "sim/sim_ws_programmer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

std::string system_error(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// 64-bit FNV-1a, enough to tell a changed block from an unchanged one.
std::uint64_t fingerprint(const unsigned char* data, std::uint32_t n) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (std::uint32_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001B3ULL;
    }
    return h ^ n;
}

void make_directories(const std::string& path) {
    std::string partial;
    std::size_t from = 0;
    // Stops after the final component, so "/tmp/x" tries "" (skipped), "/tmp" and "/tmp/x", and
    // the last part is created even with no trailing slash.
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        from = slash + 1;
        if (partial.empty())
            continue;
        // EEXIST is accepted even when the existing entry is a file; only the full path is checked
        // as a directory below.
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::runtime_error(system_error("Cannot create " + partial, errno));
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("Not a directory: " + path);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string file_name(std::uint32_t address) {
    char name[16];
    // Eight lowercase zero-padded hex digits, e.g. base 0x20000 gives "00020000", which is exactly
    // the form parse_file_name accepts.
    std::snprintf(name, sizeof(name), "%08x", static_cast<unsigned int>(address));
    return name;
}

// The address a state file stands for, or false for a file of another name.
bool parse_file_name(const std::string& name, std::uint32_t* address) {
    // The length test alone turns away ".", ".." and the ".tmp" files that write_whole_file leaves
    // behind when cut short.
    if (name.size() != 8)
        return false;
    std::uint32_t value = 0;
    for (char c : name) {
        // Eight digits of four bits each fill exactly 32 bits, so the shift never loses a digit.
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else
            return false;
    }
    *address = value;
    return true;
}

std::vector<unsigned char> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(system_error("Cannot read " + path, errno));
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved before close, which may change it.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(system_error("Cannot read " + path, error));
        }
        if (n == 0)
            break;
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    return data;
}

void write_whole_file(const std::string& path, const unsigned char* data, std::uint32_t n) {
    // The temporary file sits in the same folder, so rename replaces the old file in one step and
    // a crash leaves either the old bytes or the new ones.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error(system_error("Cannot write " + temporary, errno));
    std::uint32_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is treated as EIO instead of being retried, so the loop cannot
        // spin forever.
        if (w <= 0) {
            const int error = w < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error(system_error("Cannot write " + temporary, error));
        }
        done += static_cast<std::uint32_t>(w);
    }
    // The rename happens only after close succeeds, because close can report a write error that
    // the writes themselves did not.
    if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(system_error("Cannot write " + path, error));
    }
}

} // namespace

// One attached memory: its blocks, and what the state folder holds of them.
class sim_state_store::memory {
public:
    virtual ~memory() = default;

    // Contract for each adapter: count blocks; base address and byte size per index; contents,
    // with null meaning no storage (reads blank); set_contents, where null blanks the block.
    virtual unsigned int count() const = 0;
    virtual std::uint32_t base(unsigned int index) const = 0;
    virtual std::uint32_t size(unsigned int index) const = 0;
    virtual const unsigned char* contents(unsigned int index) const = 0;
    virtual void set_contents(unsigned int index, const unsigned char* data) = 0;

    // Both are set by sim_state_store::attach before load runs.
    std::string name;
    std::string folder;
    // The fingerprint of each block as its file holds it; absent: no file.
    std::map<unsigned int, std::uint64_t> saved;

    void load() {
        // saved stays empty in this case, so the first save writes every block that has storage.
        if (!is_directory(folder))
            return; // never saved: the memory keeps what it holds
        std::map<std::uint32_t, unsigned int> by_address;
        for (unsigned int i = 0; i < count(); ++i)
            by_address[base(i)] = i;
        // Files are collected first and applied only once the whole listing has been read and
        // checked, so a bad file throws before any block is changed.
        std::vector<std::vector<unsigned char>> found(count());
        std::vector<bool> present(count(), false);
        DIR* listing = opendir(folder.c_str());
        if (!listing)
            throw std::runtime_error(system_error("Cannot read " + folder, errno));
        try {
            while (dirent* entry = readdir(listing)) {
                std::uint32_t address = 0;
                if (!parse_file_name(entry->d_name, &address))
                    continue; // ".", "..", a temporary file of a save cut short
                auto it = by_address.find(address);
                const std::string path = folder + "/" + entry->d_name;
                // A file whose address is not a block base makes the whole load fail.
                if (it == by_address.end())
                    throw std::runtime_error("Emulation state file " + path +
                                             " does not start a block of the memory");
                std::vector<unsigned char> data = read_whole_file(path);
                if (data.size() != size(it->second))
                    throw std::runtime_error("Emulation state file " + path + " holds " +
                                             std::to_string(data.size()) + " bytes, not " +
                                             std::to_string(size(it->second)));
                found[it->second] = std::move(data);
                present[it->second] = true;
            }
        } catch (...) {
            closedir(listing);
            throw;
        }
        closedir(listing);
        // After this, saved matches exactly the files on disk.
        saved.clear();
        for (unsigned int i = 0; i < count(); ++i) {
            if (present[i]) {
                set_contents(i, found[i].data());
                saved[i] = fingerprint(found[i].data(), size(i));
            } else {
                // A block with no file is blanked, which discards anything written to it before it
                // was attached.
                set_contents(i, nullptr);
            }
        }
    }

    void save() {
        // The folder is created even when no block has storage.
        make_directories(folder);
        for (unsigned int i = 0; i < count(); ++i) {
            const std::string path = folder + "/" + file_name(base(i));
            const unsigned char* data = contents(i);
            auto it = saved.find(i);
            if (!data) {
                // A file is removed only when one was recorded; ENOENT is tolerated in case it has
                // already gone.
                if (it != saved.end()) {
                    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                        throw std::runtime_error(system_error("Cannot remove " + path, errno));
                    saved.erase(it);
                }
                continue;
            }
            const std::uint64_t now = fingerprint(data, size(i));
            if (it != saved.end() && it->second == now)
                continue;
            write_whole_file(path, data, size(i));
            // Recorded only after the write succeeds, so a block that failed to write is tried
            // again at the next save.
            saved[i] = now;
        }
    }
};

namespace {

class flash_memory : public sim_state_store::memory {
public:
    explicit flash_memory(sim_flash_chip& chip) : chip(chip) {}
    unsigned int count() const override { return chip.num_blocks(); }
    std::uint32_t base(unsigned int i) const override {
        // Base addresses and sizes come from the chip's own block table.
        return chip.config().blocks[i].base_address;
    }
    std::uint32_t size(unsigned int i) const override { return chip.config().blocks[i].num_bytes; }
    const unsigned char* contents(unsigned int i) const override { return chip.block_contents(i); }
    void set_contents(unsigned int i, const unsigned char* data) override {
        chip.set_block_contents(i, data);
    }

private:
    sim_flash_chip& chip;
};

class sram_memory : public sim_state_store::memory {
public:
    explicit sram_memory(sim_sram& sram) : sram(sram) {}
    unsigned int count() const override { return sram.num_pages(); }
    std::uint32_t base(unsigned int i) const override {
        // The sum of all earlier page sizes, found by recursion of depth i: page 2's base is
        // page_bytes(0) + page_bytes(1).
        return i == 0 ? 0 : base(i - 1) + sram.page_bytes(i - 1);
    }
    std::uint32_t size(unsigned int i) const override { return sram.page_bytes(i); }
    const unsigned char* contents(unsigned int i) const override { return sram.page_contents(i); }
    void set_contents(unsigned int i, const unsigned char* data) override {
        sram.set_page_contents(i, data);
    }

private:
    sim_sram& sram;
};

// Rejects absolute paths, a trailing slash, empty parts ("a//b") and "." or ".." parts, so every
// memory's folder lies below the store's directory.
bool is_plain_name(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.back() == '/')
        return false;
    std::size_t from = 0;
    while (from <= name.size()) {
        std::size_t slash = name.find('/', from);
        if (slash == std::string::npos)
            slash = name.size();
        const std::string part = name.substr(from, slash - from);
        if (part.empty() || part == "." || part == "..")
            return false;
        from = slash + 1;
    }
    return true;
}

} // namespace

sim_state_store::sim_state_store(const std::string& directory) : dir(directory) {
    if (dir.empty())
        throw std::runtime_error("No emulation state directory given");
    make_directories(dir);
    const std::string lock_path = dir + "/lock";
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd < 0)
        throw std::runtime_error(system_error("Cannot open " + lock_path, errno));
    // LOCK_NB makes a second store on the same directory fail at once instead of waiting.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock_fd);
        lock_fd = -1;
        if (error == EWOULDBLOCK)
            throw std::runtime_error("Emulation state directory " + dir +
                                     " is in use by another run");
        throw std::runtime_error(system_error("Cannot lock " + lock_path, error));
    }
}

sim_state_store::~sim_state_store() {
    if (lock_fd >= 0)
        ::close(lock_fd); // also drops the lock
}

void sim_state_store::attach(const std::string& name, std::unique_ptr<memory> m) {
    if (!is_plain_name(name))
        throw std::invalid_argument("Not a plain state name: " + name);
    for (const auto& other : memories)
        if (other->name == name)
            throw std::invalid_argument("State name used twice: " + name);
    m->name = name;
    m->folder = dir + "/" + name;
    // Loads before storing the memory, so one whose load throws is not kept for save().
    m->load();
    memories.push_back(std::move(m));
}

void sim_state_store::attach(const std::string& name, sim_flash_chip& chip) {
    attach(name, std::make_unique<flash_memory>(chip));
}

void sim_state_store::attach(const std::string& name, sim_sram& sram) {
    attach(name, std::make_unique<sram_memory>(sram));
}

void sim_state_store::attach_device(sim_usb_device& device) {
    const std::string serial = device.ids().serial_number;
    if (auto* ngp = dynamic_cast<sim_ngp_programmer*>(&device)) {
        sim_ngp_cartridge* cartridge = ngp->cartridge();
        // A link programmer with nothing inserted attaches nothing.
        if (!cartridge)
            return;
        // Names follow the chip index, so a chip that is absent leaves its name unused instead of
        // shifting the others.
        for (unsigned int i = 0; i < cartridge->num_chips(); ++i)
            if (sim_flash_chip* chip = cartridge->chip(i))
                attach(serial + "/flash" + std::to_string(i), *chip);
    } else if (auto* ws = dynamic_cast<sim_ws_programmer*>(&device)) {
        attach(serial + "/flash", ws->cartridge()->flash());
        attach(serial + "/sram", ws->cartridge()->sram());
    }
}

void sim_state_store::save() {
    // Memories are saved in attach order; an exception stops the loop, leaving the memories after
    // it unsaved.
    for (const auto& m : memories)
        m->save();
}

std::vector<std::string> sim_state_store::names() const {
    std::vector<std::string> result;
    for (const auto& m : memories)
        result.push_back(m->name);
    return result;
}
