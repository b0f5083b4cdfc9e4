// One note's authorisation round trip against the SEFAZ stand-in on loopback (TLS with client
// certificates, the stand-in's schema, signature and QR code checks included), and the client's
// own share of it: the TLS handshake (a call on a new connection against one on a warm
// connection), building the request, its TLS settings and reading the answer, each timed alone.
//   build/dev/bench/bench_sefaz --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The stand-in makes its own CA and the shop's A1 at start; every authorised note is a new number.

#include "fiscal_inputs.h"
#include "models/json.h"
#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/sefaz_client.h"
#include "services/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

using namespace balcor;
using namespace balcor::nfce;

namespace {

const QString Cnpj = QStringLiteral("61099008000222");

class Fixture : public bench::NfceInputs
{
public:
    Fixture()
    {
        QProcess make;
        make.start(QStringLiteral(SEFAZ_SIM_EXE),
                   {QStringLiteral("--gerar-certificados"), m_certs.path(),
                    QStringLiteral("--cnpj"), Cnpj, QStringLiteral("--senha"),
                    QStringLiteral("bench")});
        if (!make.waitForFinished(60000) || make.exitCode() != 0)
            throw std::runtime_error("balcor-sefaz-sim --gerar-certificados failed");
        m_sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_sim.start(QStringLiteral(SEFAZ_SIM_EXE),
                    {QStringLiteral("--certificados"), m_certs.path(), QStringLiteral("--estado"),
                     m_state.path(), QStringLiteral("--csc"),
                     Cnpj + QStringLiteral(":2:FEDCBA9876543210")});
        while (!m_sim.canReadLine() && m_sim.waitForReadyRead(20000)) { }
        const QString line = QString::fromUtf8(m_sim.readLine()).trimmed();
        if (!line.startsWith(QStringLiteral("listening on ")))
            throw std::runtime_error("the stand-in does not listen");
        endpoint.baseUrl = QUrl(line.mid(13));
        endpoint.extraTrust = QSslCertificate::fromPath(m_certs.filePath(QStringLiteral("ca.pem")));
        QFile a1(m_certs.filePath(QStringLiteral("a1.pfx")));
        if (!a1.open(QIODevice::ReadOnly))
            throw std::runtime_error("no a1.pfx");
        certificate = A1Certificate::fromPkcs12(a1.readAll(), "bench");
    }
    ~Fixture()
    {
        m_sim.terminate();
        m_sim.waitForFinished(10000);
    }

    /// A signed note of the test sale with a number not used before, issued now.
    QByteArray nextNote()
    {
        Sale sale = Sale::fromJson(bench::readJson("tests/data/nfce/venda.json", "sale"));
        NoteRequest request;
        request.serie = 7;
        request.number = ++m_number;
        request.cNF = 12345678;
        QDateTime now = QDateTime::currentDateTimeUtc().toOffsetFromUtc(-3 * 3600);
        now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
        request.issuedAt = now;
        return NoteIssuer::issue(sale, unit, catalogue, settings, request, *certificate).xml;
    }

