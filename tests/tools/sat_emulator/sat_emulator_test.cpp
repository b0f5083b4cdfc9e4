// The SAT emulator seen from the application's side: the library is opened with dlopen, its
// exported functions are called with the vendor's signatures, and the device is configured
// through the file named by BALCOR_SAT_EMULATOR_CONFIG, rewritten between calls.

#include <QByteArray>
#include <QXmlStreamReader>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using SendFunction = char *(*)(int, char *, char *);
using CancelFunction = char *(*)(int, char *, char *, char *);
using QueryFunction = char *(*)(int);
using SessionQueryFunction = char *(*)(int, char *, int);

// The library as an application sees it: opened once, functions looked up by name.
struct Library
{
    void *handle = nullptr;
    SendFunction send = nullptr;
    CancelFunction cancel = nullptr;
    QueryFunction query = nullptr;
    SessionQueryFunction querySession = nullptr;

    static const Library &get()
    {
        static const Library library = [] {
            Library lib;
            lib.handle = dlopen(SAT_EMULATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (!lib.handle)
                return lib;
            lib.send = reinterpret_cast<SendFunction>(dlsym(lib.handle, "EnviarDadosVenda"));
            lib.cancel = reinterpret_cast<CancelFunction>(dlsym(lib.handle, "CancelarUltimaVenda"));
            lib.query = reinterpret_cast<QueryFunction>(dlsym(lib.handle, "ConsultarSAT"));
            lib.querySession = reinterpret_cast<SessionQueryFunction>(
                    dlsym(lib.handle, "ConsultarNumeroSessao"));
            return lib;
        }();
        return library;
    }
};

const std::string DefaultCode = "12345678";
const std::string SoftwareHouseCnpj = "16716114000172";
const std::string TestSignAc = "ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT";
const std::string ValidationError = "Erro de validação do conteúdo";
const std::string SessionNotFound = "11003|0000|Sessão não existe||";

std::vector<std::string> split(const std::string &answer)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(answer);
    while (std::getline(in, field, '|'))
        fields.push_back(field);
    if (!answer.empty() && answer.back() == '|')
        fields.emplace_back();
    return fields;
}

std::string readFile(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void replaceOnce(std::string &text, const std::string &from, const std::string &to)
{
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "fixture text not found: " << from;
    text.replace(at, from.size(), to);
}

// Check digit computed here, independently of the emulator's own code.
char checkDigit(const std::string &first43)
{
    int sum = 0;
    for (int i = 42, weight = 2; i >= 0; --i, weight = weight == 9 ? 2 : weight + 1)
        sum += (first43[static_cast<std::size_t>(i)] - '0') * weight;
    const int digit = 11 - sum % 11;
    return static_cast<char>('0' + (digit >= 10 ? 0 : digit));
}

bool keyCheckDigitHolds(const std::string &key)
{
    return key.size() == 44
            && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })
            && key[43] == checkDigit(key.substr(0, 43));
}

// A well-formed key of a sale this device never made.
const std::string StrangerKey = [] {
    const std::string first43 = "3524030823829900012959900004019000099123456";
    return "CFe" + first43 + checkDigit(first43);
}();

// nCFe of a success answer, read from its key (chaveConsulta); empty for any other answer.
std::string cfeNumber(const std::vector<std::string> &fields)
{
    return fields.size() == 12 && fields[8].size() == 47 ? fields[8].substr(3 + 31, 6) : "";
}

// Decodes as the application does: standard Base64, any stray character is an error.
std::optional<std::string> decodeBase64(const std::string &text)
{
    const auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return result.decoded.toStdString();
}

// A sale document the way the application's builder writes it with its default settings: no
// declaration, no whitespace, test-environment identities, no totals.
struct Line
{
    std::string name;
    std::string qty;
    std::string price;
    std::string discount;
};

std::string saleDocument(const std::vector<Line> &lines,
                         const std::vector<std::pair<std::string, std::string>> &payments,
                         const std::string &customerCpf = {}, const std::string &customerName = {})
{
    std::string xml = "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>" + SoftwareHouseCnpj
            + "</CNPJ><signAC>" + TestSignAc + "</signAC><numeroCaixa>001</numeroCaixa></ide>"
            + "<emit><CNPJ>08238299000129</CNPJ><IE>149392863111</IE>"
              "<cRegTribISSQN>1</cRegTribISSQN><indRatISSQN>N</indRatISSQN></emit>";
    xml += customerCpf.empty()
            ? "<dest><CPF></CPF></dest>"
            : "<dest><CPF>" + customerCpf + "</CPF><xNome>" + customerName + "</xNome></dest>";
    int item = 0;
    for (const Line &line : lines) {
        ++item;
        xml += "<det nItem=\"" + std::to_string(item) + "\"><prod><cProd>"
                + std::to_string(100 + item) + "</cProd><xProd>" + line.name
                + "</xProd><NCM>33049990</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>" + line.qty
                + "</qCom><vUnCom>" + line.price + "</vUnCom><indRegra>A</indRegra><vDesc>"
                + line.discount
                + "</vDesc><vOutro>0.00</vOutro></prod><imposto><vItem12741>0.00</vItem12741>"
                  "<ICMS><ICMSSN102><Orig>0</Orig><CSOSN>102</CSOSN></ICMSSN102></ICMS>"
                  "<PIS><PISNT><CST>07</CST></PISNT></PIS>"
                  "<COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS></imposto></det>";
    }
    xml += "<total><vCFeLei12741>0.00</vCFeLei12741></total><pgto>";
    for (const auto &[code, amount] : payments)
        xml += "<MP><cMP>" + code + "</cMP><vMP>" + amount + "</vMP></MP>";
    return xml + "</pgto></infCFe></CFe>";
}

