// The emulation first: one of its headers has a member named like a Qt keyword.
#include "ui/task_rig.h"

#include "ui/tasks/ngp_cartridge_backup_save_task.h"
#include "ui/tasks/ngp_cartridge_backup_task.h"
#include "ui/tasks/ngp_cartridge_flash_task.h"
#include "ui/tasks/ngp_cartridge_restore_save_task.h"
#include "ui/tasks/ngp_cartridge_verify_save_task.h"
#include "ui/tasks/ngp_cartridge_verify_task.h"

#include "ui/dialog_script.h"
#include "ui/widgets/task_progress.h"
#include "ui/window/operation_reports.h"
#include "verify/dump_digest.h"
#include "verify/dump_services.h"

#include <sqlite3.h>

#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Each file dialog a DialogScript answers goes into its seen list as "open" or "save", then the
// dialog's title and its filter in brackets. These constants build those lines. A save dialog's
// line also ends with the file name it suggests, as the backup rows add " backup.ngp".
const QString ngpFilter = "Neo Geo Pocket (*.ngp);;All files (*)";
const QString openGame = "open Open File [" + ngpFilter + "]";
const QString saveGame = "save Save File [" + ngpFilter + "]";
const QString openSave = "open Open File [Neo Geo Pocket (*.ngf);;All files (*)]";
// Shown after a flash or save restore is cancelled in its progress dialog. flashSizeQuestions
// takes it as the last seen line to mean that a flash really started and so reached the USB.
const QString aborted = "Operation aborted: cartridge may be in an unplayable state.";
// The verdict boxes of the verify tasks. backupsAndComparisonsReportTheirChecksums also expects
// the mismatch text as the first report line.
const QString match = "Cartridge and file match.";
const QString mismatch = "Cartridge data does not match the chosen file.";
// The backup task's wording of spanVerify. slotSpanningQuestions reuses the verify column for
// backups and swaps this text in.
const QString spanBackup =
    "Confirm: It appears that the cartridge contains a game that spans "
    "multiple slots. Would you like to back up the entire cartridge instead?";
// Asked by verify when the slot's game may run on past the slot; backup asks the same with
// spanBackup's wording.
const QString spanVerify = "Confirm: It appears that the cartridge contains a game that spans "
                           "multiple slots. Would you like to verify the entire cartridge instead?";
// 524,288 bytes. On the default pellix() rig this is one chip and one slot, so most progress lines
// here end in "0..524288".
const int kib512 = 0x80000;
// The read-back after a flash or a save restore ("Verify after writing").
const QString readBack = "progress Verifying the data written to the cartridge";

// Declared ahead so that writeKnownDumps, defined above it, can use it.
dump_digest digest_of(const std::string& bytes);

