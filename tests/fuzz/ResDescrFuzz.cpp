// libFuzzer target for the "ResDescr" reader: any bytes must be read without a fault, and every
// description read must write and read back to an equal description.
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavmesh;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ResourceDescriptionXMLParser reader;
    const std::optional<ResourceDescriptionList> all = reader.loadAllResourceDescriptionFromXML(bytes);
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
