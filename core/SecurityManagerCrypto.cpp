// Hashes, symmetric and RSA ciphers and signatures of SecurityManager.
#include "core/Base64.h"
#include "core/SecurityManager.h"
#include "platform/security/SecurityStatus.h"

#include <QStringDecoder>
#include <limits>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace tavmesh {

using platform::EvpCipherCtxPtr;
using platform::EvpPkeyCtxPtr;
using platform::TrustResult;

namespace {

// The cipher library's status codes, as the log lines report them.
constexpr int kCipherParamError = -4300;
constexpr int kCipherMemoryFailure = -4302;
constexpr int kCipherDecodeError = -4304;
constexpr int kRandomFailure = -1;

constexpr int kAesBlockBytes = 16;
// The largest padding length one byte can express, with 256 itself wrapping to 0.
constexpr int kMaxPkcs7BlockSize = 256;
// PKCS#1 v1.5 puts a zero byte, a block type byte, at least eight padding bytes and another zero
// byte before the data: 2 + 8 + 1 = 11.
constexpr int kPkcs1Overhead = 11;
// EVP takes int lengths: anything longer is refused before it reaches the cipher.
constexpr qsizetype kMaxCipherInputBytes = std::numeric_limits<int>::max() - 2 * kAesBlockBytes;

// Message of the password key derivation. Keys derived earlier depend on this exact text, as
// they do on the all-zero initialisation vector of the AES operations: neither may change.
constexpr char kPasswordKeyMessage[] = "Tavmesh/symmetric-key/derivation-message/fixed-for-all/v1.0-0001";
// The terminating zero is not part of the message. This catches an edit that changes the length,
// but not one that swaps characters.
static_assert(sizeof(kPasswordKeyMessage) - 1 == 64);

// Null when the bytes are not valid UTF-8.
QString textFromUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    // The decoding runs while the result is converted to a QString, so hasError() means something
    // only after this line. With ConvertInitialBom a leading byte order mark stays in the text
    // instead of being dropped.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return {};
    }
    // Empty input decodes successfully, so it must come back as an empty string that is not null;
    // null is kept for the error above.
    return text.isNull() ? QStringLiteral("") : text;
}

// Encodes the raw digest bytes, not their hex form. Null means that the digest could not be
// computed.
QString sha1Base64(const QByteArray& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha1(),
                   nullptr) != 1) {
        // OpenSSL keeps its errors in a queue per thread; emptying it stops a later, unrelated
        // call from picking up this one.
        ERR_clear_error();
        return {};
    }
    return Base64::encode(reinterpret_cast<const char*>(digest), length);
}

// May return null, which the callers test before using the context. The context takes its own
// reference to the key.
EvpPkeyCtxPtr rsaContext(const platform::EvpPkey& key) {
    return EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
}

// Size in bytes of the largest result the key can produce: 256 for a 2048-bit RSA key.
int keySize(const platform::EvpPkey& key) {
    return EVP_PKEY_get_size(key.get());
}

// One PKCS#1 v1.5 operation of an EVP_PKEY context into a buffer of the key's size.
using PkeyOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
using PkeyInit = int (*)(EVP_PKEY_CTX*);

// Serves encryption, decryption and signing, whose OpenSSL functions share one signature; the
// caller must pass an init that belongs to its op. Failures are not logged here, so the caller
// sees only an empty optional.
std::optional<QByteArray> rsaOperation(const platform::EvpPkey& key, PkeyInit init, PkeyOp op,
                                       const QByteArray& input) {
    EvpPkeyCtxPtr ctx = rsaContext(key);
    QByteArray out(keySize(key), Qt::Uninitialized);
    // Goes in as the room in the buffer and comes back as the bytes written, hence the truncate
    // below. A 256-byte key leaves an encryption result at 256 bytes but shortens a decrypted
    // 20-byte text to 20.
    size_t outLength = static_cast<size_t>(out.size());
    // The order matters: the context must be initialised for its operation before the padding can
    // be set, and both must be done before op runs. The chain stops at the first step that fails.
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        op(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength,
           reinterpret_cast<const unsigned char*>(input.constData()),
           static_cast<size_t>(input.size())) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.truncate(static_cast<qsizetype>(outLength));
    return out;
}

} // namespace

// Hashes the UTF-8 form, so the result equals hashOfBytes over the same UTF-8 bytes. A null text
// hashes like an empty one.
QString SecurityManager::hashOfString(const QString& text) const {
    return sha1Base64(text.toUtf8());
}

QString SecurityManager::hashOfBytes(const QByteArray& bytes) const {
    return sha1Base64(bytes);
}

