/*
 * Drives an address book stored in SQLite through its sessions. A session loads records, collects
 * changes and writes them in one save; until then they are visible only inside that session and
 * vanish with it. Most checks therefore write in one session, let it go and read in a new one.
 * Record numbers tie the sessions together, because they are assigned on saving and stay valid
 * after the session that made them is gone.
 */
#include "platform/contacts/SqliteAddressBook.h"

#include "tests/support/QtPrinters.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tavmesh::platform;

namespace {

class SqliteAddressBookTest : public ::testing::Test {
protected:
    // Declared before book, so the directory exists when the book is built and is removed after
    // the book is destroyed.
    QTemporaryDir dir;
    SqliteAddressBook book{dir.path() + QStringLiteral("/native/book.sqlite")};

    std::unique_ptr<AddressBookSession> session() {
        auto s = book.open();
        EXPECT_TRUE(s);
        return s;
    }

    // A saved person with that first name; its number.
    RecordID addPerson(const QString& first, const QString& last = QString()) {
        // This session ends with the function, so only the returned number is of use afterwards; a
        // record has to be looked up again in the session that will work with it.
        auto s = session();
        RecordRef p = s->createPerson();
        s->setValue(p, RecordProperty::FirstName, first, nullptr);
        // A null last name leaves the property absent, while an empty one is stored as an empty
        // text.
        if (!last.isNull()) {
            s->setValue(p, RecordProperty::LastName, last, nullptr);
        }
        EXPECT_TRUE(s->addRecord(p, nullptr));
        EXPECT_TRUE(s->save(nullptr));
        return s->recordID(p);
    }
};

// Gives a marker when the value holds anything but text, so a comparison fails readably instead of
// throwing as std::get would.
QString textOf(const RecordValue& value) {
    const QString* t = std::get_if<QString>(&value);
    return t ? *t : QStringLiteral("<absent>");
}

} // namespace

TEST_F(SqliteAddressBookTest, ChangesReachTheBookOnlyWhenSavedAndNumbersAreNeverReused) {
    {
        auto s = session();
        RecordRef p = s->createPerson();
        ASSERT_TRUE(s->setValue(p, RecordProperty::FirstName, QStringLiteral("Ann"), nullptr));
        ASSERT_TRUE(s->addRecord(p, nullptr));
        // The number is assigned by save, not by addRecord, so the record exists in the session
        // without one.
        EXPECT_EQ(s->recordID(p), kInvalidRecordID);
        EXPECT_TRUE(s->hasUnsavedChanges());
        // Seen inside its own session, dropped with it.
        EXPECT_EQ(s->allPeople()->size(), 1);
    }
    EXPECT_TRUE(session()->allPeople()->isEmpty());

    const RecordID ann = addPerson(QStringLiteral("Ann"));
    const RecordID bob = addPerson(QStringLiteral("Bob"));
    EXPECT_GE(ann, 1);
    EXPECT_GT(bob, ann);
    {
        auto s = session();
        // A group's number is no person's, and the other way round.
        EXPECT_FALSE(s->groupWithRecordID(ann));
        ASSERT_TRUE(s->removeRecord(s->personWithRecordID(bob), nullptr));
        // The removal shows at once in its own session, before it is saved.
        EXPECT_FALSE(s->personWithRecordID(bob));
        ASSERT_TRUE(s->save(nullptr));
    }
    // Bob had the highest number. Taking the largest remaining number plus one could hand it out
    // again: with Ann at 1 and Bob at 2, the next person would get 2, and an old reference to Bob
    // would lead to Cid.
    EXPECT_GT(addPerson(QStringLiteral("Cid")), bob);

    // An unsaved change to a loaded person goes with its session too.
    {
        auto s = session();
        s->setValue(s->personWithRecordID(ann), RecordProperty::FirstName, QStringLiteral("Anna"), nullptr);
    }
    auto s = session();
    EXPECT_EQ(textOf(s->copyValue(s->personWithRecordID(ann), RecordProperty::FirstName)), "Ann");
    // Looking up and reading values must not mark the session as changed.
    EXPECT_FALSE(s->hasUnsavedChanges());
    // The same record object for every look-up in one session.
    EXPECT_EQ(s->personWithRecordID(ann), s->allPeople()->first());
}

