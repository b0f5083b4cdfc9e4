#include "sefaz_sim_support.h"

#include "nfce_test_support.h"

#include "models/json.h"
#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/xml_signer.h"
#include "services/settings.h"
#include "support/coro.h"
#include "support/process_control.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QSslCertificate>

#include <csignal>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace balcor::test {

using namespace balcor::nfce;

const QString &certificateDir()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        QProcess process;
        process.start(QStringLiteral(SEFAZ_SIM_EXE),
                      {u"--gerar-certificados"_s, dir.path(), u"--cnpj"_s, SimCnpj, u"--senha"_s,
                       QString::fromUtf8(SimPassword)});
        return process.waitForFinished(60000) && process.exitCode() == 0;
    }();
    if (!made)
        throw std::runtime_error("balcor-sefaz-sim --gerar-certificados failed");
    static const QString path = dir.path();
    return path;
}

const A1Certificate &shopCertificate()
{
    static const A1Certificate a1
            = A1Certificate::fromPkcs12(readFile(certificateDir() + u"/a1.pfx"_s), SimPassword);
    return a1;
}

Sim::Sim(const QStringList &extra, const QString &stateDir, const QStringList &csc)
{
    m_stateDir = stateDir.isEmpty() ? m_state.path() : stateDir;
    // Its warnings land in the test's output, beside the failure they explain.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(SEFAZ_SIM_EXE),
                    QStringList {u"--certificados"_s, certificateDir(), u"--estado"_s, m_stateDir}
                            + csc + extra);
    if (!m_process.waitForStarted(10000))
        throw std::runtime_error("the stand-in does not start");
    while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) { }
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    if (!line.startsWith(u"listening on https://127.0.0.1:"_s))
        throw std::runtime_error("unexpected first line: " + line.toStdString());
    url = QUrl(line.mid(13));
}

Sim::~Sim()
{
    stop();
}

int Sim::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitCode();
    // Nothing listens on its port once this returns: a stand-in that cannot be asked to end (a
    // console program on Windows has no SIGTERM) or does not end when asked is killed.
    if (!sendTerminationSignal(m_process, SIGTERM) || !m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
        return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QList<QByteArray> Sim::requests() const
{
    QList<QByteArray> out;
    const QDir dir(m_stateDir + u"/pedidos"_s);
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        const QByteArray bytes = readFile(dir.filePath(name));
        out += bytes.mid(bytes.indexOf("\r\n\r\n") + 4);
    }
    return out;
}

qsizetype Sim::authorisedCount() const
{
    return QDir(m_stateDir + u"/autorizadas"_s).entryList(QDir::Files).size();
}

SefazEndpoint Sim::endpoint(int deadlineMs) const
{
    SefazEndpoint e;
    e.baseUrl = url;
    e.extraTrust = QSslCertificate::fromPath(certificateDir() + u"/ca.pem"_s);
    e.connectTimeoutMs = 10000;
    e.deadlineMs = deadlineMs;
    return e;
}

Json readData(const QString &name)
{
    const Json json = Json::parse(readFile(testDataDir() + u"/nfce/"_s + name));
    for (const char *key : {"sale", "company"})
        if (json.is_object() && json.contains(key))
            return json.at(key);
    return json;
}

QByteArray makeNote(qint64 number, int cNF, const std::optional<QString> &contingency)
{
    Settings settings = Settings::defaults();
    settings.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
    // The layout before the IBS/CBS groups, whatever day the tests run (the groups' notes are
    // built by their own tests).
    settings.nfceIbsCbsSince = QDate(9999, 12, 31);
    Sale sale = Sale::fromJson(readData(u"venda.json"_s));
    NoteRequest request;
    request.serie = 3;
    request.number = number;
    request.cNF = cNF;
    QDateTime now = QDateTime::currentDateTimeUtc().toOffsetFromUtc(-3 * 3600);
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    request.issuedAt = now;
    if (contingency)
        request.contingency = Contingency {now, *contingency};
    return NoteIssuer::issue(sale, Unit::fromJson(readData(u"unit.json"_s)),
                             productsFromJsonArray(readData(u"products.json"_s).at("products")),
                             settings, request, shopCertificate())
            .xml;
}

QByteArray resigned(QByteArray note, const std::function<void(QByteArray &)> &change)
{
    const qsizetype at = note.indexOf("<Signature");
    note.truncate(at);
    note += "</NFe>";
    change(note);
    return XmlSigner::sign(note, "infNFe", shopCertificate());
}

QByteArray replaced(QByteArray text, const char *pattern, const QString &with)
{
    const QRegularExpression expression(QString::fromLatin1(pattern));
    return QString::fromUtf8(text).replace(expression, with).toUtf8();
}

QString dhEmi(int secondsFromNow)
{
    return QDateTime::currentDateTimeUtc()
            .addSecs(secondsFromNow)
            .toOffsetFromUtc(-3 * 3600)
            .toString(Qt::ISODate);
}

SefazResult authorise(const Sim &sim, const QByteArray &note, int deadlineMs)
{
    SefazClient client(shopCertificate(), sim.endpoint(deadlineMs));
    const auto outcome = run(client.authorise(note));
    outcome.rethrow();
    return *outcome.value;
}

QString keyOf(const QByteArray &note)
{
    return QString::fromLatin1(note.mid(note.indexOf("Id=\"NFe") + 7, 44));
}

QByteArray messageOf(const QByteArray &request, const char *name)
{
    const QByteArray open = QByteArray("<") + name;
    const qsizetype from = request.indexOf(open);
    const QByteArray end = QByteArray("</") + name + '>';
    return request.mid(from, request.indexOf(end) + end.size() - from);
}

void expectValidRequests(const Sim &sim)
{
    struct Kind
    {
        const char *message;
        QString schema;
        const char *signedElement; // nullptr: not signed
    };
    for (const QByteArray &request : sim.requests()) {
        // Each event kind has its own schema.
        const QString eventSchema = request.contains("<tpEvento>110112</tpEvento>")
                ? u"envEventoCancSubst_v1.00.xsd"_s
                : u"envEventoCancNFe_v1.00.xsd"_s;
        for (const Kind &kind : {Kind {"enviNFe", u"enviNFe_v4.00.xsd"_s, "infNFe"},
                                 Kind {"consSitNFe", u"consSitNFe_v4.00.xsd"_s, nullptr},
                                 Kind {"consStatServ", u"consStatServ_v4.00.xsd"_s, nullptr},
                                 Kind {"envEvento", eventSchema, "infEvento"}}) {
            const QByteArray open = QByteArray("<") + kind.message + ' ';
            if (!request.contains(open))
                continue;
            const QByteArray message = messageOf(request, kind.message);
            EXPECT_EQ(nfeSchemaErrors(message, kind.schema).toStdString(), "") << kind.message;
            if (kind.signedElement) {
                QString output;
                EXPECT_EQ(xmlsecVerify(message, certificateDir() + u"/ca.pem"_s, &output,
                                       kind.signedElement),
                          0)
                        << kind.message << ": " << output.toStdString();
            }
        }
    }
}

} // namespace balcor::test
