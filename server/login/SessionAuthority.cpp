#include "server/login/SessionAuthority.h"

#include "platform/OwnerOnlyFile.h"
#include "server/login/CanonicalBase64.h"
#include "server/store/UserCertificateStore.h"

#include <QtEndian>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <atomic>
#include <cerrno>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::server {

namespace {

std::atomic<quint64> nextInstance{1};

// The ids a serving thread found signed, with what they say: a connection stays on its thread and
// its client sends its one id with every request, so each id's MAC is worked out once on a thread
// rather than each time. Kept with the authority's instance, so that another authority's key
// never stands for its own; at most kPerThread, one dropped for each beyond.
struct CheckedId {
    quint64 instance = 0;
    QString user;
    qint64 expiry = 0;
    char kind = 0;

    static constexpr qsizetype kPerThread = 1024;

    static const CheckedId* find(quint64 instance, const QString& sessionId) {
        const auto it = ids().constFind(sessionId);
        return it != ids().constEnd() && it->instance == instance ? &*it : nullptr;
    }
    static const CheckedId* keep(const QString& sessionId, CheckedId checked) {
        QHash<QString, CheckedId>& kept = ids();
        if (kept.size() >= kPerThread && !kept.contains(sessionId)) {
            kept.erase(kept.begin());
        }
        return &*kept.insert(sessionId, std::move(checked));
    }

private:
    static QHash<QString, CheckedId>& ids() {
        thread_local QHash<QString, CheckedId> kept;
        return kept;
    }
};

constexpr int kNonceLength = 12;
constexpr int kMacLength = 16;
// The id's middle part: its kind (one byte), its expiry (seconds since 1970, 8 bytes big-endian),
// then the nonce. Ids of the form before (a bare nonce) are no longer read: their clients sign in
// again.
constexpr int kExpiryLength = 8;
constexpr int kMiddleLength = 1 + kExpiryLength + kNonceLength;
constexpr char kSeparator = '.';
// Separates the MAC of a session id from any other use of the secret, and from the ids before.
constexpr const char* kMacLabel = "tavmesh-session-v2";

qint64 secondsOf(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// Never through a link, nor from a file someone else could have written: the secret would be
// theirs.
std::optional<QByteArray> readSecret(const QString& path, QString* reason) {
    platform::OwnerOnlyFile file =
        platform::OwnerOnlyFile::open(path, platform::OwnerOnlyFile::Mode::ReadExisting);
    QByteArray bytes = file.read(SessionAuthority::kSecretLength + 1);
    if (bytes.isNull()) {
        *reason = file.error();
        return std::nullopt;
    }
    return bytes;
}

// Writes a new secret only when none exists, owner-only, so two servers starting on one folder end
// up with the same secret.
bool writeNewSecret(const QString& path) {
    QByteArray secret(SessionAuthority::kSecretLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), int(secret.size())) != 1) {
        return false;
    }
    platform::OwnerOnlyFile file =
        platform::OwnerOnlyFile::open(path, platform::OwnerOnlyFile::Mode::CreateNew);
    if (!file.isOpen()) {
        return file.errorNumber() == EEXIST;
    }
    if (!file.write(secret) || !file.sync() || !file.close()) {
        ::unlink(QFile::encodeName(path).constData());
        return false;
    }
    return true;
}

// The folder gets the owner-only mode only when it is made here: an existing folder keeps the mode
// its owner gave it.
bool makeDataFolder(const QString& dataDir) {
    const QFileInfo info(dataDir);
    if (info.exists()) {
        return info.isDir();
    }
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) {
        return false;
    }
    const QByteArray native = QFile::encodeName(dataDir);
    return ::mkdir(native.constData(), 0700) == 0 || (errno == EEXIST && QFileInfo(dataDir).isDir());
}

// Looking the HMAC and its digest up and keying them for each MAC costs more than the MAC, and
// takes the library's locks of its algorithms on every request of every thread.
std::shared_ptr<const EVP_MAC_CTX> keyedHmac(const QByteArray& secret) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!hmac) {
        return nullptr;
    }
    std::shared_ptr<EVP_MAC_CTX> context(EVP_MAC_CTX_new(hmac), EVP_MAC_CTX_free);
    EVP_MAC_free(hmac);
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!context || EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(secret.constData()),
                                 size_t(secret.size()), params) != 1) {
        return nullptr;
    }
    return context;
}

} // namespace

std::shared_ptr<SessionAuthority> SessionAuthority::create(const QString& dataDir, QString* error) {
    return create(dataDir, Settings(), error);
}

