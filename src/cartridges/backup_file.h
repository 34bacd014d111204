#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <sys/types.h>

// The file a backup writes. The bytes go to a temporary file in the chosen
// file's directory; commit() writes them out to the disk and only then puts
// the temporary file in place of the chosen one. A backup that fails or is
// cancelled never commits: the temporary file is removed and a file that
// already stood under the chosen name is left exactly as it was.
class backup_file {
public:
    // Creates the temporary file. Throws std::runtime_error("Unable to open
    // destination file") when the directory cannot be written.
    explicit backup_file(const std::string& path);
    backup_file(const backup_file&) = delete;
    backup_file& operator=(const backup_file&) = delete;
    // Discards the temporary file unless commit() succeeded.
    virtual ~backup_file();

    // The stream to write the backup to. A write the disk refuses sets its
    // badbit (and remembers the reason for commit's message).
    std::ostream& stream();

    // Flushes, syncs and closes the temporary file and renames it over the
    // chosen file. Throws std::runtime_error naming the problem when any step
    // fails; the temporary file is then removed and the chosen file untouched.
    void commit();
    // Removes the temporary file; the chosen file is untouched.
    void discard();

    bool committed() const { return done; }
    const std::string& path() const { return target; }
    const std::string& temporary_path() const { return temporary; }

protected:
    // The system calls, one seam each, so that tests can make the disk fail.
    virtual ssize_t write_some(int fd, const char* data, size_t n);
    virtual int sync_file(int fd);
    virtual int rename_file(const char* from, const char* to);

private:
    class buffer;
    friend class buffer;

    [[noreturn]] void fail(const std::string& what, int error);

    std::string target;
    std::string temporary;
    int fd = -1;
    bool done = false;
    bool removed = false;
    int write_error = 0;
    std::unique_ptr<buffer> buf;
    std::unique_ptr<std::ostream> out;
};
