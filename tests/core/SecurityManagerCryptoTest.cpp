/*
 * Pins the cryptographic results and limits of the security manager: hashes, symmetric and RSA
 * encipherment, signatures and block padding. Each test gets a new manager that knows one root
 * certificate, together with certificates and keys from the fixture and a capture of the log.
 * Fixed vectors guard results that must not change, round trips tie each operation to its inverse,
 * and failures are checked by both the empty result and the logged line.
 */
#include "core/Base64.h"
#include "tests/support/SecurityFixture.h"

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

// A fixed key of 32 bytes, the size the symmetric calls require, so that enciphered bytes can be
// compared with a constant.
const QByteArray kKey =
    QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

class SecurityManagerCrypto : public SecurityFixture {
protected:
    // The order matters: the base fixture comes first, the root certificate is in place before the
    // manager is made, and the capture is cleared last so that a test sees no lines from the
    // setup.
    void SetUp() override {
        SecurityFixture::SetUp();
        writeRootResource(pki.root.certificate);
        m = makeManager();
        capture.clear();
    }
    std::unique_ptr<SecurityManager> m;
};

} // namespace

TEST_F(SecurityManagerCrypto, HashesAndHexText) {
    EXPECT_EQ(m->hashOfString(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    EXPECT_EQ(m->hashOfBytes({}), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    EXPECT_EQ(m->hashOfString("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // A text is hashed through its UTF-8 bytes, so this one character counts as two bytes.
    EXPECT_EQ(m->hashOfString(QString::fromUtf8("\xc3\xa9")), m->hashOfBytes("\xc3\xa9"));
    EXPECT_EQ(m->dataToHexString(QByteArray("\x0a\xff", 2)), "0aff");
    const QString empty = m->dataToHexString({});
    // Null stands for failure in other text results of this class, so hex text for no bytes has to
    // be empty but not null.
    EXPECT_TRUE(empty.isEmpty() && !empty.isNull());
}

TEST_F(SecurityManagerCrypto, SymmetricKeys) {
    const auto random = m->generateSymmetricKey();
    ASSERT_TRUE(random);
    EXPECT_EQ(random->size(), 32);
    EXPECT_NE(random, m->generateSymmetricKey());

    // A fixed vector: keys derived by earlier installations must come out the same.
    EXPECT_EQ(m->generateSymmetricKeyFromPassword("secret")->toHex(),
              "0c65412b10786a0ab370d3e4bd04bdc1ce71a2ee699c77b9c4b5a3f915df6b31");
    // The text has 11 characters with a zero at position 6. Just the part before the zero takes
    // part in the derivation, so both calls give the same key.
    EXPECT_EQ(m->generateSymmetricKeyFromPassword(QString::fromLatin1("secret\0tail", 11)),
              m->generateSymmetricKeyFromPassword("secret"));
    EXPECT_NE(m->generateSymmetricKeyFromPassword("secret"), m->generateSymmetricKeyFromPassword("secreT"));
    EXPECT_FALSE(m->generateSymmetricKeyFromPassword(QString()));
}

TEST_F(SecurityManagerCrypto, AesRoundTripsWithFixedVectorAndSizes) {
    EXPECT_EQ(m->encryptData("hello", kKey)->toHex(), "91684487c34c3456eb4e901cef884a1e");
    EXPECT_EQ(m->decryptData(QByteArray::fromHex("91684487c34c3456eb4e901cef884a1e"), kKey), "hello");
    for (int n : {1, 15, 16, 17, 1000}) {
        const QByteArray plain(n, 'p');
        const auto enciphered = m->encryptData(plain, kKey);
        ASSERT_TRUE(enciphered);
        // Padding adds from 1 to 16 bytes, so a text that fills its last block gets a whole extra
        // one: 15 gives 16, both 16 and 17 give 32, and 1000 gives 1008.
        EXPECT_EQ(enciphered->size(), 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(m->decryptData(*enciphered, kKey), plain) << n;
    }
    // Keys of 31, 33 and 0 bytes are refused in both directions. They are neither cut nor filled
    // up to 32.
    for (const QByteArray& key : {kKey.left(31), kKey + "x", QByteArray()}) {
        EXPECT_FALSE(m->encryptData("hello", key));
        EXPECT_FALSE(m->decryptData(QByteArray(16, 'c'), key));
        EXPECT_TRUE(m->encryptString("hello", key).isNull());
    }
    // Null and empty input both count as nothing to encipher, although padding alone could have
    // made a block from them.
    EXPECT_FALSE(m->encryptData({}, kKey));
    EXPECT_FALSE(m->encryptData("", kKey));
    EXPECT_TRUE(m->encryptString("", kKey).isNull());

    const QString text = QString::fromUtf8("h\xc3\xa9llo w\xc3\xb6rld");
    const QString b64 = m->encryptString(text, kKey);
    EXPECT_EQ(m->decryptString(b64, kKey), text);
    // Deciphered bytes that are not UTF-8 give no text.
    EXPECT_TRUE(m->decryptString(Base64::encode(*m->encryptData("\xff\xfe", kKey)), kKey).isNull());
}

TEST_F(SecurityManagerCrypto, FailedDeciphermentGivesNothing) {
    // The text has exactly 16 bytes, so the enciphered form has 32. Cutting it to 20 below leaves
    // a partial block, which cannot be deciphered.
    const QByteArray enciphered = *m->encryptData("a secret message", kKey);
    EXPECT_FALSE(m->decryptData(enciphered, QByteArray(32, 'w')));
    EXPECT_TRUE(capture.contains("ERROR -[SecurityManager decryptData:withSymmetricKey:] Problem with "
                                 "decipherment ccStatus == -4304"));
    EXPECT_FALSE(m->decryptData(enciphered.left(20), kKey));
    EXPECT_TRUE(m->decryptString(Base64::encode(enciphered), QByteArray(32, 'w')).isNull());
}

// A 2048-bit key works on 256 bytes and the padding takes 11 of them. Encipherment asks for
// strictly less than the remaining 245, so 244 passes and 245 is refused. Signing has a different
// limit: 245 still works, 250 fails in the platform call, and 257 is stopped beforehand with a log
// line.
TEST_F(SecurityManagerCrypto, RsaSizeLimitsWithA2048BitKey) {
    const auto certificate = cert(pki.user.certificate);
    const auto privateKey = key(pki.user.privateKey);
    const auto enciphered = m->encryptData(QByteArray(244, 'x'), certificate);
    ASSERT_TRUE(enciphered);
    EXPECT_EQ(enciphered->size(), 256);
    EXPECT_EQ(m->decryptData(*enciphered, privateKey), QByteArray(244, 'x'));

    EXPECT_FALSE(m->encryptData(QByteArray(245, 'x'), certificate));
    EXPECT_TRUE(capture.contains("ERROR -[SecurityManager encryptData:withCertificate:] Data size 245 must "
                                 "be smaller than the key size 256 - 11"));
    // One byte added to a valid block makes 257, which the size check stops. The next call has the
    // right size and fails only in the decipherment itself.
    EXPECT_FALSE(m->decryptData(*enciphered + "x", privateKey));
    EXPECT_TRUE(capture.contains("ERROR -[SecurityManager decryptData:withPrivateKey:] Data size 257 must be "
                                 "smaller than the key size 256"));
    EXPECT_FALSE(
        m->decryptData(QByteArray(256, '\x01'), privateKey)); // not a valid block: no log line needed

    EXPECT_TRUE(m->signString(QString(257, 'x'), privateKey).isNull());
    EXPECT_TRUE(capture.contains(
        "ERROR -[SecurityManager signString:withPrivateKey:] Can't sign a digest larger than the key size"));
    // Within the key size but beyond what the padding leaves: the platform call refuses it.
    EXPECT_TRUE(m->signString(QString(250, 'x'), privateKey).isNull());
    EXPECT_FALSE(m->signString(QString(245, 'x'), privateKey).isNull());

    EXPECT_FALSE(m->encryptData({}, certificate));
    EXPECT_FALSE(m->encryptData("x", platform::X509Ptr()));
    EXPECT_FALSE(m->decryptData({}, privateKey));
    EXPECT_FALSE(m->decryptData("x", platform::EvpPkey()));
}

TEST_F(SecurityManagerCrypto, SignaturesAndTextsRoundTrip) {
    const auto certificate = cert(pki.user.certificate);
    const auto privateKey = key(pki.user.privateKey);
    // The challenge is hashed first, which gives a short text of fixed length that stays well
    // below the signing limit whatever the length of the original.
    const QString challenge = m->hashOfString("challenge-42");
    const QString signature = m->signString(challenge, privateKey);
    ASSERT_FALSE(signature.isNull());
    EXPECT_EQ(Base64::decode(signature)->size(), 256);
    EXPECT_EQ(signature, m->signString(challenge, privateKey)); // PKCS#1 v1.5 is deterministic
    EXPECT_TRUE(m->verifySignatureOnString(signature, certificate, challenge));
    EXPECT_FALSE(m->verifySignatureOnString(signature, certificate, challenge + "x"));
    EXPECT_FALSE(m->verifySignatureOnString(signature, cert(pki.server.certificate), QString()));

    const QString text = QString::fromUtf8("p\xc3\xa4ssword");
    EXPECT_EQ(m->decryptString(m->encryptString(text, certificate), privateKey), text);
    EXPECT_TRUE(m->decryptString("!!!!", privateKey).isNull());
}

// Both uses of a certificate, enciphering and verifying, first check that it is trusted under the
// root. One from elsewhere and an expired one are refused alike.
TEST_F(SecurityManagerCrypto, CertificatesOutsideTheRootAreNotUsed) {
    const auto foreign = cert(pki.foreignServer.certificate);
    const auto foreignKey = key(pki.foreignServer.privateKey);
    for (const auto& certificate : {foreign, cert(pki.expiredServer.certificate)}) {
        // Cleared for each certificate, since otherwise the line logged for the first would also
        // satisfy the check for the second.
        capture.clear();
        EXPECT_FALSE(m->encryptData("hello", certificate));
        EXPECT_TRUE(capture.contains(
            "ERROR -[SecurityManager encryptData:withCertificate:] Cannot trust the provided certificate"));
    }
    // Signing takes just a private key and has no certificate to check, so the refusal comes at
    // verification, even though signature and text belong together.
    const QString signature = m->signString("text", foreignKey);
    EXPECT_FALSE(m->verifySignatureOnString(signature, foreign, "text"));
    EXPECT_TRUE(
        capture.contains("ERROR -[SecurityManager verifySignatureOnString:withCertificate:against:] Cannot "
                         "trust the provided certificate"));
    EXPECT_TRUE(m->encryptString("hello", foreign).isNull());
}

// Each added byte holds the number of bytes added. Data that already fills its block gets a full
// block more, 16 bytes of 0x10 here, so that the last byte can be read as a count in every case.
// "abc" in blocks of 8 gets five bytes of 0x05.
TEST_F(SecurityManagerCrypto, Pkcs7Padding) {
    const auto padded = m->paddingPKCS7OfData(QByteArray(16, 'd'), 16);
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, QByteArray(16, 'd') + QByteArray(16, '\x10'));
    EXPECT_TRUE(
        capture.contains("DEBUG -[SecurityManager(private) paddingPKCS7OfData:forKeySize:] Missing 16"));
    EXPECT_EQ(m->unpadPKCS7OfData(*padded, 16), QByteArray(16, 'd'));
    EXPECT_EQ(*m->paddingPKCS7OfData("abc", 8), QByteArray("abc\x05\x05\x05\x05\x05"));
    // A full block of 256 is written as zeros and read back.
    EXPECT_EQ(*m->paddingPKCS7OfData("", 256), QByteArray(256, '\0'));
    // A count of 256 does not fit into one byte and wraps to 0, so a last byte of zero has to be
    // read as 256 when padding is removed.
    EXPECT_EQ(m->unpadPKCS7OfData(QByteArray("x") + QByteArray(256, '\0'), 256), "x");

    // Null data is refused, while the empty but not null data above was padded to a full block.
    // Block sizes of 0 and 257 lie outside what one count byte can express.
    EXPECT_FALSE(m->paddingPKCS7OfData(QByteArray(), 16));
    EXPECT_FALSE(m->paddingPKCS7OfData("abc", 0));
    EXPECT_FALSE(m->paddingPKCS7OfData("abc", 257));
    struct Case {
        QByteArray data;
        int blockSize;
        QByteArray expected;
    };
    const Case unchanged[] = {
        {"abc\x11", 16, "abc\x11"},         // last byte above the block size
        {"abc\x02\x03", 16, "abc\x02\x03"}, // inconsistent padding
        {"\x04\x04", 16, "\x04\x04"},       // shorter than its padding
        {"", 16, ""},
    };
    // Data whose end is not valid padding comes back unchanged instead of as a failure, so the
    // caller cannot tell from the result that nothing was removed.
    for (const Case& c : unchanged) {
        EXPECT_EQ(m->unpadPKCS7OfData(c.data, c.blockSize), c.expected) << c.data.toHex().toStdString();
    }
}
