#include "ui/views_test_support.h"
#include "ui/workers/td_cartridge_fetching_worker.h"

#include "cartridges/cartridge.h"

#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace views_test;

Q_DECLARE_METATYPE(cartridge*)
Q_DECLARE_METATYPE(std::string)

namespace {

struct Result {
    std::unique_ptr<cartridge> cart;
    std::string name;
};

Result takeResult(QSignalSpy& spy) {
    Result r;
    r.cart.reset(spy.at(0).at(0).value<cartridge*>());
    r.name = spy.at(0).at(1).value<std::string>();
    return r;
}

} // namespace

class TdCartridgeFetchingWorkerTest : public QObject {
    Q_OBJECT
private slots:
    void metaObjectTableInOrder() {
        QCOMPARE(metaTable(TdCartridgeFetchingWorker::staticMetaObject),
                 (QStringList{"signal finished(cartridge*,std::string)", "slot run()",
                              "slot cancel()"}));
    }

    void buildsTheCartridgeAndNamesItsFirstGame_data() {
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("Neo Geo Pocket flash cartridge")
            << NGP_PELLIX << int(SYSTEM_NEO_GEO_POCKET) << int(CARTRIDGE_PELLIX)
            << QString::fromLatin1(std::string(12, '\xFF').c_str());
        QTest::newRow("retail cartridge in the link programmer")
            << NGP_TANDRO_RETAIL << int(SYSTEM_NEO_GEO_POCKET) << int(CARTRIDGE_OFFICIAL)
            << "SIM GAME";
        QTest::newRow("WonderSwan flash cartridge")
            << WS_PELLIX << int(SYSTEM_WONDERSWAN) << int(CARTRIDGE_PELLIX)
            << "Developer: 01  Game: 2a";
    }
    void buildsTheCartridgeAndNamesItsFirstGame() {
        QFETCH(unsigned int, id);
        QFETCH(int, system);
        QFETCH(int, type);
        QFETCH(QString, name);
        TdCartridgeFetchingWorker worker(id);
        QSignalSpy finished(&worker, &TdCartridgeFetchingWorker::finished);
        worker.run();
        QCOMPARE(finished.count(), 1);
        Result r = takeResult(finished);
        QVERIFY(r.cart);
        QCOMPARE(int(r.cart->system()), system);
        QCOMPARE(int(r.cart->type()), type);
        QCOMPARE(QString::fromLatin1(r.name.c_str()), name);
        QVERIFY(claimable(id));
    }

    void aLoadCancelledBeforeItRunsBuildsNothing() {
        auto programmer = makeGatedPellix();
        const unsigned int id = plugIn(programmer);
        TdCartridgeFetchingWorker worker(id);
        QSignalSpy finished(&worker, &TdCartridgeFetchingWorker::finished);
        const std::uint64_t before = programmer->packets();
        worker.cancel();
        worker.run();
        Result r = takeResult(finished);
        QVERIFY(!r.cart);
        QCOMPARE(r.name, std::string());
        QCOMPARE(programmer->packets(), before);
        QVERIFY(claimable(id));
    }

    // A cancellation that comes while the cartridge is being built: the
    // cartridge is built, then deleted (the leak checker would see it kept),
    // and finished() brings none.
    void aCartridgeBuiltBeforeTheCancellationWasSeenIsDeleted() {
        auto programmer = makeGatedPellix();
        const unsigned int id = plugIn(programmer);
        programmer->arm(3, std::chrono::milliseconds(10000));
        QThread thread;
        auto* worker = new TdCartridgeFetchingWorker(id);
        worker->moveToThread(&thread);
        connect(&thread, &QThread::started, worker, &TdCartridgeFetchingWorker::run);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        // What the worker delivers, taken on its thread under a lock of the
        // test's own: a spy would note it there with nothing the thread
        // checker can see ordering it before the test reads it.
        std::mutex delivery;
        std::condition_variable delivered;
        bool done = false;
        Result r;
        connect(
            worker, &TdCartridgeFetchingWorker::finished, worker,
            [&](cartridge* cart, const std::string& name) {
                std::lock_guard<std::mutex> lock(delivery);
                r.cart.reset(cart);
                r.name = name;
                done = true;
                delivered.notify_all();
            },
            Qt::DirectConnection);
        thread.start();
        QVERIFY(programmer->waitUntilReached(std::chrono::milliseconds(5000)));
        const std::uint64_t atCancel = programmer->packets();
        worker->cancel();
        programmer->openGate();
        {
            std::unique_lock<std::mutex> lock(delivery);
            QVERIFY(delivered.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
        }
        thread.quit();
        QVERIFY(thread.wait(5000));
        QVERIFY(programmer->packets() > atCancel); // the build went on to its end
        QVERIFY(!r.cart);
        QVERIFY(claimable(id));
    }

    // Errors end the load with no cartridge and the reason, and leave the
    // programmer released.
    void anErrorDeliversNoCartridgeAndItsReason() {
        unsigned int bus = 0;
        const unsigned int id = plugIn(sim_make_ngp_pellix(nullptr, "FAILING"), &bus);
        simOf<sim_ngp_programmer>(id)->arm_fault(SIM_FAULT_DISCONNECT, 4);
        {
            TdCartridgeFetchingWorker worker(id);
            QSignalSpy finished(&worker, &TdCartridgeFetchingWorker::finished);
            worker.run();
            Result r = takeResult(finished);
            QVERIFY(!r.cart);
            QVERIFY2(!r.name.empty(), "the reason comes in place of the name");
            QVERIFY(claimable(id));
        }
        // Unplugged and dropped by the registry: the id is unknown now.
        registry()->unplug(bus);
        registry()->refresh_device_list();
        TdCartridgeFetchingWorker worker(id);
        QSignalSpy finished(&worker, &TdCartridgeFetchingWorker::finished);
        worker.run();
        Result r = takeResult(finished);
        QVERIFY(!r.cart);
        QCOMPARE(QString::fromStdString(r.name), QString("Unknown connected device ID %1").arg(id));
    }

    // The worker waits for a claimed programmer, but a cancellation ends the
    // wait: whoever cancels may hold the claim and wait for the thread. (A
    // plain thread, joined before the spy is read, so that the thread checker
    // sees the order that the join makes.)
    void aCancellationEndsTheWaitForTheClaim() {
        QVERIFY(registry()->try_claim_device(NGP_PELLIX));
        TdCartridgeFetchingWorker worker(NGP_PELLIX);
        QSignalSpy finished(&worker, &TdCartridgeFetchingWorker::finished);
        std::atomic<bool> ended(false);
        std::thread thread([&] {
            worker.run();
            ended = true;
        });
        QTest::qWait(100);
        const bool endedEarly = ended;
        worker.cancel();
        thread.join();
        QVERIFY2(!endedEarly, "the worker waits while the programmer is claimed");
        QCOMPARE(finished.count(), 1);
        QVERIFY(!takeResult(finished).cart);
        QVERIFY(registry()->is_device_claimed(NGP_PELLIX));
        registry()->release_device(NGP_PELLIX);
    }
};

VIEWS_TEST_MAIN(TdCartridgeFetchingWorkerTest)
#include "td_cartridge_fetching_worker_qtest.moc"
