/*
 * Checks that backup_file collects a backup through its stream and replaces the named file only
 * when commit() succeeds. The fixture gives each test a temporary folder, plus helpers to read the
 * target file and list the folder; tests check both the contents and that no temporary file
 * remains. faulty_backup_file overrides the write, sync and rename hooks so each can fail with a
 * chosen errno. This drives every error path of commit and checks its message.
 */
#include "cartridges/backup_file.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class BackupFileTest : public ::testing::Test {
protected:
    // Every test writes to game.ngp in its own temporary folder.
    void SetUp() override { file = dir / "game.ngp"; }

    // Names come from a set, so the listing is sorted and compared as a whole.
    std::vector<std::string> entries() const {
        const std::set<std::string> names = dir.names();
        return {names.begin(), names.end()};
    }

    void write_file(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    std::string read_file() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    temp_folder dir;
    std::string file;
};

// Fails the n-th write (1-based), the sync or the rename, as a full disk or a
// broken file system would.
class faulty_backup_file : public backup_file {
public:
    // fail_write is 1-based. A value of 0 never matches, because the counter is already 1 on the
    // first call.
    faulty_backup_file(const std::string& path, int fail_write, bool fail_sync, bool fail_rename)
        : backup_file(path), fail_write(fail_write), fail_sync(fail_sync),
          fail_rename(fail_rename) {}

protected:
    // Only the call whose count equals fail_write fails; every call before or after it reaches the
    // real write.
    ssize_t write_some(int fd, const char* data, size_t n) override {
        if (++writes == fail_write) {
            errno = ENOSPC;
            return -1;
        }
        return backup_file::write_some(fd, data, n);
    }
    int sync_file(int fd) override {
        if (fail_sync) {
            errno = EIO;
            return -1;
        }
        return backup_file::sync_file(fd);
    }
    int rename_file(const char* from, const char* to) override {
        if (fail_rename) {
            errno = EXDEV;
            return -1;
        }
        return backup_file::rename_file(from, to);
    }

private:
    int writes = 0;
    int fail_write;
    bool fail_sync;
    bool fail_rename;
};

TEST_F(BackupFileTest, CommitReplacesTheFileWithEveryByteAndLeavesNothingElse) {
    write_file("old contents");
    ::chmod(file.c_str(), 0640);
    // The 200000 bytes fill more than one stream buffer, so writes happen before commit.
    const std::string data(200000, 'x'); // several stream buffers
    {
        backup_file out(file);
        out.stream().write(data.data(), static_cast<std::streamsize>(data.size()));
        EXPECT_EQ(read_file(), "old contents"); // untouched until committed
        out.commit();
        EXPECT_TRUE(out.committed());
    }
    EXPECT_EQ(read_file(), data);
    EXPECT_EQ(entries(), std::vector<std::string>{"game.ngp"});
    // The renewed file keeps the permission bits the earlier file had, here 0640.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Destroying a backup_file without commit discards what was written and removes its temporary
// file.
TEST_F(BackupFileTest, AnUncommittedBackupLeavesTheEarlierFileAndNoPartialFile) {
    write_file("earlier backup");
    {
        backup_file out(file);
        out.stream() << "half of a new one";
    }
    EXPECT_EQ(read_file(), "earlier backup");
    EXPECT_EQ(entries(), std::vector<std::string>{"game.ngp"});

    ::unlink(file.c_str());
    { backup_file out(file); }
    EXPECT_TRUE(entries().empty());
}

TEST_F(BackupFileTest, EveryDiskFaultFailsTheCommitAndKeepsTheEarlierFile) {
    struct fault {
        const char* name;
        int fail_write;
        bool fail_sync;
        bool fail_rename;
        const char* message;
    };
    const fault faults[] = {
        {"first write", 1, false, false,
         "Unable to write destination file: No space left on device"},
        {"third write", 3, false, false,
         "Unable to write destination file: No space left on device"},
        {"final flush", 4, false, false,
         "Unable to write destination file: No space left on device"},
        {"sync", 0, true, false, "Unable to write destination file: Input/output error"},
        {"rename", 0, false, true, "Unable to replace destination file: Invalid cross-device link"},
    };
    // The data is 3 × 65536 + 100 = 196708 bytes. Writes 1 to 3 are the full buffers, and write 4
    // is the 100-byte tail sent by commit, which the "final flush" case fails.
    const std::string data(3 * 64 * 1024 + 100, 'n'); // three full buffers and a tail
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        write_file("earlier backup");
        faulty_backup_file out(file, f.fail_write, f.fail_sync, f.fail_rename);
        out.stream().write(data.data(), static_cast<std::streamsize>(data.size()));
        // commit must throw runtime_error, naming the failed step followed by the system's text
        // for the errno.
        try {
            out.commit();
            ADD_FAILURE() << "commit reported success";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
        EXPECT_FALSE(out.committed());
        EXPECT_EQ(read_file(), "earlier backup");
        EXPECT_EQ(entries(), std::vector<std::string>{"game.ngp"});
    }
}

// 65537 bytes overflow one buffer, so the first write, which fails, happens inside stream().write.
// The stream is marked bad before any commit.
TEST_F(BackupFileTest, AFailedWriteShowsOnTheStreamAtOnce) {
    faulty_backup_file out(file, 1, false, false);
    const std::string data(64 * 1024 + 1, 'a');
    out.stream().write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(out.stream().bad());
}

// A missing directory is detected when the backup_file is constructed, not when it is committed.
TEST_F(BackupFileTest, AnUnwritableDirectoryIsRefusedBeforeAnythingIsWritten) {
    try {
        backup_file out(dir / "missing/game.ngp");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to open destination file");
    }
}

// Committing through a symlink renews the file it points at. The link stays a link, and reading
// the target gives the new contents.
TEST_F(BackupFileTest, ALinkKeepsPointingAtTheRenewedFile) {
    write_file("old");
    const std::string link = dir / "link.ngp";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    {
        backup_file out(link);
        out.stream() << "new";
        out.commit();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(), "new");
}

} // namespace
