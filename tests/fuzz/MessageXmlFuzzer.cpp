// Decodes any bytes as an XML message; what decodes must encode and decode again to the same message.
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
    const QByteArray encoded = message->encode();
    const auto again = NetworkMessageXml::create(encoded);
    if (!again) {
        fuzz::fail("re-encoded message does not decode");
    }
    if (!fuzz::sameMessage(*message, *again)) {
        fuzz::fail("re-encoded message decodes differently");
    }
    if (again->encode() != encoded) {
        fuzz::fail("encoding is not stable");
    }
    return 0;
}
