/*
 * Checks both message forms against a directory of sample files, each a JSON description beside
 * the encoded bytes it describes. Every sample is decoded and compared with its description; those
 * marked canonical are also built afresh from the description and must encode to the same bytes. A
 * last test sends values of the largest binary field size through both forms without any files.
 */
#include "core/NetworkMessageBin.h"
#include "core/NetworkMessageXml.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using tavmesh::NetworkMessage;
using tavmesh::NetworkMessageBin;
using tavmesh::NetworkMessageXml;

namespace {

const QString kCorpusDir = QStringLiteral(TAVMESH_TEST_DATA_DIR "/messages");

// A file that cannot be opened reads as empty. The corpus test refuses empty bytes, so a missing
// sample fails there instead of being skipped.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct CorpusEntry {
    QString name;
    QByteArray bytes;
    QJsonObject description;
};

// Sorted by name, so the samples run in a fixed order.
QList<CorpusEntry> corpus() {
    QList<CorpusEntry> entries;
    const QDir dir(kCorpusDir);
    for (const QString& file : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        CorpusEntry e;
        // Drops ".json" and takes the "form" text as the extension of the data file: sample.json
        // with form "bin" is paired with sample.bin.
        e.name = file.chopped(5);
        e.description = QJsonDocument::fromJson(readAll(dir.filePath(file))).object();
        const QString form = e.description.value(QStringLiteral("form")).toString();
        e.bytes = readAll(dir.filePath(e.name + QLatin1Char('.') + form));
        entries.append(e);
    }
    return entries;
}

// Any form other than "bin" is handled as XML by the callers.
bool isBin(const CorpusEntry& e) {
    return e.description.value(QStringLiteral("form")).toString() == u"bin";
}

// A JSON null stands for a parameter without a key and becomes a null QString, which differs from
// the empty key "".
QString keyOf(const QJsonObject& p) {
    const QJsonValue key = p.value(QStringLiteral("key"));
    return key.isNull() ? QString() : key.toString();
}

void expectParameters(const NetworkMessage& m, const QJsonArray& params, bool bin, const std::string& name) {
    // ASSERT leaves only this helper, not the calling test, but it does so before the loop could
    // index past the end of a shorter list.
    ASSERT_EQ(m.getParameterCount(), params.size()) << name;
    const QList<NetworkMessage::Key> keys = m.messageKeyIndex();
    for (qsizetype i = 0; i < params.size(); ++i) {
        const QJsonObject p = params.at(i).toObject();
        const QJsonValue key = p.value(QStringLiteral("key"));
        EXPECT_EQ(keys.at(i), key.isNull() ? NetworkMessage::Key() : NetworkMessage::Key(key.toString()))
            << name << " #" << i;
        // Binary values need not be text, so they are described and compared as hex. XML values
        // are compared as text, and as bytes too where the description gives "rawHex".
        if (bin) {
            EXPECT_EQ(m.getPayloadRawWithIndex(i),
                      QByteArray::fromHex(p.value(QStringLiteral("hex")).toString().toLatin1()))
                << name << " #" << i;
        } else {
            EXPECT_EQ(m.getPayloadWithIndex(i), p.value(QStringLiteral("text")).toString())
                << name << " #" << i;
            if (p.contains(QStringLiteral("rawHex"))) {
                EXPECT_EQ(m.getPayloadRawWithIndex(i),
                          QByteArray::fromHex(p.value(QStringLiteral("rawHex")).toString().toLatin1()))
                    << name << " #" << i;
            }
        }
    }
}

// A field absent from the description reads as an empty text, so the decoded message must have it
// empty as well.
void expectMessage(const NetworkMessage& m, const QJsonObject& d, bool bin, const std::string& name) {
    EXPECT_EQ(m.msgID(), d.value(QStringLiteral("id")).toString()) << name;
    EXPECT_EQ(m.msgType(), d.value(QStringLiteral("type")).toString()) << name;
    EXPECT_EQ(m.msgOperation(), d.value(QStringLiteral("operation")).toString()) << name;
    EXPECT_EQ(m.senderId(), d.value(QStringLiteral("senderId")).toString()) << name;
    EXPECT_EQ(m.destinationId(), d.value(QStringLiteral("destinationId")).toString()) << name;
    expectParameters(m, d.value(QStringLiteral("parameters")).toArray(), bin, name);
}

