/*
 * Drives NativeAddressBook against a fake address book kept in a temporary directory and looks at
 * the outcome from both sides. Contacts go in through the class and are inspected as native
 * records through a direct session, or are written natively and read through the class. The
 * captured log lets a test require exact error lines, or none. The last test arms faults in the
 * fake book one at a time and checks result, log and record counts after each, on one book whose
 * contents carry over from case to case.
 */
#include "pim/NativeAddressBook.h"

#include "platform/log/LogSink.h"

#include "tests/support/FakeAddressBook.h"
#include "tests/support/PimRecords.h"
#include "tests/support/QtPrinters.h"

#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::test::errorLine;
using tavmesh::test::namedContact;
using namespace tavmesh::platform;
using tavmesh::test::FakeAddressBook;

namespace {

constexpr auto kCreateContact = "-[NativeAddressBook createContact:]";
constexpr auto kSetContact = "-[NativeAddressBook(private) setNativeContact:accordingToTavContact:]";
constexpr auto kSetGroup = "-[NativeAddressBook(private) setNativeGroup:accordingToTavGroup:usingAddressBook:]";

// Gives an empty T when the property holds another type, so a comparison then fails on the value
// instead of std::get throwing.
template <class T> T valueOr(const RecordValue& value) {
    const T* held = std::get_if<T>(&value);
    return held ? *held : T();
}

class NativeAddressBookTest : public ::testing::Test {
protected:
    // Trace level lets through whatever the class logs, so an empty capture really means silence.
    // The clear drops lines that came up before the test body.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        TavLogger::getLogFor(QStringLiteral("NativeAddressBook"))->setCurrentLevel(TavLogger::kLevelTrace);
        capture.clear();
    }

    // A person written straight into the book, as the user's own programs would; its id.
    QString nativePerson(const QString& first, const std::function<void(AddressBookSession&, const RecordRef&)>& fill) {
        // Going round NativeAddressBook leaves out the note marker, so the person looks like one
        // that the middleware did not make.
        auto s = fake->direct();
        RecordRef p = s->createPerson();
        s->setValue(p, platform::RecordProperty::FirstName, first, nullptr);
        if (fill) {
            fill(*s, p);
        }
        EXPECT_TRUE(s->addRecord(p, nullptr) && s->save(nullptr));
        return QString::number(s->recordID(p));
    }

    RecordValue nativeValue(const QString& id, platform::RecordProperty property) {
        auto s = fake->direct();
        return s->copyValue(s->personWithRecordID(id.toInt()), property);
    }

    // A contact created through the store.
    std::shared_ptr<TavContact> saved(const QString& first) {
        // createContact puts the new id into c, so the returned object can serve as a group member
        // or be updated later.
        auto c = namedContact(first);
        EXPECT_FALSE(book.createContact(c).isNull());
        return c;
    }

    static std::shared_ptr<TavGroup> group(const QString& name, const TavGroup::Members& members) {
        auto g = std::make_shared<TavGroup>();
        g->setGroupName(name);
        g->setGroupContacts(members);
        return g;
    }

    qsizetype peopleInBook() { return fake->direct()->allPeople()->size(); }
    qsizetype groupsInBook() { return fake->direct()->allGroups()->size(); }

    // The order of these members matters: fake needs the path of dir, and book needs fake.
    // Destruction runs the other way, so the directory is removed after its users are gone.
    QTemporaryDir dir;
    std::shared_ptr<FakeAddressBook> fake = std::make_shared<FakeAddressBook>(dir.path() + QStringLiteral("/book.sqlite"));
    NativeAddressBook book{fake};
    LogCapture capture;
};

} // namespace

