#pragma once

// What the tests that talk to the real stand-in share: its certificates (made once, by the
// stand-in itself), one stand-in process per test with its own state folder, notes of the test
// sale signed with the stand-in's A1, and the independent checks of every request it kept.

#include "models/json.h"
#include "services/nfce/a1_certificate.h"
#include "services/nfce/sefaz_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <optional>

namespace balcor::test {

inline const QString SimCnpj = QStringLiteral("61099008000222");
inline const QByteArray SimPassword = "senha-do-a1";
/// The CSC of the test unit (unit.json), registered with the stand-in as the state holds it.
inline const QStringList UnitCsc {QStringLiteral("--csc"),
                                  SimCnpj + QStringLiteral(":2:FEDCBA9876543210")};

/// The folder with the stand-in's CA (ca.pem), its server certificate and the shop's a1.pfx.
const QString &certificateDir();
/// The shop's A1 the stand-in made, for SimCnpj.
const nfce::A1Certificate &shopCertificate();

/// One stand-in process with its own state folder (or a given one), stopped with SIGTERM.
class Sim
{
public:
    /// `csc`: the CSC options; the test unit's unless a case is about them.
    explicit Sim(const QStringList &extra = {}, const QString &stateDir = {},
                 const QStringList &csc = UnitCsc);
    ~Sim();
    /// SIGTERM; the exit code, -1 when it did not exit normally.
    int stop();
    /// Bodies of the requests the stand-in kept, in arrival order.
    QList<QByteArray> requests() const;
    qsizetype authorisedCount() const;
    QString stateDir() const { return m_stateDir; }
    nfce::SefazEndpoint endpoint(int deadlineMs = 20000) const;
    QUrl url;

private:
    QTemporaryDir m_state;
    QString m_stateDir;
    QProcess m_process;
};

/// A record of tests/data/nfce (venda.json, unit.json, products.json), out of its wrapper.
Json readData(const QString &name);
/// A note of the test sale, signed with the stand-in's A1, issued now (in contingency, tpEmis 9,
/// when a justification is given), in the layout before the IBS/CBS groups.
QByteArray makeNote(qint64 number, int cNF = 12345678,
                    const std::optional<QString> &contingency = std::nullopt);
/// The note changed by `change` and signed again, so that only the change is wrong.
QByteArray resigned(QByteArray note, const std::function<void(QByteArray &)> &change);
QByteArray replaced(QByteArray text, const char *pattern, const QString &with);
/// A dhEmi `secondsFromNow` away, with SP's offset.
QString dhEmi(int secondsFromNow);
nfce::SefazResult authorise(const Sim &sim, const QByteArray &note, int deadlineMs = 20000);
QString keyOf(const QByteArray &note);
/// The message `name` inside a kept SOAP request.
QByteArray messageOf(const QByteArray &request, const char *name);
/// Every request the stand-in kept validates against its schema (libxml2), and each signed one
/// verifies with the xmlsec1 tool against the stand-in's CA (GoogleTest expectations).
void expectValidRequests(const Sim &sim);

} // namespace balcor::test