// Two lowercase digits per byte: the bytes 10 and 255 give "0aff". Null and empty input both give
// an empty string that is not null.
QString SecurityManager::dataToHexString(const QByteArray& bytes) const {
    return bytes.isEmpty() ? QStringLiteral("") : QString::fromLatin1(bytes.toHex());
}

std::optional<QByteArray> SecurityManager::generateSymmetricKey() const {
    QByteArray key(kSymmetricKeyBytes, Qt::Uninitialized);
    // The buffer starts uninitialised, so it may be handed out only after RAND_bytes reports
    // success.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kSymmetricKeyBytes) != 1) {
        ERR_clear_error();
        log_->errorMessage(
            QStringLiteral("Problem generating the symmetric key, OSStatus == %1").arg(kRandomFailure),
            "-[SecurityManager generateSymmetricKey]");
        return std::nullopt;
    }
    return key;
}

// Uses the password as the HMAC-SHA256 key over the fixed message, so the same password gives the
// same key again. An empty password still yields a key, while a null one yields none.
std::optional<QByteArray> SecurityManager::generateSymmetricKeyFromPassword(const QString& password) const {
    if (password.isNull()) {
        return std::nullopt;
    }
    QByteArray secret = password.toUtf8();
    // The password counts up to its first zero byte, as a C string would.
    if (const qsizetype zero = secret.indexOf('\0'); zero >= 0) {
        // A password of "ab", a zero byte and "cd" therefore derives the same key as "ab".
        secret.truncate(zero);
    }
    QByteArray key(kSymmetricKeyBytes, Qt::Uninitialized);
    unsigned int length = 0;
    // The message length leaves out the terminating zero; counting it would change every derived
    // key. HMAC-SHA256 writes 32 bytes, exactly the room in key.
    if (!HMAC(EVP_sha256(), secret.constData(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(kPasswordKeyMessage), sizeof(kPasswordKeyMessage) - 1,
              reinterpret_cast<unsigned char*>(key.data()), &length) ||
        length != kSymmetricKeyBytes) {
        ERR_clear_error();
        return std::nullopt;
    }
    return key;
}

// Runs AES-256-CBC in one pass for both directions, with OpenSSL's default PKCS#7 padding. The
// function argument is the name the log lines carry, so they point to the public method that was
// called.
std::optional<QByteArray> SecurityManager::aes(Direction direction, const QByteArray& data,
                                               const QByteArray& key, const char* function) const {
    // Refused without a log line. The exact key size matters because the cipher reads 32 bytes
    // from the pointer whatever the array holds, and the length limit keeps the cast to int below
    // from overflowing.
    if (data.isEmpty() || key.size() != kSymmetricKeyBytes || data.size() > kMaxCipherInputBytes) {
        return std::nullopt;
    }
    const bool encipher = direction == Direction::Encipher;
    // Zero vector kept on purpose: data already enciphered can only be read with it.
    const unsigned char iv[kAesBlockBytes] = {};
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        log_->errorMessage(
            QStringLiteral("Problem creating the context, ccStatus == %1.").arg(kCipherMemoryFailure),
            function);
        return std::nullopt;
    }
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.constData()), iv,
                          encipher ? 1 : 0) != 1) {
        ERR_clear_error();
        log_->errorMessage(
            QStringLiteral("Problem creating the context, ccStatus == %1.").arg(kCipherParamError), function);
        return std::nullopt;
    }
    // Padding adds between 1 and 16 bytes, so one extra block is always enough: 20 bytes grow to
    // 32, and 16 bytes also grow to 32, as a full block of padding is added.
    QByteArray out(data.size() + kAesBlockBytes, '\0');
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    int updated = 0;
    if (EVP_CipherUpdate(ctx.get(), outBytes, &updated,
                         reinterpret_cast<const unsigned char*>(data.constData()),
                         static_cast<int>(data.size())) != 1) {
        ERR_clear_error();
        log_->errorMessage(
            QStringLiteral("Problem with CCCryptorUpdate, ccStatus == %1.").arg(kCipherParamError), function);
        return std::nullopt;
    }
    int finished = 0;
    // Writes behind what the update produced. Enciphering 20 bytes gives 16 from the update and 16
    // from here; deciphering those 32 gives 16, then 4, since the last block is held back until
    // its padding has been checked.
    if (EVP_CipherFinal_ex(ctx.get(), outBytes + updated, &finished) != 1) {
        ERR_clear_error();
        // Nothing of a failed run is handed out: after a wrong key it would pass for plain text.
        const QString line = encipher ? QStringLiteral("Problem with encipherment ccStatus == %1")
                                      : QStringLiteral("Problem with decipherment ccStatus == %1");
        log_->errorMessage(line.arg(encipher ? kCipherParamError : kCipherDecodeError), function);
        return std::nullopt;
    }
    // Must follow the final step, as only then is the true length known; the rest of the buffer is
    // unused filler.
    out.truncate(updated + finished);
    return out;
}

