#include "services/nfce/xml_signer.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace balcor::nfce {

namespace {

constexpr const char *kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char *kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char *kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char *kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr const char *kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";

struct DocFree
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc parse(const QByteArray &xml)
{
    // No network, no entity expansion, no DTD loading: the document is outside input.
    xmlDoc *doc = xmlReadMemory(xml.constData(), int(xml.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING
                                        | XML_PARSE_COMPACT);
    if (!doc || !xmlDocGetRootElement(doc)) {
        xmlFreeDoc(doc);
        throw SignatureError("the document is not well-formed XML");
    }
    return Doc(doc);
}

bool named(const xmlNode *node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE
            && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

bool inDsig(const xmlNode *node)
{
    return node->ns && xmlStrcmp(node->ns->href, reinterpret_cast<const xmlChar *>(kDsigNs)) == 0;
}

xmlNode *child(xmlNode *parent, const char *name)
{
    for (xmlNode *c = parent ? parent->children : nullptr; c; c = c->next)
        if (named(c, name))
            return c;
    return nullptr;
}

QByteArray attribute(xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    QByteArray out = value ? QByteArray(reinterpret_cast<const char *>(value)) : QByteArray();
    xmlFree(value);
    return out;
}

QByteArray text(xmlNode *node)
{
    xmlChar *value = node ? xmlNodeGetContent(node) : nullptr;
    QByteArray out = value ? QByteArray(reinterpret_cast<const char *>(value)) : QByteArray();
    xmlFree(value);
    return out;
}

xmlNode *elementWithId(xmlNode *node, const QByteArray &id)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (attribute(node, "Id") == id)
            return node;
        if (xmlNode *found = elementWithId(node->children, id))
            return found;
    }
    return nullptr;
}

/// The node-set of one element's subtree, less any Signature inside it (the enveloped
/// transform). The nodes of the set are marked once through their _private pointer, so the
/// question libxml2's C14N asks for every node, attribute and namespace is one comparison.
class Subtree
{
public:
    explicit Subtree(xmlNode *apex)
        : m_apex(apex)
    {
        mark(apex, &m_marker);
    }
    ~Subtree() { mark(m_apex, nullptr); }
    Subtree(const Subtree &) = delete;
    Subtree &operator=(const Subtree &) = delete;

    static int isVisible(void *data, xmlNodePtr node, xmlNodePtr parent)
    {
        const auto *subtree = static_cast<const Subtree *>(data);
        // Namespace nodes come as xmlNs with the element they are in scope of as parent, and
        // attributes are judged by their element.
        const xmlNode *owner
                = node && node->type != XML_NAMESPACE_DECL && node->type != XML_ATTRIBUTE_NODE
                ? node
                : parent;
        if (node && node->type == XML_ATTRIBUTE_NODE)
            owner = node->parent;
        return owner && owner->_private == &subtree->m_marker ? 1 : 0;
    }

private:
    static void mark(xmlNode *node, void *value)
    {
        node->_private = value;
        for (xmlNode *child = node->children; child; child = child->next) {
            // The enveloped-signature transform: a Signature inside the subtree is left out.
            if (child->type == XML_ELEMENT_NODE && named(child, "Signature") && inDsig(child))
                continue;
            if (child->type == XML_ELEMENT_NODE)
                mark(child, value);
            else
                child->_private = value;
        }
    }

    xmlNode *m_apex;
    char m_marker = 0;
};

/// For the time of one canonicalization, the tree is cut down to the branch from the document to
/// one element: every sibling of the element and of its ancestors is unlinked, and put back on
/// destruction. libxml2's C14N walks the whole document asking which nodes are visible, and does
/// its namespace work for every element on the way, visible or not: a small SignedInfo after a
/// large infNFe cost as much as a quarter of infNFe itself. The canonical form of a subtree
/// depends only on the subtree and its ancestors (their namespaces, their xml: attributes), which
/// all stay in place, so what comes out is the same.
class Branch
{
public:
    explicit Branch(xmlNode *apex)
    {
        for (xmlNode *node = apex; node->parent; node = node->parent) {
            xmlNode *parent = node->parent;
            m_cuts.push_back({node, node->prev, node->next, parent->children, parent->last});
            node->prev = node->next = nullptr;
            parent->children = parent->last = node;
        }
    }
    ~Branch()
    {
        for (auto cut = m_cuts.rbegin(); cut != m_cuts.rend(); ++cut) {
            cut->node->prev = cut->prev;
            cut->node->next = cut->next;
            cut->node->parent->children = cut->first;
            cut->node->parent->last = cut->last;
        }
    }
    Branch(const Branch &) = delete;
    Branch &operator=(const Branch &) = delete;

private:
    struct Cut
    {
        xmlNode *node, *prev, *next, *first, *last;
    };
    std::vector<Cut> m_cuts;
};

QByteArray canonical(xmlDoc *doc, xmlNode *apex)
{
    Subtree subtree(apex);
    const Branch branch(apex);
    xmlOutputBuffer *buffer = xmlAllocOutputBuffer(nullptr);
    const int written
            = xmlC14NExecute(doc, Subtree::isVisible, &subtree, XML_C14N_1_0, nullptr, 0, buffer);
    QByteArray out;
    if (written >= 0)
        out = QByteArray(reinterpret_cast<const char *>(xmlOutputBufferGetContent(buffer)),
                         qsizetype(xmlOutputBufferGetSize(buffer)));
    xmlOutputBufferClose(buffer);
    if (written < 0)
        throw SignatureError("canonicalization failed");
    return out;
}

QByteArray sha1(const QByteArray &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &size, EVP_sha1(), nullptr) != 1)
        throw SignatureError("SHA-1 failed");
    return QByteArray(reinterpret_cast<const char *>(digest), int(size));
}