// A list of known dumps in `folder` that knows one dump.
void writeKnownDumps(const QString& folder, const QByteArray& dump, const QString& name) {
    // The digest is taken of the very bytes given, so the row's size, CRC32 and SHA-1 equal what a
    // task computes when it reads those bytes from the cartridge.
    const dump_digest d = digest_of(std::string(dump.constData(), size_t(dump.size())));
    // One table named Dumps with one row for ngpc: publisher "Known Soft", year "1999", no serial
    // and no entry. backupsAndComparisonsReportTheirChecksums expects "Known Game (Known Soft,
    // 1999)" back from exactly these fields.
    const std::string sql =
        "CREATE TABLE Dumps (Name TEXT NOT NULL, Publisher TEXT, Year TEXT, Serial TEXT, Size "
        "INTEGER NOT NULL, Crc32 TEXT NOT NULL, Sha1 TEXT NOT NULL, System TEXT NOT NULL, Entry "
        "TEXT); INSERT INTO Dumps VALUES ('" +
        name.toStdString() + "', 'Known Soft', '1999', NULL, " + std::to_string(d.size) + ", '" +
        d.crc32_text() + "', '" + d.sha1 + "', 'ngpc', NULL);";
    sqlite3* db = nullptr;
    // The file is named knowngood.db inside folder. ReportsAndChecks hands the same folder to
    // dump_services as its program folder.
    const QByteArray path = QDir(folder).filePath("knowngood.db").toUtf8();
    // sqlite3_open creates the file when it does not exist yet.
    QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
    // sqlite3_exec runs the CREATE and then the INSERT, with no row callback.
    QCOMPARE(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

dump_digest digest_of(const std::string& bytes) {
    // digest_stream reads from a stream, so the bytes are wrapped in one.
    std::istringstream in(bytes);
    return digest_stream(in);
}

// A blank flash cartridge of the maker with chips of the given device id.
std::unique_ptr<NgpRig> pellix(unsigned char device_id = 0xAB, unsigned int chips = 2) {
    // The default device id 0xAB gives the two 512 KiB slots that most tests use.
    // slotSpanningQuestions passes 0x2C, whose slots its comment takes as 1 MiB. The cartridge is
    // built first and then handed to the programmer's emulation.
    return std::make_unique<NgpRig>(
        sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(device_id, chips)));
}

// A retail cartridge of one 512 KiB chip whose only unprotected blocks are
// the two 8 KiB ones (its save blocks), in a link programmer.
std::unique_ptr<NgpRig> retail() {
    // One chip with device id 0xAB, so one 512 KiB slot. Blocks 8 and 9 are left out of the
    // protected list; they sit at 0x78000 and 0x7A000, 0x2000 bytes each, which is where
    // saveRoundTrip loads and expects the save data.
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.factory_protection = 0x83;
    spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
    // The retail cartridge goes into the Tandro emulation rather than the Pellix one.
    return std::make_unique<NgpRig>(sim_make_ngp_tandro(sim_make_ngp_cartridge({spec})));
}

// Where the tasks below report, and the dump checks they use: the window's
// and the application's in the program; none unless a test sets them.
OperationReports* shownReports = nullptr;
// Both stay null unless a ReportsAndChecks is alive. run() hands them to every task it starts,
// null or not.
dump_services* dumpChecks = nullptr;

// Builds a task of the given type on the stack and runs it. go() returns only after the task has
// ended, its dialogs included, so callers compare DialogScript's seen list right after. A slot of
// -1 stands for the whole cartridge, and its progress lines read "entire cartridge". Slots shown
// to the user count from 1, so slot 0 appears as "slot 1".
template <typename Task>
void run(QWidget* parent, cartridge* cart, int slot, game_catalog* catalog = nullptr) {
    Task task(parent, cart, slot);
    // Without a catalog the task keeps whatever catalog it has by default.
    if (catalog)
        task.setGameCatalog(catalog);
    task.setReports(shownReports);
    task.setDumpServices(dumpChecks);
    task.go();
}

// Sets the reports and dump checks of the tasks for the life of the object.
struct ReportsAndChecks {
    // Owned here. The global pointers point into this object, so it must outlive every run() in
    // its scope.
    OperationReports reports;
    std::unique_ptr<dump_services> checks;
    ReportsAndChecks(const QString& programFolder, const QString& learnedPath)
        : checks(new dump_services(programFolder.toStdString(), learnedPath.toStdString())) {
        shownReports = &reports;
        dumpChecks = checks.get();
    }
    // Resets both globals so that later tests run their tasks with no reports and no dump checks.
    // If two of these were alive at once, whichever ended first would clear both pointers.
    ~ReportsAndChecks() {
        shownReports = nullptr;
        dumpChecks = nullptr;
    }
};

// Runs a task of the type named, for the tables.
void runNamed(const QString& name, QWidget* parent, cartridge* cart, int slot,
              game_catalog* catalog = nullptr) {
    // Maps the names used in the data tables to task types. A name not listed fails the calling
    // test through QFAIL, which returns from here without running anything.
    if (name == "backup")
        run<NgpCartridgeBackupTask>(parent, cart, slot, catalog);
    else if (name == "flash")
        run<NgpCartridgeFlashTask>(parent, cart, slot, catalog);
    else if (name == "verify")
        run<NgpCartridgeVerifyTask>(parent, cart, slot, catalog);
    else if (name == "backup save")
        run<NgpCartridgeBackupSaveTask>(parent, cart, slot, catalog);
    else if (name == "restore save")
        run<NgpCartridgeRestoreSaveTask>(parent, cart, slot, catalog);
    else if (name == "verify save")
        run<NgpCartridgeVerifySaveTask>(parent, cart, slot, catalog);
    else
        QFAIL("unknown task");
}

// The answers a user gives to the dialogs expected, in order: Yes to a
// Confirm question, Cancel to a file dialog.
void answerQuestionsThenCancelTheFile(DialogScript& user, const QStringList& expected) {
    // Answers are queued in the order the lines come. Lines of other kinds, such as progress, need
    // no answer and get none. Cancelling the file dialog ends each task there, so the cartridge is
    // neither read nor written.
    for (const QString& line : expected) {
        if (line.startsWith("Confirm:"))
            user.press(QMessageBox::Yes);
        else if (line.startsWith("open ") || line.startsWith("save "))
            user.cancelFileDialog();
    }
}

// A save file with one record of `n` bytes at `address`.
QByteArray saveFile(quint32 address, const QByteArray& data) {
    // The layout built: a 16-bit 0x0053, a 16-bit record count and a 32-bit total length. Then,
    // per record, a 32-bit address, a 32-bit length and the bytes. All values are little-endian.
    QByteArray file;
    // Low byte first, then high. le32 appends its four bytes the same way, lowest first.
    auto le16 = [&](quint16 v) { file.append(char(v & 0xFF)).append(char(v >> 8)); };
    auto le32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            file.append(char((v >> (8 * i)) & 0xFF));
    };
    le16(0x0053);
    le16(1);
    // Eight bytes of file header plus eight for the record's address and length; an 8 KiB record
    // gives 0x2010. saveRoundTrip patches this field and the count to make a two-record file.
    le32(8 + 8 + static_cast<quint32>(data.size()));
    le32(address);
    le32(static_cast<quint32>(data.size()));
    file.append(data);
    return file;
}

} // namespace

// Each private slot is one test case. A slot whose name ends in _data feeds its namesake one row
// at a time, and init runs before every case and every row.
class NgpCartridgeTasksTest : public QObject {
    Q_OBJECT
private slots:
    // Events on every report, so that a cancel lands at the progress asked
    // for however fast the emulation runs.
    void init() { TaskProgress::setEventInterval(0); }