// Two lines: 3 x 3.33 = 9.99, and 1.5 x 0.99 = 1.485, a tie that the device rounds up to 1.49,
// less a 0.50 discount; total 10.98, paid 15.00, change 4.02.
std::string defaultSale(const std::string &customerCpf = {})
{
    return saleDocument({{"Sabonete Glicerinado Maçã", "3.0000", "3.33", "0.00"},
                         {"Perfume Água de Colônia", "1.5000", "0.99", "0.50"}},
                        {{"01", "5.00"}, {"03", "10.00"}}, customerCpf,
                        customerCpf.empty() ? "" : "JOÃO DA SILVA");
}

std::string cancelDocument(const std::string &chave, const std::string &dest = {})
{
    return "<CFeCanc><infCFe chCanc=\"" + chave + "\"><ide><CNPJ>" + SoftwareHouseCnpj
            + "</CNPJ><signAC>" + TestSignAc
            + "</signAC><numeroCaixa>001</numeroCaixa></ide><emit></emit><dest>" + dest
            + "</dest><total></total></infCFe></CFeCanc>";
}

std::vector<std::string> childNames(pugi::xml_node node)
{
    std::vector<std::string> names;
    for (pugi::xml_node child : node.children())
        names.emplace_back(child.name());
    return names;
}

class SatEmulatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(Library::get().handle, nullptr) << dlerror();
        ASSERT_NE(Library::get().send, nullptr);
        ASSERT_NE(Library::get().cancel, nullptr);
        ASSERT_NE(Library::get().query, nullptr);
        ASSERT_NE(Library::get().querySession, nullptr);
        std::string pattern = (fs::temp_directory_path() / "sat-emulator-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        const char *shared = std::getenv("BALCOR_SHARED_DIR");
        ASSERT_NE(shared, nullptr) << "BALCOR_SHARED_DIR is not set";
        m_shared = shared;
        configure({});
    }

    void TearDown() override
    {
        unsetenv("BALCOR_SAT_EMULATOR_CONFIG");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Forgets everything the device remembers (numbers, sessions, last sale).
    void newDevice() { fs::remove_all(m_dir / "state"); }

    // Rewrites the configuration; later lines win over the fixture's defaults.
    void configure(const std::vector<std::string> &lines)
    {
        std::ofstream file(m_dir / "sat.conf", std::ios::binary | std::ios::trunc);
        // No xsd line: the built-in input schema checks every document, as a device does.
        file << "# written by the test\n"
             << "state_dir = state\n";
        for (const std::string &line : lines)
            file << line << '\n';
        file.close();
        setenv("BALCOR_SAT_EMULATOR_CONFIG", (m_dir / "sat.conf").c_str(), 1);
    }

    static std::optional<std::string> raw(char *answer)
    {
        return answer ? std::optional<std::string>(answer) : std::nullopt;
    }

    std::optional<std::string> send(int session, std::string document,
                                    std::string code = DefaultCode)
    {
        return raw(Library::get().send(session, code.data(), document.data()));
    }

    std::optional<std::string> cancel(int session, std::string chave, std::string document,
                                      std::string code = DefaultCode)
    {
        return raw(Library::get().cancel(session, code.data(), chave.data(), document.data()));
    }

    std::optional<std::string> query(int session) { return raw(Library::get().query(session)); }

    std::optional<std::string> querySession(int session, int queried,
                                            std::string code = DefaultCode)
    {
        return raw(Library::get().querySession(session, code.data(), queried));
    }

    // Runs `body` in a child process: another process on the same state folder, or one that the
    // device kills. The child reports through files, never through test assertions.
    static pid_t startChild(const std::function<void()> &body)
    {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        return pid;
    }

    static int waitChild(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    // Whether the device has committed a call of this session (its state file lists it).
    bool stateLists(int session) const
    {
        const std::string state = readFile(m_dir / "state" / "state");
        const auto line = state.find("\nsessions=");
        if (line == std::string::npos)
            return false;
        std::istringstream sessions(
                state.substr(line + 10, state.find('\n', line + 1) - line - 10));
        for (std::string item; std::getline(sessions, item, ',');) {
            if (item == std::to_string(session))
                return true;
        }
        return false;
    }

    // A sale that must succeed; returns its answer fields.
    std::vector<std::string> emit(int session, const std::string &document)
    {
        const auto answer = send(session, document);
        EXPECT_TRUE(answer.has_value());
        auto fields = split(answer.value_or(""));
        EXPECT_EQ(fields.size(), 12u) << answer.value_or("(null)");
        EXPECT_EQ(fields.size() > 1 ? fields[1] : "", "06000") << answer.value_or("(null)");
        return fields;
    }

    static pugi::xml_document parseDocument(const std::string &base64)
    {
        pugi::xml_document doc;
        const auto xml = decodeBase64(base64);
        EXPECT_TRUE(xml.has_value()) << "arquivoCFeBase64 is not valid Base64";
        // pugixml forgives some faults; Qt's reader is a strict XML 1.0 parser.
        QXmlStreamReader strict(QByteArray::fromStdString(xml.value_or("")));
        while (!strict.atEnd())
            strict.readNext();
        EXPECT_FALSE(strict.hasError()) << strict.errorString().toStdString();
        const auto parsed = doc.load_string(xml.value_or("").c_str());
        EXPECT_TRUE(parsed) << parsed.description();
        return doc;
    }

    fs::path m_dir;
    fs::path m_shared;
};

// The application resolves these names; anything else visible could clash with its own symbols.
TEST(SatEmulatorLibrary, exportsOnlyTheVendorFunctions)
{
    std::FILE *nm = popen("nm -D --defined-only " SAT_EMULATOR_LIBRARY " 2>/dev/null", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    if (pclose(nm) != 0 && names.empty())
        GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(names,
              (std::set<std::string> {"CancelarUltimaVenda", "ConsultarNumeroSessao",
                                      "ConsultarSAT", "EnviarDadosVenda"}));
}

TEST_F(SatEmulatorTest, authorisesThePublicSampleForItsOwnIssuer)
{
    configure({"issuer_cnpj=61099008000141", "issuer_ie=111111111111",
               "software_house_cnpj=08427847000169",
               "sign_ac=SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT",
               "issuer_name=Comércio de Cosméticos São João Ltda", "issuer_city=São Paulo",
               "serial=900004019"});
    const auto fields
            = emit(40001, readFile(m_shared / "reference/samples/dadosvenda-0.07-entrada.xml"));
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[0], "40001");
    EXPECT_EQ(fields[3], "Emitido com sucesso + conteúdo notas");

    const pugi::xml_document doc = parseDocument(fields[6]);
    const pugi::xml_node info = doc.child("CFe").child("infCFe");
    const std::string id = info.attribute("Id").as_string();
    ASSERT_EQ(id.size(), 47u);
    const std::string key = id.substr(3);
    EXPECT_TRUE(id.starts_with("CFe"));
    EXPECT_TRUE(keyCheckDigitHolds(key)) << key;
    EXPECT_EQ(fields[8], id);

    const pugi::xml_node ide = info.child("ide");
    const std::string stamp = std::string(ide.child_value("dEmi")) + ide.child_value("hEmi");
    EXPECT_EQ(fields[7], stamp);
    // cUF, AAMM, issuer CNPJ, model, serial, nCFe, cNF, check digit
    EXPECT_EQ(key.substr(0, 2), "35");
    EXPECT_EQ(key.substr(2, 4), stamp.substr(2, 4));
    EXPECT_EQ(key.substr(6, 14), "61099008000141");
    EXPECT_EQ(key.substr(20, 2), "59");
    EXPECT_EQ(key.substr(22, 9), "900004019");
    EXPECT_EQ(key.substr(31, 6), ide.child_value("nCFe"));
    EXPECT_EQ(key.substr(37, 6), ide.child_value("cNF"));
    EXPECT_EQ(key.substr(43), ide.child_value("cDV"));
    EXPECT_EQ(std::string(ide.child_value("nCFe")), "000001");

    EXPECT_EQ(std::string(info.child("total").child_value("vCFe")), "4.00");
    EXPECT_EQ(fields[9], "4.00");
    EXPECT_EQ(std::string(info.child("pgto").child_value("vTroco")), "0.00");
    EXPECT_EQ(fields[10], "");
    EXPECT_EQ(std::string(ide.child_value("assinaturaQRCODE")).size(), 344u);
    EXPECT_EQ(fields[11], ide.child_value("assinaturaQRCODE"));
    EXPECT_EQ(std::string(info.child("emit").child_value("xNome")),
              "Comércio de Cosméticos São João Ltda");
    EXPECT_EQ(std::string(info.child("emit").child("enderEmit").child_value("xMun")), "São Paulo");
}

TEST_F(SatEmulatorTest, computesTheDeviceFieldsOfTheApplicationsSale)
{
    configure({"clock=20240315103000"});
    const auto fields = emit(40002, defaultSale("12345678909"));
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[7], "20240315103000");
    EXPECT_EQ(fields[8].substr(3 + 2, 4), "2403");
    EXPECT_EQ(fields[9], "10.98");
    EXPECT_EQ(fields[10], "12345678909");

    const pugi::xml_document doc = parseDocument(fields[6]);
    const pugi::xml_node info = doc.child("CFe").child("infCFe");
    EXPECT_EQ(childNames(info),
              (std::vector<std::string> {"ide", "emit", "dest", "det", "det", "total", "pgto"}));
    const pugi::xml_node first = info.child("det");
    const pugi::xml_node second = first.next_sibling("det");
    EXPECT_EQ(childNames(second.child("prod")),
              (std::vector<std::string> {"cProd", "xProd", "NCM", "CFOP", "uCom", "qCom", "vUnCom",
                                         "vProd", "indRegra", "vDesc", "vOutro", "vItem"}));
    EXPECT_EQ(std::string(first.child("prod").child_value("vProd")), "9.99");
    EXPECT_EQ(std::string(first.child("prod").child_value("vItem")), "9.99");
    EXPECT_EQ(std::string(second.child("prod").child_value("vProd")), "1.49");
    EXPECT_EQ(std::string(second.child("prod").child_value("vItem")), "0.99");
    EXPECT_EQ(std::string(second.child("prod").child_value("xProd")), "Perfume Água de Colônia");
    EXPECT_TRUE(second.child("imposto").child("ICMS").child("ICMSSN102"));

    const pugi::xml_node total = info.child("total");
    EXPECT_EQ(std::string(total.child("ICMSTot").child_value("vProd")), "11.48");
    EXPECT_EQ(std::string(total.child("ICMSTot").child_value("vDesc")), "0.50");
    EXPECT_EQ(std::string(total.child_value("vCFe")), "10.98");
    EXPECT_EQ(std::string(total.child_value("vCFeLei12741")), "0.00");
    EXPECT_EQ(std::string(info.child("pgto").child_value("vTroco")), "4.02");
    EXPECT_EQ(info.child("pgto").select_nodes("MP").size(), 2u);
    EXPECT_EQ(std::string(info.child("dest").child_value("xNome")), "JOÃO DA SILVA");

    const pugi::xml_node emitter = info.child("emit");
    EXPECT_EQ(std::string(emitter.child_value("CNPJ")), "08238299000129");
    EXPECT_EQ(std::string(emitter.child_value("IE")), "149392863111");
    EXPECT_EQ(std::string(emitter.child_value("xNome")), "Comércio de Cosméticos São João Ltda");
    EXPECT_EQ(std::string(info.child("ide").child_value("signAC")), TestSignAc);
    EXPECT_EQ(std::string(info.child("ide").child_value("tpAmb")), "2");
}

