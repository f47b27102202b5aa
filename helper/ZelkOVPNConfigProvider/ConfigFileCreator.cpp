/*
 * Applies an XSLT template to a small XML document built from the connection's values and writes
 * the text that comes out to a file. Generation checks the template and the address first, then
 * holds one process-wide lock while it parses both documents, compiles the stylesheet, runs it
 * under security settings that forbid file and network access, and copies the result. Messages of
 * the two libraries are gathered during the run and become the detail of the Error that is thrown.
 * File work is separate: prepareDirectory() must have made the directory before a file is written
 * there, and its failures are filesystem_error.
 */
#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"

namespace fs = std::filesystem;

namespace zelk::helper {

ConfigFileCreator::Error::Error(Case errorCase, std::string detail)
    : std::runtime_error("Config file generation failed: " + detail), case_(errorCase), detail_(std::move(detail)) {}

namespace {

// Templates come from the network and the helper runs as root: parse without
// network access, without substituting entities and without loading DTDs.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 and libxslt keep their error handlers and default security settings
// in process state; generation holds this lock while it uses them.
std::mutex& xsltMutex() {
    static std::mutex mutex;
    return mutex;
}

// Security settings that forbid every file and network access of a stylesheet
// (document(), xsl:import, xsl:include, output documents).
xsltSecurityPrefsPtr lockedDownSecurityPrefs() {
    // Built once, on the first generation, and never freed, since libxslt keeps the pointer as its
    // default for the rest of the process. The caller already holds xsltMutex() here, so no other
    // generation uses the libraries during the setup.
    static xsltSecurityPrefsPtr prefs = [] {
        xmlInitParser();
        xsltInit();
        xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
        for (auto option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                            XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK}) {
            xsltSetSecurityPrefs(p, option, xsltSecurityForbid);
        }
        // Compiling a stylesheet (its imports and includes) is checked against the defaults.
        xsltSetDefaultSecurityPrefs(p);
        return p;
    }();
    return prefs;
}

// Collects the messages of libxml2's and libxslt's generic error channel.
struct ErrorCollector {
    std::string text;

    // The libraries call this with the collector as context. One message may arrive in several
    // calls, so the pieces are appended as they come; a piece longer than 1023 bytes is cut by
    // vsnprintf.
    static void collect(void* context, const char* format, ...) {
        auto* self = static_cast<ErrorCollector*>(context);
        char buffer[1024];
        va_list args;
        va_start(args, format);
        // A false report of the analyzer: `args` is started just above.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        self->text += buffer;
    }

    // The collected messages as one line.
    std::string description(const char* fallback) const {
        std::string out;
        bool space = false;
        for (char c : text) {
            if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
                // A run of blanks is only remembered, and written as one space before the next
                // character. Blanks at the start are dropped because out is still empty, those at
                // the end because nothing follows them.
                space = !out.empty();
                continue;
            }
            if (space) out += ' ';
            space = false;
            out += c;
        }
        return out.empty() ? std::string(fallback) : out;
    }
};

// Installs the collector as the error channel for the duration of one generation.
class ScopedErrorChannel {
public:
    explicit ScopedErrorChannel(ErrorCollector& collector) {
        xmlSetGenericErrorFunc(&collector, &ErrorCollector::collect);
        xsltSetGenericErrorFunc(&collector, &ErrorCollector::collect);
    }
    // Null puts the default handlers back. Without this the libraries would keep a pointer to a
    // collector that is gone once the generation ends.
    ~ScopedErrorChannel() {
        xmlSetGenericErrorFunc(nullptr, nullptr);
        xsltSetGenericErrorFunc(nullptr, nullptr);
    }
    ScopedErrorChannel(const ScopedErrorChannel&) = delete;
    ScopedErrorChannel& operator=(const ScopedErrorChannel&) = delete;
};

// This and the next three deleters give the libraries' objects to unique_ptr, so that each throw
// during generation frees what was made up to then.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ParserCtxtFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct StylesheetFree {
    void operator()(xsltStylesheet* style) const { xsltFreeStylesheet(style); }
};
struct TransformCtxtFree {
    void operator()(xsltTransformContext* ctxt) const { xsltFreeTransformContext(ctxt); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

std::string parserErrorDescription(xmlParserCtxt* ctxt, const char* fallback) {
    const xmlError* error = xmlCtxtGetLastError(ctxt);
    if (error == nullptr || error->message == nullptr) return fallback;
    ErrorCollector collector;
    // The parser's message ends with a line feed of its own, so it goes through a collector to
    // become one line.
    collector.text = "line " + std::to_string(error->line) + ": " + error->message;
    return collector.description(fallback);
}

// Parses XML text; throws generationFailed with the parser's description.
DocPtr parseDocument(const std::string& text, const char* name) {
    std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw ConfigFileCreator::Error::generationFailed("out of memory");
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), name, "UTF-8", kParseOptions));
    if (!doc || ctxt->wellFormed == 0) {
        throw ConfigFileCreator::Error::generationFailed(parserErrorDescription(ctxt.get(), "XML parsing failed"));
    }
    // The document does not depend on the parser context, which is freed on return.
    return doc;
}

bool isIPv4Literal(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The error number is an argument because errno may change between the failed call and the throw,
// for example through close().
[[noreturn]] void throwFileError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

// A template finds the address in the address attribute of config/ips/ip and the protocol in the
// identifier attribute of config/technology, so renaming either breaks the templates that read it.
std::string ConfigFileCreator::xmlDocumentString(const Input& config) const {
    return std::string(
               R"(<?xml version="1.0" encoding="UTF-8"?> <?xml-stylesheet type="xml/xsl"?> <config> <ips><ip version="4" address=")") +
           config.serverIp + R"(" /></ips> <technology identifier=")" + config.vpnProtocol + R"(" /> </config>)";
}