    // Which questions come before the file dialog when a game may span two
    // slots, on a cartridge of 1 MiB slots whose games the catalog names.
    void slotSpanningQuestions_data() {
        // chips sets the slot count of the 0x2C rig. slot is the one the task gets, -1 for the
        // whole cartridge. flash and verify list the lines DialogScript should see, and backup
        // reuses verify's.
        QTest::addColumn<int>("chips");
        QTest::addColumn<int>("slot");
        QTest::addColumn<QStringList>("games"); // "slot:name:bytes"
        QTest::addColumn<QStringList>("flash");
        QTest::addColumn<QStringList>("verify");
        // 2,097,152 bytes is 2 MiB in slot 0, which on 1 MiB slots runs on past its own slot.
        const QString big = "0:BIG GAME:2097152";
        // Flashing slot 1 would overwrite the part of slot 0's game that runs into it. The warning
        // names slot 0 as the user counts it, "slot 1". Verify and backup ask instead whether to
        // take the whole cartridge.
        QTest::newRow("previous game spills over")
            << 2 << 1 << QStringList{big}
            << QStringList{"Confirm: Flashing a game to this slot may make slot 1 (BIG GAME) "
                           "unplayable. Are you sure you want to continue?",
                           openGame}
            << QStringList{spanVerify, openGame};
        // Slot 0's previous slot wraps around to the last one, whose game is unknown, so flashing
        // asks nothing. Slot 0's own game still spans, so verify asks.
        QTest::newRow("slot 0's previous slot is the last one")
            << 2 << 0 << QStringList{big} << QStringList{openGame}
            << QStringList{spanVerify, openGame};
        // 1,048,577 bytes is one byte more than a 1 MiB slot. A game in the last slot wraps into
        // slot 0, and the warning names it as "slot 2".
        QTest::newRow("the last slot's game spills into slot 0")
            << 2 << 0 << QStringList{"1:WIDE:1048577"}
            << QStringList{"Confirm: Flashing a game to this slot may make slot 2 (WIDE) "
                           "unplayable. Are you sure you want to continue?",
                           openGame}
            << QStringList{spanVerify, openGame};
        // A known game in the target slot itself makes flashing and verifying ask nothing, even
        // though slot 0's game is 2 MiB.
        QTest::newRow("both slots known") << 2 << 1 << QStringList{big, "1:SMALL:1048576"}
                                          << QStringList{openGame} << QStringList{openGame};
        // Exactly 1,048,576 bytes fills slot 0 and no more.
        QTest::newRow("game fits its slot") << 2 << 1 << QStringList{"0:FITS:1048576"}
                                            << QStringList{openGame} << QStringList{openGame};
        // A size of 0 counts as unknown, not as a small game.
        QTest::newRow("size unknown") << 2 << 1 << QStringList{"0:NO SIZE:0"}
                                      << QStringList{openGame} << QStringList{openGame};
        QTest::newRow("both unknown")
            << 2 << 1 << QStringList{} << QStringList{openGame} << QStringList{openGame};
        // Whole-cartridge tasks never ask about spanning.
        QTest::newRow("whole cartridge")
            << 2 << -1 << QStringList{big} << QStringList{openGame} << QStringList{openGame};
        // With one chip there is one slot, and nothing for a game to run into.
        QTest::newRow("one slot") << 1 << 0 << QStringList{big} << QStringList{openGame}
                                  << QStringList{openGame};
    }
    void slotSpanningQuestions() {
        QFETCH(int, chips);
        QFETCH(int, slot);
        QFETCH(QStringList, games);
        QFETCH(QStringList, flash);
        QFETCH(QStringList, verify);
        // Device id 0x2C, the rig with 1 MiB slots.
        auto rig = pellix(0x2C, static_cast<unsigned int>(chips));
        slot_catalog catalog;
        // Each entry splits at ':' into slot, name and size; "0" becomes size 0.
        for (const QString& g : games) {
            const QStringList f = g.split(':');
            catalog.add(f[0].toInt(), f[1].toStdString(), f[2].toUInt());
        }
        QWidget window;
        // The same rig and catalog serve all three tasks. Each task gets a fresh DialogScript,
        // with answers built from its own expected list.
        for (const auto& [task, expected] :
             {std::make_pair(QString("flash"), flash), std::make_pair(QString("verify"), verify),
              std::make_pair(QString("backup"), verify)}) {
            DialogScript user;
            answerQuestionsThenCancelTheFile(user, expected);
            runNamed(task, &window, rig->cart.get(), slot, &catalog);
            QStringList wanted = expected;
            // The backup row takes verify's expectations with the backup wording. Its last line
            // becomes the save dialog with its suggested name, backup.ngp.
            if (task == "backup") {
                wanted.replaceInStrings(spanVerify, spanBackup);
                wanted.last() = "save Save File [" + ngpFilter + "] backup.ngp";
            }
            QCOMPARE(user.seen, wanted);
            // Every dialog, questions and file dialog alike, had the given window as its parent.
            for (QWidget* parent : user.parents)
                QCOMPARE(parent, &window);
        }
    }