QByteArray signedInfoText(const QByteArray &id, const QByteArray &digest)
{
    return QByteArray("<SignedInfo><CanonicalizationMethod Algorithm=\"") + kC14n
            + "\"></CanonicalizationMethod><SignatureMethod Algorithm=\"" + kRsaSha1
            + "\"></SignatureMethod><Reference URI=\"#" + id
            + "\"><Transforms><Transform Algorithm=\"" + kEnveloped
            + "\"></Transform><Transform Algorithm=\"" + kC14n
            + "\"></Transform></Transforms><DigestMethod Algorithm=\"" + kSha1
            + "\"></DigestMethod><DigestValue>" + digest
            + "</DigestValue></Reference></SignedInfo>";
}

/// The root's end tag: where the Signature goes, as the root's last child.
qsizetype rootEndTag(const QByteArray &xml)
{
    const qsizetype at = xml.lastIndexOf("</");
    if (at < 0)
        throw SignatureError("the document has no end tag");
    return at;
}

/// The Signature element as it is written: no whitespace, Base64 on one line.
QByteArray signatureText(const QByteArray &signedInfo, const QByteArray &value,
                         const QByteArray &certificate)
{
    return QByteArray("<Signature xmlns=\"") + kDsigNs + "\">" + signedInfo + "<SignatureValue>"
            + value + "</SignatureValue><KeyInfo><X509Data><X509Certificate>" + certificate
            + "</X509Certificate></X509Data></KeyInfo></Signature>";
}

/// The root's last child element, which must be an XML signature.
xmlNode *lastSignature(xmlNode *root)
{
    xmlNode *signature = nullptr;
    for (xmlNode *c = root->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            signature = c;
    if (!named(signature, "Signature") || !inDsig(signature))
        throw SignatureError("the root's last child is not an XML signature");
    return signature;
}

/// The SHA-1 of an element's canonical form, and which element it was taken of.
struct Digested
{
    const xmlNode *element;
    QByteArray sha1;
};

/// The checks of XmlSigner::verify() on a parsed document. `known` is a digest already taken of
/// an element of this very tree, unchanged since: the Reference must still name that element for
/// it to be used, otherwise the digest is taken again.
VerifiedSignature check(xmlDoc *doc, const Digested *known)
{
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *signature = lastSignature(root);

    xmlNode *signedInfo = child(signature, "SignedInfo");
    xmlNode *referenceNode = child(signedInfo, "Reference");
    xmlNode *transforms = child(referenceNode, "Transforms");
    if (!signedInfo || !referenceNode || !transforms)
        throw SignatureError("the signature has no SignedInfo/Reference/Transforms");
    if (attribute(child(signedInfo, "CanonicalizationMethod"), "Algorithm") != kC14n
        || attribute(child(signedInfo, "SignatureMethod"), "Algorithm") != kRsaSha1
        || attribute(child(referenceNode, "DigestMethod"), "Algorithm") != kSha1)
        throw SignatureError("the signature uses other algorithms than C14N 1.0, RSA-SHA1, SHA-1");
    QList<QByteArray> transformList;
    for (xmlNode *t = transforms->children; t; t = t->next)
        if (named(t, "Transform"))
            transformList << attribute(t, "Algorithm");
    if (transformList != QList<QByteArray> {kEnveloped, kC14n})
        throw SignatureError("the signature's transforms are not enveloped-signature and C14N");

    const QByteArray uri = attribute(referenceNode, "URI");
    if (!uri.startsWith('#') || uri.size() < 2)
        throw SignatureError("the Reference does not name an element by Id");
    xmlNode *referenced = elementWithId(root, uri.mid(1));
    if (!referenced || referenced->parent != root)
        throw SignatureError("the referenced element is not a child of the root");

    VerifiedSignature result;
    result.digestValue = text(child(referenceNode, "DigestValue"));
    const auto digest = QByteArray::fromBase64Encoding(result.digestValue,
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!digest
        || *digest
                != (known && known->element == referenced ? known->sha1
                                                          : sha1(canonical(doc, referenced))))
        throw SignatureError("the digest of the signed element does not match: it was changed");

    const auto der = QByteArray::fromBase64Encoding(
            text(child(child(child(signature, "KeyInfo"), "X509Data"), "X509Certificate")),
            QByteArray::AbortOnBase64DecodingErrors);
    const auto value = QByteArray::fromBase64Encoding(text(child(signature, "SignatureValue")),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!der || der.decoded.isEmpty() || !value || value.decoded.isEmpty())
        throw SignatureError("the signature lacks its value or certificate");
    result.certificateDer = der.decoded;
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.decoded.constData());
    X509 *cert = d2i_X509(nullptr, &bytes, long(der.decoded.size()));
    if (!cert)
        throw SignatureError("the certificate in KeyInfo cannot be read");
    EVP_PKEY *key = X509_get0_pubkey(cert);
    const QByteArray info = canonical(doc, signedInfo);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool good = key && EVP_DigestVerifyInit(context, nullptr, EVP_sha1(), nullptr, key) == 1
            && EVP_DigestVerify(context,
                                reinterpret_cast<const unsigned char *>(value.decoded.constData()),
                                size_t(value.decoded.size()),
                                reinterpret_cast<const unsigned char *>(info.constData()),
                                size_t(info.size()))
                    == 1;
    EVP_MD_CTX_free(context);
    X509_free(cert);
    if (!good)
        throw SignatureError("the signature value does not verify with the certificate");
    return result;
}

} // namespace

