// Decodes any bytes as a binary message; what decodes must encode and decode again to the same message.
#include "core/NetworkMessageBin.h"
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
    NetworkMessageBin message;
    const bool ok = message.decode(bytes);
    // A failed decode keeps what it read: that part must be readable too.
    fuzz::readAllValues(message);
    if (!ok) {
        return 0;
    }
    // Header texts that were not UTF-8 grow when re-encoded and may pass the field limit.
    const QByteArray encoded = message.encode();
    if (encoded.isEmpty()) {
        return 0;
    }
    fuzz::checkRoundTrip<NetworkMessageBin>(message, encoded);
    return 0;
}