TEST_F(SatEmulatorTest, subtotalDiscountIsSharedOverTheItemsAndLowersTheTotal)
{
    std::string document = defaultSale();
    replaceOnce(document, "<total>",
                "<total><DescAcrEntr><vDescSubtot>1.00</vDescSubtot></DescAcrEntr>");
    const auto fields = emit(40003, document);
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[9], "9.98");
    const pugi::xml_document doc = parseDocument(fields[6]);
    const pugi::xml_node info = doc.child("CFe").child("infCFe");
    long shares = 0;
    long items = 0;
    for (pugi::xml_node det : info.children("det")) {
        shares += std::lround(det.child("prod").child("vRatDesc").text().as_double() * 100);
        items += std::lround(det.child("prod").child("vItem").text().as_double() * 100);
    }
    EXPECT_EQ(shares, 100);
    EXPECT_EQ(items, 998);
    EXPECT_EQ(std::string(info.child("pgto").child_value("vTroco")), "5.02");
}

TEST_F(SatEmulatorTest, numbersPersistAndRejectedSalesConsumeNone)
{
    EXPECT_EQ(cfeNumber(emit(40010, defaultSale())), "000001");
    EXPECT_EQ(send(40011, "<CFe>"), "40011|06010|1999|" + ValidationError + "||");
    EXPECT_EQ(cfeNumber(emit(40012, defaultSale())), "000002");
}

struct SaleRejectionCase
{
    std::string name;
    std::string document;
    std::string expected; ///< the answer after "<session>|"
    std::vector<std::string> config = {};
    std::string code = DefaultCode; ///< activation code sent
};

// The default sale with one piece of text replaced.
std::string editedSale(const std::string &from, const std::string &to)
{
    std::string document = defaultSale();
    const auto at = document.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture text not found: " << from;
    if (at != std::string::npos)
        document.replace(at, from.size(), to);
    return document;
}

std::string validation(const std::string &cccc)
{
    return "06010|" + cccc + "|" + ValidationError + "||";
}

TEST_F(SatEmulatorTest, rejectsSalesWithTheDevicesCodes)
{
    const std::string noPayment = "<MP><cMP>01</cMP><vMP>5.00</vMP></MP>"
                                  "<MP><cMP>03</cMP><vMP>10.00</vMP></MP>";
    const std::string padding = "<!--" + std::string(1500 * 1024, ' ') + "-->";
    const std::vector<SaleRejectionCase> cases {
            {"wrong activation code",
             defaultSale(),
             "06001|0000|Código de ativação inválido||",
             {},
             "87654321"},
            {"above 1,500 KB", defaultSale() + padding,
             "06005|0000|Tamanho do CF-e-SAT superior a 1.500KB||"},
            {"not well-formed", editedSale("</CFe>", ""), validation("1999")},
            {"bytes that are not UTF-8", editedSale("Maçã", "Ma\xE7\xE3"), validation("1999")},
            {"no payment (schema)", editedSale(noPayment, ""), validation("1999")},
            {"other layout", editedSale("\"0.07\"", "\"0.06\""), validation("1004")},
            {"other issuer", editedSale("<CNPJ>08238299000129<", "<CNPJ>11222333000181<"),
             validation("1207")},
            {"other signAC", editedSale(TestSignAc, "OUTRA ASSINATURA"), validation("1222")},
            {"other software house", editedSale(SoftwareHouseCnpj, "11222333000181"),
             validation("1224")},
            {"other IE", editedSale("149392863111", "111111111111"), validation("1229")},
            {"items not sequential", editedSale("nItem=\"2\"", "nItem=\"3\""), validation("1019")},
            {"payments one cent short", editedSale("<vMP>10.00<", "<vMP>5.97<"),
             validation("1408")},
            {"negative value, schema on", editedSale("<vDesc>0.50<", "<vDesc>-0.50<"),
             validation("1999")},
            {"negative value, schema off",
             editedSale("<vDesc>0.50<", "<vDesc>-0.50<"),
             validation("1998"),
             {"xsd="}},
            {"empty NCM, built-in schema", editedSale("<NCM>33049990</NCM>", "<NCM></NCM>"),
             validation("1999")},
            {"empty name, schema from a file",
             saleDocument({{"Sabonete", "1.0000", "5.00", "0.00"}}, {{"01", "5.00"}}, "12345678909",
                          ""),
             validation("1999"),
             {"xsd=" + (m_shared / "reference/sat-xsd/CfeDadosVendaAPL_0007.xsd").string()}},
            {"CSOSN of another group", editedSale("<CSOSN>102<", "<CSOSN>900<"),
             validation("1472")},
            {"CSOSN without a group", editedSale("<CSOSN>102<", "<CSOSN>101<"), validation("1472")},
            {"PIS CST of another group",
             editedSale("<PISNT><CST>07</CST></PISNT>", "<PISNT><CST>49</CST></PISNT>"),
             validation("1478")},
            {"COFINS CST of another group",
             editedSale("<COFINSNT><CST>07</CST></COFINSNT>", "<COFINSSN><CST>04</CST></COFINSSN>"),
             validation("1488")},
            {"customer CPF check digits", defaultSale("12345678900"), validation("1237")},
            {"customer CNPJ check digits",
             editedSale("<dest><CPF></CPF></dest>", "<dest><CNPJ>11222333000180</CNPJ></dest>"),
             validation("1235")},
            {"unknown payment code", editedSale("<cMP>03<", "<cMP>06<"), validation("1527")},
            {"no item, schema off",
             saleDocument({}, {{"01", "5.00"}}),
             validation("1999"),
             {"xsd="}},
    };
    int session = 41000;
    for (const SaleRejectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        newDevice();
        configure(c.config);
        ++session;
        EXPECT_EQ(send(session, c.document, c.code), std::to_string(session) + "|" + c.expected);
        // Nothing of the refused sale is kept: the next good one is still number 1.
        configure({});
        EXPECT_EQ(cfeNumber(emit(session + 500, defaultSale())), "000001");
    }
}

