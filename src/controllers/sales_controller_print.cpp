// The receipt print flow of the sales screen: the "Imprimir Cupom Fiscal" button of the details
// dialog, and the print that follows an emission.

#include "controllers/printer_controller.h"
#include "controllers/sales_controller.h"
#include "services/escpos_writer.h"
#include "services/raw_printer.h"

#include <QDebug>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace balcor {

QCoro::Task<> SalesController::printCfe(SalePtr sale, QString printedNotice)
{
    QPointer<SalesController> self(this);
    Navigation &nav = navigation();
    // The receipt comes out of the printer beside the till: the dialog gets out of the way first.
    nav.closeSaleDetails();

    std::optional<ReceiptDocument> document = sale && sale->authorizationXml
            ? PrinterController::parseXml(*sale->authorizationXml)
            : std::nullopt;
    if (!document) {
        qWarning().noquote() << "balcor: sale" << (sale && sale->id ? *sale->id : 0)
                             << (sale && sale->authorizationXml
                                         ? "has an authorised document that cannot be read"
                                         : "has no authorised document to print");
        nav.showNotice(u"Erro ao processar o XML do Cupom Fiscal."_s);
        co_return;
    }

    // A cancelled document's receipt says so: it must never pass for a valid one.
    document->cancelled = sale->isCancelled();
    if (sale->canceledAt && sale->canceledAt->isValid())
        document->cancelledAt = sale->canceledAt->toLocal().toQDateTime().toString(
                QStringLiteral("dd/MM/yyyy HH:mm:ss"));

    QString failure;
    // The receipt's time comes from the controller's clock, like every time the screen shows.
    const QDateTime printedAt = now().toLocal().toQDateTime();
    PrinterController printer;
    try {
        // An NFC-e prints as its DANFE, with the consultation address and the protocol the
        // consumer needs; a CF-e as the receipt it always had.
        QCoro::Task<> print = printer.printReceipt(*sale->authorizationXml, *document, printedAt);
        co_await std::move(print);
    } catch (const PrintJobError &e) {
        qWarning().noquote() << "balcor: the receipt print job failed:" << e.message() << "-"
                             << e.detail();
        failure = u"Exception: "_s + e.message();
    } catch (const ReceiptError &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (printedNotice.isEmpty())
        printedNotice = u"Cupom Fiscal impresso com sucesso."_s;
    nav.showNotice(failure.isNull() ? printedNotice
                                    : u"Erro ao imprimir Cupom Fiscal: "_s + failure);
}

} // namespace balcor
