/*
 * Drives the exchange table through its public calls against a real file at tablePath(), and reads
 * its log lines from the fixture's capture. A reception is recorded, looked up by the same file
 * values, sender address and receiver, and removed by completing it. The constructor loads the
 * file, so the tests check persistence by building another table, and bytes meant to be loaded
 * must be on disk before that. Recording and completing save within the call, and their result
 * covers the save too.
 */
#include "exchange/ExchangeTable.h"

#include "platform/Plist.h"
#include "tests/exchange/ExchangeFixture.h"
#include "tests/support/QtPrinters.h"

using namespace tavmesh;

namespace {

class ExchangeTableTest : public test::ExchangeFixture {
protected:
    void SetUp() override {
        test::ExchangeFixture::SetUp();
        showLogsOf({"ExchangeTable"});
    }
    const std::shared_ptr<TAVURL> source_ =
        TAVURL::create(QStringLiteral("tavurl://dev:u@x.org/tavmesh/exchange/responseReceiver_1.5"));
    // The comma in this address matters: a stored key is the signature, a comma and the receiver,
    // so cutting a key at its last comma would not give the receiver back.
    const QString receiver_ = QStringLiteral("tavurl://r:u@x.org/app/ex/in,inbox");
};

} // namespace

TEST_F(ExchangeTableTest, SignatureJoinsTheFourValues) {
    // The name holds "%2" and a comma, which must come through untouched; filling numbered
    // placeholders one after another could replace the "%2". The size 3000000000 does not fit in
    // 32 bits, and -7 keeps its sign.
    EXPECT_EQ(ExchangeTable::getFileSignatureForFile(QStringLiteral("a %2,b.txt"), 3000000000LL, -7, source_),
              QStringLiteral(
                  "a %2,b.txt,3000000000,-7,tavurl://dev:u@x.org/tavmesh/exchange/responseReceiver_1.5"));
}

// New, found, kept, completed; and everything survives a new table read from the file.
TEST_F(ExchangeTableTest, ReceptionsAreRecordedFoundAndCompletedAcrossLoads) {
    {
        ExchangeTable table;
        EXPECT_TRUE(capture_.contains(QStringLiteral("Loaded Exchange table with 0 transfers")));
        EXPECT_TRUE(table.fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 5, source_, receiver_)
                        .isNull());
        EXPECT_TRUE(table.newTransferForFile(QStringLiteral("f"), 10, 5, source_, QStringLiteral("f-copy1"),
                                             receiver_));
        // A second offer of the same file keeps the first local name.
        EXPECT_TRUE(table.newTransferForFile(QStringLiteral("f"), 10, 5, source_, QStringLiteral("other"),
                                             receiver_));
        EXPECT_TRUE(
            table.newTransferForFile(QStringLiteral("g"), 20, 5, source_, QStringLiteral("g"), receiver_));
    }
    // Reads the file without the table, to pin the stored layout: a map from key to a list of the
    // local name and a time.
    const auto stored = platform::Plist::parse(get(tablePath()));
    ASSERT_TRUE(stored);
    const QVariantList entry =
        stored->toMap()
            .value(ExchangeTable::getFileSignatureForFile(QStringLiteral("f"), 10, 5, source_) +
                   QLatin1Char(',') + receiver_)
            .toList();
    ASSERT_EQ(entry.size(), 2);
    EXPECT_EQ(entry.at(0).toString(), QStringLiteral("f-copy1"));
    // The time is in whole seconds since the epoch, not milliseconds; 60 seconds of slack cover a
    // slow run.
    EXPECT_NEAR(entry.at(1).toLongLong(), QDateTime::currentSecsSinceEpoch(), 60);

    capture_.clear();
    ExchangeTable reloaded;
    // Three calls returned true above, but the repeated offer of "f" added nothing, so "f" and "g"
    // make 2.
    EXPECT_TRUE(capture_.contains(QStringLiteral("Loaded Exchange table with 2 transfers")));
    EXPECT_EQ(reloaded.fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 5, source_, receiver_),
              QStringLiteral("f-copy1"));
    // Any other value of the signature is another file.
    EXPECT_TRUE(reloaded.fileForExistingTransferWithFileName(QStringLiteral("f"), 11, 5, source_, receiver_)
                    .isNull());
    EXPECT_TRUE(reloaded.fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 6, source_, receiver_)
                    .isNull());

    EXPECT_TRUE(reloaded.transferCompletedForFile(QStringLiteral("f"), 10, 5, source_, receiver_));
    // The first completion removed the entry, so a repeat finds nothing and answers false.
    EXPECT_FALSE(reloaded.transferCompletedForFile(QStringLiteral("f"), 10, 5, source_, receiver_));
    // A fresh table reads the file again, which shows that the removal was saved and not only made
    // in memory.
    EXPECT_TRUE(ExchangeTable()
                    .fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 5, source_, receiver_)
                    .isNull());
}

