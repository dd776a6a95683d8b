/*
 * Exercises a calendar store kept in one SQLite file, from its first opening to a path that cannot
 * be opened. The fixture gives each test a fresh temporary directory and a store inside it, and
 * its helpers build events and calendars and hand back the identifiers that the store assigns
 * while saving. Tests then read back through the same store or, to show that data lasts, through a
 * second store on the same path. Failures are expected as false or an empty optional, with a
 * reason in the error string where one is passed.
 */
#include "platform/calendar/SqliteCalendarStore.h"

#include "tests/support/QtPrinters.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace tavmesh::platform;

namespace {

QDateTime at(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
}

class SqliteCalendarStoreTest : public ::testing::Test {
protected:
    // Declaration order matters here: path is built from dir and store from path, and destruction
    // runs backwards, so the store is gone before its directory is removed. Nothing here creates
    // the native subdirectory, so the store has to.
    QTemporaryDir dir;
    QString path = dir.path() + QStringLiteral("/native/calendar.sqlite");
    SqliteCalendarStore store{path};

    // Gives an empty string when the store has no default calendar, so a test can check for that
    // instead of reading an empty optional.
    QString defaultID() { return store.defaultCalendarForNewEvents().value_or(CalendarRecord{}).identifier; }

    CalendarEvent event(const QString& calendar, qint64 start, qint64 end, const QString& title = QString()) {
        CalendarEvent e;
        e.calendarIdentifier = calendar;
        e.title = title;
        e.startDate = at(start);
        e.endDate = at(end);
        return e;
    }

    // Takes the event by value because saveEvent writes the new identifier into its argument; the
    // caller's event stays without one, and the identifier is the return value.
    QString save(CalendarEvent e) {
        QString error;
        EXPECT_TRUE(store.saveEvent(e, &error)) << error.toStdString();
        return e.identifier;
    }

    QString newCalendar(const QString& title) {
        // value(0) gives a default-constructed source when the list is empty, so a store without
        // sources shows up as a failed save and not as an out-of-range access.
        CalendarRecord c{QString(), title, Color{10, 20, 30, 255}, store.sources().value(0).identifier};
        EXPECT_TRUE(store.saveCalendar(c, nullptr));
        return c.identifier;
    }
};

} // namespace

TEST_F(SqliteCalendarStoreTest, StartsWithALocalSourceAndADefaultCalendarThatLasts) {
    const QList<CalendarSource> sources = store.sources();
    ASSERT_EQ(sources.size(), 1);
    EXPECT_EQ(sources[0].sourceType, SourceType::Local);
    const QString first = defaultID();
    ASSERT_FALSE(first.isEmpty());
    // A second store on the same file has to find the default calendar already there. The count of
    // 1 afterwards shows that opening the file again added no other calendar.
    EXPECT_EQ(SqliteCalendarStore(path).defaultCalendarForNewEvents()->identifier, first);
    EXPECT_EQ(store.calendars().size(), 1);

    // Without it, the oldest calendar left is the default.
    const QString work = newCalendar(QStringLiteral("Work"));
    // Created after Work, so that Work is the oldest one once the first calendar is removed.
    const QString home = newCalendar(QStringLiteral("Home"));
    ASSERT_TRUE(store.removeCalendar(first, nullptr));
    EXPECT_EQ(defaultID(), work);
    const auto found = store.calendarWithIdentifier(home);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title, "Home");
    EXPECT_EQ(found->color, (Color{10, 20, 30, 255}));
}

TEST_F(SqliteCalendarStoreTest, EventsComeBackAsSavedAndUpdatesReplaceThem) {
    CalendarEvent e = event(defaultID(), 1000, 2000, QStringLiteral("Talk"));
    e.notes = QStringLiteral("");
    e.allDay = true;
    // One alarm has a date and the other has only an offset, so both forms have to survive
    // storage, in this order.
    e.alarms = {{at(900), 0}, {std::nullopt, -600}};
    ASSERT_TRUE(store.saveEvent(e, nullptr));
    ASSERT_FALSE(e.identifier.isEmpty());

    auto read = store.eventWithIdentifier(e.identifier);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Talk");
    // A text that was never set comes back null, while an empty one comes back empty but not null;
    // the store must keep the two apart.
    EXPECT_TRUE(read->location.isNull());
    EXPECT_FALSE(read->notes.isNull());
    EXPECT_EQ(read->startDate, at(1000));
    EXPECT_EQ(read->endDate, at(2000));
    EXPECT_TRUE(read->allDay);
    EXPECT_EQ(read->alarms, e.alarms);

    read->title = QStringLiteral("Moved");
    read->alarms = {{at(100), 0}};
    // The event read back carries its identifier, which makes this save an update. The old alarms
    // must be replaced, not added to, and the range query below must still find a single event.
    ASSERT_TRUE(store.saveEvent(*read, nullptr));
    const auto again = store.eventWithIdentifier(e.identifier);
    EXPECT_EQ(again->title, "Moved");
    EXPECT_EQ(again->alarms, read->alarms);
    EXPECT_EQ(store.eventsMatching(at(0), at(5000), std::nullopt)->size(), 1);

    ASSERT_TRUE(store.removeEvent(e.identifier, nullptr));
    EXPECT_FALSE(store.eventWithIdentifier(e.identifier));
}