TEST_F(SatEmulatorTest, refusesASessionNumberAmongTheLastHundred)
{
    emit(50000, defaultSale());
    EXPECT_EQ(send(50000, defaultSale()), "50000|06099|0000|Número de sessão já utilizado||");
    EXPECT_EQ(query(50000), "50000|08099|0000|Número de sessão já utilizado||");
    for (int session = 50001; session <= 50100; ++session)
        ASSERT_EQ(query(session), std::to_string(session) + "|08000|SAT em operação||");
    // A hundred later calls pushed it out of the device's memory.
    EXPECT_EQ(split(send(50000, defaultSale()).value())[1], "06000");
}

TEST_F(SatEmulatorTest, cancelsTheLastSale)
{
    configure({"clock=20240315103000"});
    const auto sale = emit(60000, defaultSale("12345678909"));
    ASSERT_EQ(sale.size(), 12u);
    configure({"clock=20240315104512"});
    const auto answer = cancel(60001, sale[8], cancelDocument(sale[8]));
    ASSERT_TRUE(answer);
    const auto fields = split(*answer);
    ASSERT_EQ(fields.size(), 12u) << *answer;
    EXPECT_EQ(fields[1], "07000");
    EXPECT_EQ(fields[2], "0000");
    EXPECT_EQ(fields[3], "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado");
    EXPECT_EQ(fields[7], "20240315104512");
    EXPECT_NE(fields[8], sale[8]);
    EXPECT_TRUE(keyCheckDigitHolds(fields[8].substr(3))) << fields[8];
    EXPECT_EQ(fields[9], "10.98");
    EXPECT_EQ(fields[10], "12345678909");
    EXPECT_EQ(fields[11].size(), 344u);

    const pugi::xml_document doc = parseDocument(fields[6]);
    const pugi::xml_node info = doc.child("CFeCanc").child("infCFe");
    ASSERT_TRUE(info);
    EXPECT_EQ(childNames(info),
              (std::vector<std::string> {"dEmi", "hEmi", "ide", "emit", "dest", "total"}));
    EXPECT_EQ(std::string(info.attribute("Id").as_string()), fields[8]);
    EXPECT_EQ(std::string(info.attribute("chCanc").as_string()), sale[8]);
    EXPECT_EQ(std::string(info.child_value("dEmi")) + info.child_value("hEmi"), "20240315103000");
    const pugi::xml_node ide = info.child("ide");
    EXPECT_EQ(std::string(ide.child_value("dEmi")) + ide.child_value("hEmi"), fields[7]);
    EXPECT_EQ(std::string(ide.child_value("nCFe")), "000002");
    EXPECT_EQ(cfeNumber(fields), "000002");
    EXPECT_EQ(std::string(ide.child_value("assinaturaQRCODE")), fields[11]);
    EXPECT_EQ(std::string(info.child("emit").child_value("xNome")),
              "Comércio de Cosméticos São João Ltda");
    EXPECT_EQ(std::string(info.child("dest").child_value("CPF")), "12345678909");
    EXPECT_EQ(std::string(info.child("total").child_value("vCFe")), "10.98");
    EXPECT_TRUE(doc.child("CFeCanc").child("Signature"));
}

struct CancelCase
{
    const char *name;
    int sales; ///< sales emitted at 10:30:00 before the cancellation
    int target; ///< index of the sale whose key is sent
    bool alreadyCancelled;
    const char *clock; ///< device clock at the cancellation
    std::string code;
    std::string dest;
    bool otherChCanc; ///< document names another key than the argument
    std::string expected; ///< answer after "<session>|"; "07000" = success
};

TEST_F(SatEmulatorTest, cancellationRules)
{
    const std::string rejected = "|" + ValidationError + "||";
    const std::vector<CancelCase> cases {
            {"exactly 30 minutes", 1, 0, false, "20240315110000", DefaultCode, "", false, "07000"},
            {"30 minutes and 1 second", 1, 0, false, "20240315110001", DefaultCode, "", false,
             "07007|1210" + rejected},
            {"31 minutes", 1, 0, false, "20240315110100", DefaultCode, "", false,
             "07007|1210" + rejected},
            {"not the last sale", 2, 0, false, "20240315103500", DefaultCode, "", false,
             "07002|0000|Cupom inválido||"},
            {"no sale yet", 0, 0, false, "20240315103500", DefaultCode, "", false,
             "07002|0000|Cupom inválido||"},
            {"already cancelled", 1, 0, true, "20240315103500", DefaultCode, "", false,
             "07007|1218" + rejected},
            {"document names another key", 1, 0, false, "20240315103500", DefaultCode, "", true,
             "07007|1270" + rejected},
            {"dest not empty", 1, 0, false, "20240315103500", DefaultCode, "<CPF>12345678909</CPF>",
             false, "07007|1999" + rejected},
            {"wrong activation code", 1, 0, false, "20240315103500", "87654321", "", false,
             "07001|0000|Código de ativação inválido||"},
    };
    int session = 61000;
    for (const CancelCase &c : cases) {
        SCOPED_TRACE(c.name);
        newDevice();
        configure({"clock=20240315103000"});
        std::vector<std::string> keys;
        for (int i = 0; i < c.sales; ++i) {
            const auto sale = emit(++session, defaultSale());
            ASSERT_EQ(sale.size(), 12u);
            keys.push_back(sale[8]);
        }
        const std::string key
                = c.sales > 0 ? keys[static_cast<std::size_t>(c.target)] : StrangerKey;
        configure({std::string("clock=") + c.clock});
        if (c.alreadyCancelled) {
            ASSERT_EQ(split(cancel(++session, key, cancelDocument(key)).value())[1], "07000");
        }
        const std::string document = cancelDocument(c.otherChCanc ? StrangerKey : key, c.dest);
        ++session;
        const auto answer = cancel(session, key, document, c.code);
        ASSERT_TRUE(answer);
        if (c.expected == "07000") {
            EXPECT_EQ(split(*answer)[1], "07000") << *answer;
        } else {
            EXPECT_EQ(*answer, std::to_string(session) + "|" + c.expected);
        }
    }
}

