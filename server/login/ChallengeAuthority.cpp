/*
 * Issues login challenges that carry their own state, and remembers only the spent ones. A
 * challenge is three Base64 parts joined by dots: the user, a stamp (8 bytes of expiry, 12 random)
 * and a MAC over both and the service. The service is not in the text, so check() must be given
 * the same one as issue(). check() gives a Reading without using the challenge up, and spend()
 * then takes that Reading. The mutex guards the spent tags, held in spent_ for lookup and in
 * spentByExpiry_ for removal, and the bound forgottenUpTo_.
 */
#include "server/login/ChallengeAuthority.h"

#include "server/login/CanonicalBase64.h"

#include <QList>
#include <QtEndian>
#include <algorithm>
#include <optional>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tavmesh::server {

namespace {

constexpr int kNonceLength = 12;
constexpr int kExpiryLength = 8;
constexpr int kMacLength = 16;
constexpr char kSeparator = '.';
// Separates the MAC of a challenge from any other use of a key.
constexpr const char* kMacLabel = "tavmesh-challenge-v1";

// Each field with its length before it: no two lists of fields give the same bytes.
void appendField(QByteArray& input, const QByteArray& field) {
    char length[4];
    // The user ab with the service c gives the lengths 2 and 1, while a with bc gives 1 and 2,
    // though the letters run the same.
    qToBigEndian<quint32>(quint32(field.size()), length);
    input.append(length, 4).append(field);
}

} // namespace

std::shared_ptr<ChallengeAuthority> ChallengeAuthority::create(Now now, qsizetype maxSpent) {
    QByteArray key(kKeyLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLength) != 1) {
        return nullptr;
    }
    return std::make_shared<ChallengeAuthority>(std::move(key), std::move(now), maxSpent);
}

// At least one tag must fit, or spend() would take the first entry of an empty spentByExpiry_.
ChallengeAuthority::ChallengeAuthority(QByteArray key, Now now, qsizetype maxSpent)
    : key_(std::move(key)), now_(std::move(now)), maxSpent_(std::max<qsizetype>(1, maxSpent)) {}

qint64 ChallengeAuthority::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

QByteArray ChallengeAuthority::mac(const QByteArray& user, const QByteArray& service, const QByteArray& stamp) const {
    QByteArray input(kMacLabel);
    appendField(input, user);
    appendField(input, service);
    appendField(input, stamp);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.constData(), int(key_.size()), reinterpret_cast<const unsigned char*>(input.constData()),
         size_t(input.size()), digest, &length);
    return QByteArray(reinterpret_cast<const char*>(digest), kMacLength);
}

QString ChallengeAuthority::issue(const QString& userName, const QString& service) const {
    const QByteArray user = userName.toUtf8();
    if (user.isEmpty() || user.size() > kMaxUserNameBytes || service.isEmpty()) {
        return {};
    }
    QByteArray stamp(kExpiryLength + kNonceLength, '\0');
    qToBigEndian<qint64>(nowMs() + std::chrono::milliseconds(kLifetime).count(), stamp.data());
    // The random bytes give two challenges for one user within one millisecond different MACs, and
    // the MAC is what marks a challenge as spent.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(stamp.data() + kExpiryLength), kNonceLength) != 1) {
        return {};
    }
    QByteArray challenge = CanonicalBase64::encode(user);
    challenge.append(kSeparator).append(CanonicalBase64::encode(stamp));
    challenge.append(kSeparator).append(CanonicalBase64::encode(mac(user, service.toUtf8(), stamp)));
    return QString::fromLatin1(challenge);
}

ChallengeAuthority::Reading ChallengeAuthority::check(const QString& challenge, const QString& service) const {
    Reading reading;
    if (challenge.isEmpty() || challenge.size() > kMaxChallengeLength || service.isEmpty()) {
        return reading;
    }
    // The dot is outside the URL-safe alphabet, so an issued challenge splits into exactly three
    // parts.
    const QList<QByteArray> parts = challenge.toLatin1().split(kSeparator);
    if (parts.size() != 3) {
        return reading;
    }
    const auto user = CanonicalBase64::decode(parts[0]);
    const auto stamp = CanonicalBase64::decode(parts[1]);
    const auto tag = CanonicalBase64::decode(parts[2]);
    if (!user || !stamp || !tag || user->isEmpty() || stamp->size() != kExpiryLength + kNonceLength ||
        tag->size() != kMacLength) {
        return reading;
    }
    const QByteArray expected = mac(*user, service.toUtf8(), *stamp);
    // Until the MAC matches, the user and expiry are only the sender's claim, so reading is filled
    // after this test.
    if (CRYPTO_memcmp(expected.constData(), tag->constData(), kMacLength) != 0) {
        return reading;
    }
    reading.user = QString::fromUtf8(*user);
    reading.tag = *tag;
    reading.expiry = qFromBigEndian<qint64>(stamp->constData());
    if (reading.expiry <= nowMs()) {
        reading.verdict = Verdict::Expired;
        return reading;
    }
    std::lock_guard lock(mutex_);
    // Good holds for this moment only: two threads may both read it for one challenge, which is
    // why spend() looks again under the lock.
    reading.verdict = isSpent(reading) ? Verdict::Spent : Verdict::Good;
    return reading;
}

bool ChallengeAuthority::spend(const Reading& reading) {
    if (reading.verdict != Verdict::Good) {
        return false;
    }
    const qint64 now = nowMs();
    // Time has passed since check(), so the expiry is tested again.
    if (reading.expiry <= now) {
        return false;
    }
    std::lock_guard lock(mutex_);
    forgetExpired(now);
    if (isSpent(reading)) {
        return false;
    }
    // When full, the tag nearest its expiry is forgotten, and forgottenUpTo_ then refuses every
    // challenge expiring no later. With room for 2, tags at 100 and 200 and a reading at 150, the
    // tag at 100 goes and 150 is accepted; a reading at 90 is refused by the second isSpent().
    if (spent_.size() >= maxSpent_) {
        const auto first = spentByExpiry_.begin();
        forgottenUpTo_ = std::max(forgottenUpTo_, first->first);
        spent_.remove(first->second);
        spentByExpiry_.erase(first);
        if (isSpent(reading)) {
            return false;
        }
    }
    spent_.insert(reading.tag);
    spentByExpiry_.emplace(reading.expiry, reading.tag);
    return true;
}

bool ChallengeAuthority::isSpent(const Reading& reading) const {
    return reading.expiry <= forgottenUpTo_ || spent_.contains(reading.tag);
}

// The caller holds mutex_. forgottenUpTo_ need not move here, since check() and spend() refuse
// expired challenges by their time.
void ChallengeAuthority::forgetExpired(qint64 now) {
    while (!spentByExpiry_.empty() && spentByExpiry_.begin()->first <= now) {
        spent_.remove(spentByExpiry_.begin()->second);
        spentByExpiry_.erase(spentByExpiry_.begin());
    }
}

} // namespace tavmesh::server