TEST_F(NativeAddressBookTest, AContactComesBackWithEveryFieldAndEachPhoneTypeAsWritten) {
    auto ann = namedContact("Ann", "Lee");
    ann->setNotes(QStringLiteral("met at the fair"));
    ann->setUrl(QStringLiteral("https://ann.example.org"));
    ann->setBirthday(QDateTime(QDate(1990, 4, 1), QTime(12, 0), QTimeZone::utc()));
    ann->setPhoto(QByteArray("\xff\xd8jpeg", 6));
    // Added from 4 down to 0, so that the ascending order found in the book must come from the
    // write and not from the calls.
    for (int type = 4; type >= 0; --type) {
        ann->addPhoneNumber(QStringLiteral("+1 555 010%1").arg(type), type);
    }
    ann->addEmailID(QStringLiteral("ann@home.example"), TavContact::kHome);
    ann->addEmailID(QStringLiteral("ann@work.example"), TavContact::kWork);
    auto office = std::make_shared<TavAddress>();
    office->setStreet(QStringLiteral("1 Main St"));
    office->setCity(QStringLiteral("Springfield"));
    office->setCountry(QStringLiteral("US"));
    ann->addAddress(office, TavContact::kWork);

    const QString id = book.createContact(ann);
    ASSERT_FALSE(id.isNull());
    EXPECT_EQ(ann->uid(), id);
    EXPECT_TRUE(capture.lines().isEmpty());

    // Written in ascending type order, each type under a label of its own.
    const auto phones = valueOr<StringMultiValue>(nativeValue(id, platform::RecordProperty::Phone));
    ASSERT_EQ(phones.size(), 5);
    // Types 0 to 4 are written one entry each, so the index equals the type: entry 2 holds the
    // number ending in 0102.
    EXPECT_EQ(phones[2], (Labeled<QString>{ContactLabel::kWork, "+1 555 0102"}));
    EXPECT_EQ(phones[3].label, ContactLabel::kPhoneWorkFax);
    EXPECT_EQ(valueOr<QString>(nativeValue(id, platform::RecordProperty::Note)), "#tav\nmet at the fair");

    const auto read = book.getContactWithID(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->uid(), id);
    EXPECT_EQ(read->name(), "Ann Lee");
    EXPECT_EQ(read->notes(), "met at the fair");
    EXPECT_EQ(read->url(), "https://ann.example.org");
    EXPECT_EQ(read->birthday(), ann->birthday());
    EXPECT_EQ(read->photo(), ann->photo());
    EXPECT_EQ(read->phoneNumbers(), ann->phoneNumbers());
    EXPECT_EQ(read->emailIDs(), ann->emailIDs());
    ASSERT_TRUE(read->addresses());
    ASSERT_EQ(read->addresses()->keys(), QList<int>{TavContact::kWork});
    const auto address = read->addresses()->value(TavContact::kWork);
    EXPECT_EQ(address->street(), "1 Main St");
    EXPECT_EQ(address->city(), "Springfield");
    EXPECT_TRUE(address->state().isNull());
    EXPECT_EQ(address->country(), "US");
}

TEST_F(NativeAddressBookTest, TheNoteMarkerSetsTheMiddlewaresContactsApart) {
    const QString ours = book.createContact(namedContact("Ours"));
    const QString noNote = nativePerson("NoNote", {});
    // This note shares its first three characters with the marker "#tav" but is not marked, so it
    // must come back uncut.
    const QString plain = nativePerson("Plain", [](AddressBookSession& s, const RecordRef& p) {
        s.setValue(p, platform::RecordProperty::Note, QStringLiteral("#ta\nnot quite"), nullptr);
    });
    EXPECT_EQ(valueOr<QString>(nativeValue(ours, platform::RecordProperty::Note)), "#tav\n");

    const auto ourContact = book.getContactWithID(ours);
    EXPECT_TRUE(ourContact->notes().isEmpty());
    // A missing note reads as empty text and not as null, both for a bare marker and for a record
    // with no note at all.
    EXPECT_FALSE(ourContact->notes().isNull());
    EXPECT_FALSE(book.getContactWithID(noNote)->notes().isNull());
    EXPECT_EQ(book.getContactWithID(plain)->notes(), "#ta\nnot quite");

    const auto marked = book.getTavmeshContacts();
    ASSERT_TRUE(marked);
    ASSERT_EQ(marked->size(), 1);
    EXPECT_EQ(marked->first()->uid(), ours);
    EXPECT_EQ(book.getAllContacts()->size(), 3);
}

TEST_F(NativeAddressBookTest, ReadingTakesTheLastEntryOfEachKnownLabel) {
    const QString id = nativePerson("Dup", [](AddressBookSession& s, const RecordRef& p) {
        // Two entries share the mobile label and the later one wins, which gives "second". The
        // home fax label does not map to a phone type and is left out of the result.
        s.setValue(p, platform::RecordProperty::Phone,
                   StringMultiValue{{ContactLabel::kPhoneMobile, "first"},
                                    {ContactLabel::kPhoneHomeFax, "home fax"},
                                    {ContactLabel::kPhoneMobile, "second"}},
                   nullptr);
        s.setValue(p, platform::RecordProperty::Url,
                   StringMultiValue{{ContactLabel::kHomePage, "old"}, {ContactLabel::kOther, "x"},
                                    {ContactLabel::kHomePage, "new"}},
                   nullptr);
        // The only email has a label that is not read, so the whole table stays null rather than
        // empty.
        s.setValue(p, platform::RecordProperty::Email, StringMultiValue{{ContactLabel::kOther, "o@x.org"}}, nullptr);
    });
    const auto read = book.getContactWithID(id);
    EXPECT_EQ(read->phoneNumbers(), (TavContact::TextTable{{TavContact::kPhoneMobile, "second"}}));
    EXPECT_EQ(read->url(), "new");
    EXPECT_FALSE(read->emailIDs());
    EXPECT_FALSE(read->addresses());
}

