// Opening a partnership store of 10 000 profiles, each with two phones (one with a parameter), a web
// address, an address, a device and a company holding its own address, phone and web address, and a
// membership in "Contacts": the manager's start (file opened, every row read into objects, caches
// and configuration loaded) beside a bare Qt SQL read of the same rows into value lists. Reported:
// time per start and the heap the loaded store keeps (bytes in use after minus before).
#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/DatabaseConfiguration.h"
#include "partnership/model/Device.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "partnership/store/ObjectContext.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vector>

namespace {

using namespace tavmesh;

constexpr int kProfiles = 10000;

qint64 heapInUse() {
    return qint64(mallinfo2().uordblks);
}

template <class T> std::shared_ptr<T> owned(ObjectContext& c, const QString& owner, int n) {
    auto o = c.insert<T>();
    o->setOid(QStringLiteral("%1#%2#1.0").arg(owner).arg(n));
    o->setVersion(QStringLiteral("0"));
    return o;
}

// The store, written once through the object layer in one save.
class BenchStore {
public:
    static BenchStore& shared() {
        static BenchStore store;
        return store;
    }
    bool ok() const { return ok_; }
    QString path() const { return QDir(dir_.path()).filePath(QStringLiteral("partnershipmanager.sqlite")); }

private:
    BenchStore() {
        platform::LogSink::setWriter([](const QString&) {});
        platform::Paths::setOverride(platform::Paths::Kind::Documents, dir_.path());
        auto manager = PartnershipManager::create(); // makes "Contacts" and the configuration row
        ObjectContext& c = *manager->managedObjectContext();
        const auto contacts = manager->getGroup(QStringLiteral("Contacts"));
        for (int i = 0; i < kProfiles; ++i) {
            const QString id = QStringLiteral("user%1@example.org").arg(i);
            auto p = c.insert<UserProfile>();
            p->setOid(id);
            p->setVersion(QStringLiteral("0"));
            p->setFirstName(QStringLiteral("First%1").arg(i));
            p->setLastName(QStringLiteral("Last%1").arg(i));
            p->setSalutation(QStringLiteral("Dr."));
            p->setGenderIsMale(i % 2 == 0);
            p->setBirthdate(i * 1000);
            int n = 0;
            for (int k = 0; k < 2; ++k) {
                auto phone = owned<Phone>(c, id, n++);
                phone->setNumber(QStringLiteral("+41 44 %1").arg(i * 2 + k));
                phone->setName(QStringLiteral("mobile"));
                phone->setCategory(k);
                p->addPhonesObject(phone);
            }
            auto param = owned<Param>(c, p->phones()[0]->oid(), n++);
            param->setParamName(QStringLiteral("preferred"));
            param->setBoolValue(true);
            p->phones()[0]->addParamsObject(param);
            auto web = owned<Web>(c, id, n++);
            web->setAddress(QStringLiteral("https://example.org/%1").arg(i));
            p->addWebAddressesObject(web);
            auto address = owned<Address>(c, id, n++);
            address->setStreet(QStringLiteral("Main Street %1").arg(i));
            address->setCity(QStringLiteral("Zurich"));
            p->addAddressesObject(address);
            auto device = owned<Device>(c, id, n++);
            device->setModel(QStringLiteral("Phone 4"));
            p->addUserDevicesObject(device);
            auto company = owned<Company>(c, id, n++);
            company->setName(QStringLiteral("Company %1").arg(i));
            company->setAddress(owned<Address>(c, id, n++));
            company->addPhonesObject(owned<Phone>(c, id, n++));
            company->addWebAddressesObject(owned<Web>(c, id, n++));
            p->addUserCompaniesObject(company);
            auto membership = c.insert<GroupMembership>();
            membership->setOid(id + QStringLiteral("_Contacts"));
            membership->setVersion(QStringLiteral("1"));
            membership->setUserId(id);
            membership->setGroupId(contacts->oid());
            membership->setCreationDate(1700000000);
        }
        QString error;
        ok_ = c.save(&error);
    }

    QTemporaryDir dir_;
    bool ok_ = false;
};

void BM_ManagerStart(benchmark::State& state) {
    if (!BenchStore::shared().ok()) {
        state.SkipWithError("the store could not be written");
        return;
    }
    qint64 kept = 0;
    for (auto _ : state) {
        const qint64 before = heapInUse();
        auto manager = PartnershipManager::create();
        benchmark::DoNotOptimize(manager->getUserProfile(QStringLiteral("user9999@example.org")));
        state.PauseTiming();
        kept = heapInUse() - before;
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["heap_MB"] = double(kept) / 1e6;
}

// The floor: the same rows, every column of every table, read with Qt SQL into lists of values.
void BM_BareQtSqlRead(benchmark::State& state) {
    if (!BenchStore::shared().ok()) {
        state.SkipWithError("the store could not be written");
        return;
    }
    qint64 kept = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        const qint64 before = heapInUse();
        std::vector<QVariantList> values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("floor"));
            db.setDatabaseName(BenchStore::shared().path());
            db.open();
            for (const QString& table : db.tables()) {
                QSqlQuery query(db);
                query.setForwardOnly(true);
                query.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table));
                const int columns = query.record().count();
                while (query.next()) {
                    QVariantList row;
                    row.reserve(columns);
                    for (int i = 0; i < columns; ++i) {
                        row << query.value(i);
                    }
                    values.push_back(std::move(row));
                }
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("floor"));
        state.PauseTiming();
        kept = heapInUse() - before;
        rows = qint64(values.size());
        values.clear();
        state.ResumeTiming();
    }
    state.counters["heap_MB"] = double(kept) / 1e6;
    state.counters["rows"] = double(rows);
}

BENCHMARK(BM_BareQtSqlRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ManagerStart)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
