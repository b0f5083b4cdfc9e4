#include "cfe_writer.h"

#include "access_key.h"
#include "codec.h"
#include "fixed_point.h"

#include <cstring>
#include <sstream>

namespace balcor::satemu {

namespace {

std::string sixDigits(int number)
{
    std::string text = std::to_string(number);
    return std::string(text.size() < 6 ? 6 - text.size() : 0, '0') + text;
}

// Deterministic stand-in for an RSA-2048 signature: 256 bytes from a SHA-256 chain, which in
// Base64 gives the 344 characters (with the "==" ending) of a real one.
std::string pseudoSignature(const std::string &seed)
{
    std::string bytes;
    for (int block = 0; bytes.size() < 256; ++block) {
        const auto digest = sha256(seed + '#' + std::to_string(block));
        bytes.append(reinterpret_cast<const char *>(digest.data()), digest.size());
    }
    bytes.resize(256);
    return base64Encode(bytes);
}

pugi::xml_node add(pugi::xml_node parent, const char *name, const std::string &text)
{
    pugi::xml_node node = parent.append_child(name);
    node.text().set(text.c_str());
    return node;
}

void addIfSet(pugi::xml_node parent, const char *name, const std::string &text)
{
    if (!text.empty())
        add(parent, name, text);
}

void copyIfPresent(pugi::xml_node target, pugi::xml_node source)
{
    if (source)
        target.append_copy(source);
}

std::string cashRegister(const EmulatorConfig &config, pugi::xml_node ide)
{
    return config.cashRegister.empty() ? std::string(ide.child("numeroCaixa").text().as_string())
                                       : config.cashRegister;
}

// The ide children that a sale and a cancellation share, up to and including dEmi/hEmi/cDV.
void addIdeHead(pugi::xml_node ide, const EmulatorConfig &config, const Emission &emission)
{
    add(ide, "cUF", "35");
    add(ide, "cNF", emission.randomCode);
    add(ide, "mod", "59");
    add(ide, "nserieSAT", config.serial);
    add(ide, "nCFe", emission.number);
    add(ide, "dEmi", emission.time.date());
    add(ide, "hEmi", emission.time.time());
    add(ide, "cDV", emission.key.substr(43));
}

void addSignature(pugi::xml_node root, pugi::xml_node info, const std::string &id)
{
    std::ostringstream signedPart;
    info.print(signedPart, "", pugi::format_raw);
    const auto digest = sha256(signedPart.str());

    pugi::xml_node signature = root.append_child("Signature");
    signature.append_attribute("xmlns") = "http://www.w3.org/2000/09/xmldsig#";
    pugi::xml_node signedInfo = signature.append_child("SignedInfo");
    signedInfo.append_child("CanonicalizationMethod").append_attribute("Algorithm")
            = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    signedInfo.append_child("SignatureMethod").append_attribute("Algorithm")
            = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    pugi::xml_node reference = signedInfo.append_child("Reference");
    reference.append_attribute("URI") = ("#" + id).c_str();
    pugi::xml_node transforms = reference.append_child("Transforms");
    transforms.append_child("Transform").append_attribute("Algorithm")
            = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
    transforms.append_child("Transform").append_attribute("Algorithm")
            = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    reference.append_child("DigestMethod").append_attribute("Algorithm")
            = "http://www.w3.org/2001/04/xmlenc#sha256";
    add(reference, "DigestValue",
        base64Encode(std::string(reinterpret_cast<const char *>(digest.data()), digest.size())));
    // Not a real signature: the emulator holds no certificate, and nothing should verify it.
    add(signature, "SignatureValue", pseudoSignature("SignatureValue:" + id));
}

std::string serialise(const pugi::xml_document &doc)
{
    std::ostringstream out;
    // One line, as devices return it.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

pugi::xml_node startDocument(pugi::xml_document &doc, const char *rootName)
{
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    return doc.append_child(rootName);
}

void addIssuerAddress(pugi::xml_node emit, const EmulatorConfig &config)
{
    add(emit, "xNome", config.issuerName);
    addIfSet(emit, "xFant", config.issuerTradeName);
    pugi::xml_node address = emit.append_child("enderEmit");
    add(address, "xLgr", config.issuerStreet);
    addIfSet(address, "nro", config.issuerNumber);
    addIfSet(address, "xCpl", config.issuerComplement);
    add(address, "xBairro", config.issuerDistrict);
    add(address, "xMun", config.issuerCity);
    add(address, "CEP", config.issuerCep);
}

void addItemValue(pugi::xml_node prod, const ItemAmounts &item)
{
    add(prod, "vItem", formatCents(item.net));
    if (item.apportionedDiscount != 0)
        add(prod, "vRatDesc", formatCents(item.apportionedDiscount));
    if (item.apportionedSurcharge != 0)
        add(prod, "vRatAcr", formatCents(item.apportionedSurcharge));
}

// prod as sent, with the values the device computes put in their places of the output layout:
// vProd after vUnCom, vItem (and the apportioned shares) after vOutro, before obsFiscoDet.
void addProduct(pugi::xml_node det, pugi::xml_node inputProd, const ItemAmounts &item)
{
    pugi::xml_node prod = det.append_child("prod");
    bool itemValueWritten = false;
    for (pugi::xml_node child : inputProd.children()) {
        if (!itemValueWritten && std::strcmp(child.name(), "obsFiscoDet") == 0) {
            addItemValue(prod, item);
            itemValueWritten = true;
        }
        prod.append_copy(child);
        if (std::strcmp(child.name(), "vUnCom") == 0)
            add(prod, "vProd", formatCents(item.gross));
    }
    if (!itemValueWritten)
        addItemValue(prod, item);
}

} // namespace

Emission Emission::make(const EmulatorConfig &config, const std::string &issuerCnpj, int number,
                        const CivilTime &time)
{
    Emission emission;
    emission.time = time;
    emission.number = sixDigits(number);
    const auto digest = sha256("cNF:" + config.serial + ':' + emission.number + ':' + time.stamp());
    const std::uint32_t code
            = (std::uint32_t(digest[0]) << 16 | std::uint32_t(digest[1]) << 8 | digest[2])
            % 1000000;
    emission.randomCode = sixDigits(static_cast<int>(code));
    emission.key = composeAccessKey({"35", time.yearMonth(), issuerCnpj, config.serial,
                                     emission.number, emission.randomCode});
    return emission;
}

void Emission::sign(const std::string &total, const std::string &customer)
{
    qrSignature = pseudoSignature(key + '|' + time.stamp() + '|' + total + '|' + customer);
}

std::string writeAuthorisedSale(const pugi::xml_document &input, const SaleAmounts &amounts,
                                const EmulatorConfig &config, const Emission &emission)
{
    const pugi::xml_node in = input.child("CFe").child("infCFe");
    const pugi::xml_node inIde = in.child("ide");
    const pugi::xml_node inEmit = in.child("emit");
    const std::string id = "CFe" + emission.key;

    pugi::xml_document doc;
    pugi::xml_node root = startDocument(doc, "CFe");
    pugi::xml_node info = root.append_child("infCFe");
    info.append_attribute("Id") = id.c_str();
    info.append_attribute("versao") = "0.07";
    info.append_attribute("versaoDadosEnt") = in.attribute("versaoDadosEnt").value();
    info.append_attribute("versaoSB") = config.softwareVersion.c_str();

    pugi::xml_node ide = info.append_child("ide");
    addIdeHead(ide, config, emission);
    add(ide, "tpAmb", config.environment);
    ide.append_copy(inIde.child("CNPJ"));
    ide.append_copy(inIde.child("signAC"));
    add(ide, "assinaturaQRCODE", emission.qrSignature);
    add(ide, "numeroCaixa", cashRegister(config, inIde));

    pugi::xml_node emit = info.append_child("emit");
    emit.append_copy(inEmit.child("CNPJ"));
    addIssuerAddress(emit, config);
    emit.append_copy(inEmit.child("IE"));
    copyIfPresent(emit, inEmit.child("IM"));
    add(emit, "cRegTrib", config.issuerRegime);
    copyIfPresent(emit, inEmit.child("cRegTribISSQN"));
    copyIfPresent(emit, inEmit.child("indRatISSQN"));

    info.append_copy(in.child("dest"));
    copyIfPresent(info, in.child("entrega"));

    for (const ItemAmounts &item : amounts.items) {
        pugi::xml_node det = info.append_child("det");
        det.append_copy(item.det.attribute("nItem"));
        for (pugi::xml_node child : item.det.children()) {
            if (std::strcmp(child.name(), "prod") == 0)
                addProduct(det, child, item);
            else
                det.append_copy(child);
        }
    }

    // Tax amounts are not computed: the emulator only knows what the application sends, and the
    // application's receipts do not print them.
    pugi::xml_node total = info.append_child("total");
    pugi::xml_node icms = total.append_child("ICMSTot");
    add(icms, "vICMS", "0.00");
    add(icms, "vProd", formatCents(amounts.gross));
    add(icms, "vDesc", formatCents(amounts.discount));
    add(icms, "vPIS", "0.00");
    add(icms, "vCOFINS", "0.00");
    add(icms, "vPISST", "0.00");
    add(icms, "vCOFINSST", "0.00");
    add(icms, "vOutro", formatCents(amounts.other));
    add(total, "vCFe", formatCents(amounts.total));
    copyIfPresent(total, in.child("total").child("DescAcrEntr"));
    copyIfPresent(total, in.child("total").child("vCFeLei12741"));

    pugi::xml_node pgto = info.append_child("pgto");
    for (pugi::xml_node mp : in.child("pgto").children("MP"))
        pgto.append_copy(mp);
    add(pgto, "vTroco", formatCents(amounts.change));

    copyIfPresent(info, in.child("infAdic"));
    addSignature(root, info, id);
    return serialise(doc);
}

std::string writeAuthorisedCancel(const pugi::xml_document &authorisedSale,
                                  const pugi::xml_document &cancelInput,
                                  const EmulatorConfig &config, const Emission &emission)
{
    const pugi::xml_node sale = authorisedSale.child("CFe").child("infCFe");
    const pugi::xml_node saleIde = sale.child("ide");
    const pugi::xml_node saleEmit = sale.child("emit");
    const pugi::xml_node in = cancelInput.child("CFeCanc").child("infCFe");
    const pugi::xml_node inIde = in.child("ide");
    const std::string id = "CFe" + emission.key;

    pugi::xml_document doc;
    pugi::xml_node root = startDocument(doc, "CFeCanc");
    pugi::xml_node info = root.append_child("infCFe");
    info.append_attribute("Id") = id.c_str();
    info.append_attribute("chCanc") = sale.attribute("Id").value();
    info.append_attribute("versao") = "0.07";

    // The emission time of the cancelled sale comes first; ide then carries the cancellation's.
    info.append_copy(saleIde.child("dEmi"));
    info.append_copy(saleIde.child("hEmi"));

    pugi::xml_node ide = info.append_child("ide");
    addIdeHead(ide, config, emission);
    ide.append_copy(inIde.child("CNPJ"));
    ide.append_copy(inIde.child("signAC"));
    add(ide, "assinaturaQRCODE", emission.qrSignature);
    add(ide, "numeroCaixa", cashRegister(config, inIde));

    pugi::xml_node emit = info.append_child("emit");
    for (const char *name : {"CNPJ", "xNome", "xFant", "enderEmit", "IE", "IM"})
        copyIfPresent(emit, saleEmit.child(name));

    pugi::xml_node dest = info.append_child("dest");
    for (const char *name : {"CNPJ", "CPF"}) {
        if (const pugi::xml_node customer = sale.child("dest").child(name);
            customer && *customer.text().as_string())
            dest.append_copy(customer);
    }

    pugi::xml_node total = info.append_child("total");
    total.append_copy(sale.child("total").child("vCFe"));

    addSignature(root, info, id);
    return serialise(doc);
}

} // namespace balcor::satemu