struct FaultCase
{
    const char *name;
    std::string fault;
    char function; ///< 'E' EnviarDadosVenda, 'C' CancelarUltimaVenda, 'Q' ConsultarSAT,
                   ///< 'S' ConsultarNumeroSessao
    std::string expected; ///< the whole answer after "<session>|"
};

// Faults that answer without the device: exact texts, and nothing recorded (the same session
// number then works normally).
TEST_F(SatEmulatorTest, faultModesAnsweringWithoutTheDevice)
{
    const std::string busy = "SAT em processamento. Tente novamente.||";
    const std::vector<FaultCase> cases {
            {"disconnected", "disconnected", 'E', "06098|SAT Desconectado|" + busy},
            {"disconnected, cancel", "disconnected", 'C', "07098|SAT Desconectado|" + busy},
            {"disconnected, query", "disconnected", 'Q', "08098|SAT Desconectado|" + busy},
            {"busy", "busy", 'E', "06098|0000|" + busy},
            {"busy, cancel", "busy", 'C', "07098|0000|" + busy},
            {"busy, query", "busy", 'Q', "08098|0000|" + busy},
            {"error code only", "error:06099", 'E', "06099|0000|Erro desconhecido na emissão||"},
            {"error with CCCC", "error:06010:1999", 'E', "06010|1999|" + ValidationError + "||"},
            {"error with message", "error:07099:0000:Falha: cabo solto", 'C',
             "07099|0000|Falha: cabo solto||"},
            {"five fields", "error5:06001", 'E', "06001|Código de ativação inválido||"},
            {"five fields with message", "error5:07002:Cupom inexistente", 'C',
             "07002|Cupom inexistente||"},
            {"error modes leave the query alone", "error:06099", 'Q', "08000|SAT em operação||"},
            {"disconnected, session query", "disconnected", 'S', "11098|SAT Desconectado|" + busy},
            {"busy, session query", "busy", 'S', "11098|0000|" + busy},
            {"error modes leave the session query alone", "error5:06001", 'S', SessionNotFound},
    };
    int session = 70000;
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        configure({"fault=" + c.fault});
        ++session;
        const auto answer = c.function == 'E' ? send(session, defaultSale())
                : c.function == 'C' ? cancel(session, StrangerKey, cancelDocument(StrangerKey))
                : c.function == 'S' ? querySession(session, 1)
                                    : query(session);
        EXPECT_EQ(answer, std::to_string(session) + "|" + c.expected);
    }
    configure({"fault=none"});
    EXPECT_EQ(query(70001), "70001|08000|SAT em operação||");
    EXPECT_EQ(cfeNumber(emit(70002, defaultSale())), "000001");
}

TEST_F(SatEmulatorTest, nullFaultReturnsANullPointerForEveryFunction)
{
    configure({"fault=null"});
    std::string code = DefaultCode;
    std::string document = defaultSale();
    std::string key = StrangerKey;
    EXPECT_EQ(Library::get().send(71000, code.data(), document.data()), nullptr);
    EXPECT_EQ(Library::get().cancel(71001, code.data(), key.data(), document.data()), nullptr);
    EXPECT_EQ(Library::get().query(71002), nullptr);
    EXPECT_EQ(Library::get().querySession(71003, code.data(), 1), nullptr);
}

TEST_F(SatEmulatorTest, faultModesBendingARealAnswer)
{
    configure({"fault=thirteen"});
    const auto thirteen = split(send(72000, defaultSale()).value());
    ASSERT_EQ(thirteen.size(), 13u);
    EXPECT_EQ(thirteen[1], "06000");
    EXPECT_EQ(thirteen[12], "");

    configure({"fault=badbase64"});
    const auto bad = split(send(72001, defaultSale()).value());
    ASSERT_EQ(bad.size(), 12u);
    EXPECT_EQ(bad[1], "06000");
    EXPECT_GT(bad[6].size(), 100u);
    EXPECT_FALSE(decodeBase64(bad[6]).has_value());

    for (const int length : {10, 11, 100, 101}) {
        configure({"fault=shortbase64:" + std::to_string(length)});
        const auto fields = split(send(72100 + length, defaultSale()).value());
        ASSERT_EQ(fields.size(), 12u);
        EXPECT_EQ(fields[6].size(), static_cast<std::size_t>(length));
    }

    // The sales went through: the device took them, only their answers were spoilt.
    configure({"fault=shortbase64:11"});
    const auto sale = split(send(72300, defaultSale()).value());
    ASSERT_EQ(sale.size(), 12u);
    const auto cancelled = split(cancel(72301, sale[8], cancelDocument(sale[8])).value());
    ASSERT_EQ(cancelled.size(), 12u);
    EXPECT_EQ(cancelled[1], "07000");
    EXPECT_EQ(cancelled[6].size(), 11u);
    EXPECT_EQ(cfeNumber(sale), "000007");
}

TEST_F(SatEmulatorTest, cp1252FaultEncodesTheAnswerTextsInWindows1252)
{
    configure({"fault=cp1252"});
    EXPECT_EQ(send(73000, defaultSale(), "00000000"),
              "73000|06001|0000|C\xF3"
              "digo de ativa\xE7\xE3o inv\xE1lido||");
    EXPECT_EQ(query(73001), "73001|08000|SAT em opera\xE7\xE3o||");
    const auto success = split(send(73002, defaultSale()).value());
    ASSERT_EQ(success.size(), 12u);
    EXPECT_EQ(success[3],
              "Emitido com sucesso + conte\xFA"
              "do notas");
    // The document inside stays UTF-8, as it declares.
    const pugi::xml_document doc = parseDocument(success[6]);
    EXPECT_EQ(std::string(doc.child("CFe").child("infCFe").child("emit").child_value("xNome")),
              "Comércio de Cosméticos São João Ltda");
}