// A contact is merged into the native list entry by entry. Reading gives "mobile", the later of
// the two mobile entries, and "main". On writing, the mobile entry that was read is changed in
// place, the earlier one and the home fax stay, main goes because the contact no longer has that
// type, and the pager is appended.
TEST_F(NativeAddressBookTest, UpdatingRewritesTheMappedEntriesAndKeepsTheUsersOwn) {
    const QString id = nativePerson("Kim", [](AddressBookSession& s, const RecordRef& p) {
        s.setValue(p, platform::RecordProperty::Phone,
                   StringMultiValue{{ContactLabel::kPhoneMobile, "old mobile"},
                                    {ContactLabel::kPhoneHomeFax, "home fax"},
                                    {ContactLabel::kPhoneMobile, "mobile"},
                                    {ContactLabel::kPhoneMain, "main"}},
                   nullptr);
        s.setValue(p, platform::RecordProperty::Url, StringMultiValue{{ContactLabel::kHomePage, "https://kim.example"}}, nullptr);
        s.setValue(p, platform::RecordProperty::Birthday, QDateTime(QDate(1980, 1, 1), QTime(0, 0), QTimeZone::utc()), nullptr);
        s.setValue(p, platform::RecordProperty::Note, QStringLiteral("user's note"), nullptr);
    });
    auto kim = book.getContactWithID(id);
    // The contact keeps one number per type, so this replaces "mobile" instead of adding a second
    // one.
    kim->addPhoneNumber(QStringLiteral("new mobile"), TavContact::kPhoneMobile);
    kim->removePhoneNumber(QString(), TavContact::kPhoneMain);
    kim->addPhoneNumber(QStringLiteral("pager"), TavContact::kPhonePager);
    ASSERT_TRUE(book.updateContact(kim));
    EXPECT_EQ(valueOr<StringMultiValue>(nativeValue(id, platform::RecordProperty::Phone)),
              (StringMultiValue{{ContactLabel::kPhoneMobile, "old mobile"},
                                {ContactLabel::kPhoneHomeFax, "home fax"},
                                {ContactLabel::kPhoneMobile, "new mobile"},
                                {ContactLabel::kPhonePager, "pager"}}));

    // Fields a record leaves out leave the native values as they are; the note is always written.
    ASSERT_TRUE(book.updateContact(std::make_shared<TavContact>(id)));
    // The record just written held only an id. Its missing notes replace the user's text with the
    // bare marker, unlike the fields checked below, which keep their values.
    EXPECT_EQ(valueOr<QString>(nativeValue(id, platform::RecordProperty::Note)), "#tav\n");
    EXPECT_EQ(valueOr<StringMultiValue>(nativeValue(id, platform::RecordProperty::Url)).size(), 1);
    EXPECT_TRUE(std::holds_alternative<QDateTime>(nativeValue(id, platform::RecordProperty::Birthday)));
    EXPECT_EQ(valueOr<StringMultiValue>(nativeValue(id, platform::RecordProperty::Phone)).size(), 4);
    EXPECT_EQ(valueOr<QString>(nativeValue(id, platform::RecordProperty::FirstName)), "Kim");
}

// Names are compared without regard to case, and a null first name equals an empty one: "ann lee"
// meets "Ann Lee", and the empty first name with "Solo" meets the null one. A refused contact gets
// no id.
TEST_F(NativeAddressBookTest, CreatingAContactWhoseNameIsTakenWritesNothing) {
    ASSERT_FALSE(book.createContact(namedContact("Ann", "Lee")).isNull());
    ASSERT_FALSE(book.createContact(namedContact(QString(), "Solo")).isNull());
    auto again = namedContact("ann", "lee");
    EXPECT_TRUE(book.createContact(again).isNull());
    EXPECT_TRUE(book.createContact(namedContact("", "Solo")).isNull());
    EXPECT_TRUE(again->uid().isNull());
    EXPECT_EQ(capture.lines(), (QStringList{errorLine(kCreateContact, "Person already exists"),
                                            errorLine(kCreateContact, "Person already exists")}));
    EXPECT_EQ(peopleInBook(), 2);
}

