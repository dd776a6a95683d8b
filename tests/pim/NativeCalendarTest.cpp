/*
 * Runs the calendar worker against a fake store kept in a temporary directory. A test sets the
 * fake's switches, sends requests through calendar(), and then looks at the outcome past the
 * worker, through fake->real(). Log capture is the second witness: an empty capture means a
 * request was answered or turned down quietly, and a refusal by the store has to produce exactly
 * the expected lines. The tests share no data, since each one gets its own directory, store and
 * worker.
 */
#include "pim/NativeCalendar.h"

#include "platform/log/LogSink.h"

#include "tests/support/FakeCalendarStore.h"
#include "tests/support/PimRecords.h"
#include "tests/support/QtPrinters.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::test::errorLine;
using namespace tavmesh::platform;
using tavmesh::test::FakeCalendarStore;

namespace {

// Leaves the uid unset, because createEvent fills it in. Without a notes argument the notes are a
// null string, which the marker test depends on when it tells null from empty.
std::shared_ptr<TavEvent> event(qint32 start, qint32 end, const QString& notes = QString()) {
    auto e = std::make_shared<TavEvent>();
    e->setTitle(QStringLiteral("Meeting"));
    e->setNotes(notes);
    e->setDate(start, end, false);
    return e;
}

class NativeCalendarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Lowers the log threshold to trace so that a line of low severity is captured too;
        // otherwise the checks for an empty capture could pass by filtering alone.
        TavLogger::getLogFor(QStringLiteral("NativeCalendar"))->setCurrentLevel(TavLogger::kLevelTrace);
        capture.clear();
    }

    // The calendar worker, made once the store's switches are set.
    NativeCalendar& calendar() {
        if (!calendar_) {
            // Built on the first call and reused for the rest of the test, so a switch set before
            // that call is already in place when the worker is constructed, as creationSupported
            // is in the test that turns it off.
            calendar_ = std::make_unique<NativeCalendar>(fake);
        }
        return *calendar_;
    }

    QString defaultID() { return fake->real().defaultCalendarForNewEvents()->identifier; }

    // The record goes in with a null identifier, and saveCalendar writes the new one back into c,
    // which is what gets returned. The store must have at least one source, since first() is not
    // allowed on an empty list. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    QString otherCalendar(const QString& title = QStringLiteral("Other")) {
        CalendarRecord c{QString(), title, std::nullopt, fake->real().sources().first().identifier};
        EXPECT_TRUE(fake->real().saveCalendar(c, nullptr));
        return c.identifier;
    }

    // An event written straight into the store, as another program would.
    QString nativeEvent(const QString& notes, qint32 start, qint32 end) {
        CalendarEvent e;
        e.calendarIdentifier = defaultID();
        // Notes are stored exactly as given, without the marker, so the event looks foreign to the
        // worker's range queries.
        e.notes = notes;
        e.startDate = TavEvent::dateOf(start);
        e.endDate = TavEvent::dateOf(end);
        EXPECT_TRUE(fake->real().saveEvent(e, nullptr));
        return e.identifier;
    }

    // Reads the stored record itself, marker included. An unknown id makes value() throw, which
    // fails the test instead of comparing against a default record.
    CalendarEvent native(const QString& id) { return fake->real().eventWithIdentifier(id).value(); }

    // Declared before the store because the store's initializer uses dir.path(). Members are
    // destroyed in reverse order, so the directory is removed only after the worker and the
    // fixture's hold on the store are gone.
    QTemporaryDir dir;
    std::shared_ptr<FakeCalendarStore> fake = std::make_shared<FakeCalendarStore>(dir.path() + "/calendar.sqlite");
    LogCapture capture;

private:
    std::unique_ptr<NativeCalendar> calendar_;
};

} // namespace

