// libFuzzer target for the "ResDescr" reader: any bytes must be read without a fault, and every
// description read must write and read back to an equal description. A text in the writer's own
// layout may be read without the XML parser; behind a declaration it always takes the parser, and
// must read alike.
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Every field of every description, absent ones apart from empty ones.
QStringList fieldsOf(const tavmesh::ResourceDescriptionList& all) {
    const auto absentOr = [](const QString& text) { return text.isNull() ? QStringLiteral("(absent)") : text; };
    QStringList out;
    for (const auto& d : all) {
        out << absentOr(d->checksum()) << absentOr(d->owner()) << absentOr(d->resName()) << absentOr(d->resType())
            << absentOr(d->uid()) << QString::number(d->version());
        for (const auto& p : d->params()) {
            out << QStringLiteral("param") << absentOr(p->name()) << absentOr(p->value());
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavmesh;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ResourceDescriptionXMLParser reader;
    const std::optional<ResourceDescriptionList> all = reader.loadAllResourceDescriptionFromXML(bytes);
    if (bytes.startsWith("<ResDescr>\n")) {
        const auto parsed = reader.loadAllResourceDescriptionFromXML("<?xml version=\"1.0\"?>" + bytes);
        if (all.has_value() != parsed.has_value() || (all && fieldsOf(*all) != fieldsOf(*parsed))) {
            std::abort();
        }
    }
    if (!all) {
        return 0;
    }
    for (const auto& desc : *all) {
        const QString text = DiscoveryUtils::resourceToXmlString(*desc);
        const auto back = reader.loadResourceDescriptionFromXML(text.toUtf8());
        if (!back || !back->isEqual(*desc) || !desc->isEqual(*back) || back->checksum() != desc->checksum() ||
            DiscoveryUtils::resourceToXmlString(*back) != text) {
            std::abort();
        }
    }
    return 0;
}