TEST_F(NativeAddressBookTest, GroupsAreWrittenWithTheirMembersAndRewrittenWhole) {
    auto ann = saved("Ann");
    auto bob = saved("Bob");
    auto team = group(QStringLiteral("Team"), {ann, bob});
    const QString id = book.createGroup(team);
    ASSERT_FALSE(id.isNull());
    EXPECT_EQ(team->uid(), id);

    const auto read = book.getGroupWithID(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->groupName(), "Team");
    ASSERT_EQ(read->groupContacts().size(), 2);
    EXPECT_EQ(read->groupContacts()[0]->name(), "Ann");
    EXPECT_EQ(book.getContactsFromGroupWithID(id)->size(), 2);
    EXPECT_EQ(book.getAllGroups()->size(), 1);

    // With a group id, deletion ends only the membership; the person stays in the book and can be
    // added back two lines down. With one argument, as further below, the person itself is
    // deleted.
    EXPECT_TRUE(book.deleteContactWithID(ann->uid(), id));
    EXPECT_EQ(book.getContactsFromGroupWithID(id)->size(), 1);
    EXPECT_TRUE(book.addContactWithID(ann->uid(), id));
    EXPECT_EQ(book.getContactsFromGroupWithID(id)->size(), 2);

    // An update sets the member list as a whole: Ann is missing from the new list and is removed.
    // The null name, in contrast, leaves the native name alone.
    read->setGroupContacts({bob});
    read->setGroupName(QString());
    ASSERT_TRUE(book.updateGroup(read));
    const auto updated = book.getGroupWithID(id);
    EXPECT_EQ(updated->groupName(), "Team");
    ASSERT_EQ(updated->groupContacts().size(), 1);
    EXPECT_EQ(updated->groupContacts()[0]->uid(), bob->uid());

    updated->setGroupContacts({});
    ASSERT_TRUE(book.updateGroup(updated));
    EXPECT_TRUE(book.getContactsFromGroupWithID(id)->isEmpty());

    // A deleted member leaves the group; the group goes by its own id.
    book.addContactWithID(ann->uid(), id);
    EXPECT_TRUE(book.deleteContactWithID(ann->uid()));
    EXPECT_TRUE(book.getContactsFromGroupWithID(id)->isEmpty());
    EXPECT_FALSE(book.deleteContactWithID(id));
    EXPECT_TRUE(book.deleteGroupWithID(id));
    EXPECT_FALSE(book.getGroupWithID(id));
    EXPECT_TRUE(capture.lines().isEmpty()) << capture.lines().join('\n').toStdString();

    // A native group without a name.
    auto s = fake->direct();
    // Built through the direct session so that no name is ever set; it has to read back as null.
    RecordRef bare = s->createGroup();
    s->addRecord(bare, nullptr);
    s->save(nullptr);
    const auto nameless = book.getGroupWithID(QString::number(s->recordID(bare)));
    ASSERT_TRUE(nameless);
    EXPECT_TRUE(nameless->groupName().isNull());
}

// The first member exists and the second, 999, does not. One unknown member is enough to give up
// the whole group, and two lines are logged: the cause from the inner step, then the outcome from
// createGroup.
TEST_F(NativeAddressBookTest, AGroupWithAMemberNotInTheBookIsNotWritten) {
    auto team = group(QStringLiteral("Team"), {saved("Ann"), std::make_shared<TavContact>(QStringLiteral("999"))});
    EXPECT_TRUE(book.createGroup(team).isNull());
    EXPECT_EQ(capture.lines(), (QStringList{errorLine(kSetGroup, "Person does not exist"),
                                            errorLine("-[NativeAddressBook createGroup:]", "Error creating native group")}));
    EXPECT_EQ(groupsInBook(), 0);
}