TEST_F(SatEmulatorTest, slowFaultDelaysTheAnswer)
{
    configure({"fault=slow:300"});
    const auto start = std::chrono::steady_clock::now();
    const auto fields = emit(74000, defaultSale());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(fields.size(), 12u);
}

TEST_F(SatEmulatorTest, callsFromSeveralThreadsGetDistinctNumbers)
{
    std::mutex lock;
    std::set<std::string> numbers;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string code = DefaultCode;
                std::string document = defaultSale();
                char *answer
                        = Library::get().send(75000 + t * 10 + i, code.data(), document.data());
                const auto fields = split(answer ? answer : "");
                const std::lock_guard guard(lock);
                if (fields.size() == 12 && fields[1] == "06000")
                    numbers.insert(cfeNumber(fields));
                else
                    failures.emplace_back(answer ? answer : "(null)");
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(numbers.size(), 20u);
    EXPECT_EQ(*numbers.begin(), "000001");
    EXPECT_EQ(*numbers.rbegin(), "000020");
}

TEST_F(SatEmulatorTest, brokenConfigurationOrStateIsReportedNotIgnored)
{
    const auto unknownError = [](const std::optional<std::string> &answer) {
        const auto fields = split(answer.value_or(""));
        return fields.size() == 6 && fields[1] == "06099" && fields[2] == "0000"
                && fields[3] == "Erro desconhecido na emissão";
    };

    configure({"fautl=busy"});
    auto answer = send(76000, defaultSale());
    EXPECT_TRUE(unknownError(answer)) << answer.value_or("(null)");
    EXPECT_NE(answer.value_or("").find("fautl"), std::string::npos);

    configure({"fault=slow"});
    EXPECT_TRUE(unknownError(send(76001, defaultSale())));

    setenv("BALCOR_SAT_EMULATOR_CONFIG", (m_dir / "missing.conf").c_str(), 1);
    EXPECT_TRUE(unknownError(send(76002, defaultSale())));

    // A damaged state must not quietly restart the numbering at 1.
    configure({});
    emit(76003, defaultSale());
    const fs::path state = m_dir / "state" / "state";
    const std::string saved = readFile(state);
    std::ofstream(state, std::ios::binary | std::ios::trunc) << saved.substr(0, saved.size() / 2);
    answer = send(76004, defaultSale());
    EXPECT_TRUE(unknownError(answer)) << answer.value_or("(null)");
    std::ofstream(state, std::ios::binary | std::ios::trunc) << saved;
    EXPECT_EQ(cfeNumber(emit(76005, defaultSale())), "000002");
}

struct SessionQueryCase
{
    const char *name;
    int queried;
    std::string expected; ///< the whole answer; "" = the answer the child process was given
    int session = 0; ///< the query's own session; 0 = a fresh one
    std::string code = DefaultCode;
};