TEST_F(SqliteAddressBookTest, ValuesComeBackAsWrittenWithAbsentApartFromEmpty) {
    // The mobile label appears twice, with another label in between, so the entries must be kept
    // as an ordered list and not as a map by label.
    const StringMultiValue phones{{ContactLabel::kPhoneMobile, QStringLiteral("+1 555 0100")},
                                  {ContactLabel::kPhoneHomeFax, QStringLiteral("fax")},
                                  {ContactLabel::kPhoneMobile, QStringLiteral("+1 555 0199")}};
    const AddressMultiValue addresses{
        {ContactLabel::kWork, {QStringLiteral("1 Main St"), QStringLiteral("Springfield"), QString(), QStringLiteral(""),
                               QStringLiteral("US")}}};
    // Thirty years of 365 days before 1970, plus 1.234 seconds: a negative time with milliseconds,
    // which whole seconds or unsigned storage would spoil. The LL matters because the product does
    // not fit in 32 bits.
    const QDateTime birthday = QDateTime::fromMSecsSinceEpoch(-86400000LL * 365 * 30 + 1234, QTimeZone::utc());
    // The length is given because the data contains a zero byte; without it the array would end
    // after four bytes.
    const QByteArray image("\x89PNG\0\x01", 6);
    RecordID id;
    {
        auto s = session();
        RecordRef p = s->createPerson();
        // Text that looks like SQL is only a value.
        ASSERT_TRUE(s->setValue(p, RecordProperty::LastName, QStringLiteral("x'); DROP TABLE records; --"), nullptr));
        ASSERT_TRUE(s->setValue(p, RecordProperty::Note, QStringLiteral(""), nullptr));
        ASSERT_TRUE(s->setValue(p, RecordProperty::Phone, phones, nullptr));
        ASSERT_TRUE(s->setValue(p, RecordProperty::Address, addresses, nullptr));
        ASSERT_TRUE(s->setValue(p, RecordProperty::Birthday, birthday, nullptr));
        ASSERT_TRUE(s->setValue(p, RecordProperty::Image, image, nullptr));
        QString error;
        // Text is refused for a date property, and a group's property is refused for a person. The
        // birthday set before must survive the refusal, as the read after saving shows.
        EXPECT_FALSE(s->setValue(p, RecordProperty::Birthday, QStringLiteral("soon"), &error));
        EXPECT_FALSE(s->setValue(p, RecordProperty::GroupName, QStringLiteral("people"), &error));
        EXPECT_FALSE(error.isEmpty());
        ASSERT_TRUE(s->addRecord(p, nullptr));
        ASSERT_TRUE(s->save(nullptr));
        id = s->recordID(p);
    }
    auto s = session();
    RecordRef p = s->personWithRecordID(id);
    ASSERT_TRUE(p);
    // A property that was never set holds std::monostate, which differs from the empty note
    // checked below.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s->copyValue(p, RecordProperty::FirstName)));
    EXPECT_EQ(textOf(s->copyValue(p, RecordProperty::LastName)), "x'); DROP TABLE records; --");
    const RecordValue note = s->copyValue(p, RecordProperty::Note);
    ASSERT_TRUE(std::holds_alternative<QString>(note));
    EXPECT_TRUE(std::get<QString>(note).isEmpty());
    EXPECT_FALSE(std::get<QString>(note).isNull());
    EXPECT_EQ(std::get<StringMultiValue>(s->copyValue(p, RecordProperty::Phone)), phones);
    const auto readAddresses = std::get<AddressMultiValue>(s->copyValue(p, RecordProperty::Address));
    EXPECT_EQ(readAddresses, addresses);
    // The same distinction holds inside an address: state was written as null and zip as empty.
    EXPECT_TRUE(readAddresses[0].value.state.isNull());
    EXPECT_FALSE(readAddresses[0].value.zip.isNull());
    EXPECT_EQ(std::get<QDateTime>(s->copyValue(p, RecordProperty::Birthday)), birthday);
    EXPECT_EQ(std::get<QByteArray>(s->copyValue(p, RecordProperty::Image)), image);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s->copyValue(p, RecordProperty::Url)));
}