// Lookups and deletions by a single id report an unknown id only through their result. Updates and
// changes of membership also log the reason.
TEST_F(NativeAddressBookTest, UnknownIdsAnswerNothingAndOnlyChangesSayWhy) {
    const QString ann = book.createContact(namedContact("Ann"));
    EXPECT_FALSE(book.deleteContactWithID(QStringLiteral("999")));
    EXPECT_FALSE(book.deleteGroupWithID(ann));
    // Text without leading digits gives record number 0, as a null id does, and no person is found
    // under that number.
    EXPECT_FALSE(book.getContactWithID(QStringLiteral("nonsense")));
    EXPECT_FALSE(book.getContactWithID(QString()));
    EXPECT_FALSE(book.getGroupWithID(QStringLiteral("999")));
    EXPECT_FALSE(book.getContactsFromGroupWithID(QStringLiteral("999")));
    EXPECT_TRUE(capture.lines().isEmpty());

    // Neither id exists, as the book has no group yet, and the log names the contact: it is looked
    // up first. The next call has a valid contact and so gets as far as the group.
    EXPECT_FALSE(book.addContactWithID(QStringLiteral("999"), QStringLiteral("1")));
    EXPECT_FALSE(book.addContactWithID(ann, QStringLiteral("999")));
    EXPECT_FALSE(book.deleteContactWithID(ann, QStringLiteral("999")));
    EXPECT_FALSE(book.updateContact(std::make_shared<TavContact>(QStringLiteral("999"))));
    EXPECT_FALSE(book.updateGroup(std::make_shared<TavGroup>(QStringLiteral("999"))));
    EXPECT_EQ(capture.lines(),
              (QStringList{errorLine("-[NativeAddressBook addContactWithID:toGroupWithID:]", "Contact does not exist"),
                           errorLine("-[NativeAddressBook addContactWithID:toGroupWithID:]", "Group does not exist"),
                           errorLine("-[NativeAddressBook deleteContactWithID:fromGroupWithID:]", "Group does not exist"),
                           errorLine("-[NativeAddressBook updateContact:]", "Contact not found"),
                           errorLine("-[NativeAddressBook updateGroup:]", "Group not found")}));
}

