#include "sat_device.h"

#include "access_key.h"
#include "cfe_writer.h"
#include "codec.h"
#include "device_state.h"
#include "fixed_point.h"
#include "sale_rules.h"
#include "xml_checker.h"

#include <pugixml.hpp>

#include <iostream>

namespace balcor::satemu {

namespace {

constexpr std::size_t MaxDocumentBytes = std::size_t {1500} * 1024;
constexpr std::int64_t CancelWindowSeconds = std::int64_t {30} * 60;

void diagnostic(Function function, int session, const std::string &what)
{
    std::cerr << "sat-emulator: " << functionName(function) << " session " << session << ": "
              << what << std::endl;
}

Answer sessionReused(Function function, int session)
{
    diagnostic(function, session, "session number used in the last 100 calls");
    return Answer::error(session, codePrefix(function) + "099", "0000",
                         "Número de sessão já utilizado");
}

Answer rejection(Function function, int session, const Rejected &rejected)
{
    const std::string code
            = codePrefix(function) + (function == Function::SendSale ? "010" : "007");
    diagnostic(function, session, code + "/" + rejected.code + ": " + rejected.what());
    return Answer::error(session, code, rejected.code, standardMessage(code));
}

Answer success(Function function, int session, const std::string &xml, const Emission &emission,
               const std::string &total, const std::string &customer)
{
    const std::string code = codePrefix(function) + "000";
    return Answer {{std::to_string(session), code, "0000", standardMessage(code), "", "",
                    base64Encode(xml), emission.time.stamp(), "CFe" + emission.key, total, customer,
                    emission.qrSignature}};
}

pugi::xml_document parse(std::string_view xml)
{
    pugi::xml_document doc;
    // Well-formedness was settled by the strict checker; entities are never expanded.
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8))
        throw Rejected("1999", "document not readable");
    return doc;
}

} // namespace

SatDevice::SatDevice(const EmulatorConfig &config)
    : m_config(config)
{ }

Answer SatDevice::sendSale(int session, std::string_view activationCode, std::string_view document)
{
    constexpr Function function = Function::SendSale;
    const StateStore store(m_config.stateDir);
    DeviceState state = store.load();
    if (state.sessionUsed(session))
        return sessionReused(function, session);
    state.rememberSession(session);

    Answer answer;
    std::optional<LastSale> replaced;
    std::string replacedCancel;
    if (activationCode != m_config.activationCode) {
        diagnostic(function, session, "wrong activation code");
        answer = Answer::error(session, "06001", "0000", standardMessage("06001"));
    } else if (document.size() > MaxDocumentBytes) {
        diagnostic(function, session, std::to_string(document.size()) + " bytes, above 1,500 KB");
        answer = Answer::error(session, "06005", "0000", standardMessage("06005"));
    } else {
        try {
            if (const auto problem
                = XmlChecker::check(document, m_config.xsdPath, m_config.schemaCheck))
                throw Rejected("1999", *problem);
            const pugi::xml_document input = parse(document);
            const SaleAmounts amounts = checkSale(input, m_config);

            const std::string issuerCnpj = input.child("CFe")
                                                   .child("infCFe")
                                                   .child("emit")
                                                   .child("CNPJ")
                                                   .text()
                                                   .as_string();
            Emission emission
                    = Emission::make(m_config, issuerCnpj, state.takeNextNumber(), m_config.now());
            const std::string total = formatCents(amounts.total);
            emission.sign(total, amounts.customer);
            const std::string xml = writeAuthorisedSale(input, amounts, m_config, emission);

            // The document first: a crash before the state is saved leaves an unused file, never
            // a state that points at a missing document.
            store.writeDocument(emission.key, xml);
            replaced = state.lastSale;
            replacedCancel = state.lastCancelKey;
            state.lastSale = LastSale {emission.key, emission.time.stamp(), total, amounts.customer,
                                       false};
            state.lastCancelKey.clear();
            answer = success(function, session, xml, emission, total, amounts.customer);
        } catch (const Rejected &rejected) {
            answer = rejection(function, session, rejected);
        }
    }
    store.writeAnswer(session, answer.text());
    store.save(state);
    // Only the last sale can be cancelled, so older documents are of no further use.
    if (replaced && replaced->key != state.lastSale->key)
        store.removeDocument(replaced->key);
    if (!replacedCancel.empty())
        store.removeDocument(replacedCancel);
    return answer;
}