QByteArray XmlSigner::sign(const QByteArray &xml, const char *referenceName,
                           const A1Certificate &certificate, VerifiedSignature *checked)
{
    // The document is parsed once, already holding its Signature with placeholders for what only
    // signing gives (the Reference's URI, DigestValue, SignatureValue). Those are computed on
    // that tree, set in it and written into the bytes alike, and the check runs on the same
    // tree. So what is checked is the parse of the bytes handed out but for those three texts,
    // which are set to the same strings on both sides and hold no markup (Base64, and an Id
    // refused below if it has any); a Signature that does not land as the root's last child
    // fails the check as it would in a fresh parse.
    const QByteArray certificateText = certificate.certificateDer().toBase64();
    const qsizetype at = rootEndTag(xml);
    const auto withSignature
            = [&](const QByteArray &id, const QByteArray &digest, const QByteArray &value) {
                  QByteArray out = xml;
                  out.insert(at, signatureText(signedInfoText(id, digest), value, certificateText));
                  return out;
              };
    const QByteArray placeholder("A");
    Doc doc = parse(withSignature(placeholder, placeholder, placeholder));
    xmlNode *root = xmlDocGetRootElement(doc.get());
    xmlNode *reference = child(root, referenceName);
    if (!reference)
        throw SignatureError(std::string("the document has no ") + referenceName);
    xmlNode *signature = lastSignature(root);
    const QByteArray id = attribute(reference, "Id");
    if (id.isEmpty())
        throw SignatureError(std::string(referenceName) + " has no Id");
    if (id.contains('&') || id.contains('<') || id.contains('"') || id.contains('\t')
        || id.contains('\n') || id.contains('\r'))
        throw SignatureError(std::string(referenceName) + " has an Id a Reference cannot name");
    xmlNode *signedInfo = child(signature, "SignedInfo");
    xmlNode *referenceNode = child(signedInfo, "Reference");
    xmlNode *digestNode = child(referenceNode, "DigestValue");
    xmlNode *valueNode = child(signature, "SignatureValue");
    if (!digestNode || !valueNode)
        throw SignatureError("cannot place the signature in the document");

    const Digested digested {reference, sha1(canonical(doc.get(), reference))};
    const QByteArray digest = digested.sha1.toBase64();
    xmlSetProp(referenceNode, reinterpret_cast<const xmlChar *>("URI"),
               reinterpret_cast<const xmlChar *>(QByteArray('#' + id).constData()));
    xmlNodeSetContent(digestNode, reinterpret_cast<const xmlChar *>(digest.constData()));
    // SignedInfo is canonicalized where it lives: inside Signature, inside the root, so that its
    // namespace context is the one a verifier sees.
    const QByteArray value = certificate.signSha1(canonical(doc.get(), signedInfo)).toBase64();
    xmlNodeSetContent(valueNode, reinterpret_cast<const xmlChar *>(value.constData()));

    VerifiedSignature verified = check(doc.get(), &digested);
    if (verified.certificateDer != certificate.certificateDer())
        throw SignatureError("the signature carries another certificate");
    if (checked)
        *checked = std::move(verified);
    return withSignature(id, digest, value);
}

VerifiedSignature XmlSigner::verify(const QByteArray &signedXml)
{
    Doc doc = parse(signedXml);
    return check(doc.get(), nullptr);
}

QByteArray XmlSigner::canonicalElement(const QByteArray &xml, const QString &id)
{
    Doc doc = parse(xml);
    xmlNode *element = elementWithId(xmlDocGetRootElement(doc.get()), id.toUtf8());
    if (!element)
        throw SignatureError("no element with that Id");
    return canonical(doc.get(), element);
}

} // namespace balcor::nfce
