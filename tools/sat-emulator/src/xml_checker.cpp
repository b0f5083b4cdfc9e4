#include "xml_checker.h"

#include "builtin_schema.h"
#include "emulator_config.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace balcor::satemu {

namespace fs = std::filesystem;

namespace {

struct DocFree
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct SchemaFree
{
    void operator()(xmlSchema *schema) const { xmlSchemaFree(schema); }
};
struct ParserCtxtFree
{
    void operator()(xmlSchemaParserCtxt *ctxt) const { xmlSchemaFreeParserCtxt(ctxt); }
};
struct ValidCtxtFree
{
    void operator()(xmlSchemaValidCtxt *ctxt) const { xmlSchemaFreeValidCtxt(ctxt); }
};

// Keeps the first message libxml2 reports instead of letting it print to stderr.
void collectError(void *userData, xmlErrorPtr error)
{
    auto *first = static_cast<std::string *>(userData);
    if (first->empty() && error && error->message) {
        *first = error->message;
        // Diagnostics are one line per event; libxml2 spreads some messages over two.
        for (char &c : *first) {
            if (c == '\n')
                c = ' ';
        }
        while (!first->empty() && first->back() == ' ')
            first->pop_back();
        if (error->line > 0)
            *first += " (line " + std::to_string(error->line) + ")";
    }
}

// The schema is large; parse it once and again only when the file changes. Calls are already
// serialised by the library's entry points.
struct SchemaCache
{
    fs::path path;
    fs::file_time_type modified;
    std::unique_ptr<xmlSchema, SchemaFree> schema;
};

xmlSchema *loadSchema(const fs::path &path, std::string &problem)
{
    static SchemaCache cache;
    std::error_code error;
    const auto modified = fs::last_write_time(path, error);
    if (error) {
        problem = "cannot read schema " + path.string();
        return nullptr;
    }
    if (cache.schema && cache.path == path && cache.modified == modified)
        return cache.schema.get();

    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    std::unique_ptr<xmlSchemaParserCtxt, ParserCtxtFree> parser(
            xmlSchemaNewMemParserCtxt(content.data(), static_cast<int>(content.size())));
    if (!parser) {
        problem = "cannot read schema " + path.string();
        return nullptr;
    }
    xmlSchemaSetParserStructuredErrors(parser.get(), collectError, &problem);
    std::unique_ptr<xmlSchema, SchemaFree> schema(xmlSchemaParse(parser.get()));
    if (!schema) {
        problem = "schema " + path.string() + " is not usable: " + problem;
        return nullptr;
    }
    cache.path = path;
    cache.modified = modified;
    cache.schema = std::move(schema);
    return cache.schema.get();
}

xmlSchema *builtinSchema(std::string &problem)
{
    static std::unique_ptr<xmlSchema, SchemaFree> schema;
    if (schema)
        return schema.get();
    const std::string_view content = builtinInputSchema();
    std::unique_ptr<xmlSchemaParserCtxt, ParserCtxtFree> parser(
            xmlSchemaNewMemParserCtxt(content.data(), static_cast<int>(content.size())));
    if (parser) {
        xmlSchemaSetParserStructuredErrors(parser.get(), collectError, &problem);
        schema.reset(xmlSchemaParse(parser.get()));
    }
    if (!schema)
        problem = "the built-in schema is not usable: " + problem;
    return schema.get();
}

} // namespace

std::optional<std::string> XmlChecker::check(std::string_view xml, const fs::path &schemaPath,
                                             bool builtinSchemaCheck)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });

    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::string("document too large");
    std::string problem;
    xmlSetStructuredErrorFunc(&problem, collectError);
    // No network, no entity expansion, no DTD loading: the document is untrusted input.
    std::unique_ptr<xmlDoc, DocFree> doc(
            xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "dadosVenda.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (!doc)
        return problem.empty() ? std::string("not well-formed") : problem;
    if (schemaPath.empty() && !builtinSchemaCheck)
        return std::nullopt;

    xmlSchema *schema
            = schemaPath.empty() ? builtinSchema(problem) : loadSchema(schemaPath, problem);
    if (!schema)
        throw ConfigError(problem); // the configured xsd path, not the document, is wrong
    std::unique_ptr<xmlSchemaValidCtxt, ValidCtxtFree> validation(xmlSchemaNewValidCtxt(schema));
    problem.clear();
    xmlSchemaSetValidStructuredErrors(validation.get(), collectError, &problem);
    if (xmlSchemaValidateDoc(validation.get(), doc.get()) != 0)
        return problem.empty() ? std::string("not valid against the schema") : problem;
    return std::nullopt;
}

} // namespace balcor::satemu