TEST_F(SqliteAddressBookTest, GroupsKeepTheirMembersInOrderAndLoseRemovedPeople) {
    const RecordID ann = addPerson(QStringLiteral("Ann"));
    const RecordID bob = addPerson(QStringLiteral("Bob"));
    RecordID team;
    {
        auto s = session();
        RecordRef g = s->createGroup();
        s->setValue(g, RecordProperty::GroupName, QStringLiteral("Team"), nullptr);
        ASSERT_TRUE(s->addMember(g, s->personWithRecordID(bob), nullptr));
        ASSERT_TRUE(s->addMember(g, s->personWithRecordID(ann), nullptr));
        // Adding Bob a second time succeeds but changes nothing: he keeps his first place, so the
        // group reads Bob, Ann.
        ASSERT_TRUE(s->addMember(g, s->personWithRecordID(bob), nullptr));
        // Only saved people can be members.
        QString error;
        // Adding the newcomer to the session is not enough; without a save there is no record
        // number for the membership to refer to.
        RecordRef newcomer = s->createPerson();
        s->addRecord(newcomer, nullptr);
        EXPECT_FALSE(s->addMember(g, newcomer, &error));
        EXPECT_FALSE(error.isEmpty());
        ASSERT_TRUE(s->addRecord(g, nullptr));
        ASSERT_TRUE(s->save(nullptr));
        team = s->recordID(g);
    }
    {
        auto s = session();
        const QList<RecordRef> members = s->members(s->groupWithRecordID(team));
        ASSERT_EQ(members.size(), 2);
        EXPECT_EQ(members[0]->id, bob);
        EXPECT_EQ(members[1]->id, ann);
        // Removing one who is not a member changes nothing.
        EXPECT_TRUE(s->removeMember(s->groupWithRecordID(team), s->personWithRecordID(ann), nullptr));
        EXPECT_TRUE(s->removeMember(s->groupWithRecordID(team), s->personWithRecordID(ann), nullptr));
        // Removing the person also takes him out of the group within this session, without a
        // removeMember call.
        s->removeRecord(s->personWithRecordID(bob), nullptr);
        EXPECT_TRUE(s->members(s->groupWithRecordID(team)).isEmpty());
        ASSERT_TRUE(s->save(nullptr));
    }
    auto s = session();
    EXPECT_TRUE(s->members(s->groupWithRecordID(team)).isEmpty());
    EXPECT_EQ(textOf(s->copyValue(s->groupWithRecordID(team), RecordProperty::GroupName)), "Team");
    EXPECT_EQ(s->allGroups()->size(), 1);
}

TEST_F(SqliteAddressBookTest, SaveWritesAllOrNothing) {
    const RecordID ann = addPerson(QStringLiteral("Ann"));
    auto mine = session();
    // This session now holds a changed copy of Ann and a new person, both waiting for the same
    // save.
    mine->setValue(mine->personWithRecordID(ann), RecordProperty::FirstName, QStringLiteral("Anna"), nullptr);
    RecordRef extra = mine->createPerson();
    mine->addRecord(extra, nullptr);
    {
        auto other = session();
        // Ann is deleted and saved elsewhere in the meantime, so the pending change has no record
        // left to apply to.
        other->removeRecord(other->personWithRecordID(ann), nullptr);
        ASSERT_TRUE(other->save(nullptr));
    }
    QString error;
    EXPECT_FALSE(mine->save(&error));
    EXPECT_TRUE(error.contains(QString::number(ann))) << error.toStdString();
    // The new person could have been stored, but fails along with Ann's change: no number is
    // assigned, and a fresh session finds nobody.
    EXPECT_EQ(mine->recordID(extra), kInvalidRecordID);
    EXPECT_TRUE(session()->allPeople()->isEmpty());
}

TEST_F(SqliteAddressBookTest, NameSearchMatchesTheDisplayNameWhateverTheCase) {
    addPerson(QStringLiteral("Ann"), QStringLiteral("Lee"));
    addPerson(QStringLiteral("Anna"));
    addPerson(QStringLiteral(""), QStringLiteral("Solo"));
    auto s = session();
    EXPECT_EQ(s->peopleWithName(QStringLiteral("ann lee")).size(), 1);
    // The whole display name has to match. "Ann" is only the beginning of "Ann Lee" and "Anna", so
    // it finds neither.
    EXPECT_EQ(s->peopleWithName(QStringLiteral("Ann")).size(), 0);
    EXPECT_EQ(s->peopleWithName(QStringLiteral("Anna")).size(), 1);
    // An empty first name must not leave a leading space in the display name, or this would find
    // nobody.
    EXPECT_EQ(s->peopleWithName(QStringLiteral("Solo")).size(), 1);
    EXPECT_TRUE(s->peopleWithName(QString()).isEmpty());
}

TEST_F(SqliteAddressBookTest, TheFileIsTheOwnersOnly) {
    addPerson(QStringLiteral("Ann"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(book.path()).constData(), &st), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(SqliteAddressBook::defaultPath().endsWith(QStringLiteral("/Tavmesh/Native/AddressBook.sqlite")));
}