std::vector<std::uint8_t> ConfigFileCreator::generateConfigData(const Input& config) const {
    if (!config.configTemplateData ||
        !text::isValidUtf8(std::string_view(reinterpret_cast<const char*>(config.configTemplateData->data()),
                                            config.configTemplateData->size()))) {
        throw Error::generationFailed("Template data not available");
    }
    // The address goes into the document unescaped, so only a plain IPv4 literal is let through.
    if (!isIPv4Literal(config.serverIp)) {
        throw Error::generationFailed("Server address is not an IPv4 address");
    }
    const std::string templateText(config.configTemplateData->begin(), config.configTemplateData->end());

    // Locals are destroyed in reverse order: with the lock taken first, the documents are freed
    // and the error handlers put back while it is still held.
    std::lock_guard lock(xsltMutex());
    xsltSecurityPrefsPtr prefs = lockedDownSecurityPrefs();
    ErrorCollector errors;
    ScopedErrorChannel channel(errors);

    DocPtr document = parseDocument(xmlDocumentString(config), "config.xml");

    DocPtr stylesheetDoc = parseDocument(templateText, "template.xsl");
    std::unique_ptr<xsltStylesheet, StylesheetFree> stylesheet(xsltParseStylesheetDoc(stylesheetDoc.get()));
    if (!stylesheet || stylesheet->errors > 0) {
        // On failure the document still belongs to us, on success to the stylesheet.
        if (stylesheet) {
            static_cast<void>(stylesheetDoc.release());
        }
        throw Error::generationFailed(errors.description("invalid XSLT stylesheet"));
    }
    // Freeing the stylesheet frees its document too, so stylesheetDoc must let go of it here or it
    // would be freed twice.
    static_cast<void>(stylesheetDoc.release());

    // The context points to the stylesheet and the document; declared after them, it is freed
    // before them.
    std::unique_ptr<xsltTransformContext, TransformCtxtFree> context(
        xsltNewTransformContext(stylesheet.get(), document.get()));
    if (!context || xsltSetCtxtSecurityPrefs(prefs, context.get()) != 0) {
        throw Error::generationFailed("applying XSLT failed");
    }
    // Passing our own context lets its state be read after the run. A template that stops itself
    // with a terminating xsl:message can still leave a result tree, and only the state tells that
    // the text is incomplete.
    DocPtr result(xsltApplyStylesheetUser(stylesheet.get(), document.get(), nullptr, nullptr, nullptr, context.get()));
    if (!result || context->state != XSLT_STATE_OK) {
        throw Error::generationFailed(errors.description("XSLT transformation failed"));
    }

    // Only a text result is a configuration; a result tree is refused.
    const xmlChar* method = nullptr;
    // The macro looks through the stylesheet and its imports for the first output method that is
    // set. A template that names none leaves method null and is refused like one that asks for
    // xml.
    XSLT_GET_IMPORT_PTR(method, stylesheet.get(), method)
    if (method == nullptr || !xmlStrEqual(method, reinterpret_cast<const xmlChar*>("text"))) {
        throw Error::generationFailed("applying XSLT failed");
    }
    xmlChar* output = nullptr;
    int length = 0;
    // A result without nodes succeeds and leaves output null, so the configuration is then empty
    // and no Error is thrown.
    if (xsltSaveResultToString(&output, &length, result.get(), stylesheet.get()) != 0) {
        throw Error::generationFailed(errors.description("applying XSLT failed"));
    }
    std::vector<std::uint8_t> bytes;
    if (output != nullptr) {
        bytes.assign(output, output + length);
        xmlFree(output);
    }
    return bytes;
}

std::filesystem::path ConfigFileCreator::createConfigFile(const Input& config, const fs::path& directory) const {
    // Generation finishes before the file is opened, so a refused template leaves an earlier file
    // as it was.
    return writeConfigFile(generateConfigData(config), directory);
}

std::filesystem::path ConfigFileCreator::writeConfigFile(const std::vector<std::uint8_t>& data,
                                                         const fs::path& directory) const {
    fs::path file = directory / generatedConfigFileName;
    // An earlier file of that name is cut to nothing first, so no old tail remains behind shorter
    // data. O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throwFileError("cannot write configuration file", file, errno);
    std::size_t written = 0;
    // One write() may take only a part: if 4096 of 10000 bytes are taken, the next call offers the
    // remaining 5904 from offset 4096. An interrupted call is repeated with the same range.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throwFileError("cannot write configuration file", file, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close(), so its result counts as well.
    if (::close(fd) != 0) throwFileError("cannot write configuration file", file, errno);
    return file;
}

void ConfigFileCreator::prepareDirectory(const fs::path& directory) const {
    fs::path target = directory;
    // A path with a slash at its end has no filename, and its parent_path() is the same directory
    // without the slash. Left as it is, create_directories() below would make the directory itself
    // and mkdir() would then fail with EEXIST.
    if (!target.has_filename()) target = target.parent_path();
    std::error_code ec;
    // symlink_status() does not follow a link, so a dangling one is found too, and remove_all()
    // removes the link and not its target. A status that cannot be read does not count as
    // not_found, so the removal is tried and reports its own error.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        fs::remove_all(target);
    }
    // Only missing parents are made here. The last level is left to mkdir(), which sets its mode
    // and fails if something has appeared there since the removal.
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // The directory ends up owner-only: it holds the configuration and the
    // management interface's password file.
    if (::mkdir(target.c_str(), 0700) != 0) throwFileError("cannot create configuration directory", target, errno);
}

}  // namespace zelk::helper
