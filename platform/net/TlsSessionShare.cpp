#include "platform/net/TlsSessionShare.h"

#include "platform/net/CurlDriver.h"

#include <array>
#include <mutex>

namespace tavmesh::platform {

namespace {

// One lock for each kind of data curl asks for (it never holds two of a kind): leaves, held while
// curl looks a session up or stores one during a handshake.
std::array<std::mutex, CURL_LOCK_DATA_LAST>& locks() {
    static auto* instance = new std::array<std::mutex, CURL_LOCK_DATA_LAST>;
    return *instance;
}

} // namespace

CURLSH* TlsSessionShare::handle() {
    static CURLSH* const share = [] {
        CurlDriver::initLibrary();
        CURLSH* made = curl_share_init();
        if (made != nullptr) {
            curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &TlsSessionShare::lock);
            curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &TlsSessionShare::unlock);
            curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        return made;
    }();
    return share;
}

void TlsSessionShare::lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self) {
    (void)handle;
    (void)access;
    (void)self;
    locks()[size_t(data)].lock();
}

void TlsSessionShare::unlock(CURL* handle, curl_lock_data data, void* self) {
    (void)handle;
    (void)self;
    locks()[size_t(data)].unlock();
}

} // namespace tavmesh::platform
