#pragma once

#include <curl/curl.h>

namespace tavmesh::platform {

// The TLS sessions of the process's connections, shared by every thread's curl handles, so that a
// thread's first connection to a server resumes a session another thread's connection made rather
// than starting a full handshake. Only sessions are shared: curl does not support sharing its
// connection cache between threads that run at once, so each thread keeps its own connections.
//
// A resumed session presents no certificate to check: the connection runs its delegate's check on
// the chain the session was made with instead (UrlConnection), so that it is refused whenever a
// full handshake would be. Curl stores a session only once a full handshake, checked, succeeded.
class TlsSessionShare {
public:
    // The share, made on first use and kept for the life of the process (threads may still use it
    // while statics go).
    static CURLSH* handle();

private:
    static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
    static void unlock(CURL* handle, curl_lock_data data, void* self);
};

} // namespace tavmesh::platform
