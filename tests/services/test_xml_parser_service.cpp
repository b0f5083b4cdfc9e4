#include "services/xml_parser_service.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <limits>
#include <string>
#include <vector>

using namespace balcor;
using namespace Qt::StringLiterals;
using xml::element;
using xml::leaf;

namespace {

struct WriterCase
{
    const char *what;
    XmlNode node;
    const char *expected; // UTF-8
};

XmlNode withTextAndChildren(std::optional<XmlScalar> text)
{
    XmlElement e {u"a"_s, {}, std::move(text), {leaf(u"b"_s, u"ignored"_s)}};
    return e;
}

} // namespace

TEST(XmlParserService, WritesEachKindOfNode)
{
    const std::vector<WriterCase> cases = {
            {"element with an attribute and one child, nothing in between",
             element(u"det"_s, {{u"nItem"_s, qint64(1)}}, {leaf(u"cProd"_s, qint64(42))}),
             R"(<det nItem="1"><cProd>42</cProd></det>)"},
            {"empty text gives a start and end tag pair", leaf(u"CPF"_s, QString()), "<CPF></CPF>"},
            {"no text and no children give the same pair", element(u"emit"_s), "<emit></emit>"},
            {"absent text gives the same pair", leaf(u"xNome"_s, std::nullopt), "<xNome></xNome>"},
            {"a present empty text wins over the children", withTextAndChildren(QString()),
             "<a></a>"},
            {"a present text wins over the children", withTextAndChildren(u"t"_s), "<a>t</a>"},
            {"an absent text lets the children be written", withTextAndChildren(std::nullopt),
             "<a><b>ignored</b></a>"},
            {"two attributes in the given order, one blank each",
             element(u"x"_s, {{u"z"_s, u"1"_s}, {u"a"_s, qint64(2)}}, {}),
             R"(<x z="1" a="2"></x>)"},
            {"a list at the top level is its members, no enclosing element",
             XmlList {leaf(u"a"_s, u"1"_s), leaf(u"b"_s, u"2"_s)}, "<a>1</a><b>2</b>"},
            {"lists nest inside children and flatten",
             element(u"r"_s,
                     {XmlList {leaf(u"a"_s, u"1"_s), XmlList {}, XmlNode()}, leaf(u"b"_s, u"2"_s)}),
             "<r><a>1</a><b>2</b></r>"},
            {"an empty list is the empty text", XmlList {}, ""},
            {"nothing is the empty text", XmlNode(), ""},
            {"a text scalar is its text", XmlNode(u"texto"_s), "texto"},
            {"a whole number in plain digits, minus sign, no grouping", XmlNode(qint64(-1234567)),
             "-1234567"},
            {"the extremes of a whole number",
             XmlList {std::numeric_limits<qint64>::min(), u" "_s,
                      std::numeric_limits<qint64>::max()},
             "-9223372036854775808 9223372036854775807"},
            {"accented and non-Latin text passes through unchanged",
             leaf(u"xNome"_s, u"JOSÉ DA CONCEIÇÃO 🧴"_s),
             "<xNome>JOSÉ DA CONCEIÇÃO 🧴</xNome>"},
    };
    for (const WriterCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(XmlParserService::hashToXmlString(c.node).toStdString(), c.expected);
    }
}

TEST(XmlParserService, EscapesSpecialCharactersInContentAndAttributeValues)
{
    // The quote needs escaping only where it could end the value; names are builder constants.
    EXPECT_EQ(XmlParserService::hashToXmlString(
                      leaf(u"xProd"_s, uR"(Creme "Rosa" <50 ml> & Mel 'Top')"_s))
                      .toStdString(),
              R"(<xProd>Creme "Rosa" &lt;50 ml&gt; &amp; Mel 'Top'</xProd>)");
    EXPECT_EQ(XmlParserService::parseAttrs({{u"v"_s, uR"(a"b<c>d&e'f)"_s}}).toStdString(),
              R"( v="a&quot;b&lt;c&gt;d&amp;e'f")");
    EXPECT_EQ(XmlParserService::hashToXmlString(XmlNode(u"&amp;"_s)).toStdString(), "&amp;amp;");
    // An already-escaped text is escaped again: the tree holds plain text, never markup.
}

TEST(XmlParserService, ParseAttrsWritesOneBlankBeforeEachAttribute)
{
    EXPECT_EQ(XmlParserService::parseAttrs({}).toStdString(), "");
    EXPECT_EQ(XmlParserService::parseAttrs({{u"versaoDadosEnt"_s, u"0.07"_s}}).toStdString(),
              R"( versaoDadosEnt="0.07")");
    EXPECT_EQ(XmlParserService::parseAttrs(
                      {{u"b"_s, qint64(-7)}, {u"a"_s, QString()}, {u"c"_s, u"x y"_s}})
                      .toStdString(),
              R"( b="-7" a="" c="x y")");
}

TEST(XmlParserService, TextWithEverySpecialCharacterReadsBackUnchanged)
{
    // Whatever a product or customer name holds, an XML reader must get that very text back.
    const QString nasty = uR"(<&>"' &amp; ]]> <!-- --> <?x?> é)"_s;
    const QString text = XmlParserService::hashToXmlString(
            element(u"r"_s, {{u"a"_s, nasty}}, {leaf(u"t"_s, nasty), XmlNode(nasty)}));

    pugi::xml_document doc;
    const QByteArray utf8 = text.toUtf8();
    ASSERT_TRUE(doc.load_buffer(utf8.constData(), size_t(utf8.size()), pugi::parse_default,
                                pugi::encoding_utf8))
            << utf8.toStdString();
    const pugi::xml_node r = doc.child("r");
    const std::string expected = nasty.toStdString();
    EXPECT_EQ(r.attribute("a").value(), expected);
    EXPECT_EQ(r.child_value("t"), expected);
    EXPECT_EQ(r.last_child().value(), expected);
}

TEST(XmlTextWriter, PiecesGiveTheTextOfTheWholeTree)
{
    // A document written tag by tag and node by node, growing past its first reservation, must
    // read exactly as the tree with every piece in place.
    const QString name = uR"(Creme "Rosa" & <Mel>)"_s;
    XmlList members;
    XmlTextWriter out;
    out.reserve(8);
    out.startTag(u"CFe");
    out.startTag(u"infCFe", {{u"versaoDadosEnt"_s, u"0.07"_s}, {u"q"_s, name}});
    for (qint64 n = 1; n <= 40; ++n) {
        XmlNode det = element(u"det"_s, {{u"nItem"_s, n}},
                              {leaf(u"xProd"_s, name), leaf(u"cProd"_s, -n), XmlNode(),
                               XmlList {leaf(u"e"_s, QString())}});
        out.node(det);
        members.push_back(std::move(det));
    }
    out.node(XmlNode());
    out.node(XmlList {});
    out.endTag(u"infCFe");
    out.endTag(u"CFe");
    const QString pieces = out.take();

    const XmlNode tree
            = element(u"CFe"_s,
                      {element(u"infCFe"_s, {{u"versaoDadosEnt"_s, u"0.07"_s}, {u"q"_s, name}},
                               std::move(members))});
    EXPECT_EQ(pieces.toStdString(), XmlParserService::hashToXmlString(tree).toStdString());
    EXPECT_TRUE(out.take().isEmpty()) << "take() leaves the writer empty";
}
