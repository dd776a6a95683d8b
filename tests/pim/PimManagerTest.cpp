/*
 * Checks the manager that stands in front of the address book, calendar and contact workers. It is
 * built over four fakes, and their counters and records show whether a request got past the
 * manager's own checks. The tests cover bad arguments, sending only where the device supports it,
 * and calendars passed as records instead of ids. The last one leaves the fakes aside and uses the
 * shared instance with its stores on disk.
 */
#include "pim/PimManager.h"

#include "core/Tavmesh.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"

#include "tests/support/FakeAddressBook.h"
#include "tests/support/FakeCalendarStore.h"
#include "tests/support/FakeComposer.h"
#include "tests/support/PimRecords.h"
#include "tests/support/QtPrinters.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::platform;
using namespace tavmesh::test;

namespace {

class PimManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // All three workers log under their own names, so each needs the low threshold before an
        // empty capture says anything.
        for (const char* name : {"NativeAddressBook", "NativeCalendar", "NativeContacts"}) {
            TavLogger::getLogFor(QLatin1String(name))->setCurrentLevel(TavLogger::kLevelTrace);
        }
        capture.clear();
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeAddressBook> book = std::make_shared<FakeAddressBook>(dir.path() + "/book.sqlite");
    std::shared_ptr<FakeCalendarStore> calendars = std::make_shared<FakeCalendarStore>(dir.path() + "/calendar.sqlite");
    std::shared_ptr<FakeComposerSupport> support = std::make_shared<FakeComposerSupport>();
    std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
    // Shares the four fakes with the fixture, which is how tests can change and inspect them
    // behind the manager. They are declared earlier because this initializer uses them.
    PimManager pim{{book, calendars, support, opener}};
    FakeComposerPresenter window;
    LogCapture capture;
};

} // namespace

TEST_F(PimManagerTest, RequestsThatFailTheirChecksReachNoStore) {
    const QString none;
    // Null and empty names are tried separately, since a check for null alone would let the empty
    // ones through.
    auto nameless = namedContact(QString(), QString());
    auto emptyNames = namedContact("", "");
    // A group needs both a name and a member; each of these two groups lacks one of them.
    auto memberless = std::make_shared<TavGroup>();
    memberless->setGroupName(QStringLiteral("Team"));
    auto unnamed = std::make_shared<TavGroup>();
    unnamed->addContact(namedContact("Ann", QString()));
    auto someEvent = std::make_shared<TavEvent>();

    EXPECT_TRUE(pim.createContact(nullptr).isNull());
    EXPECT_TRUE(pim.createContact(nameless).isNull());
    EXPECT_TRUE(pim.createContact(emptyNames).isNull());
    EXPECT_TRUE(pim.createGroup(nullptr).isNull());
    EXPECT_TRUE(pim.createGroup(memberless).isNull());
    EXPECT_TRUE(pim.createGroup(unnamed).isNull());
    EXPECT_FALSE(pim.deleteGroupWithID(none));
    EXPECT_FALSE(pim.deleteContactWithID(none));
    EXPECT_FALSE(pim.getContactWithID(none));
    EXPECT_FALSE(pim.getGroupWithID(none));
    // Adding to a group takes two ids, and a null in either position is enough to be refused.
    EXPECT_FALSE(pim.addContactWithID(none, QStringLiteral("1")));
    EXPECT_FALSE(pim.addContactWithID(QStringLiteral("1"), none));
    EXPECT_FALSE(pim.deleteContactWithID(QStringLiteral("1"), none));
    EXPECT_FALSE(pim.getContactsFromGroupWithID(none));
    EXPECT_FALSE(pim.updateContact(nullptr));
    EXPECT_FALSE(pim.updateGroup(nullptr));
    // Stronger than finding no records: the address book was not even opened by any of the
    // requests above.
    EXPECT_EQ(book->opens, 0);

    EXPECT_FALSE(pim.getCalendarWithID(none));
    EXPECT_FALSE(pim.getCalendarWithTitle(none));
    // Creating an event requires a calendar record as well as the event, and each is left out in
    // turn. The other event requests accept a null calendar; here they fail because of a null id,
    // a null event or a range from 10 back to 9.
    EXPECT_TRUE(pim.createEvent(nullptr, std::make_shared<TavCalendar>()).isNull());
    EXPECT_TRUE(pim.createEvent(someEvent, nullptr).isNull());
    EXPECT_FALSE(pim.deleteEventWithID(none, nullptr));
    EXPECT_FALSE(pim.getEventWithID(none, nullptr));
    EXPECT_FALSE(pim.updateEvent(nullptr, nullptr));
    EXPECT_FALSE(pim.getEventsBetweenStartDate(10, 9, nullptr));
    EXPECT_EQ(calendars->queries.load(), 0);
    // Looks in the store directly for an event that slipped through. The range reaches close to
    // both ends of what a qint32 can hold, about 2.1 billion either way, and no calendar is named.
    EXPECT_TRUE(calendars->real().eventsMatching(TavEvent::dateOf(-2000000000), TavEvent::dateOf(2000000000),
                                                 std::nullopt)
                    ->isEmpty());
    EXPECT_TRUE(capture.lines().isEmpty());

    // A last name alone is enough for a contact.
    EXPECT_FALSE(pim.createContact(namedContact(QString(), "Lee")).isNull());
    // Also shows that the book works, so the refusals above did not come from a broken store.
    EXPECT_EQ(pim.getAllContacts()->size(), 1);
}