// Leading blanks and a sign are accepted and reading stops at the first other character: "  42abc"
// gives 42. Without digits the number is 0, and a value too large ends at the qint32 maximum. The
// last case is written in Arabic-Indic digits, which are not taken as digits.
TEST(NativeAddressBookIds, ARecordNumberIsTheIdsLeadingDigits) {
    const struct {
        QString id;
        RecordID number;
    } cases[] = {{"42", 42},  {"  42abc", 42}, {"+7", 7},   {"-3", -3},
                 {"abc", 0},  {"", 0},         {QString(), 0}, {"99999999999", std::numeric_limits<qint32>::max()},
                 {"\u0661\u0662", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(NativeAddressBook::recordNumber(c.id), c.number) << c.id.toStdString();
    }
}

TEST_F(NativeAddressBookTest, RefusalsOfTheBookAreLoggedAndLeaveItAsItWas) {
    auto ann = saved("Ann");
    auto bob = saved("Bob");
    auto team = group(QStringLiteral("Team"), {ann});
    const QString teamID = book.createGroup(team);
    capture.clear();

    // Both lambdas return true when the creation is refused, the same sense as failed in the
    // table. The last case negates newGroup, because there the creation goes through.
    const auto newContact = [&] { return book.createContact(namedContact("Cid")).isNull(); };
    const auto newGroup = [&] { return book.createGroup(group(QStringLiteral("New"), {bob})).isNull(); };
    const QString x = QStringLiteral("refused");
    // Each case arms a fault, runs a call that returns true if it ended as described, and lists
    // the log lines and the record counts expected then. When a property is refused with an error
    // text, the inner step logs that text and the public method adds its own line; when it is
    // refused without one, only the public method's line appears.
    const struct {
        const char* what;
        std::function<void()> fault;
        std::function<bool()> failed;
        QStringList lines;
        qsizetype people;
        qsizetype groups;
    } cases[] = {
        {"property refused with an error", [&] { fake->refusedProperty = platform::RecordProperty::Phone, fake->refusedPropertyError = x; },
         [&] {
             // The contact needs a number so that the refused Phone property is written at all.
             auto c = namedContact("Cid");
             c->addPhoneNumber(QStringLiteral("1"), 0);
             return book.createContact(c).isNull();
         },
         {errorLine(kSetContact, "Error adding contact: refused"), errorLine(kCreateContact, "Error creating native contact")}, 2, 1},
        {"property refused without one", [&] { fake->refusedProperty = platform::RecordProperty::Note; }, newContact,
         {errorLine(kCreateContact, "Error creating native contact")}, 2, 1},
        {"save of a new contact", [&] { fake->saveFault = x; }, newContact,
         {errorLine(kCreateContact, "Error adding contact: refused")}, 2, 1},
        {"addition of a new group", [&] { fake->addRecordFault = x; }, newGroup,
         {errorLine("-[NativeAddressBook createGroup:]", "Error adding group: refused")}, 2, 1},
        {"group name", [&] { fake->refusedProperty = platform::RecordProperty::GroupName, fake->refusedPropertyError = x; }, newGroup,
         {errorLine(kSetGroup, "Error adding contact: refused"), errorLine("-[NativeAddressBook createGroup:]", "Error creating native group")},
         2, 1},
        {"removal of a contact", [&] { fake->removeRecordFault = x; }, [&] { return !book.deleteContactWithID(bob->uid()); },
         {errorLine("-[NativeAddressBook deleteContactWithID:]", "Error deleting a contact refused")}, 2, 1},
        {"save after removing a group", [&] { fake->saveFault = x; }, [&] { return !book.deleteGroupWithID(teamID); },
         {errorLine("-[NativeAddressBook deleteGroupWithID:]", "Error adding group: refused")}, 2, 1},
        {"membership added", [&] { fake->addMemberFault = x; }, [&] { return !book.addContactWithID(bob->uid(), teamID); },
         {errorLine("-[NativeAddressBook addContactWithID:toGroupWithID:]", "Error adding member to group: refused")}, 2, 1},
        {"membership removed", [&] { fake->removeMemberFault = x; },
         [&] { return !book.deleteContactWithID(ann->uid(), teamID); },
         {errorLine("-[NativeAddressBook deleteContactWithID:fromGroupWithID:]", "Error removing member from group: refused")}, 2, 1},
        {"member removal in an update", [&] { fake->removeMemberFault = x; },
         [&] {
             // The new name is set on the object but must not reach the book, since the refused
             // member removal fails the whole update. The name check after the loop relies on
             // this.
             team->setGroupName(QStringLiteral("Renamed"));
             return !book.updateGroup(team);
         },
         {errorLine("-[NativeAddressBook updateGroup:]", "Error removing group member: refused")}, 2, 1},
        {"save of an updated contact", [&] { fake->saveFault = x; },
         [&] {
             // ann keeps this note in memory for the next update case as well, while the book must
             // still show an empty note at the end.
             ann->setNotes(QStringLiteral("changed"));
             return !book.updateContact(ann);
         },
         {errorLine("-[NativeAddressBook updateContact:]", "Error updating contact: refused")}, 2, 1},
        {"note of an updated contact", [&] { fake->refusedProperty = platform::RecordProperty::Note, fake->refusedPropertyError = x; },
         [&] { return !book.updateContact(ann); },
         {errorLine(kSetContact, "Error adding contact: refused"), errorLine("-[NativeAddressBook updateContact:]", "Error updating contact")},
         2, 1},
        {"a book that gives no list", [&] { fake->failListing = true; },
         [&] { return !book.getAllContacts() && !book.getTavmeshContacts() && !book.getAllGroups(); }, {}, 2, 1},
        {"a book that cannot be opened", [&] { fake->failOpen = true; }, [&] { return !book.getAllContacts(); },
         {errorLine("-[NativeAddressBook getAllContacts]", "Cannot open the address book")}, 2, 1},
        // Last, since it makes the group.
        {"a member, which is not fatal", [&] { fake->addMemberFault = x; }, [&] { return !newGroup(); },
         {errorLine(kSetGroup, "Error adding person to a group: refused")}, 2, 2},
    };
    // The cases share one book, so their order matters: the counts are running totals, and a case
    // that adds a record changes what later ones must expect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake->clearFaults();
        c.fault();
        capture.clear();
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(capture.lines(), c.lines);
        // Disarmed before counting, so that the counts are taken from a book that answers
        // normally.
        fake->clearFaults();
        EXPECT_EQ(peopleInBook(), c.people);
        EXPECT_EQ(groupsInBook(), c.groups);
    }
    // Nothing of the refused changes reached the book; the group whose member was refused has none.
    EXPECT_TRUE(book.getAllGroups()->last()->groupContacts().isEmpty());
    const auto teamNow = book.getGroupWithID(teamID);
    EXPECT_EQ(teamNow->groupName(), "Team");
    // Ann is still the only member: both attempts to remove her and the one to add Bob were
    // refused.
    EXPECT_EQ(teamNow->groupContacts().size(), 1);
    EXPECT_TRUE(book.getContactWithID(ann->uid())->notes().isEmpty());
}