std::optional<QByteArray> SecurityManager::encryptData(const QByteArray& data,
                                                       const QByteArray& symmetricKey) const {
    return aes(Direction::Encipher, data, symmetricKey, "-[SecurityManager encryptData:withSymmetricKey:]");
}

std::optional<QByteArray> SecurityManager::decryptData(const QByteArray& data,
                                                       const QByteArray& symmetricKey) const {
    return aes(Direction::Decipher, data, symmetricKey, "-[SecurityManager decryptData:withSymmetricKey:]");
}

QString SecurityManager::encryptString(const QString& text, const QByteArray& symmetricKey) const {
    // Tested before any conversion. An empty text gives a null string, the same answer as a failed
    // encryption.
    if (text.isEmpty() || symmetricKey.size() != kSymmetricKeyBytes) {
        return {};
    }
    const std::optional<QByteArray> enciphered = encryptData(text.toUtf8(), symmetricKey);
    return enciphered ? Base64::encode(*enciphered) : QString();
}

// Undoes encryptString step by step: Base64, then AES, then UTF-8. A failure at any step gives a
// null string, whereas a plain text of no bytes gives an empty one that is not null.
QString SecurityManager::decryptString(const QString& base64, const QByteArray& symmetricKey) const {
    if (base64.isEmpty() || symmetricKey.size() != kSymmetricKeyBytes) {
        return {};
    }
    const std::optional<QByteArray> enciphered = Base64::decode(base64);
    if (!enciphered) {
        return {};
    }
    const std::optional<QByteArray> plain = decryptData(*enciphered, symmetricKey);
    return plain ? textFromUtf8(*plain) : QString();
}

// Callers check the certificate for null first. Encryption and signature checks both get their key
// here, so neither uses a key from a certificate that failed evaluation.
platform::EvpPkey SecurityManager::trustedPublicKey(const X509Ptr& certificate, const char* function) const {
    const std::unique_ptr<platform::TrustEvaluation> trust =
        prepareTrustRefToEvaluateCertificate(certificate);
    if (!trust) {
        log_->errorMessage(QStringLiteral("Error creating trust object"), function);
        return {};
    }
    TrustResult result = TrustResult::Invalid;
    const int status = trust->evaluate(&result);
    // Both the run and its verdict must pass. Just these three verdicts are accepted, so a new
    // TrustResult value is refused until it is listed here.
    if (status != platform::SecurityStatus::kSuccess ||
        (result != TrustResult::Proceed && result != TrustResult::Confirm &&
         result != TrustResult::Unspecified)) {
        log_->errorMessage(QStringLiteral("Cannot trust the provided certificate"), function);
        return {};
    }
    return trust->copyPublicKey();
}

std::optional<QByteArray> SecurityManager::encryptData(const QByteArray& data,
                                                       const X509Ptr& certificate) const {
    constexpr auto function = "-[SecurityManager encryptData:withCertificate:]";
    if (data.isEmpty() || !certificate) {
        return std::nullopt;
    }
    const EvpPkey key = trustedPublicKey(certificate, function);
    if (!key) {
        return std::nullopt;
    }
    const int k = keySize(key);
    // The limit itself is refused: with k = 256 the bound is 245, so 244 bytes is the largest
    // input accepted. Longer data needs the symmetric overload.
    if (data.size() >= k - kPkcs1Overhead) {
        log_->errorMessage(
            QStringLiteral("Data size %1 must be smaller than the key size %2 - 11").arg(data.size()).arg(k),
            function);
        return std::nullopt;
    }
    return rsaOperation(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, data);
}

// An empty text passes this test but is turned down by encryptData, so it ends as a null string as
// well.
QString SecurityManager::encryptString(const QString& text, const X509Ptr& certificate) const {
    if (text.isNull() || !certificate) {
        return {};
    }
    const std::optional<QByteArray> enciphered = encryptData(text.toUtf8(), certificate);
    return enciphered ? Base64::encode(*enciphered) : QString();
}

std::optional<QByteArray> SecurityManager::decryptData(const QByteArray& data,
                                                       const EvpPkey& privateKey) const {
    if (data.isEmpty() || !privateKey) {
        return std::nullopt;
    }
    const int k = keySize(privateKey);
    // Ciphertext from encryptData is exactly k bytes long, so equality must pass here.
    if (data.size() > k) {
        log_->errorMessage(
            QStringLiteral("Data size %1 must be smaller than the key size %2").arg(data.size()).arg(k),
            "-[SecurityManager decryptData:withPrivateKey:]");
        return std::nullopt;
    }
    return rsaOperation(privateKey, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, data);
}