// The same offer to another receiver is another reception: it never finds the first one's file.
TEST_F(ExchangeTableTest, EntriesBelongToOneReceiver) {
    ExchangeTable table;
    const QString other = QStringLiteral("tavurl://r:u@x.org/app/ex/in,other");
    ASSERT_TRUE(
        table.newTransferForFile(QStringLiteral("f"), 10, 5, source_, QStringLiteral("f"), receiver_));
    EXPECT_TRUE(
        table.fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 5, source_, other).isNull());
    // Completing for a receiver without an entry answers false and must leave the first receiver's
    // entry alone, as the last check confirms.
    EXPECT_FALSE(table.transferCompletedForFile(QStringLiteral("f"), 10, 5, source_, other));
    ASSERT_TRUE(
        table.newTransferForFile(QStringLiteral("f"), 10, 5, source_, QStringLiteral("f-copy1"), other));
    EXPECT_EQ(table.fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 5, source_, other),
              QStringLiteral("f-copy1"));
    EXPECT_EQ(table.fileForExistingTransferWithFileName(QStringLiteral("f"), 10, 5, source_, receiver_),
              QStringLiteral("f"));
}

// A file that holds no table is deleted at start; the next save writes a new one.
TEST_F(ExchangeTableTest, AnUnreadableFileIsDroppedAndReplaced) {
    // Three ways to hold no table: bytes that do not parse, no bytes, and a valid plist whose root
    // is an array instead of a map.
    for (const QByteArray& bytes : {QByteArray("not a plist"), QByteArray(""),
                                    platform::Plist::toXml(QVariantList{QStringLiteral("array")})}) {
        put(tablePath(), bytes);
        ExchangeTable table;
        // Checked before any save, so it is the constructor that removes the file.
        EXPECT_FALSE(QFileInfo::exists(tablePath())) << bytes.toStdString();
        ASSERT_TRUE(
            table.newTransferForFile(QStringLiteral("f"), 1, 1, source_, QStringLiteral("f"), receiver_));
        EXPECT_TRUE(platform::Plist::parse(get(tablePath())));
        QFile::remove(tablePath());
    }
}

// Entries that are not a plain local name of the receiver's folder are no entry at all.
TEST_F(ExchangeTableTest, MalformedEntriesAreNotFound) {
    // The size and time here must equal the 1 and 1 passed to the lookup below; otherwise the keys
    // would differ and the test would pass without reaching the malformed entries.
    const auto key = [&](const char* name) {
        return ExchangeTable::getFileSignatureForFile(QLatin1String(name), 1, 1, source_) + QLatin1Char(',') +
               receiver_;
    };
    QVariantMap stored;
    // In turn: a number where the local name belongs, a bare string instead of a list, a list with
    // no first element, and a name that would lead out of the receiver's folder.
    stored.insert(key("number"), QVariantList{qint64(5), qint64(1)});
    stored.insert(key("text"), QStringLiteral("plain"));
    stored.insert(key("empty"), QVariantList{});
    stored.insert(key("slash"), QVariantList{QStringLiteral("../escape"), qint64(1)});
    put(tablePath(), platform::Plist::toXml(stored));
    ExchangeTable table;
    for (const char* name : {"number", "text", "empty", "slash"}) {
        EXPECT_TRUE(
            table.fileForExistingTransferWithFileName(QLatin1String(name), 1, 1, source_, receiver_).isNull())
            << name;
    }
}

// A save that fails answers false with its line; the entry stays in memory.
TEST_F(ExchangeTableTest, AFailedSaveIsReported) {
    // Built before the folder exists, so loading meets nothing at the path and only the saves run
    // into the obstacle.
    ExchangeTable table;
    ASSERT_TRUE(QDir().mkpath(tablePath())); // a folder where the file should go
    EXPECT_FALSE(
        table.newTransferForFile(QStringLiteral("f"), 1, 1, source_, QStringLiteral("f"), receiver_));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Error saving exchange table to file exchRcvTable.xml")));
    EXPECT_EQ(table.fileForExistingTransferWithFileName(QStringLiteral("f"), 1, 1, source_, receiver_),
              QStringLiteral("f"));
    // The entry was just found, so this false comes from the failed save: false does not always
    // mean that there was no such entry.
    EXPECT_FALSE(table.transferCompletedForFile(QStringLiteral("f"), 1, 1, source_, receiver_));
}