// What the device answered in one process is given back, byte for byte and with its own session
// number, to the query of another: the answers live in the state folder, not in memory.
TEST_F(SatEmulatorTest, recoversThePastSessionsAnswersFromAnotherProcess)
{
    configure({"clock=20240315103000"});
    const pid_t child = startChild([this] {
        const auto keep = [this](int session, const std::optional<std::string> &answer) {
            std::ofstream(m_dir / ("child-" + std::to_string(session)), std::ios::binary)
                    << answer.value_or("(null)");
        };
        const auto sale = send(80001, defaultSale("12345678909"));
        keep(80001, sale);
        keep(80002, send(80002, defaultSale(), "87654321"));
        const std::string key = split(sale.value_or("")).at(8);
        keep(80003, cancel(80003, key, cancelDocument(key)));
        keep(80004, query(80004));
    });
    const int status = waitChild(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<int, std::string> given;
    for (const int session : {80001, 80002, 80003})
        given[session] = readFile(m_dir / ("child-" + std::to_string(session)));
    ASSERT_EQ(split(given[80001])[1], "06000") << given[80001];
    ASSERT_EQ(split(given[80002])[1], "06001") << given[80002];
    ASSERT_EQ(split(given[80003])[1], "07000") << given[80003];

    const std::vector<SessionQueryCase> cases {
            {"authorised sale", 80001, ""},
            {"refused sale", 80002, ""},
            {"cancellation", 80003, ""},
            {"a status query records no answer", 80004, SessionNotFound},
            {"never used", 89999, SessionNotFound},
            {"wrong activation code", 80001, "11001|0000|Código de ativação inválido||", 0,
             "87654321"},
            {"the query's own session already used", 80001,
             "11099|0000|Número de sessão já utilizado||", 80003},
    };
    int session = 80100;
    for (const SessionQueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int own = c.session ? c.session : ++session;
        const std::string expected
                = c.expected.empty() ? given[c.queried] : std::to_string(own) + "|" + c.expected;
        EXPECT_EQ(querySession(own, c.queried, c.code), expected);
    }
    // A query is a session of its own, subject to the reuse rule like any other.
    EXPECT_EQ(querySession(80101, 80001), "80101|11099|0000|Número de sessão já utilizado||");
}

TEST_F(SatEmulatorTest, forgetsAnAnswerWithItsSession)
{
    const auto sale = send(81000, defaultSale());
    ASSERT_TRUE(sale);
    const fs::path answers = m_dir / "state" / "answers";
    for (int session = 81001; session <= 81099; ++session)
        ASSERT_EQ(query(session), std::to_string(session) + "|08000|SAT em operação||");
    // Still the oldest of the last hundred when the query looks; the query's own session then
    // pushes it out.
    EXPECT_EQ(querySession(81100, 81000), sale);
    EXPECT_FALSE(fs::exists(answers / "81000.txt"));
    EXPECT_EQ(querySession(81101, 81000), "81101|" + SessionNotFound);
    // The session number is free again and its new answer is the one kept.
    const auto again = send(81000, defaultSale(), "87654321");
    EXPECT_EQ(querySession(81102, 81000), again);
    EXPECT_EQ(std::distance(fs::directory_iterator(answers), fs::directory_iterator()), 1);
}

struct TransportFaultCase
{
    const char *name;
    std::string fault;
    char function; ///< 'E' a sale, 'C' a cancellation of the last sale
    bool spoilt = true; ///< the answer given differs from the one recorded
    bool recoverySpoilt = false; ///< ConsultarNumeroSessao of it is spoilt too while the mode is on
    std::string code = DefaultCode;
};

// The device records its clean answer; a glitch of the transport spoils the one call it hit,
// except garbage, which spoils the recovery of that session as well while it lasts.
TEST_F(SatEmulatorTest, faultsAfterTheDeviceLeaveTheRecordedAnswerClean)
{
    const std::vector<TransportFaultCase> cases {
            {"thirteen", "thirteen", 'E'},
            {"nokey", "nokey", 'E'},
            {"cp1252", "cp1252", 'E'},
            {"badbase64", "badbase64", 'E'},
            {"badbase64, cancellation", "badbase64", 'C'},
            {"shortbase64", "shortbase64:11", 'E'},
            {"garbage", "garbage", 'E', true, true},
            {"garbage, cancellation", "garbage", 'C', true, true},
            {"garbage leaves a refusal alone", "garbage", 'E', false, false, "87654321"},
    };
    int session = 82000;
    for (const TransportFaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        configure({});
        const auto sale = emit(++session, defaultSale());
        ASSERT_EQ(sale.size(), 12u);
        configure({"fault=" + c.fault});
        const int spoiltSession = ++session;
        const auto given = c.function == 'E'
                ? send(spoiltSession, defaultSale(), c.code)
                : cancel(spoiltSession, sale[8], cancelDocument(sale[8]), c.code);
        ASSERT_TRUE(given);
        const auto recoveredDuringFault = querySession(++session, spoiltSession);
        configure({});
        const auto clean = querySession(++session, spoiltSession);
        ASSERT_TRUE(clean);
        const auto fields = split(*clean);
        EXPECT_EQ(fields[0], std::to_string(spoiltSession));
        EXPECT_EQ(fields[1],
                  c.code != DefaultCode       ? "06001"
                          : c.function == 'E' ? "06000"
                                              : "07000")
                << *clean;
        EXPECT_EQ(*given != *clean, c.spoilt) << *given;
        EXPECT_EQ(recoveredDuringFault, c.recoverySpoilt ? given : clean);
        if (c.fault == "garbage" && c.spoilt) {
            EXPECT_EQ(given->size(), 300u);
            EXPECT_EQ(given->find('|'), std::string::npos);
            EXPECT_TRUE(std::all_of(given->begin(), given->end(),
                                    [](char ch) { return ch >= ' ' && ch <= '~'; }));
        }
    }
}

TEST_F(SatEmulatorTest, hangWithALimitAnswersLateAndNormally)
{
    configure({"fault=hang:300"});
    const auto start = std::chrono::steady_clock::now();
    const auto fields = emit(83000, defaultSale());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    configure({});
    EXPECT_EQ(split(querySession(83001, 83000).value_or("")), fields);
}

struct LostCallCase
{
    const char *name;
    std::string fault;
    char function; ///< 'E' a sale, 'C' a cancellation of the last sale
};

// A call that never returns to its caller (the process killed inside it, or a device that hangs)
// has still taken effect, and its answer is there for the next process to ask for.
TEST_F(SatEmulatorTest, aCallThatNeverReturnsTookEffectAndCanBeRecovered)
{
    const std::vector<LostCallCase> cases {
            {"die, sale", "die", 'E'},
            {"die, cancellation", "die", 'C'},
            {"hang, sale", "hang", 'E'},
            {"hang, cancellation", "hang", 'C'},
    };
    int session = 84000;
    for (const LostCallCase &c : cases) {
        SCOPED_TRACE(c.name);
        newDevice();
        configure({});
        std::string key;
        if (c.function == 'C') {
            const auto sale = emit(++session, defaultSale());
            ASSERT_EQ(sale.size(), 12u);
            key = sale[8];
        }
        configure({"fault=" + c.fault});
        const int lost = ++session;
        const pid_t child = startChild([&] {
            const auto answer = c.function == 'E' ? send(lost, defaultSale())
                                                  : cancel(lost, key, cancelDocument(key));
            std::ofstream(m_dir / "child-returned") << answer.value_or("(null)");
        });
        if (c.fault == "hang") {
            // Committed, and still not back a while later.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stateLists(lost) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(stateLists(lost));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the hung call returned";
            kill(child, SIGKILL);
        }
        const int status = waitChild(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_FALSE(fs::exists(m_dir / "child-returned"));

        configure({});
        const auto recovered = split(querySession(++session, lost).value_or(""));
        ASSERT_EQ(recovered.size(), 12u);
        EXPECT_EQ(recovered[0], std::to_string(lost));
        EXPECT_EQ(recovered[1], c.function == 'E' ? "06000" : "07000");
        const std::string expectedNumber = c.function == 'E' ? "000001" : "000002";
        EXPECT_EQ(cfeNumber(recovered), expectedNumber);
        // The device moved on: the next sale takes the next number.
        EXPECT_EQ(std::stoi(cfeNumber(emit(++session, defaultSale()))),
                  std::stoi(expectedNumber) + 1);
    }
}

} // namespace