// Makes the message from the description alone, never from the decoded object, so a mistake in
// decode cannot hide one in encode. Parameters are added one at a time in the described order,
// which fixes their positions.
std::shared_ptr<NetworkMessage> build(const QJsonObject& d, bool bin) {
    const auto text = [&](const char* field) { return d.value(QLatin1StringView(field)).toString(); };
    std::shared_ptr<NetworkMessage> m;
    if (bin) {
        m = std::make_shared<NetworkMessageBin>(text("id"), text("operation"), text("type"), text("senderId"),
                                                text("destinationId"));
    } else {
        m = std::make_shared<NetworkMessageXml>(text("id"), text("operation"), text("type"), text("senderId"),
                                                text("destinationId"));
    }
    for (const QJsonValue& v : d.value(QStringLiteral("parameters")).toArray()) {
        const QJsonObject p = v.toObject();
        QString key = keyOf(p);
        if (bin) {
            // Keyless values of the binary form sit under "": add them without key so they append.
            m->addPayloadRaw(QByteArray::fromHex(p.value(QStringLiteral("hex")).toString().toLatin1()),
                             key.isEmpty() ? QString() : key);
        } else {
            m->addPayload(p.value(QStringLiteral("text")).toString(), key);
        }
    }
    return m;
}

} // namespace

TEST(NetworkMessageCorpusTest, EveryFileDecodesAsDescribedAndCanonicalOnesEncodeExactly) {
    const QList<CorpusEntry> entries = corpus();
    // Without this an empty or misplaced directory would pass, as the loop would check nothing.
    ASSERT_FALSE(entries.isEmpty());
    for (const CorpusEntry& e : entries) {
        const std::string name = e.name.toStdString();
        ASSERT_FALSE(e.bytes.isEmpty()) << name;
        const bool bin = isBin(e);
        // Both branches are cast to the base pointer because the conditional operator needs one
        // common type.
        std::shared_ptr<NetworkMessage> decoded =
            bin ? std::shared_ptr<NetworkMessage>(std::make_shared<NetworkMessageBin>())
                : std::shared_ptr<NetworkMessage>(std::make_shared<NetworkMessageXml>());
        const bool ok = decoded->decode(e.bytes);
        // A description without "decodes" counts as false, so such a sample is expected to be
        // refused.
        ASSERT_EQ(ok, e.description.value(QStringLiteral("decodes")).toBool()) << name;
        if (!ok) {
            // A refused message may still hold the parameters read before the damage; they are
            // compared only where the description lists them.
            if (e.description.contains(QStringLiteral("partialParameters"))) {
                expectParameters(*decoded, e.description.value(QStringLiteral("partialParameters")).toArray(),
                                 bin, name);
            }
            continue;
        }
        const QJsonObject message = e.description.value(QStringLiteral("message")).toObject();
        expectMessage(*decoded, message, bin, name);
        // Bytes can decode well and still differ from what encode writes, for example a binary
        // message with a wrong declared length, so exact equality is asked only of samples marked
        // canonical.
        if (e.description.value(QStringLiteral("canonical")).toBool()) {
            EXPECT_EQ(build(message, bin)->encode(), e.bytes) << name;
        }
    }
}

TEST(NetworkMessageCorpusTest, LargestValuesRoundTripInBothForms) {
    QByteArray bytes(NetworkMessageBin::kMaxFieldLength, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, any 256
        // steps in a row run through all byte values, including ones that are not valid UTF-8 or
        // XML text.
        bytes[i] = char(i * 7);
    }
    // ASCII takes one byte a character in UTF-8, so this text fills a binary field exactly to its
    // limit.
    const QString text(NetworkMessageBin::kMaxFieldLength, QLatin1Char('t'));
    const QString id = QStringLiteral("big");

    NetworkMessageBin bin(id, QStringLiteral("SendDataSt"), QStringLiteral("MsgTypeRequest"), QString());
    bin.addPayloadRaw(bytes, QStringLiteral("data"));
    // Added without a key, so it is read back by its position, 1, after "data" at 0.
    bin.addPayload(text);
    auto binBack = NetworkMessageBin::create(bin.encode());
    ASSERT_TRUE(binBack);
    EXPECT_EQ(binBack->getPayloadRawWithKey(QStringLiteral("data")), bytes);
    EXPECT_EQ(binBack->getPayloadWithIndex(1), text);

    NetworkMessageXml xml(id, QStringLiteral("Put"), QStringLiteral("MsgTypeRequest"), QString());
    // XML cannot carry arbitrary bytes as plain characters, so this also checks that the raw value
    // survives whatever text form encode gives it.
    xml.addPayloadRaw(bytes, QStringLiteral("data"));
    xml.addPayload(text);
    auto xmlBack = NetworkMessageXml::create(xml.encode());
    ASSERT_TRUE(xmlBack);
    EXPECT_EQ(xmlBack->getPayloadRawWithKey(QStringLiteral("data")), bytes);
    EXPECT_EQ(xmlBack->getPayloadWithIndex(1), text);
}
