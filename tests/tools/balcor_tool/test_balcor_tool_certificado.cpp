// balcor-tool certificado instalar, run as a separate process on a real store (the keyring of the
// test session): what it accepts ends up in the store the program opens, what it refuses does
// not, and a store the program holds is left alone.

#include "models/unit.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/nfce_test_support.h"
#include "services/storage_service.h"
#include "support/store_fixture.h"
#include "tools/balcor_tool/tool_run.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace balcor;
using namespace Qt::StringLiterals;
using test::runProgramWithInput;
using test::ToolRun;

namespace {

const QString kCnpj = u"61099008000141"_s;

ToolRun install(const QString &a1, const QString &folder, const QStringList &extra,
                const QByteArray &password)
{
    return runProgramWithInput(
            QStringLiteral(BALCOR_TOOL_EXE),
            QStringList {u"certificado"_s, u"instalar"_s, a1, u"--pasta"_s, folder} + extra,
            password + '\n');
}

test::TestPki &pki()
{
    static test::TestPki instance;
    return instance;
}

// The CNPJ of the certificate the store keeps; empty when it keeps none.
QString keptCnpj(const QString &folder)
{
    const auto store = test::openStore(folder);
    const auto kept = nfce::CertificateStore::installed(*store);
    return kept ? kept->cnpj() : QString();
}

struct Case
{
    const char *name;
    test::A1Spec spec;
    QByteArray password;
    QStringList extra;
    const char *unitCnpj; // a signed-in unit already in the store; nullptr for none
    bool installed;
    const char *says; // in the output (accepted or refused) or, on failure, on stderr
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

test::A1Spec spec(const QString &cnpj, int untilDays = 365)
{
    test::A1Spec s;
    s.cnpj = cnpj;
    s.validUntilDays = untilDays;
    if (untilDays < 0)
        s.validFromDays = -400;
    return s;
}

class InstallCertificate : public testing::TestWithParam<Case>
{
};

TEST_P(InstallCertificate, KeepsOnlyWhatItAccepts)
{
    const Case &c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    if (c.unitCnpj) {
        const auto store = test::openStore(folder.path());
        auto unit = std::make_shared<Unit>();
        unit->id = 1;
        unit->federalTaxId = QString::fromLatin1(c.unitCnpj);
        store->put(QString(StoreKey::unit), StoreValue::record(unit));
        store->flush();
    }
    const QString a1 = pki().writeA1(QString::fromLatin1(c.name) + u".pfx"_s, c.spec);
    const ToolRun run = install(a1, folder.path(), c.extra, c.password);
    const QString said = QString::fromUtf8(run.out) + run.err;
    EXPECT_EQ(run.exitCode, c.installed ? 0 : 1) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8(c.says))) << said.toStdString();
    // The password is never echoed.
    EXPECT_FALSE(said.contains(QString::fromLatin1(c.password)));
    EXPECT_EQ(keptCnpj(folder.path()), c.installed ? c.spec.cnpj : QString());
}

const test::A1Spec kShop = spec(kCnpj);

INSTANTIATE_TEST_SUITE_P(
        Cases, InstallCertificate,
        testing::Values(
                Case {"accepted",
                      kShop,
                      "senha-de-teste",
                      {u"--cnpj"_s, kCnpj},
                      nullptr,
                      true,
                      "instalado=sim"},
                // Another unit of the same company (same first 8 digits) shares the certificate.
                Case {"same_company",
                      spec(u"61099008000222"_s),
                      "senha-de-teste",
                      {u"--cnpj"_s, kCnpj},
                      nullptr,
                      true,
                      "instalado=sim"},
                Case {"legacy_rc2",
                      [] {
                          test::A1Spec s = kShop;
                          s.legacyRc2 = true;
                          return s;
                      }(),
                      "senha-de-teste",
                      {u"--cnpj"_s, kCnpj},
                      nullptr,
                      true,
                      "instalado=sim"},
                Case {"signed_in_unit",
                      kShop,
                      "senha-de-teste",
                      {},
                      "61.099.008/0001-41",
                      true,
                      "instalado=sim"},
                Case {"wrong_password",
                      kShop,
                      "outra",
                      {u"--cnpj"_s, kCnpj},
                      nullptr,
                      false,
                      "senha do certificado incorreta"},
                Case {"other_company",
                      spec(u"11222333000181"_s),
                      "senha-de-teste",
                      {u"--cnpj"_s, kCnpj},
                      nullptr,
                      false,
                      "não é da mesma empresa"},
                // The unit signed in on this PC decides, not what the command line says.
                Case {"signed_in_unit_of_other_company",
                      kShop,
                      "senha-de-teste",
                      {u"--cnpj"_s, kCnpj},
                      "11.222.333/0001-81",
                      false,
                      "não é da mesma empresa"},
                Case {"expired",
                      spec(kCnpj, -1),
                      "senha-de-teste",
                      {u"--cnpj"_s, kCnpj},
                      nullptr,
                      false,
                      "venceu em"},
                Case {"no_unit_nor_cnpj",
                      kShop,
                      "senha-de-teste",
                      {},
                      nullptr,
                      false,
                      "informe o CNPJ da unidade com --cnpj"}),
        [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(InstallCertificateStore, LeavesAStoreInUseAlone)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto store = test::openStore(folder.path());
    const QString a1 = pki().writeA1(u"in_use.pfx"_s, kShop);
    const ToolRun run = install(a1, folder.path(), {u"--cnpj"_s, kCnpj}, "senha-de-teste");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(u"feche o programa"_s)) << run.err.toStdString();
    EXPECT_FALSE(nfce::CertificateStore::installed(*store));
}

} // namespace

int main(int argc, char **argv)
{
    // The store's key comes from the keyring through Qt's event loop.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