TEST_F(SqliteCalendarStoreTest, RangeQueriesAnswerTheEventsThatOverlapBothEndsIncluded) {
    const QString cal = defaultID();
    const QString other = newCalendar(QStringLiteral("Other"));
    // Saved out of order on purpose: the results below are expected by start time, 100, 150, 200,
    // 300, whatever the order of saving.
    save(event(cal, 300, 400, QStringLiteral("late")));
    save(event(cal, 100, 200, QStringLiteral("early")));
    save(event(cal, 200, 300, QStringLiteral("middle")));
    save(event(other, 150, 150, QStringLiteral("elsewhere")));
    const auto titles = [&](qint64 start, qint64 end, std::optional<QStringList> calendars) {
        QStringList result;
        const auto found = store.eventsMatching(at(start), at(end), calendars);
        // found is a named local so that the list outlives the loop over it; value() throws if the
        // query itself failed, which keeps a failure from passing as an empty result.
        for (const CalendarEvent& e : found.value()) {
            result << e.title;
        }
        return result;
    };
    EXPECT_EQ(titles(0, 1000, std::nullopt), (QStringList{"early", "elsewhere", "middle", "late"}));
    // Both ends count: early ends at 200 and middle starts at 200, so a query for that single
    // moment finds both. From 201 to 299 only middle is left, though it neither starts nor ends
    // inside the range.
    EXPECT_EQ(titles(200, 200, std::nullopt), (QStringList{"early", "middle"}));
    EXPECT_EQ(titles(201, 299, std::nullopt), (QStringList{"middle"}));
    EXPECT_EQ(titles(401, 500, std::nullopt), QStringList());
    EXPECT_EQ(titles(0, 1000, QStringList{other}), (QStringList{"elsewhere"}));
    // No list means all calendars, but an empty list means none of them.
    EXPECT_EQ(titles(0, 1000, QStringList{}), QStringList());
    // The identifier must be treated as a value. Were it pasted into the SQL text, its quote would
    // end the string and the OR would let every event through.
    EXPECT_EQ(titles(0, 1000, QStringList{QStringLiteral("') OR 1=1 --")}), QStringList());
}

TEST_F(SqliteCalendarStoreTest, RefusesWhatItCannotHoldAndSaysWhy) {
    QString error;
    CalendarEvent lost = event(QStringLiteral("nowhere"), 100, 200);
    EXPECT_FALSE(store.saveEvent(lost, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("nowhere")));
    // A refused save must not leave an identifier behind, or the caller would take the event for a
    // stored one.
    EXPECT_TRUE(lost.identifier.isEmpty());

    CalendarEvent backwards = event(defaultID(), 200, 100);
    error.clear();
    EXPECT_FALSE(store.saveEvent(backwards, &error));
    EXPECT_FALSE(error.isEmpty());

    CalendarEvent gone = event(defaultID(), 100, 200);
    // A filled-in identifier asks for an update, and one that the store does not know is refused
    // instead of being inserted under that name.
    gone.identifier = QStringLiteral("GONE");
    EXPECT_FALSE(store.saveEvent(gone, nullptr));
    EXPECT_FALSE(store.eventWithIdentifier(QStringLiteral("GONE")));

    CalendarRecord sourceless{QString(), QStringLiteral("x"), std::nullopt, QString()};
    error.clear();
    EXPECT_FALSE(store.saveCalendar(sourceless, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(sourceless.identifier.isEmpty());

    error.clear();
    EXPECT_FALSE(store.removeEvent(QStringLiteral("GONE"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(store.removeCalendar(QStringLiteral("GONE"), nullptr));
}

TEST_F(SqliteCalendarStoreTest, RemovingACalendarRemovesItsEvents) {
    const QString other = newCalendar(QStringLiteral("Other"));
    const QString kept = save(event(defaultID(), 100, 200));
    const QString dropped = save(event(other, 100, 200));
    ASSERT_TRUE(store.removeCalendar(other, nullptr));
    EXPECT_FALSE(store.eventWithIdentifier(dropped));
    EXPECT_TRUE(store.eventWithIdentifier(kept));
}

TEST_F(SqliteCalendarStoreTest, OneStoreServesManyThreadsAtOnce) {
    const QString cal = defaultID();
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::atomic<int> saved{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // workers only count successes; the checks wait until all threads have been joined.
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < kEach; ++i) {
                CalendarEvent e = event(cal, t * 1000 + i, t * 1000 + i + 1);
                if (store.saveEvent(e, nullptr) && store.eventWithIdentifier(e.identifier)) {
                    ++saved;
                }
            }
        }));
        threads.back()->start();
    }
    for (auto& thread : threads) {
        ASSERT_TRUE(thread->wait(QDeadlineTimer(60000)));
    }
    EXPECT_EQ(saved.load(), kThreads * kEach);
    // Starts run from 0 to 3014, so the range up to 10000 covers all 4 * 15 = 60 events.
    EXPECT_EQ(store.eventsMatching(at(0), at(10000), std::nullopt)->size(), kThreads * kEach);
}

TEST_F(SqliteCalendarStoreTest, AFileThatCannotBeOpenedReadsEmptyAndTakesNoWrites) {
    QFile blocker(dir.path() + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // An ordinary file stands where the path needs a directory, so the database can be neither
    // created nor opened.
    SqliteCalendarStore broken(blocker.fileName() + QStringLiteral("/calendar.sqlite"));
    EXPECT_FALSE(broken.defaultCalendarForNewEvents());
    EXPECT_TRUE(broken.calendars().isEmpty());
    // A failed query gives an empty optional, which callers can tell from the empty list of a
    // query that matched nothing.
    EXPECT_FALSE(broken.eventsMatching(at(0), at(1), std::nullopt));
    CalendarRecord c{QString(), QStringLiteral("x"), std::nullopt, QStringLiteral("local")};
    QString error;
    EXPECT_FALSE(broken.saveCalendar(c, &error));
    EXPECT_FALSE(error.isEmpty());
}