    // Cancel on the spanning question makes it the only dialog seen: the file dialog never opens.
    void declinedSpanningFlashStopsBeforeTheFileDialog() {
        auto rig = pellix(0x2C);
        slot_catalog catalog;
        catalog.add(0, "BIG GAME", 0x200000);
        QWidget window;
        DialogScript user;
        user.press(QMessageBox::Cancel);
        run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 1, &catalog);
        QCOMPARE(user.seen.size(), 1);
        QVERIFY(user.seen[0].startsWith("Confirm: Flashing a game to this slot"));
    }

    // The file against the 512 KiB slot 1 of a two-slot cartridge: exactly its
    // size asks nothing, one byte less asks about compatibility, one byte more
    // asks to overwrite the whole cartridge, more than the cartridge is refused.
    void flashSizeQuestions_data() {
        // size is the file's length in bytes, answers the buttons pressed on the questions in
        // order, and expected the seen lines.
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("answers"); // buttons, in order
        QTest::addColumn<QStringList>("expected");
        const QString smaller = "Compatibility Warning: The selected file is smaller than the "
                                "selected slot on this cartridge. There is a chance that the game "
                                "will not work as expected due to hardware differences. Continue?";
        const QString larger = "File Too Large: The selected file is too large to fit in the "
                               "selected slot. Overwrite entire cartridge?";
        // The task gets slot 0, shown as "slot 1". The progress range runs from 0 to the file's
        // size, which each row appends.
        const QString toSlot = "progress Flashing data from file to slot 1 0..";
        // A file of the slot's exact size asks nothing. The one Ok dismisses the aborted message
        // after the flash is cancelled.
        QTest::newRow("exactly the slot")
            << kib512 << QStringList{"Ok"}
            << QStringList{openGame, toSlot + QString::number(kib512), aborted};
        // Cancel on the compatibility question ends the task before any transfer.
        QTest::newRow("one byte less, declined")
            << kib512 - 1 << QStringList{"Cancel"} << QStringList{openGame, smaller};
        // The first Ok accepts the question; the second dismisses the aborted message.
        QTest::newRow("one byte less, accepted")
            << kib512 - 1 << QStringList{"Ok", "Ok"}
            << QStringList{openGame, smaller, toSlot + QString::number(kib512 - 1), aborted};
        QTest::newRow("one byte more, declined")
            << kib512 + 1 << QStringList{"Cancel"} << QStringList{openGame, larger};
        // Accepting flashes the whole cartridge, and the progress range is still the file's
        // 524,289 bytes.
        QTest::newRow("one byte more, whole cartridge")
            << kib512 + 1 << QStringList{"Ok", "Ok"}
            << QStringList{openGame, larger,
                           "progress Flashing data from file to entire cartridge 0..524289",
                           aborted};
        // 1,048,577 bytes is more than both slots together. The file is refused outright with no
        // choice, and the one Ok dismisses that box.
        QTest::newRow("larger than the cartridge")
            << 2 * kib512 + 1 << QStringList{"Ok"}
            << QStringList{openGame, "File Too Large: The selected file is too large to fit on "
                                     "this cartridge."};
    }
    void flashSizeQuestions() {
        QFETCH(int, size);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, expected);
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.ngp");
        QVERIFY(writeFile(path, randomBytes(size, 1)));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        for (const QString& a : answers)
            user.press(a == "Ok" ? QMessageBox::Ok : QMessageBox::Cancel);
        // Cancelling at the first reported byte turns any flash that starts into the aborted
        // message, so the rows differ only in whether a flash started.
        user.cancelProgressAt(1); // stop a flash at its first bytes
        // transfer_count counts the emulated USB transfers. Comparing it before and after the run
        // tells whether the task touched the programmer.
        const std::uint64_t before = rig->usb->transfer_count();
        run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 0);
        QCOMPARE(user.seen, expected);
        // Only rows that end in the aborted message flashed; every other row must leave the count
        // unchanged.
        const bool flashed = expected.last() == aborted;
        QCOMPARE(rig->usb->transfer_count() != before, flashed);
    }

    // Enter on the question that would erase every slot means Cancel; the
    // questions tell the sizes, and the overwrite what it erases.
    void enterNeverOverwritesTheWholeCartridge() {
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.ngp");
        // Sizes are written with thousands separators, and the slot also in KiB. The task gets
        // slot 0, so the text names slot 1.
        const QString sizes = "The file holds %1; slot 1 holds 512 KiB (524,288 bytes).";
        // One byte more than the slot asks to overwrite the cartridge and warns about the other
        // slots. One byte less asks about compatibility, with the sizes alone.
        for (const auto& [size, informative] :
             {std::make_pair(kib512 + 1, sizes.arg("524,289 bytes") +
                                             "\n\nOverwriting the entire cartridge erases every "
                                             "slot, and the games in the other slots are lost."),
              std::make_pair(kib512 - 1, sizes.arg("524,287 bytes"))}) {
            QVERIFY(writeFile(path, randomBytes(size, 1)));
            QWidget window;
            DialogScript user;
            user.chooseFile(path);
            // Return on the overwrite question has to act as Cancel, so its default button is not
            // the one that overwrites. The smaller file's question is left with Escape.
            user.pressKey(size > kib512 ? Qt::Key_Return : Qt::Key_Escape);
            const std::uint64_t before = rig->usb->transfer_count();
            run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 0);
            // Two lines: the file dialog and the question, then nothing.
            QCOMPARE(user.seen.size(), 2);
            // informative records the informative texts of the message boxes, one box here.
            QCOMPARE(user.informative, QStringList{informative});
            QCOMPARE(rig->usb->transfer_count(), before);
        }
    }

    // Each operation's file dialog opens in the folder of its last file.
    void fileDialogsRememberTheirFolders() {
        auto rig = pellix();
        QTemporaryDir dir;
        // canonicalPath gives an empty string for a folder that does not exist, so both folders
        // are made first. Canonical paths match the folders the dialogs report, even if the
        // temporary folder's path runs through a link.
        QVERIFY(QDir(dir.path()).mkpath("backups") && QDir(dir.path()).mkpath("games"));
        const QString backups = QDir(dir.filePath("backups")).canonicalPath();
        const QString games = QDir(dir.filePath("games")).canonicalPath();
        // A 512 KiB game for the verify to read. Its verdict box is answered by the press() below.
        QVERIFY(writeFile(games + "/game.ngp", randomBytes(kib512, 3)));
        QWidget window;
        {
            // The answers go to the four runs in order. The first backup saves first.ngp in
            // backups, the first verify opens game.ngp in games, press() dismisses that verify's
            // verdict, and the last two runs cancel their file dialogs.
            DialogScript user;
            user.chooseFile(backups + "/first.ngp");
            user.chooseFile(games + "/game.ngp");
            user.press();
            user.cancelFileDialog();
            user.cancelFileDialog();
            run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0);
            run<NgpCartridgeVerifyTask>(&window, rig->cart.get(), 0);
            run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0);
            run<NgpCartridgeVerifyTask>(&window, rig->cart.get(), 0);
            // The first two folders depend on where the dialogs start before any file is chosen,
            // so they are not checked. The third and fourth show that backup and verify each
            // reopen in their own last folder.
            QCOMPARE(user.folders.mid(2), (QStringList{backups, games}));
        }
    }

    // An empty file is refused by every operation that reads one, before the
    // cartridge is touched.
    void anEmptyFileIsRefusedBeforeTheCartridgeIsTouched() {
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("empty.ngp");
        QVERIFY(writeFile(path, QByteArray()));
        QWidget window;
        // Backup and backup save write files rather than read them, so they are not listed.
        for (const char* task : {"flash", "verify", "restore save", "verify save"}) {
            DialogScript user;
            user.chooseFile(path);
            // Dismisses the refusal box.
            user.press();
            const std::uint64_t before = rig->usb->transfer_count();
            runNamed(task, &window, rig->cart.get(), 0);
            // value(1) yields an empty string when there is no second line, so a missing refusal
            // fails the comparison instead of indexing past the list.
            QCOMPARE(user.seen.value(1), QString("The selected file is empty."));
            QCOMPARE(user.seen.size(), 2);
            QCOMPARE(rig->usb->transfer_count(), before);
        }
    }

    // A random image flashed to the second slot lands there alone, verifies,
    // and a changed byte in the file is found.
    void flashThenVerify() {
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.ngp");
        const QByteArray image = randomBytes(kib512, 7);
        QVERIFY(writeFile(path, image));
        QWidget window;
        {
            DialogScript user;
            user.chooseFile(path);
            // Slot 1 is shown as "slot 2". The flash ends with a read-back of the same 524,288
            // bytes and shows no box of its own.
            run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen,
                     (QStringList{openGame, "progress Flashing data from file to slot 2 0..524288",
                                  readBack + " 0..524288"}));
        }
        // On this rig slot 1 is chip 1, so the image lands there alone. Chip 0's first 16 bytes
        // are still erased flash, all 0xFF.
        QCOMPARE(chipBytes(rig->usb->chip(1), 0, kib512), image);
        QCOMPARE(chipBytes(rig->usb->chip(0), 0, 16), QByteArray(16, '\xFF'));
        {
            const QString copy = dir.filePath("copy.ngp");
            DialogScript user;
            user.chooseFile(copy);
            run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 1);
            // The backup suggests backup.ngp and shows no box when it completes.
            QCOMPARE(user.seen, (QStringList{saveGame + " backup.ngp",
                                             "progress Backing up slot 2 to file 0..524288"}));
            QCOMPARE(readFile(copy), image);
        }
        {
            DialogScript user;
            user.chooseFile(path);
            // Dismisses the verdict box.
            user.press();
            run<NgpCartridgeVerifyTask>(&window, rig->cart.get(), 1);
            QCOMPARE(
                user.seen,
                (QStringList{openGame, "progress Comparing slot 2 data to file 0..524288", match}));
        }
        QByteArray changed = image;
        // Byte 300,000 lies inside the 524,288-byte image, and flipping its lowest bit is enough
        // for a mismatch.
        changed[300000] = static_cast<char>(changed[300000] ^ 0x01);
        QVERIFY(writeFile(path, changed));
        {
            DialogScript user;
            user.chooseFile(path);
            user.press();
            // Slot -1 compares against the whole cartridge, yet the progress range is still the
            // file's 524,288 bytes.
            run<NgpCartridgeVerifyTask>(&window, rig->cart.get(), -1);
            QCOMPARE(user.seen,
                     (QStringList{openGame, "progress Comparing cartridge data to file 0..524288",
                                  mismatch}));
        }
    }

    // Cancelled in its progress dialog, a flash stops, warns that the
    // cartridge may not play, and shows no error.
    void cancelledFlash() {
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.ngp");
        QVERIFY(writeFile(path, randomBytes(kib512, 3)));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        // Dismisses the aborted message.
        user.press();
        // 65,600 bytes: all of the first 64 KiB block and 64 bytes into the second.
        user.cancelProgressAt(0x10000 + 64);
        run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 0);
        QCOMPARE(user.seen,
                 (QStringList{openGame, "progress Flashing data from file to slot 1 0..524288",
                              aborted}));
        // The first block was written, the second erased at most, the rest untouched.
        QCOMPARE(chipBytes(rig->usb->chip(0), 0, 0x10000), readFile(path).left(0x10000));
        // From 0x20000 to the chip's end at 0x80000 nothing was touched. The second block, 0x10000
        // to 0x1FFFF, may or may not be erased and is not checked.
        QCOMPARE(chipBytes(rig->usb->chip(0), 0x20000, 0x60000), QByteArray(0x60000, '\xFF'));
    }

    void refusalsByCartridgeType() {
        // Each refusal comes before any file dialog: the retail cartridge cannot be flashed, and
        // the flash cartridge's save data cannot be located.
        auto official = retail();
        auto flash = pellix();
        QWidget window;
        {
            DialogScript user;
            // Dismisses the refusal box, the only dialog shown.
            user.press();
            run<NgpCartridgeFlashTask>(&window, official->cart.get(), 0);
            QCOMPARE(user.seen, QStringList{"Unable to flash data to cartridge.\n\nBecause of the "
                                            "cartridge type, this software is unable to "
                                            "overwrite the data stored on this cartridge."});
        }
        {
            DialogScript user;
            user.press();
            run<NgpCartridgeBackupSaveTask>(&window, flash->cart.get(), 0);
            QCOMPARE(user.seen, QStringList{"Unable to backup save game data.\n\nBecause of the "
                                            "cartridge type, this software is unable to detect "
                                            "where the game save data is stored."});
        }
    }

    void cancellingTheFileDialogEndsEveryTask() {
        auto flash = pellix();
        auto official = retail();
        QWidget window;
        // Every task type is run, so that none reads or writes before its file dialog or shows a
        // box after the dialog is cancelled.
        for (const char* name :
             {"backup", "flash", "verify", "backup save", "restore save", "verify save"}) {
            const QString task = name;
            DialogScript user;
            user.cancelFileDialog();
            runNamed(task, &window,
                     task == "backup save" ? official->cart.get() : flash->cart.get(), 0);
            QCOMPARE(user.seen.size(), 1);
            QVERIFY2(user.seen[0].startsWith("open ") || user.seen[0].startsWith("save "),
                     qPrintable(task));
        }
    }

    // Declining to back up the whole cartridge keeps the slot.
    void spanningBackupDeclined() {
        auto rig = pellix();
        slot_catalog catalog;
        // A 1 MiB game in slot 0 of 512 KiB slots runs on past its slot.
        catalog.add(0, "LONG GAME", 0x100000);
        QTemporaryDir dir;
        const QString path = dir.filePath("slot.ngp");
        QWidget window;
        DialogScript user;
        // No keeps the slot, and the file dialog follows.
        user.press(QMessageBox::No);
        user.chooseFile(path);
        run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0, &catalog);
        QCOMPARE(user.seen, (QStringList{spanBackup, saveGame + " backup.ngp",
                                         "progress Backing up slot 1 to file 0..524288"}));
        // Only slot 1's 524,288 bytes are saved, not the whole cartridge.
        QCOMPARE(readFile(path).size(), kib512);
    }

    // A backup over an earlier file replaces it only when it is complete: a
    // failed or cancelled one leaves the earlier file as it was and no other
    // file behind.
    void backupReplacesAnEarlierFileOnlyWhenComplete_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("device lost") << "device lost";
        QTest::newRow("cancelled") << "cancelled";
        QTest::newRow("completed") << "completed";
    }
    void backupReplacesAnEarlierFileOnlyWhenComplete() {
        QFETCH(QString, ending);
        auto rig = pellix();
        const QByteArray game = randomBytes(kib512, 21);
        // The game fills chip 0, which is slot 0, so a completed backup writes exactly these
        // bytes.
        rig->usb->chip(0)->load(0, reinterpret_cast<const unsigned char*>(game.constData()),
                                kib512);
        QTemporaryDir dir;
        const QString path = dir.filePath("backup.ngp");
        const QByteArray earlier("the user's earlier backup");
        QVERIFY(writeFile(path, earlier));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press(QMessageBox::Yes); // the file dialog's "replace it?"
        // Losing the device ends in an error box, answered here. The disconnect is armed on the
        // emulated USB before the run.
        if (ending == "device lost") {
            user.press();
            rig->usb->arm_fault(SIM_FAULT_DISCONNECT, 5);
        } else if (ending == "cancelled") {
            // Cancels once 64 KiB have been read; a cancelled backup shows no box afterwards.
            user.cancelProgressAt(0x10000);
        }
        run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0);
        // File dialog, replace question and progress, plus the error box when the device was lost.
        QCOMPARE(user.seen.size(), ending == "device lost" ? 4 : 3);
        QVERIFY2(user.seen[1].contains("already exists"), qPrintable(user.seen[1]));
        QCOMPARE(readFile(path), ending == "completed" ? game : earlier);
        // Hidden files count too, so no partial or temporary file may be left beside the backup.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup.ngp"});
    }

    // A destination that cannot be written is refused before the cartridge is read.
    void unwritableDestination() {
        auto official = retail();
        QTemporaryDir dir;
        const QString folder = dir.filePath("gone");
        QWidget window;
        for (bool save : {false, true}) {
            // Made again on each pass, since the previous pass removed it.
            QVERIFY(QDir().mkpath(folder));
            DialogScript user;
            // The folder is removed as the file is chosen, so the chosen path no longer exists
            // when the task opens it.
            user.chooseFile(folder + "/file", [folder] { QDir(folder).removeRecursively(); });
            // Dismisses the error box.
            user.press();
            const std::uint64_t before = official->usb->transfer_count();
            // Both backups run on the retail cartridge, since backup save is refused on a flash
            // cartridge.
            if (save)
                run<NgpCartridgeBackupSaveTask>(&window, official->cart.get(), 0);
            else
                run<NgpCartridgeBackupTask>(&window, official->cart.get(), 0);
            QCOMPARE(user.seen.size(), 2);
            QCOMPARE(user.seen[1], QString("Unable to open destination file"));
            // No transfer: the destination is opened before the cartridge is read.
            QCOMPARE(official->usb->transfer_count(), before);
        }
    }

    // A file that is gone by the time the task opens it.
    void unreadableFileIsReportedAndTheCartridgeLeftAlone() {
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("gone.ngp");
        QWidget window;
        for (const char* task : {"flash", "verify", "restore save", "verify save"}) {
            // Written again on each pass, since each pass removes it.
            QVERIFY(writeFile(path, randomBytes(100, 1)));
            DialogScript user;
            // Removed as it is chosen, after the dialog has accepted an existing file.
            user.chooseFile(path, [path] { QFile::remove(path); });
            user.press();
            const std::uint64_t before = rig->usb->transfer_count();
            runNamed(task, &window, rig->cart.get(), 0);
            QCOMPARE(user.seen.size(), 2);
            QCOMPARE(user.seen[1], QString("Unable to open file"));
            QCOMPARE(rig->usb->transfer_count(), before);
        }
    }

    // A save file that names a block the cartridge does not have: the error
    // of the cartridge in the error box.
    void cartridgeErrorsReachTheErrorBox() {
        auto rig = retail();
        QTemporaryDir dir;
        const QString path = dir.filePath("odd.ngf");
        // Addresses in save files are the chip offset plus 0x200000, as saveRoundTrip's backup
        // writes them. This record starts one byte past the start of block 8 at 0x78000.
        QVERIFY(writeFile(path, saveFile(0x200000 + 0x78001, QByteArray(16, 'x'))));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press();
        run<NgpCartridgeVerifySaveTask>(&window, rig->cart.get(), 0);
        // The save file is checked whole before the cartridge is touched.
        QCOMPARE(user.seen,
                 (QStringList{openSave, "An error occured during operation.\n\nSave file does "
                                        "not fit on this cartridge"}));
        // The error box, like the other dialogs, has the window as its parent.
        QCOMPARE(user.parents.last(), &window);
    }

    // Backed up, restored and verified, on a retail cartridge whose save
    // blocks are its two 8 KiB blocks.
    void saveRoundTrip() {
        auto rig = retail();
        // 0x4000 bytes fill blocks 8 and 9, the two 8 KiB save blocks, starting at 0x78000.
        const QByteArray blocks = randomBytes(0x4000, 13);
        rig->usb->chip(0)->load(0x78000, reinterpret_cast<const unsigned char*>(blocks.constData()),
                                0x4000);
        QTemporaryDir dir;
        const QString backup = dir.filePath("save_backup.ngf");
        QWidget window;
        {
            DialogScript user;
            user.chooseFile(backup);
            run<NgpCartridgeBackupSaveTask>(&window, rig->cart.get(), 0);
            // The save dialog has its own filter and suggests save_backup.ngf. The progress covers
            // both blocks, 16,384 bytes.
            QCOMPARE(user.seen,
                     (QStringList{"save Save File [Neo Geo File (*.ngf);;All files (*)] "
                                  "save_backup.ngf",
                                  "progress Backing up save data in slot 1 to file 0..16384"}));
        }
        // The expected backup starts as a one-record file for block 8. Its count is raised to two
        // and its total length to 0x4018, little-endian in bytes 4 and 5, while bytes 6 and 7 stay
        // zero. Block 9's record follows, with its address, length and bytes, without a second
        // header.
        QByteArray expected = saveFile(0x200000 + 0x78000, blocks.left(0x2000));
        expected[2] = 2; // two records
        expected[4] = char(0x18);
        expected[5] = char(0x40); // 8 + 2 * 8 + 16384 = 0x4018
        // mid(8) drops the second file's eight-byte header and keeps its record.
        expected += saveFile(0x200000 + 0x7A000, blocks.mid(0x2000)).mid(8);
        QCOMPARE(readFile(backup), expected);

        const QByteArray first = randomBytes(0x2000, 11);
        const QString path = dir.filePath("save.ngf");
        // A one-record file that holds block 8 alone.
        QVERIFY(writeFile(path, saveFile(0x200000 + 0x78000, first)));
        {
            DialogScript user;
            user.chooseFile(path);
            // Restoring to the whole cartridge writes only the 8,192 bytes the file holds, then
            // reads them back.
            run<NgpCartridgeRestoreSaveTask>(&window, rig->cart.get(), -1);
            QCOMPARE(
                user.seen,
                (QStringList{openSave, "progress Restoring save data to entire cartridge 0..8192",
                             readBack + " 0..8192"}));
        }
        QCOMPARE(chipBytes(rig->usb->chip(0), 0x78000, 0x2000), first);
        // Block 9 keeps the bytes loaded at the start: only the blocks a file names are written.
        QCOMPARE(chipBytes(rig->usb->chip(0), 0x7A000, 0x2000), blocks.mid(0x2000));
        {
            DialogScript user;
            user.chooseFile(path);
            user.press();
            run<NgpCartridgeVerifySaveTask>(&window, rig->cart.get(), -1);
            QCOMPARE(user.seen, (QStringList{openSave,
                                             "progress Comparing cartridge save data to "
                                             "file 0..8192",
                                             match}));
        }
        // 0x79FFF is the last byte of block 8, which the file covers, so the verify of slot 0 must
        // now find a difference.
        rig->usb->chip(0)->poke(0x79FFF, 0x00);
        {
            DialogScript user;
            user.chooseFile(path);
            user.press();
            run<NgpCartridgeVerifySaveTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.last(), mismatch);
        }
    }

    void cancelledSaveRestoreWarns() {
        auto rig = retail();
        QTemporaryDir dir;
        const QString path = dir.filePath("save.ngf");
        QVERIFY(writeFile(path, saveFile(0x200000 + 0x78000, randomBytes(0x2000, 5))));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press();
        // Cancels 64 bytes into the 8,192. The restore warns just as a cancelled flash does.
        user.cancelProgressAt(64);
        run<NgpCartridgeRestoreSaveTask>(&window, rig->cart.get(), 0);
        QCOMPARE(user.seen, (QStringList{openSave, "progress Restoring save data to slot 1 0..8192",
                                         aborted}));
    }

    // The programmer unplugged in the middle of a flash: the USB error in the
    // error box, nothing else.
    void deviceLostDuringFlash() {
        auto rig = pellix();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.ngp");
        // 128 KiB, smaller than the 512 KiB slot, hence the compatibility question.
        QVERIFY(writeFile(path, randomBytes(0x20000, 9)));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press(QMessageBox::Ok); // compatibility
        // Dismisses the error box.
        user.press();
        // The disconnect is armed before the run, so that the programmer is lost partway through.
        rig->usb->arm_fault(SIM_FAULT_DISCONNECT, 40);
        run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 0);
        // File dialog, compatibility question, progress and the error box.
        QCOMPARE(user.seen.size(), 4);
        // The USB error's own text must follow the generic prefix.
        QVERIFY2(user.seen[3].startsWith("An error occured during operation.\n\n") &&
                     user.seen[3].size() > int(strlen("An error occured during operation.\n\n")),
                 qPrintable(user.seen[3]));
    }

    // Backups and comparisons report size, checksums and verdict without a
    // box of their own, and a verified slot teaches the learned catalog.
    void backupsAndComparisonsReportTheirChecksums() {
        auto rig = pellix();
        const QByteArray image = randomBytes(kib512, 21);
        rig->usb->chip(0)->load(0, reinterpret_cast<const unsigned char*>(image.constData()),
                                kib512);
        QTemporaryDir dir;
        // The image fills chip 0, and the known-dumps list holds its digest under the name Known
        // Game.
        writeKnownDumps(dir.path(), image, "Known Game");
        // From here on every task reports into shown.reports and checks dumps against the folder's
        // list and the learned file.
        ReportsAndChecks shown(dir.path(), dir.filePath("learned.json"));
        const dump_digest d = digest_of(std::string(image.constData(), size_t(kib512)));
        QWidget window;
        {
            DialogScript user;
            user.chooseFile(dir.filePath("copy.ngp"));
            run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.size(), 2); // the file dialog and the progress only
        }
        // The backup's report begins with the size in bytes and in KiB, both checksums, and the
        // list's match, built from the row writeKnownDumps wrote.
        QStringList lines = shown.reports.lastLines();
        QCOMPARE(lines.mid(0, 4),
                 (QStringList{"Size: 524,288 bytes (512 KiB)",
                              "CRC32: " + QString::fromStdString(d.crc32_text()),
                              "SHA-1: " + QString::fromStdString(d.sha1),
                              "Verified good dump: Known Game (Known Soft, 1999)"}));
        // The verified read of slot 1 adds one entry to the learned catalog.
        QCOMPARE(shown.checks->learned().size(), std::size_t(1));

        QByteArray changed = image;
        // Byte 7 has one bit flipped, so the files differ in exactly that byte.
        changed[7] = static_cast<char>(changed[7] ^ 0x40);
        QVERIFY(writeFile(dir.filePath("changed.ngp"), changed));
        {
            DialogScript user;
            user.chooseFile(dir.filePath("changed.ngp"));
            // Dismisses the mismatch box.
            user.press();
            run<NgpCartridgeVerifyTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.last(), mismatch);
        }
        // The comparison's verdict leads; the list's answer cannot be taken for it.
        lines = shown.reports.lastLines();
        QCOMPARE(lines.value(0), mismatch);
        // Offsets are given as six hex digits from the file's start, followed by the count of
        // differing bytes.
        QVERIFY2(lines.contains("First difference: offset 0x000007 of the file; 1 byte differs"),
                 qPrintable(lines.join('\n')));
        // The changed file has no entry in the list, yet the report still leads with the
        // comparison's mismatch.
        QVERIFY2(lines.contains("Known-good list: no entry for this file."),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains("Likely reasons for a slot of a flash cartridge:"),
                 qPrintable(lines.join('\n')));
        // The operation itself completed: the difference in the data is the verdict, not a
        // failure.
        QVERIFY2(lines.last().startsWith("Verify ROM of slot 1: completed at "),
                 qPrintable(lines.last()));
    }

    // A flash is read back: a bit that will not program is named; with
    // "Verify after writing" off nothing is read back.
    void aFlashIsReadBackUnlessTurnedOff() {
        auto rig = pellix();
        // On chip 1, which is slot 1, the byte at 0x1234 has bit 0x04 stuck. The file's byte there
        // is zero, and the expected error names the same offset.
        rig->usb->chip(1)->set_stuck_bits(0x1234, 0x04);
        QByteArray image = randomBytes(kib512, 23);
        image[0x1234] = 0;
        QTemporaryDir dir;
        const QString path = dir.filePath("game.ngp");
        QVERIFY(writeFile(path, image));
        QWidget window;
        ReportsAndChecks shown(dir.path(), dir.filePath("learned.json"));
        {
            DialogScript user;
            user.chooseFile(path);
            // Dismisses the error box.
            user.press();
            run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen,
                     (QStringList{openGame, "progress Flashing data from file to slot 2 0..524288",
                                  readBack + " 0..524288",
                                  "An error occured during operation.\n\nVerification after "
                                  "writing failed at 0x001234"}));
        }
        // Set on the class rather than on shown.reports, so it would outlast this test. It is
        // turned back on and checked at the end.
        OperationReports::setVerifyAfterWriting(false);
        {
            DialogScript user;
            user.chooseFile(path);
            // No read-back and no box: the flash ends at its progress.
            run<NgpCartridgeFlashTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen, (QStringList{openGame, "progress Flashing data from file to "
                                                       "slot 2 0..524288"}));
            // The summary leads with the warning, then gives the operation's own line, in which a
            // flash is named Restore ROM.
            QVERIFY2(shown.reports.lastSummary().startsWith(QString::fromUtf8(
                         "Written, but not verified. \u2014 Restore ROM of slot 2: "
                         "completed at ")),
                     qPrintable(shown.reports.lastSummary()));
        }
        OperationReports::setVerifyAfterWriting(true);
        QVERIFY(OperationReports::verifyAfterWriting());
    }

    // With "Read twice" on, a read without contact is read again and the
    // backup is right; reads that never agree fail the backup, naming the
    // place, and the earlier file stays. A verify that differs says where
    // and how much, in the report and the status bar's line.
    void readTwiceAndWhereAVerifyDiffers() {
        auto rig = pellix();
        const QByteArray image = randomBytes(kib512, 25);
        rig->usb->chip(0)->load(0, reinterpret_cast<const unsigned char*>(image.constData()),
                                kib512);
        QTemporaryDir dir;
        ReportsAndChecks shown(dir.path(), dir.filePath("learned.json"));
        const QString copy = dir.filePath("copy.ngp");
        QWidget window;
        // A class-wide setting, like verify after writing. It is turned off again before the
        // verify part.
        OperationReports::setReadTwice(true);
        {
            DialogScript user;
            user.chooseFile(copy);
            // One read of the backup loses contact. Reading each block until two reads agree still
            // yields the image.
            rig->usb->lose_contact_for_one_read(2);
            run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.size(), 2); // the file dialog and the progress only
        }
        QCOMPARE(readFile(copy), image);
        QVERIFY(shown.reports.lastLines().contains(
            "Read twice: every block was read until two reads agreed."));

        // The byte at 0x12345 reads unsettled, so no two reads agree there.
        rig->usb->chip(0)->set_unsettled(0x12345, 1);
        {
            DialogScript user;
            user.chooseFile(copy);
            user.press(QMessageBox::Yes); // the file dialog's "replace it?"
            // Dismisses the error box.
            user.press();
            run<NgpCartridgeBackupTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.last(),
                     QString("An error occured during operation.\n\nReads of the cartridge never "
                             "agreed at 0x012345: clean the cartridge's contacts, reseat it and "
                             "try again."));
        }
        // The failed backup left the earlier copy, the image, as it was.
        QCOMPARE(readFile(copy), image);
        // Back to steady reads and one read per block for the verify that follows.
        rig->usb->chip(0)->set_unsettled(0, 0);
        OperationReports::setReadTwice(false);

        QByteArray changed = image;
        // Three changed bytes, the first at 0x4001, so the report names that offset and a count of
        // 3.
        for (int at : {0x4001, 0x4002, 0x70000})
            changed[at] = static_cast<char>(changed[at] ^ 0x08);
        QVERIFY(writeFile(dir.filePath("changed.ngp"), changed));
        {
            DialogScript user;
            user.chooseFile(dir.filePath("changed.ngp"));
            user.press();
            run<NgpCartridgeVerifyTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.last(), mismatch);
        }
        const QString where = "First difference: offset 0x004001 of the file; 3 bytes differ";
        QVERIFY2(shown.reports.lastLines().contains(where),
                 qPrintable(shown.reports.lastLines().join('\n')));
        // The status bar's line carries the same place and count.
        QVERIFY2(shown.reports.lastSummary().contains(where),
                 qPrintable(shown.reports.lastSummary()));
    }
};

// Builds the application and runs every private slot of the class in turn.
QTEST_MAIN(NgpCartridgeTasksTest)
#include "ngp_cartridge_tasks_qtest.moc"
