// The shop's A1 certificate: PKCS#12 files as Windows (RC2-40) and OpenSSL (AES) write them,
// made here at run time by a test CA, and the checks that decide whether one may sign.

#include "nfce_test_support.h"

#include "services/nfce/a1_certificate.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace balcor;
using namespace balcor::nfce;
using namespace Qt::StringLiterals;

namespace {

test::TestPki &pki()
{
    static test::TestPki instance;
    return instance;
}

const QString kUnitCnpj = u"61.099.008/0002-22"_s;

} // namespace

struct CertificateCase
{
    const char *name;
    test::A1Spec spec;
    bool accepted;
    const char *problem; // part of the first problem, or of the warning when accepted
};

class CertificateCheckTable : public ::testing::TestWithParam<CertificateCase>
{
};

TEST_P(CertificateCheckTable, AcceptsOrSaysWhy)
{
    const CertificateCase &c = GetParam();
    const A1Certificate a1 = A1Certificate::fromPkcs12(pki().makeA1(c.spec), c.spec.password);
    const CertificateCheck check = a1.check(kUnitCnpj, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(check.accepted, c.accepted) << check.problems.join(u"; "_s).toStdString();
    const QString said = c.accepted ? check.warning : check.problems.value(0);
    if (c.problem)
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.problem))) << said.toStdString();
    else
        EXPECT_TRUE(said.isEmpty()) << said.toStdString();
}

namespace {

test::A1Spec spec(std::function<void(test::A1Spec &)> change)
{
    test::A1Spec s;
    change(s);
    return s;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
        Table, CertificateCheckTable,
        ::testing::Values(
                CertificateCase {"aes_valido", {}, true, nullptr},
                CertificateCase {"rc2_40_do_windows", spec([](auto &s) { s.legacyRc2 = true; }),
                                 true, nullptr},
                CertificateCase {"outra_filial_mesma_empresa",
                                 spec([](auto &s) { s.cnpj = u"61099008000141"_s; }), true,
                                 nullptr},
                CertificateCase {"cnpj_so_no_nome",
                                 spec([](auto &s) { s.cnpjInCommonNameOnly = true; }), true,
                                 nullptr},
                CertificateCase {"vence_em_20_dias", spec([](auto &s) { s.validUntilDays = 20; }),
                                 true, "vence em"},
                CertificateCase {"vencido", spec([](auto &s) {
                                     s.validFromDays = -400;
                                     s.validUntilDays = -2;
                                 }),
                                 false, "venceu em"},
                CertificateCase {"ainda_nao_valido", spec([](auto &s) { s.validFromDays = 3; }),
                                 false, "só vale a partir"},
                CertificateCase {"outra_empresa",
                                 spec([](auto &s) { s.cnpj = u"11222333000181"_s; }), false,
                                 "não é da mesma empresa"}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(A1Certificate, ReadsSubjectCnpjAndValidity)
{
    const A1Certificate a1 = A1Certificate::fromPkcs12(pki().makeA1({}), "senha-de-teste");
    EXPECT_EQ(a1.cnpj(), u"61099008000222"_s);
    EXPECT_TRUE(a1.subject().contains(u"CN=BALCOR COSMETICOS LTDA:61099008000222"_s))
            << a1.subject().toStdString();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_LT(a1.notBefore(), now);
    EXPECT_GT(a1.notAfter(), now.addDays(360));
    EXPECT_TRUE(a1.keyMatches());
    EXPECT_TRUE(a1.chainPem().contains("BEGIN CERTIFICATE"));
}

TEST(A1Certificate, RefusesWrongPasswordAndOtherFiles)
{
    const QByteArray pfx = pki().makeA1({});
    try {
        A1Certificate::fromPkcs12(pfx, "errada");
        FAIL();
    } catch (const CertificateError &e) {
        EXPECT_EQ(e.message(), u"senha do certificado incorreta"_s);
    }
    try {
        test::A1Spec foreign;
        foreign.foreignKey = true;
        A1Certificate::fromPkcs12(pki().makeA1(foreign), foreign.password);
        FAIL();
    } catch (const CertificateError &e) {
        EXPECT_TRUE(e.message().contains(u"não corresponde"_s)) << e.what();
    }
    EXPECT_THROW(A1Certificate::fromPkcs12(QByteArray(), "x"), CertificateError);
    EXPECT_THROW(A1Certificate::fromPkcs12("not a pfx at all", "x"), CertificateError);
    EXPECT_THROW(A1Certificate::fromPkcs12(pki().caPem(), "x"), CertificateError);
}

TEST(A1Certificate, ReadsAFileTheOpensslToolExportedWithLegacy)
{
    // The form Windows exports, written by an independent tool: openssl pkcs12 -export -legacy.
    const A1Certificate made = A1Certificate::fromPkcs12(pki().makeA1({}), "senha-de-teste");
    const QString dir = pki().dir();
    QFile cert(dir + u"/tool-cert.pem"_s), key(dir + u"/tool-key.pem"_s);
    ASSERT_TRUE(cert.open(QIODevice::WriteOnly));
    cert.write(made.certificatePem());
    cert.close();
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(made.privateKeyPem());
    key.close();
    QProcess openssl;
    openssl.start(u"openssl"_s,
                  {u"pkcs12"_s, u"-export"_s, u"-legacy"_s, u"-in"_s, cert.fileName(), u"-inkey"_s,
                   key.fileName(), u"-passout"_s, u"pass:windows"_s, u"-out"_s,
                   dir + u"/tool.pfx"_s});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    QFile::remove(key.fileName());
    QFile pfx(dir + u"/tool.pfx"_s);
    ASSERT_TRUE(pfx.open(QIODevice::ReadOnly));
    const A1Certificate read = A1Certificate::fromPkcs12(pfx.readAll(), "windows");
    EXPECT_EQ(read.certificateDer(), made.certificateDer());
    EXPECT_TRUE(read.check(kUnitCnpj, QDateTime::currentDateTimeUtc()).accepted);
}
