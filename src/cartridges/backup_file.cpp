/*
 * Writes a backup into a temporary file beside the destination, following a symbolic link to its
 * target. On commit it flushes, fsyncs, closes and renames that file over the destination, then
 * fsyncs the directory. A nested streambuf gathers writes in a 64 KiB buffer and drains them
 * through the virtual write_some, keeping the errno of a refused write in write_error for commit's
 * message. A failing step of commit goes through fail, which discards the temporary file before
 * throwing. The done and removed flags let commit, discard and the destructor be called in any
 * order without unlinking a committed file twice.
 */
#include "cartridges/backup_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t buffer_size = 64 * 1024;

// The process's umask, read without changing it (umask() would race with
// other threads creating files).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    // Used when the status file cannot be read or has no Umask line.
    return 022;
}

// The file that the backup replaces: the target of a symbolic link, so that
// the link stays and its file is renewed.
std::string resolve_target(const std::string& path) {
    struct stat st {};
    // Only a symbolic link is resolved. If realpath fails, the path itself is used, and the rename
    // then replaces the link.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // For example, "a.bin" gives ".", "/a.bin" gives "/" and "dir/a.bin" gives "dir".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// A stream buffer over the temporary file's descriptor, writing through the
// owner's seam.
class backup_file::buffer : public std::streambuf {
public:
    explicit buffer(backup_file& owner) : owner(owner), space(buffer_size) {
        setp(space.data(), space.data() + space.size());
    }

    int sync() override { return drain() ? 0 : -1; }

protected:
    int_type overflow(int_type c) override {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

private:
    bool drain() {
        const char* p = pbase();
        size_t left = static_cast<size_t>(pptr() - pbase());
        while (left > 0) {
            const ssize_t n = owner.write_some(owner.fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes is treated as a full disk (ENOSPC), so the loop cannot spin
            // forever.
            if (n <= 0) {
                owner.write_error = n < 0 ? errno : ENOSPC;
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        // The buffer is reset only after a full drain. On failure the put pointer is left as it
        // was and the stream reports eof or -1.
        setp(space.data(), space.data() + space.size());
        return true;
    }

    backup_file& owner;
    std::vector<char> space;
};

backup_file::backup_file(const std::string& path) : target(resolve_target(path)) {
    // For example, "/backups/game.ws" becomes "/backups/.game.ws.XXXXXX.part". mkstemps replaces
    // the six X's and keeps the 5-character ".part" suffix.
    std::string pattern = directory_of(target) + "/." + name_of(target) + ".XXXXXX.part";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkstemps(name.data(), 5);
    if (fd < 0)
        throw std::runtime_error("Unable to open destination file");
    temporary = name.data();
    // mkstemp makes the file private; a backup gets the mode of the file it
    // replaces, or that of any new file.
    struct stat st {};
    const mode_t mode =
        ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(fd, mode) != 0) {
        // Not fatal: the backup is still the user's own file.
    }
    buf = std::make_unique<buffer>(*this);
    out = std::make_unique<std::ostream>(buf.get());
}

backup_file::~backup_file() {
    if (!done)
        discard();
}

std::ostream& backup_file::stream() {
    return *out;
}

void backup_file::fail(const std::string& what, int error) {
    discard();
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void backup_file::commit() {
    if (done)
        return;
    if (removed)
        throw std::runtime_error("Unable to write destination file: the backup was discarded");
    // A failed drain makes the stream set badbit, which the next check sees. EIO stands in when
    // the stream failed with no errno recorded.
    out->flush();
    if (!*out || write_error != 0)
        fail("Unable to write destination file", write_error != 0 ? write_error : EIO);
    if (sync_file(fd) != 0)
        fail("Unable to write destination file", errno);
    // fd is cleared before the result is checked, so the discard inside fail does not close the
    // descriptor a second time.
    const int closing = ::close(fd);
    fd = -1;
    if (closing != 0)
        fail("Unable to write destination file", errno);
    if (rename_file(temporary.c_str(), target.c_str()) != 0)
        fail("Unable to replace destination file", errno);
    // The rename has already succeeded. From here the temporary name no longer exists, and a
    // failing directory sync does not throw.
    done = true;
    // Make the rename itself durable.
    const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

void backup_file::discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // After a commit, the temporary name is gone and the backup lives under the target name. The
    // removed flag limits this to one unlink and makes a later commit throw.
    if (!temporary.empty() && !done && !removed) {
        ::unlink(temporary.c_str());
        removed = true;
    }
}

ssize_t backup_file::write_some(int fd, const char* data, size_t n) {
    return ::write(fd, data, n);
}

int backup_file::sync_file(int fd) {
    return ::fsync(fd);
}

int backup_file::rename_file(const char* from, const char* to) {
    return ::rename(from, to);
}
