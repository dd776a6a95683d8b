/*
 * Wraps OpenSSL's reference-counted objects in shared handles and converts certificates and keys
 * between handles, DER and PEM. Raw pointers enter through adopt, which takes over the caller's
 * reference, or share, which adds one first. The parsers clear the thread's error queue when
 * OpenSSL refuses the bytes, so takeErrors does not see those failures.
 */
#include "platform/security/OpenSsl.h"

#include <QHostAddress>
#include <QStringList>
#include <limits>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

namespace tavmesh::platform {

X509Ptr OpenSsl::adopt(X509* certificate) {
    return certificate ? X509Ptr(certificate, X509_free) : X509Ptr();
}

EvpPkey OpenSsl::adopt(EVP_PKEY* key) {
    return key ? EvpPkey(key, EVP_PKEY_free) : EvpPkey();
}

// The added reference is the one the handle's deleter gives back; the original owner still has to
// free its own.
X509Ptr OpenSsl::share(X509* certificate) {
    if (!certificate || X509_up_ref(certificate) != 1) {
        return {};
    }
    return adopt(certificate);
}

EvpPkey OpenSsl::share(EVP_PKEY* key) {
    if (!key || EVP_PKEY_up_ref(key) != 1) {
        return {};
    }
    return adopt(key);
}

X509Ptr OpenSsl::certificateFromDer(const QByteArray& der) {
    if (der.isEmpty() || der.size() > std::numeric_limits<int>::max()) {
        return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    const unsigned char* const end = p + der.size();
    X509Ptr certificate = adopt(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed: 900 bytes holding an 896-byte certificate leave p four
    // short of end and are refused.
    if (!certificate || p != end) {
        ERR_clear_error();
        return {};
    }
    return certificate;
}

QByteArray OpenSsl::toDer(const X509Ptr& certificate) {
    if (!certificate) {
        return {};
    }
    // With a null output i2d_X509 just measures.
    const int length = i2d_X509(certificate.get(), nullptr);
    if (length <= 0) {
        return {};
    }
    QByteArray der(length, Qt::Uninitialized);
    // The second call moves the pointer it writes through, so it gets a separate one rather than
    // the array's own.
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate.get(), &p);
    return der;
}

EvpPkey OpenSsl::privateKeyFromDer(const QByteArray& der) {
    if (der.isEmpty() || der.size() > std::numeric_limits<int>::max()) {
        return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    // Works out the key's form by itself, so traditional encodings are read as well as PKCS#8.
    EvpPkey key = adopt(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!key) {
        ERR_clear_error();
    }
    return key;
}

QByteArray OpenSsl::privateKeyToDer(const EvpPkey& key) {
    if (!key) {
        return {};
    }
    BioPtr bio = memoryBio();
    if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return contents(bio.get());
}

X509Ptr OpenSsl::certificateFromPem(const QByteArray& pem) {
    BioPtr bio = memoryBio(pem);
    X509Ptr certificate = bio ? adopt(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) : X509Ptr();
    ERR_clear_error();
    return certificate;
}

EvpPkey OpenSsl::privateKeyFromPem(const QByteArray& pem) {
    BioPtr bio = memoryBio(pem);
    // An empty pass phrase: a key file that asks for one is refused rather than prompting.
    static char empty[] = "";
    EvpPkey key = bio ? adopt(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty)) : EvpPkey();
    ERR_clear_error();
    return key;
}

BioPtr OpenSsl::memoryBio(const QByteArray& bytes) {
    // BIO_new_mem_buf takes an int and treats a negative length as a request to use strlen, so
    // larger sizes must not reach the cast.
    if (bytes.size() > std::numeric_limits<int>::max()) {
        return {};
    }
    return BioPtr(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

BioPtr OpenSsl::memoryBio() {
    return BioPtr(BIO_new(BIO_s_mem()));
}

QByteArray OpenSsl::contents(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out to outlive it.
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data) {
        return {};
    }
    return QByteArray(data, static_cast<qsizetype>(length));
}

bool OpenSsl::namesHost(X509* certificate, const QString& host) {
    if (certificate == nullptr || host.isEmpty()) {
        return false;
    }
    QString bare = host;
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) {
        bare = bare.mid(1, bare.size() - 2);
    }
    QHostAddress address;
    // Addresses are compared with the certificate's IP entries, other hosts with its DNS entries.
    if (address.setAddress(bare)) {
        const QByteArray text = address.toString().toLatin1();
        return X509_check_ip_asc(certificate, text.constData(), 0) == 1;
    }
    const QByteArray name = bare.toLatin1();
    // A wildcard must be a whole label: *.example.org can match, w*.example.org cannot. An
    // internal error answers a negative number, so just 1 counts as a match.
    return X509_check_host(certificate, name.constData(), static_cast<size_t>(name.size()),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

QString OpenSsl::takeErrors() {
    QStringList lines;
    char buffer[256];
    // Each call removes the oldest entry, so the lines run from oldest to newest; 0 means the
    // queue is empty.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof buffer);
        lines << QString::fromLatin1(buffer);
    }
    return lines.join(QLatin1String("; "));
}

bool OpenSsl::ensureLegacyProvider() {
    static std::once_flag once;
    static bool available = false;
    // Kept for the life of the process; OpenSSL unloads them at exit.
    static OSSL_PROVIDER* defaults = nullptr;
    static OSSL_PROVIDER* legacy = nullptr;
    // Concurrent first callers wait here until the load is done, so available is settled before
    // anyone reads it.
    std::call_once(once, [] {
        // Loading one provider explicitly stops the default one from loading by itself.
        defaults = OSSL_PROVIDER_load(nullptr, "default");
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        available = defaults && legacy;
        ERR_clear_error();
    });
    return available;
}

} // namespace tavmesh::platform