TEST_F(NativeCalendarTest, EventsCarryTheMarkerInFrontOfTheirNotes) {
    // The marker ends in a line break, so notes of "agenda" are stored as "#tav\nagenda" and an
    // event without notes stores the marker alone.
    EXPECT_EQ(calendar().tavTag(), "#tav\n");
    auto bare = event(1000, 2000);
    const QString bareID = calendar().createEvent(bare, QString());
    ASSERT_FALSE(bareID.isEmpty());
    // createEvent returns the new id and also writes it into the event it was given, so the same
    // object can be used for a later update.
    EXPECT_EQ(bare->uid(), bareID);
    EXPECT_EQ(native(bareID).notes, "#tav\n");
    EXPECT_EQ(native(bareID).calendarIdentifier, defaultID());
    const auto read = calendar().getEvent(bareID, QString());
    EXPECT_TRUE(read->notes().isEmpty());
    // The notes went in null but come back empty and not null: what is read is the stored text
    // with the marker taken off, here nothing after "#tav\n".
    EXPECT_FALSE(read->notes().isNull());
    EXPECT_EQ(read->title(), "Meeting");
    EXPECT_EQ(read->startDate(), 1000);
    EXPECT_EQ(read->endDate(), 2000);

    auto noted = event(1000, 2000, QStringLiteral("agenda"));
    noted->setAlarms({900, 950});
    // An unknown calendar id means the default calendar.
    const QString notedID = calendar().createEvent(noted, QStringLiteral("unknown"));
    EXPECT_EQ(native(notedID).notes, "#tav\nagenda");
    EXPECT_EQ(native(notedID).calendarIdentifier, defaultID());
    EXPECT_EQ(calendar().getEvent(notedID, QString())->notes(), "agenda");
    // Alarms are absolute times in the same unit as the dates, here 100 and 50 before the start at
    // 1000, and they return in the order they were set.
    EXPECT_EQ(calendar().getEvent(notedID, QString())->alarms(), (QList<qint32>{900, 950}));
    // A null event gives a null id and, as the next check shows, no log line.
    EXPECT_TRUE(calendar().createEvent(nullptr, QString()).isNull());
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(NativeCalendarTest, RangeQueriesAnswerOnlyTheMiddlewaresEvents) {
    const QString other = otherCalendar();
    const QString ours = calendar().createEvent(event(100, 200), QString());
    const QString elsewhere = calendar().createEvent(event(150, 160), other);
    // Both foreign events have the same times as the first of ours, so only the missing marker can
    // keep them out of the answers. One has text and the other has null notes, to cover both
    // forms.
    nativeEvent(QStringLiteral("the user's own"), 100, 200);
    nativeEvent(QString(), 100, 200);
    // value() throws on an absent answer, so comparing with an empty list also proves that the
    // query was answered. The order of the uids counts in the comparison.
    const auto ids = [](const std::optional<NativeCalendar::Events>& events) {
        QStringList result;
        for (const auto& e : events.value()) {
            result << e->uid();
        }
        return result;
    };
    EXPECT_EQ(ids(calendar().getEventsBetweenStartDate(0, 1000, QString())), (QStringList{ours, elsewhere}));
    EXPECT_EQ(ids(calendar().getEventsBetweenStartDate(0, 1000, other)), QStringList{elsewhere});
    // An event counts when it overlaps the range, even a range of no length: 170 lies within 100
    // to 200 but after 150 to 160.
    EXPECT_EQ(ids(calendar().getEventsBetweenStartDate(170, 170, QString())), QStringList{ours});
    EXPECT_EQ(ids(calendar().getEventsBetweenStartDate(300, 400, QString())), QStringList());
    // A range that ends before it starts yields no answer at all, whereas the valid but empty
    // range 300 to 400 yields an empty list. Callers can tell the two apart.
    EXPECT_FALSE(calendar().getEventsBetweenStartDate(400, 300, QString()));
    EXPECT_TRUE(capture.lines().isEmpty());

    // A store that gives no list: one line, and an empty answer.
    fake->failQuery = true;
    // A failed query looks like an empty range to the caller; only the log line tells them apart.
    EXPECT_EQ(ids(calendar().getEventsBetweenStartDate(0, 1000, QString())), QStringList());
    EXPECT_EQ(capture.lines(), QStringList{errorLine("-[NativeCalendar getEventsBetweenStartDate:andEndDate:inCalendar:]",
                                                "Error retrieving events between the dates provided")});
}

TEST_F(NativeCalendarTest, DeletingAndReadingHonourTheCalendarNamed) {
    const QString other = otherCalendar();
    const QString id = calendar().createEvent(event(100, 200), other);
    const QString theirs = nativeEvent(QStringLiteral("plain"), 100, 200);
    // Reading by id does not ask for the marker, unlike the range queries: the foreign event is
    // returned with its notes untouched.
    EXPECT_EQ(calendar().getEvent(theirs, QString())->notes(), "plain");
    // A calendar id narrows the lookup, so an event held by another calendar counts as not found.
    // A null calendar id searches without that limit.
    EXPECT_FALSE(calendar().getEvent(id, defaultID()));
    EXPECT_TRUE(calendar().getEvent(id, other));
    EXPECT_FALSE(calendar().getEvent(QString(), QString()));

    // Naming the wrong calendar makes the deletion fail and leaves the event in place, which the
    // following read confirms.
    EXPECT_FALSE(calendar().deleteEvent(id, defaultID()));
    EXPECT_TRUE(calendar().getEvent(id, QString()));
    EXPECT_TRUE(calendar().deleteEvent(id, QString()));
    EXPECT_FALSE(calendar().getEvent(id, QString()));
    // Deleting is repeatable: an id that is already gone, or was never there, reports success
    // because nothing is left to remove. A null or empty id names no event and reports failure
    // instead.
    EXPECT_TRUE(calendar().deleteEvent(id, QString()));
    EXPECT_TRUE(calendar().deleteEvent(QStringLiteral("unknown"), other));
    EXPECT_FALSE(calendar().deleteEvent(QString(), QString()));
    EXPECT_FALSE(calendar().deleteEvent(QStringLiteral(""), QString()));
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(NativeCalendarTest, AnUpdateRewritesTheEventAndItsAbsoluteAlarms) {
    const QString other = otherCalendar();
    auto e = event(1000, 2000, QStringLiteral("v1"));
    e->setAlarms({500});
    const QString id = calendar().createEvent(e, other);
    // The user adds a reminder a quarter of an hour before.
    CalendarEvent n = native(id);
    // An alarm holds either an absolute date or an offset in seconds from the start; -900 is 15
    // minutes before. It is saved through the store, so the worker first meets it when reading the
    // event.
    n.alarms.append({std::nullopt, -900});
    ASSERT_TRUE(fake->real().saveEvent(n, nullptr));

    const auto read = calendar().getEvent(id, QString());
    // Only the absolute alarm is reported. The relative one has no place in this list, so the
    // update below has to preserve it without being told about it.
    EXPECT_EQ(read->alarms(), QList<qint32>{500});
    read->setNotes(QStringLiteral("v2"));
    read->setAlarms({500, 700});
    read->setDate(3000, 4000, false);
    // Without a calendar id it moves into the default calendar.
    ASSERT_TRUE(calendar().updateEvent(read, QString()));
    const CalendarEvent after = native(id);
    EXPECT_EQ(after.calendarIdentifier, defaultID());
    EXPECT_EQ(after.notes, "#tav\nv2");
    EXPECT_EQ(after.startDate, TavEvent::dateOf(3000));
    // The update replaces the absolute alarms with the list 500 and 700, while the user's relative
    // alarm survives ahead of them. Rewriting the whole list from the event would lose that
    // reminder.
    EXPECT_EQ(after.alarms, (QList<CalendarAlarm>{{std::nullopt, -900}, {TavEvent::dateOf(500), 0},
                                                  {TavEvent::dateOf(700), 0}}));

    // Moving between calendars keeps the event's id: the same id still finds it after two moves.
    ASSERT_TRUE(calendar().updateEvent(read, other));
    EXPECT_EQ(native(id).calendarIdentifier, other);
    // An event that was never created has no uid to look up, so it is refused just as a null one
    // is.
    EXPECT_FALSE(calendar().updateEvent(std::make_shared<TavEvent>(), QString()));
    EXPECT_FALSE(calendar().updateEvent(nullptr, QString()));
}

TEST_F(NativeCalendarTest, CalendarsAreMadeInTheLocalSourceAndFoundByIdOrExactTitle) {
    EXPECT_TRUE(calendar().isCalendarCreationSupported());
    auto work = std::make_shared<TavCalendar>();
    work->setTitle(QStringLiteral("Work"));
    work->setColor(Color{200, 0, 0, 255});
    const QString id = calendar().createCalendar(work);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(work->uid(), id);
    // The expected local source is the first one the store lists, the same one otherCalendar uses.
    EXPECT_EQ(fake->real().calendarWithIdentifier(id)->sourceIdentifier, fake->real().sources().first().identifier);

    const auto byID = calendar().getCalendar(id);
    ASSERT_TRUE(byID);
    EXPECT_EQ(byID->title(), "Work");
    EXPECT_EQ(byID->color(), (Color{200, 0, 0, 255}));
    EXPECT_EQ(calendar().getCalendarWithTitle(QStringLiteral("Work"))->uid(), id);
    // The title has to match in case as well, so "work" does not find "Work".
    EXPECT_FALSE(calendar().getCalendarWithTitle(QStringLiteral("work")));
    EXPECT_FALSE(calendar().getCalendar(QString()));
    EXPECT_FALSE(calendar().getCalendar(QStringLiteral("unknown")));

    // Follows the same rule as events: an unknown id counts as already deleted, and an empty id is
    // a failure.
    EXPECT_TRUE(calendar().deleteCalendar(QStringLiteral("unknown")));
    EXPECT_FALSE(calendar().deleteCalendar(QStringLiteral("")));
    EXPECT_TRUE(calendar().deleteCalendar(id));
    EXPECT_FALSE(calendar().getCalendar(id));
    EXPECT_TRUE(capture.lines().isEmpty());

    // Without a local source there is nowhere to make one.
    fake->hideLocalSource = true;
    EXPECT_TRUE(calendar().createCalendar(work).isNull());
    // An ASSERT, because the next statement indexes the first line. Only the start of that line is
    // compared; the reason after the colon is left open.
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_TRUE(capture.lines()[0].startsWith(
        errorLine("-[NativeCalendar createCalendar:]", "Error saving event on the calendar: ")));
}

TEST_F(NativeCalendarTest, WithoutCalendarCreationOnlyTheDefaultCalendarIsUsed) {
    const QString other = otherCalendar();
    // Set before the first call of calendar(), so the worker is constructed with creation already
    // unsupported.
    fake->creationSupported = false;
    EXPECT_FALSE(calendar().isCalendarCreationSupported());
    auto wanted = std::make_shared<TavCalendar>();
    wanted->setTitle(QStringLiteral("New"));
    EXPECT_TRUE(calendar().createCalendar(wanted).isNull());
    // The calendar exists in the store, yet lookups by id and by title both answer as if it did
    // not.
    EXPECT_FALSE(calendar().getCalendar(other));
    EXPECT_FALSE(calendar().getCalendarWithTitle(QStringLiteral("Other")));
    // The named calendar is ignored rather than refused: the event is created, but in the default
    // calendar.
    const QString id = calendar().createEvent(event(100, 200), other);
    EXPECT_EQ(native(id).calendarIdentifier, defaultID());
    // Reports success yet leaves the calendar alone, as the read from the store confirms. Here
    // true does not mean that something was removed.
    EXPECT_TRUE(calendar().deleteCalendar(other));
    EXPECT_TRUE(fake->real().calendarWithIdentifier(other));
}

TEST_F(NativeCalendarTest, RefusalsOfTheStoreAreLoggedWithTheirReason) {
    const QString id = calendar().createEvent(event(100, 200), QString());
    const QString other = otherCalendar();
    const QString x = QStringLiteral("refused");
    // Each row arms one fault, makes one request that must fail, and lists the log lines expected
    // from it. A fault set to a null string still refuses the save but gives no reason, and then
    // nothing is logged; that differs from a reset fault, which refuses nothing.
    const struct {
        const char* what;
        std::function<void()> fault;
        std::function<bool()> failed;
        QStringList lines;
    } cases[] = {
        {"new event", [&] { fake->saveEventFault = x; },
         [&] { return calendar().createEvent(event(1, 2), QString()).isNull(); },
         {errorLine("-[NativeCalendar createEvent:inCalendar:]", "Error saving event on the calendar: refused")}},
        {"new event without an error", [&] { fake->saveEventFault = QString(); },
         [&] { return calendar().createEvent(event(1, 2), QString()).isNull(); }, {}},
        {"updated event", [&] { fake->saveEventFault = x; },
         [&] { return !calendar().updateEvent(calendar().getEvent(id, QString()), QString()); },
         {errorLine("-[NativeCalendar updateEvent:inCalendar:]", "Error saving event on the calendar: refused")}},
        {"event removal", [&] { fake->removeEventFault = x; }, [&] { return !calendar().deleteEvent(id, QString()); },
         {errorLine("-[NativeCalendar deleteEvent:inCalendar:]", "Error deleting event: refused")}},
        {"calendar removal", [&] { fake->removeCalendarFault = x; }, [&] { return !calendar().deleteCalendar(other); },
         {errorLine("-[NativeCalendar deleteCalendar:]", "Error deleting calendar: refused")}},
        {"new calendar", [&] { fake->saveCalendarFault = x; },
         [&] { return calendar().createCalendar(std::make_shared<TavCalendar>()).isNull(); },
         {errorLine("-[NativeCalendar createCalendar:]", "Error saving event on the calendar: refused")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        // Cleared after the fault is armed and before the request, so that the comparison covers
        // this row's lines alone.
        capture.clear();
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(capture.lines(), c.lines);
        // Disarms every fault, whichever one the row set, so that the next row fails for its own
        // reason.
        fake->saveEventFault.reset();
        fake->removeEventFault.reset();
        fake->removeCalendarFault.reset();
        fake->saveCalendarFault.reset();
    }
    // The refused removals must have left the event and the calendar where they were.
    EXPECT_TRUE(fake->real().eventWithIdentifier(id));
    EXPECT_TRUE(fake->real().calendarWithIdentifier(other));
    // The default calendar and the other one: the refused new calendar left nothing behind.
    EXPECT_EQ(fake->real().calendars().size(), 2);
}
