// Decodes any bytes as an XML message; what decodes must encode and decode again to the same message,
// and read alike through the XML parser.
#include "core/NetworkMessageXml.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

using namespace tavmesh;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto message = NetworkMessageXml::create(bytes);
    if (!message) {
        return 0;
    }
    fuzz::readAllValues(*message);
    // Our own layout may be read without the XML parser; behind a declaration it always takes the
    // parser, and must read alike.
    if (bytes.startsWith("<NetworkMessage>\n")) {
        const auto parsed = NetworkMessageXml::create("<?xml version=\"1.0\"?>" + bytes);
        if (!parsed || !fuzz::sameMessage(*message, *parsed)) {
            fuzz::fail("own layout reads apart from the XML parser");
        }
    }
    const QByteArray encoded = message->encode();
    fuzz::checkRoundTrip<NetworkMessageXml>(*message, encoded);
    return 0;
}
