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
    fuzz::checkRoundTrip<NetworkMessageXml>(*message, encoded);
    return 0;
}
