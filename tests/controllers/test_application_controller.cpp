#include "controllers/application_controller.h"
#include "models/errors.h"
#include "models/store_value.h"
#include "services/storage_service.h"
#include "support/recording_navigation.h"
#include "support/store_fixture.h"

#include <QTest>

using namespace balcor;

namespace {

ProfessionalPtr person(qint64 id, const char *name, std::optional<QString> profile)
{
    auto p = std::make_shared<Professional>();
    p->id = id;
    p->name = QString::fromUtf8(name);
    p->profile = std::move(profile);
    return p;
}

void signIn(LocalStore &store, const char *unitsJson)
{
    store.put(StoreKey::units, StoreValue::fromJson(Json::parse(unitsJson)));
    store.put(StoreKey::unitId, StoreValue::integer(3));
    store.put(StoreKey::professionals,
              StoreValue::recordList(ProfessionalList {
                      person(1, "Ana Luíza", QStringLiteral("PROFESSIONAL")),
                      person(2, "Bruno", QStringLiteral("OPERATOR")),
                      person(3, "Célia", std::nullopt),
                      person(4, "Davi", QStringLiteral("professional")),
              }));
}

} // namespace

class TestApplicationController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsPeopleAndFiltersProfessionals();
    void readsUnitsOnceForItsLifetime();
    void setUnitIdWritesAWholeNumberSeenByNewControllers();
    void idsHoldNothingUntilChosen();
    void wrongKindsAreTypeErrors();
};

void TestApplicationController::readsPeopleAndFiltersProfessionals()
{
    test::ScopedAppStore store;
    signIn(store.store(), R"([{"id": 3, "name": "Jardins"}])");
    test::RecordingNavigation nav;
    ApplicationController controller(nav);
    const auto &professionals = controller.getProfessionals();
    QCOMPARE(professionals.size(), size_t(1)); // exact, case-sensitive "PROFESSIONAL"
    QCOMPARE(*professionals[0]->name, QStringLiteral("Ana Luíza"));
    const auto &operators = controller.getOperators();
    QCOMPARE(operators.size(), size_t(4));
    QStringList names;
    for (const auto &p : operators)
        names << *p->name;
    QCOMPARE(names,
             (QStringList {QStringLiteral("Ana Luíza"), QStringLiteral("Bruno"),
                           QStringLiteral("Célia"), QStringLiteral("Davi")}));
    // The very stored records, not copies.
    QCOMPARE(operators[1].get(),
             store.store().get(StoreKey::professionals).asRecordList<Professional>()[1].get());
}

void TestApplicationController::readsUnitsOnceForItsLifetime()
{
    test::ScopedAppStore store;
    signIn(store.store(), R"([{"id": 3, "name": "Jardins", "fiscal": true},
                              {"id": 4, "name": "Moema", "env_id": 1}])");
    test::RecordingNavigation nav;
    ApplicationController controller(nav);
    QCOMPARE(controller.getUnits().size(), size_t(2));
    QCOMPARE(*controller.getUnits()[1]->envId, 1);
    QCOMPARE(controller.getUnitId(), std::optional<qint64>(3));

    // A later sign-in changes the store; this controller keeps what it read.
    signIn(store.store(), R"([{"id": 9, "name": "Pinheiros"}])");
    store.store().put(StoreKey::unitId, StoreValue::integer(9));
    QCOMPARE(controller.getUnits().size(), size_t(2));
    QCOMPARE(controller.getUnitId(), std::optional<qint64>(3));
    ApplicationController fresh(nav);
    QCOMPARE(fresh.getUnits().size(), size_t(1));
    QCOMPARE(fresh.getUnitId(), std::optional<qint64>(9));
}

void TestApplicationController::setUnitIdWritesAWholeNumberSeenByNewControllers()
{
    test::ScopedAppStore store;
    signIn(store.store(), "[]");
    test::RecordingNavigation nav;
    ApplicationController controller(nav);
    controller.setUnitId(7);
    QCOMPARE(controller.getUnitId(), std::optional<qint64>(7));
    QCOMPARE(store.store().get(StoreKey::unitId).kind(), StoreValue::Kind::Int);
    QCOMPARE(store.store().get(StoreKey::unitId).asInt(), 7);
    store.reopen();
    ApplicationController afterRestart(nav);
    QCOMPARE(afterRestart.getUnitId(), std::optional<qint64>(7));
}

void TestApplicationController::idsHoldNothingUntilChosen()
{
    test::ScopedAppStore store;
    test::RecordingNavigation nav;
    ApplicationController controller(nav);
    QCOMPARE(controller.getProfessionalId(), std::nullopt);
    QCOMPARE(controller.getOperatorId(), std::nullopt);
    QCOMPARE(controller.getUnitId(), std::nullopt);
    // Nothing is remembered for an id that read as nothing: the next call reads again.
    store.store().put(StoreKey::operatorId, StoreValue::integer(12));
    QCOMPARE(controller.getOperatorId(), std::optional<qint64>(12));
}

void TestApplicationController::wrongKindsAreTypeErrors()
{
    test::ScopedAppStore store;
    test::RecordingNavigation nav;
    ApplicationController controller(nav);
    QVERIFY_THROWS_EXCEPTION(TypeError, controller.getUnits()); // nobody signed in
    QVERIFY_THROWS_EXCEPTION(TypeError, controller.getProfessionals());
    store.store().put(StoreKey::unitId, StoreValue::text(QStringLiteral("7")));
    QVERIFY_THROWS_EXCEPTION(TypeError, controller.getUnitId());
    store.store().put(StoreKey::professionalId, StoreValue::real(7.0));
    QVERIFY_THROWS_EXCEPTION(TypeError, controller.getProfessionalId());
}

QTEST_GUILESS_MAIN(TestApplicationController)
#include "test_application_controller.moc"
