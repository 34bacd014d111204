#include "ui/views_test_support.h"
#include "ui/workers/td_cartridge_polling_worker.h"

#include <QPointer>
#include <QSignalSpy>
#include <QThread>

using namespace views_test;

class TdCartridgePollingWorkerTest : public QObject {
    Q_OBJECT
private slots:
    void metaObjectTableInOrder() {
        QCOMPARE(metaTable(TdCartridgePollingWorker::staticMetaObject),
                 (QStringList{"signal cartridgeInserted()", "signal cartridgeRemoved()",
                              "slot start()", "slot stop()", "slot run()"}));
        QCOMPARE(TdCartridgePollingWorker::INTERVAL, 2000);
    }

    // One probe per run(): what each reports, on an emptied link programmer.
    void probesReportOnlyChanges() {
        unsigned int bus = 0;
        const unsigned int id = plugIn(sim_make_ngp_tandro(nullptr, "POLL-1"), &bus);
        auto* programmer = simOf<sim_ngp_programmer>(id);
        TdCartridgePollingWorker worker(id);
        QSignalSpy inserted(&worker, &TdCartridgePollingWorker::cartridgeInserted);
        QSignalSpy removed(&worker, &TdCartridgePollingWorker::cartridgeRemoved);

        worker.run();
        QCOMPARE(inserted.count() + removed.count(), 0); // empty from the start: nothing

        programmer->insert_cartridge(sim_make_ngp_retail_cartridge());
        worker.run();
        QCOMPARE(inserted.count(), 1);
        worker.run();
        QCOMPARE(inserted.count(), 1);
        QVERIFY(claimable(id));

        // A probe that fails on the bus changes nothing, also when the
        // cartridge has gone meanwhile; the next one reports.
        programmer->remove_cartridge();
        programmer->arm_fault(SIM_FAULT_TIMEOUT, 1);
        worker.run();
        QCOMPARE(removed.count(), 0);
        QVERIFY(claimable(id));
        worker.run();
        QCOMPARE(removed.count(), 1);

        // While someone else holds the programmer the tick is skipped.
        programmer->insert_cartridge(sim_make_ngp_retail_cartridge());
        QVERIFY(registry()->try_claim_device(id));
        worker.run();
        QCOMPARE(inserted.count(), 1);
        QVERIFY(registry()->is_device_claimed(id));
        registry()->release_device(id);
        worker.run();
        QCOMPARE(inserted.count(), 2);

        // A programmer that has left the registry: nothing, and no crash.
        registry()->unplug(bus);
        registry()->refresh_device_list();
        QVERIFY(!registry()->is_connected(id));
        worker.run();
        QCOMPARE(inserted.count() + removed.count(), 3);
    }

    // On its own thread: the first probe comes one interval after the start
    // and reports a cartridge that is already there, once; the thread's end
    // deletes the worker.
    void aCartridgePresentAtStartIsReportedOnceAtTheFirstTick() {
        QThread thread;
        auto* worker = new TdCartridgePollingWorker(NGP_TANDRO_RETAIL);
        QPointer<TdCartridgePollingWorker> alive(worker);
        worker->moveToThread(&thread);
        connect(&thread, &QThread::started, worker, &TdCartridgePollingWorker::start);
        connect(&thread, &QThread::finished, worker, &TdCartridgePollingWorker::stop);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QSignalSpy inserted(worker, &TdCartridgePollingWorker::cartridgeInserted);
        QElapsedTimer clock;
        clock.start();
        thread.start();
        QVERIFY(inserted.wait(TdCartridgePollingWorker::INTERVAL + 2000));
        QVERIFY2(clock.elapsed() >= TdCartridgePollingWorker::INTERVAL - 100,
                 "the first probe waits one interval");
        QTest::qWait(TdCartridgePollingWorker::INTERVAL + 300);
        QCOMPARE(inserted.count(), 1);
        thread.quit();
        QVERIFY(thread.wait(5000));
        QTRY_VERIFY(!alive);
    }
};

VIEWS_TEST_MAIN(TdCartridgePollingWorkerTest)
#include "td_cartridge_polling_worker_qtest.moc"