std::shared_ptr<SessionAuthority> SessionAuthority::create(const QString& dataDir, Settings settings,
                                                           QString* error) {
    if (dataDir.isEmpty()) {
        setError(error, QStringLiteral("no data folder"));
        return nullptr;
    }
    if (!makeDataFolder(dataDir)) {
        setError(error, QStringLiteral("cannot create the data folder %1").arg(dataDir));
        return nullptr;
    }
    const QString path = QDir(dataDir).filePath(QString::fromLatin1(kSecretFileName));
    if (!QFile::exists(path) && !writeNewSecret(path)) {
        setError(error, QStringLiteral("cannot write the session secret in %1").arg(dataDir));
        return nullptr;
    }
    QString reason;
    const std::optional<QByteArray> secret = readSecret(path, &reason);
    if (!secret || secret->size() != kSecretLength) {
        // Never replaced silently: a new secret would end every session held by clients.
        setError(error,
                 QStringLiteral("the session secret in %1 is unreadable or damaged%2")
                     .arg(dataDir, reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)));
        return nullptr;
    }
    return std::make_shared<SessionAuthority>(*secret, std::move(settings));
}

SessionAuthority::SessionAuthority(QByteArray secret) : SessionAuthority(std::move(secret), Settings()) {}

SessionAuthority::SessionAuthority(QByteArray secret, Settings settings)
    : secret_(std::move(secret)), settings_(std::move(settings)), keyed_(keyedHmac(secret_)),
      instance_(nextInstance.fetch_add(1, std::memory_order_relaxed)) {}

QByteArray SessionAuthority::mac(const QByteArray& user, const QByteArray& middle) const {
    QByteArray input(kMacLabel);
    input.append('\0').append(user).append('\0').append(middle);
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.constData());
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (keyed_) {
        // The copy only reads its source: one keyed context serves every thread.
        const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
            EVP_MAC_CTX_dup(keyed_.get()), EVP_MAC_CTX_free);
        size_t length = 0;
        if (context && EVP_MAC_update(context.get(), bytes, size_t(input.size())) == 1 &&
            EVP_MAC_final(context.get(), digest, &length, sizeof digest) == 1 && length >= size_t(kMacLength)) {
            return QByteArray(reinterpret_cast<const char*>(digest), kMacLength);
        }
    }
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.constData(), int(secret_.size()), bytes, size_t(input.size()), digest, &length);
    return QByteArray(reinterpret_cast<const char*>(digest), kMacLength);
}

QString SessionAuthority::issue(const QString& userName, Kind kind) const {
    const QByteArray user = userName.toUtf8();
    if (user.isEmpty() || user.size() > kMaxUserNameBytes) {
        return {};
    }
    QByteArray middle(kMiddleLength, '\0');
    middle[0] = char(kind);
    qToBigEndian<qint64>(secondsOf(settings_.now() + settings_.lifetime), middle.data() + 1);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(middle.data()) + 1 + kExpiryLength, kNonceLength) != 1) {
        return {};
    }
    QByteArray id = CanonicalBase64::encode(user);
    id.append(kSeparator).append(CanonicalBase64::encode(middle));
    id.append(kSeparator).append(CanonicalBase64::encode(mac(user, middle)));
    return QString::fromLatin1(id);
}

std::optional<QString> SessionAuthority::sessionUser(const QString& sessionId) const {
    if (sessionId.isEmpty() || sessionId.size() > kMaxSessionIdLength) {
        return std::nullopt;
    }
    const CheckedId* checked = CheckedId::find(instance_, sessionId);
    if (!checked) {
        const QList<QByteArray> parts = sessionId.toLatin1().split(kSeparator);
        if (parts.size() != 3) {
            return std::nullopt;
        }
        const auto user = CanonicalBase64::decode(parts[0]);
        const auto middle = CanonicalBase64::decode(parts[1]);
        const auto tag = CanonicalBase64::decode(parts[2]);
        if (!user || !middle || !tag || user->isEmpty() || middle->size() != kMiddleLength ||
            tag->size() != kMacLength) {
            return std::nullopt;
        }
        const QByteArray expected = mac(*user, *middle);
        if (CRYPTO_memcmp(expected.constData(), tag->constData(), kMacLength) != 0) {
            return std::nullopt;
        }
        checked = CheckedId::keep(sessionId, CheckedId{instance_, QString::fromUtf8(*user),
                                                       qFromBigEndian<qint64>(middle->constData() + 1),
                                                       middle->at(0)});
    }
    // What the id says is judged at every use: its expiry, the login it names.
    const qint64 now = secondsOf(settings_.now());
    if (checked->expiry <= now || checked->expiry > now + settings_.lifetime.count()) {
        return std::nullopt;
    }
    const QString& name = checked->user;
    switch (Kind(checked->kind)) {
    case Kind::Password:
        return name;
    case Kind::Certificate:
        if (settings_.personalLogins && settings_.personalLogins->hasCertificate(name)) {
            return name;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tavmesh::server