TEST_F(PimManagerTest, ComposersAreShownOnlyWhereTheDeviceCanSend) {
    SMSContent sms;
    sms.setBody(QStringLiteral("hi"));
    EmailContent mail;
    // Answers are preset even for the sends that must show nothing: a composer opened by mistake
    // would then close and be recorded, rather than block the test.
    window.textAnswer = TextComposeResult::Sent;
    window.mailAnswer = MailComposeResult::Sent;

    // No destination, or no way to send: back at once, nothing shown.
    pim.sendSMS(sms, &window);
    mail.setDestinations({});
    pim.sendEmail(mail, &window);
    sms.setDestination(QStringLiteral("+15550100"));
    mail.setDestinations({QStringLiteral("ann@example.org")});
    // Now the destinations are filled in and the support is switched off, so that only the
    // device's answer can stop the sends.
    support->text = false;
    support->mail = false;
    EXPECT_FALSE(pim.isInteractiveSMSSupported());
    EXPECT_FALSE(pim.isInteractiveEmailSupported());
    pim.sendSMS(sms, &window);
    pim.sendEmail(mail, &window);
    // Sending without the user is never offered.
    support->text = true;
    // Support is back on, so the silent sends are turned down for being silent and not for want of
    // a device.
    support->mail = true;
    EXPECT_FALSE(pim.isSilentSMSSupported());
    EXPECT_FALSE(pim.isSilentEmailSupported());
    pim.sendSMSSilent(sms, &window);
    pim.sendEmailSilent(mail, &window);
    // Covers all six sends so far, each of which had to return without reaching the window.
    EXPECT_TRUE(window.texts.isEmpty());
    EXPECT_TRUE(window.mails.isEmpty());

    // The same two messages now pass, which shows that nothing in their contents caused the
    // earlier refusals.
    pim.sendSMS(sms, &window);
    pim.sendEmail(mail, &window);
    EXPECT_EQ(window.texts.size(), 1);
    EXPECT_EQ(window.mails.size(), 1);
    EXPECT_EQ(pim.natContact().smsStatus(), NativeContacts::kStatusSent);
    EXPECT_EQ(pim.natContact().mailStatus(), NativeContacts::kStatusSent);

    pim.callNumber(QStringLiteral("+15550100"));
    EXPECT_EQ(opener->opened, QList<QUrl>{QUrl(QStringLiteral("tel:+15550100"))});
}

TEST_F(PimManagerTest, EventRequestsNameTheirCalendarByItsRecord) {
    auto work = std::make_shared<TavCalendar>();
    work->setTitle(QStringLiteral("Work"));
    // Creating the calendar writes the new uid into the record, and the requests below identify
    // the calendar by it.
    ASSERT_FALSE(pim.createCalendar(work).isNull());
    EXPECT_EQ(pim.getCalendarWithTitle(QStringLiteral("Work"))->uid(), work->uid());
    EXPECT_EQ(pim.getCalendarWithID(work->uid())->title(), "Work");
    EXPECT_TRUE(pim.isCalendarCreationSupported());

    auto e = std::make_shared<TavEvent>();
    e->setDate(100, 200, false);
    const QString id = pim.createEvent(e, work);
    ASSERT_FALSE(id.isNull());
    EXPECT_EQ(calendars->real().eventWithIdentifier(id)->calendarIdentifier, work->uid());
    EXPECT_EQ(pim.getEventsBetweenStartDate(0, 1000, work)->size(), 1);
    // A null record means every calendar, so the event in Work is found without naming it.
    EXPECT_EQ(pim.getEventsBetweenStartDate(0, 1000, nullptr)->size(), 1);
    EXPECT_TRUE(pim.getEventWithID(id, work));
    e->setTitle(QStringLiteral("changed"));
    // The event can be updated as it stands because createEvent stored the new id in it. Passing
    // the calendar again keeps it in Work; the worker moves an event to the default calendar when
    // none is given.
    EXPECT_TRUE(pim.updateEvent(e, work));
    EXPECT_EQ(pim.getEventWithID(id, nullptr)->title(), "changed");

    // Without a calendar the event is deleted from whichever calendar holds it.
    EXPECT_TRUE(pim.deleteEventWithID(id, nullptr));
    EXPECT_FALSE(pim.getEventWithID(id, nullptr));
    EXPECT_TRUE(pim.deleteCalendarWithID(work->uid()));
    // A null id is a failure, even though deleting an unknown calendar counts as success in the
    // worker.
    EXPECT_FALSE(pim.deleteCalendarWithID(QString()));
}

// Uses no fixture, because the shared instance brings its own stores instead of fakes.
TEST(PimManagerInstance, TheFacadeHandsOutTheOneManagerOverTheDesktopStores) {
    QTemporaryDir dir;
    // Has to come before the first call of instance(), so that the store files are made in the
    // temporary directory and not in the user's own data folder.
    Paths::setOverride(Paths::Kind::ApplicationSupport, dir.path());
    const auto pim = PimManager::instance();
    // Compares pointers: repeated calls and both facade routes must lead to the same object, not
    // to equal copies.
    EXPECT_EQ(PimManager::instance(), pim);
    EXPECT_EQ(PimManager::fromFacade(), pim);
    EXPECT_EQ(Tavmesh::instance()->pimManager(), pim);
    // No desktop sends text messages.
    EXPECT_FALSE(pim->isInteractiveSMSSupported());
    // The calendar file is there although this test has made no calendar request, so obtaining the
    // manager is enough to create it.
    EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/Tavmesh/Native/Calendar.sqlite")));
    // Goes through to the address book on disk; its file is checked only after this write.
    EXPECT_FALSE(pim->createContact(namedContact("Ann", "Lee")).isNull());
    EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/Tavmesh/Native/AddressBook.sqlite")));
    Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
}