    SefazEndpoint endpoint;
    std::optional<A1Certificate> certificate;

private:
    QTemporaryDir m_certs;
    QTemporaryDir m_state;
    QProcess m_sim;
    qint64 m_number = 0;
};

Fixture &fixture()
{
    static Fixture instance;
    return instance;
}

// Runs a call to its end; QCoro::waitFor alone never returns when the task throws.
SefazResult wait(QCoro::Task<SefazResult> task)
{
    auto wrapper = [](QCoro::Task<SefazResult> inner) -> QCoro::Task<SefazResult> {
        SefazResult result;
        try {
            result = co_await std::move(inner);
        } catch (const std::exception &e) {
            result.detail = QString::fromUtf8(e.what());
        }
        co_return result;
    };
    return QCoro::waitFor(wrapper(std::move(task)));
}

// The round trip of one note on a new connection, as the counter sends a sale's note.
void BM_AuthoriseRoundTrip(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray note = f.nextNote();
        state.ResumeTiming();
        SefazClient client(*f.certificate, f.endpoint);
        const SefazResult result = wait(client.authorise(note));
        if (result.answer.cStat != 100) {
            state.SkipWithError(result.answer.xMotivo.toUtf8().constData());
            break;
        }
    }
}
BENCHMARK(BM_AuthoriseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on a connection already open: the round trip without the handshake.
void BM_AuthoriseWarmConnection(benchmark::State &state)
{
    Fixture &f = fixture();
    SefazClient client(*f.certificate, f.endpoint);
    wait(client.status());
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray note = f.nextNote();
        state.ResumeTiming();
        const SefazResult result = wait(client.authorise(note));
        if (result.answer.cStat != 100) {
            state.SkipWithError(result.answer.xMotivo.toUtf8().constData());
            break;
        }
    }
}
BENCHMARK(BM_AuthoriseWarmConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// A status call on a new connection (TLS handshake with the client certificate) and on a warm
// one: the difference is the handshake's share.
void BM_StatusNewConnection(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        SefazClient client(*f.certificate, f.endpoint);
        if (wait(client.status()).answer.cStat != 107) {
            state.SkipWithError("status did not answer 107");
            break;
        }
    }
}
BENCHMARK(BM_StatusNewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusWarmConnection(benchmark::State &state)
{
    Fixture &f = fixture();
    SefazClient client(*f.certificate, f.endpoint);
    wait(client.status());
    for (auto _ : state) {
        if (wait(client.status()).answer.cStat != 107) {
            state.SkipWithError("status did not answer 107");
            break;
        }
    }
}
BENCHMARK(BM_StatusWarmConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building one authorisation request: enviNFe around the signed note and the SOAP body.
void BM_BuildAuthorisationRequest(benchmark::State &state)
{
    const QByteArray note = fixture().nextNote();
    for (auto _ : state)
        benchmark::DoNotOptimize(SefazClient::soapRequest(QStringLiteral("NFeAutorizacao4"),
                                                          SefazClient::authorisationMessage(note)));
}
BENCHMARK(BM_BuildAuthorisationRequest)->Unit(benchmark::kMicrosecond);

// The TLS settings every request carries: the A1 read into Qt's types, the system's roots and
// ICP-Brasil's.
void BM_TlsConfiguration(benchmark::State &state)
{
    Fixture &f = fixture();
    SefazClient client(*f.certificate, f.endpoint);
    for (auto _ : state)
        benchmark::DoNotOptimize(client.tlsConfiguration());
}
BENCHMARK(BM_TlsConfiguration)->Unit(benchmark::kMicrosecond);

// Reading the state's answer to an authorisation: the SOAP envelope, retEnviNFe and protNFe.
void BM_ReadAuthorisationAnswer(benchmark::State &state)
{
    const QByteArray answer
            = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://"
              "www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg xmlns=\"http://"
              "www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\"><retEnviNFe versao=\"4.00\" "
              "xmlns=\"http://www.portalfiscal.inf.br/nfe\"><tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_"
              "009_V400</verAplic><cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35"
              "</cUF><dhRecbto>2026-12-16T10:20:31-03:00</dhRecbto><protNFe versao=\"4.00\">"
              "<infProt><tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_009_V400</verAplic><chNFe>"
              "35261261099008000222650030000001011234567812</chNFe><dhRecbto>2026-12-16T10:20:31"
              "-03:00</dhRecbto><nProt>135260000000001</nProt><digVal>WOVjLhRWkiqN+C1FMJMARi9d8x"
              "g=</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt>"
              "</protNFe></retEnviNFe></nfeResultMsg></soap:Body></soap:Envelope>";
    for (auto _ : state) {
        SefazAnswer read;
        if (!SefazClient::readAnswer(answer, "retEnviNFe", &read) || read.cStat != 100) {
            state.SkipWithError("the answer does not read");
            break;
        }
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadAuthorisationAnswer)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