QString SecurityManager::decryptString(const QString& base64, const EvpPkey& privateKey) const {
    if (base64.isNull() || !privateKey) {
        return {};
    }
    // Text that is not Base64 ends here with a null string and no log line.
    const std::optional<QByteArray> enciphered = Base64::decode(base64);
    if (!enciphered) {
        return {};
    }
    const std::optional<QByteArray> plain = decryptData(*enciphered, privateKey);
    return plain ? textFromUtf8(*plain) : QString();
}

QString SecurityManager::signString(const QString& text, const EvpPkey& privateKey) const {
    if (text.isNull() || !privateKey) {
        return {};
    }
    const QByteArray bytes = text.toUtf8();
    // Only rules out texts longer than the key. The padding needs 11 bytes too, so with a 256-byte
    // key a text of 246 to 256 bytes passes here, is refused by the signing itself and gives a
    // null string.
    if (bytes.size() > keySize(privateKey)) {
        log_->errorMessage(QStringLiteral("Can't sign a digest larger than the key size"),
                           "-[SecurityManager signString:withPrivateKey:]");
        return {};
    }
    // No digest is set: the bytes themselves are padded (block type 1) and signed.
    const std::optional<QByteArray> signature =
        rsaOperation(privateKey, EVP_PKEY_sign_init, EVP_PKEY_sign, bytes);
    return signature ? Base64::encode(*signature) : QString();
}

// The counterpart of signString: the text's UTF-8 bytes are compared with the signed ones
// directly, without a digest. False covers a mismatch as well as an untrusted certificate or a
// signature that is not Base64.
bool SecurityManager::verifySignatureOnString(const QString& signature, const X509Ptr& certificate,
                                              const QString& text) const {
    if (signature.isNull() || !certificate || text.isNull()) {
        return false;
    }
    const EvpPkey key =
        trustedPublicKey(certificate, "-[SecurityManager verifySignatureOnString:withCertificate:against:]");
    const std::optional<QByteArray> raw = Base64::decode(signature);
    if (!key || !raw) {
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    EvpPkeyCtxPtr ctx = rsaContext(key);
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and may give a negative number for an
    // error, so the comparison with 1 is needed; a plain truth test would accept errors.
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->constData()),
                                    static_cast<size_t>(raw->size()),
                                    reinterpret_cast<const unsigned char*>(bytes.constData()),
                                    static_cast<size_t>(bytes.size())) == 1;
    // Runs on success and failure alike, since a mismatch also leaves entries in the error queue.
    ERR_clear_error();
    return ok;
}

// Appends n bytes of value n so that the length becomes a multiple of blockSize. Null data is
// refused, but empty data gets a full block.
std::optional<QByteArray> SecurityManager::paddingPKCS7OfData(const QByteArray& data, int blockSize) const {
    if (data.isNull() || blockSize < 1 || blockSize > kMaxPkcs7BlockSize) {
        return std::nullopt;
    }
    // Ranges from 1 to blockSize, never 0: with blocks of 16, 13 bytes get three bytes of value 3,
    // and 16 bytes get sixteen of value 16. That is why unpadding can rely on the last byte.
    const int missing = blockSize - static_cast<int>(data.size() % blockSize);
    log_->debugMessage(QStringLiteral("Missing %1").arg(missing),
                       "-[SecurityManager(private) paddingPKCS7OfData:forKeySize:]");
    // A full block of 256 is written as the byte 0.
    return data + QByteArray(missing, static_cast<char>(missing & 0xff));
}

// Returns the data unchanged when its tail is not valid padding, so a caller can tell whether
// anything was removed only by comparing lengths.
QByteArray SecurityManager::unpadPKCS7OfData(const QByteArray& data, int blockSize) const {
    if (data.isEmpty()) {
        return data;
    }
    // The cast keeps bytes of 128 and above positive where char is signed; otherwise they would
    // pass the size test as negative numbers.
    const int last = static_cast<unsigned char>(data.back());
    if (last > blockSize) {
        return data;
    }
    // Reverses the wrap in paddingPKCS7OfData, where a count of 256 is written as 0.
    const int count = last == 0 ? kMaxPkcs7BlockSize : last;
    // Keeps the loop's start index from going negative.
    if (data.size() < count) {
        return data;
    }
    // All count bytes must hold the same value: a tail of 3 3 3 is removed, while 1 2 3 is left as
    // data.
    for (qsizetype i = data.size() - count; i < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) != last) {
            return data;
        }
    }
    return data.left(data.size() - count);
}

} // namespace tavmesh
