#include "services/sat_call.h"

#include "models/errors.h"
#include "services/api_service.h"
#include "services/nfc_service.h"
#include "services/off_thread.h"

#include <QThreadPool>

#include <algorithm>
#include <optional>

namespace balcor {

using namespace Qt::StringLiterals;

namespace {

bool allDigits(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= u'0' && c <= u'9';
    });
}

} // namespace

QThreadPool *SatCall::deviceThread()
{
    // One thread: calls queue behind each other.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return pool;
}

QCoro::Task<SatAnswer> SatCall::run(std::function<SatAnswer()> call)
{
    auto future = startOffThread(std::move(call), deviceThread());
    co_return takeResult(co_await future);
}

QString SatCall::refusalText(const SatAnswer &answer)
{
    const QString code = answer.value(u"EEEEE");
    QString message = answer.value(u"mensagem");
    const std::optional<QString> cccc = answer.find(u"CCCC");
    // Some libraries leave CCCC out: their message sits where CCCC belongs.
    if (cccc && !allDigits(*cccc) && (message.isEmpty() || !answer.contains(u"mensagem")))
        message = *cccc;
    if (code.isEmpty())
        return u"SAT: resposta sem código de retorno"_s;
    // The rejection code is what tells one refusal from another (1408, 1999, ...): support needs
    // it, and the device's message alone says only "Erro de validação do conteúdo". 0000 is the
    // code of "no rejection".
    QString text = u"SAT: "_s + code;
    if (cccc && allDigits(*cccc) && *cccc != u"0000"_s)
        text += u" ("_s + *cccc + u")"_s;
    if (!message.isEmpty())
        text += u" - "_s + message;
    return text;
}

QString SatCall::noticeFor(const std::exception &error)
{
    if (const auto *fiscal = dynamic_cast<const FiscalError *>(&error))
        return fiscal->notice();
    if (const auto *sat = dynamic_cast<const SatError *>(&error)) {
        switch (sat->reason()) {
        case SatError::Reason::NoUnit:
            return u"Erro. Nenhuma unidade conectada; entre novamente no sistema."_s;
        case SatError::Reason::LibraryNotFound:
            return u"Erro no SAT: "_s + sat->message() + u"."_s;
        case SatError::Reason::MissingFunction:
            return u"Erro no SAT: a biblioteca do SAT instalada não é compatível."_s;
        case SatError::Reason::NullAnswer:
            return u"Erro no SAT: o SAT não devolveu resposta."_s;
        case SatError::Reason::TooManyFields:
            return u"Erro no SAT: a resposta do SAT não pôde ser lida."_s;
        case SatError::Reason::NoAccessKey:
            return u"Erro. A venda não tem chave de acesso do cupom."_s;
        case SatError::Reason::BadDocument:
            return u"Erro no SAT: o documento devolvido pelo SAT não pôde ser lido."_s;
        }
    }
    if (const auto *document = dynamic_cast<const DocumentError *>(&error)) {
        switch (document->reason()) {
        case DocumentError::Reason::NoUnit:
            return u"Erro. Nenhuma unidade conectada; entre novamente no sistema."_s;
        case DocumentError::Reason::NoCatalogue:
            return u"Erro. O catálogo de produtos não foi carregado; entre novamente no sistema."_s;
        case DocumentError::Reason::UnknownProduct:
            return u"Erro. O produto \""_s + document->itemName().value_or(QString())
                    + u"\" (item "_s
                    + (document->itemId() ? QString::number(*document->itemId()) : u"sem código"_s)
                    + u") da linha "_s + QString::number(document->lineNumber())
                    + u" não está no catálogo de produtos."_s;
        case DocumentError::Reason::BadCustomerTaxId:
        case DocumentError::Reason::BadPaymentCode:
        case DocumentError::Reason::UnsupportedTaxCode:
        case DocumentError::Reason::NoSoftwareHouseCnpj:
        case DocumentError::Reason::AlphanumericCnpj:
            // Refused before the device: the error's text is the notice itself.
            return QString::fromUtf8(document->what());
        }
    }
    if (dynamic_cast<const NetworkError *>(&error))
        return u"Erro. Sem conexão com o servidor; verifique a internet."_s;
    if (dynamic_cast<const ApiError *>(&error))
        return u"Erro. O servidor recusou a operação."_s;
    if (dynamic_cast<const FormatError *>(&error) || dynamic_cast<const TypeError *>(&error))
        return u"Erro. Resposta ilegível."_s;
    return u"Erro inesperado: "_s + QString::fromUtf8(error.what());
}

QString SatCall::noticeForCurrent()
{
    try {
        throw;
    } catch (const std::exception &e) {
        return noticeFor(e);
    } catch (...) {
        return u"Erro inesperado."_s;
    }
}

} // namespace balcor