Answer SatDevice::cancelLastSale(int session, std::string_view activationCode, std::string_view key,
                                 std::string_view document)
{
    constexpr Function function = Function::CancelLastSale;
    const StateStore store(m_config.stateDir);
    DeviceState state = store.load();
    if (state.sessionUsed(session))
        return sessionReused(function, session);
    state.rememberSession(session);

    Answer answer;
    if (activationCode != m_config.activationCode) {
        diagnostic(function, session, "wrong activation code");
        answer = Answer::error(session, "07001", "0000", standardMessage("07001"));
        store.writeAnswer(session, answer.text());
        store.save(state);
        return answer;
    }
    try {
        if (!key.starts_with("CFe") || !isValidAccessKey(key.substr(3)))
            throw Rejected("1270", "key argument \"" + std::string(key) + "\" is not a CF-e key");
        if (const auto problem = XmlChecker::check(document, {}))
            throw Rejected("1999", *problem);
        const pugi::xml_document input = parse(document);
        const pugi::xml_node info = input.child("CFeCanc").child("infCFe");
        if (!info)
            throw Rejected("1999", "root CFeCanc/infCFe missing");
        if (info.attribute("chCanc").as_string() != key)
            throw Rejected("1270",
                           std::string("chCanc ") + info.attribute("chCanc").as_string()
                                   + " differs from the key argument " + std::string(key));
        const pugi::xml_node ide = info.child("ide");
        if (ide.child("CNPJ").text().as_string() != m_config.softwareHouseCnpj)
            throw Rejected("1224",
                           std::string("software-house CNPJ ")
                                   + ide.child("CNPJ").text().as_string() + " is not "
                                   + m_config.softwareHouseCnpj);
        if (ide.child("signAC").text().as_string() != m_config.signAc)
            throw Rejected("1222", "signAC differs from the configured one");
        const pugi::xml_node dest = info.child("dest");
        if (dest.first_child())
            throw Rejected("1999", "dest of a cancellation must be empty");

        if (!state.lastSale || "CFe" + state.lastSale->key != key) {
            diagnostic(function, session, std::string(key) + " is not the last sale");
            answer = Answer::error(session, "07002", "0000", standardMessage("07002"));
        } else if (state.lastSale->cancelled) {
            throw Rejected("1218", "the last sale is already cancelled");
        } else {
            const CivilTime now = m_config.now();
            const auto saleTime = CivilTime::parseStamp(state.lastSale->stamp);
            if (!saleTime)
                throw StateError("state file: bad emission time of the last sale");
            const std::int64_t elapsed = now.toSeconds() - saleTime->toSeconds();
            if (elapsed > CancelWindowSeconds)
                throw Rejected("1210",
                               "sale of " + state.lastSale->stamp + " is " + std::to_string(elapsed)
                                       + " s old at " + now.stamp());

            pugi::xml_document sale;
            const std::string saleXml = store.readDocument(state.lastSale->key);
            if (!sale.load_buffer(saleXml.data(), saleXml.size()))
                throw StateError("authorised document of the last sale is damaged");
            const std::string issuerCnpj = sale.child("CFe")
                                                   .child("infCFe")
                                                   .child("emit")
                                                   .child("CNPJ")
                                                   .text()
                                                   .as_string();
            Emission emission = Emission::make(m_config, issuerCnpj, state.takeNextNumber(), now);
            emission.sign(state.lastSale->total, state.lastSale->customer);
            const std::string xml = writeAuthorisedCancel(sale, input, m_config, emission);
            store.writeDocument(emission.key, xml);
            state.lastSale->cancelled = true;
            state.lastCancelKey = emission.key;
            answer = success(function, session, xml, emission, state.lastSale->total,
                             state.lastSale->customer);
        }
    } catch (const Rejected &rejected) {
        answer = rejection(function, session, rejected);
    }
    store.writeAnswer(session, answer.text());
    store.save(state);
    return answer;
}

Answer SatDevice::query(int session)
{
    const StateStore store(m_config.stateDir);
    DeviceState state = store.load();
    if (state.sessionUsed(session))
        return sessionReused(Function::QueryDevice, session);
    state.rememberSession(session);
    store.removeAnswer(session);
    store.save(state);
    return Answer {{std::to_string(session), "08000", standardMessage("08000"), "", ""}};
}

Answer SatDevice::querySession(int session, std::string_view activationCode, int queried)
{
    constexpr Function function = Function::QuerySession;
    const StateStore store(m_config.stateDir);
    DeviceState state = store.load();
    if (state.sessionUsed(session))
        return sessionReused(function, session);
    // Looked up before this call's own session is remembered, which could push the oldest one
    // out of the device's memory.
    const std::optional<std::string> recorded = store.readAnswer(state, queried);
    state.rememberSession(session);

    Answer answer;
    if (activationCode != m_config.activationCode) {
        diagnostic(function, session, "wrong activation code");
        answer = Answer::error(session, "11001", "0000", standardMessage("11001"));
    } else if (!recorded) {
        diagnostic(function, session, "no answer recorded for session " + std::to_string(queried));
        answer = Answer::error(session, "11003", "0000", standardMessage("11003"));
    } else {
        answer = Answer::parse(*recorded);
    }
    store.removeAnswer(session);
    store.save(state);
    return answer;
}

} // namespace balcor::satemu
