/*
 * Checks the date rules of TavEvent and how it and TavCalendar are filled from the platform's
 * native records. Event times are qint32 seconds since 1970, and the expected ones come from
 * utc(), which does not depend on the device's zone. A local day does depend on it, so the tests
 * that need one set the process-wide TZ through InZone, which puts the old value back when it
 * leaves scope.
 */
#include "pim/TavEvent.h"

#include "pim/TavCalendar.h"
#include "platform/calendar/CalendarStore.h"

#include "tests/support/QtPrinters.h"

#include <QTimeZone>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

// The result must fit 32 bits, so the moments given have to lie between December 1901 and 19
// January 2038.
qint32 utc(int y, int mo, int d, int h, int mi, int s) {
    return static_cast<qint32>(QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc()).toSecsSinceEpoch());
}

// The device's time zone for one test, as a POSIX rule, so no zone files are needed.
class InZone {
public:
    explicit InZone(const char* rule) {
        const char* old = std::getenv("TZ");
        // A copy, since setenv may overwrite the text getenv points at. An unset TZ is kept as
        // nullopt, so that the destructor can remove the variable instead of leaving it empty.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~InZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

} // namespace

TEST(TavEventTest, SetDateRefusesAnEndBeforeTheStart) {
    TavEvent e;
    EXPECT_EQ(e.startDate(), 0);
    EXPECT_TRUE(e.alarms().isEmpty());
    ASSERT_TRUE(e.setDate(100, 200, false));
    // The end is one second too early. The refused call must leave the dates and the all-day flag
    // as they were.
    EXPECT_FALSE(e.setDate(300, 299, true));
    EXPECT_EQ(e.startDate(), 100);
    EXPECT_EQ(e.endDate(), 200);
    EXPECT_FALSE(e.allDay());
    EXPECT_TRUE(e.setDate(-50, -50, false));
    EXPECT_EQ(e.endDate(), -50);
}

TEST(TavEventTest, AnAllDayEventCoversTheLocalDayOfItsStart) {
    // A POSIX rule counts hours west of Greenwich, so CET-1 is UTC+1 and BRT3 is UTC-3. The spring
    // day runs from 23:00:00 to 21:59:59 UTC, 82799 seconds later, so an end worked out as start
    // plus a fixed 86399 would fail there.
    const struct {
        const char* zone;
        qint32 start;          // given start, 15:30 local
        qint32 dayStart;       // local 00:00:00, or the day's first moment
        qint32 dayEnd;         // local 23:59:59
    } cases[] = {
        // Plain day, UTC+1.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2021, 1, 12, 14, 30, 0), utc(2021, 1, 11, 23, 0, 0),
         utc(2021, 1, 12, 22, 59, 59)},
        // The spring day with 23 hours: it starts at UTC+1 and ends at UTC+2.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2021, 3, 28, 13, 30, 0), utc(2021, 3, 27, 23, 0, 0),
         utc(2021, 3, 28, 21, 59, 59)},
        // The autumn day with 25 hours.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2021, 10, 31, 14, 30, 0), utc(2021, 10, 30, 22, 0, 0),
         utc(2021, 10, 31, 22, 59, 59)},
        // Clocks that jump from 00:00 to 01:00: the day begins at 01:00 (UTC-2).
        {"BRT3BRST,M11.1.0/0,M2.3.0/0", utc(2018, 11, 4, 17, 30, 0), utc(2018, 11, 4, 3, 0, 0),
         utc(2018, 11, 5, 1, 59, 59)},
        // Before 1970 the day's last second is not rounded up.
        {"UTC0", utc(1969, 7, 20, 15, 30, 0), utc(1969, 7, 20, 0, 0, 0), utc(1969, 7, 20, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        const InZone zone(c.zone);
        TavEvent e;
        // The end given lies days later; the event still ends with its start's day.
        ASSERT_TRUE(e.setDate(c.start, c.start + 3 * 86400, true));
        EXPECT_EQ(e.startDate(), c.dayStart) << c.zone << " " << c.start;
        EXPECT_EQ(e.endDate(), c.dayEnd) << c.zone << " " << c.start;
        EXPECT_TRUE(e.allDay());
    }
}

TEST(TavEventTest, ReadFromANativeEvent) {
    const InZone zone("UTC0");
    platform::CalendarEvent native;
    native.identifier = QStringLiteral("E1");
    native.title = QStringLiteral("Talk");
    native.location = QStringLiteral("Room 1");
    native.notes = QStringLiteral("#tav\nbring slides");
    // The 999 ms must be dropped, not rounded up to 10:00:01.
    native.startDate = QDateTime::fromMSecsSinceEpoch(utc(2024, 5, 6, 10, 0, 0) * 1000LL + 999, QTimeZone::utc());
    native.endDate = TavEvent::dateOf(utc(2024, 5, 6, 11, 0, 0));
    // The middle alarm has no date, just an offset, and is left out of alarms(); the other two
    // keep their order.
    native.alarms = {{TavEvent::dateOf(5000), 0}, {std::nullopt, -900}, {TavEvent::dateOf(6000), 0}};
    TavEvent e(native);
    EXPECT_EQ(e.uid(), "E1");
    EXPECT_EQ(e.title(), "Talk");
    EXPECT_EQ(e.location(), "Room 1");
    EXPECT_EQ(e.notes(), "bring slides");
    EXPECT_EQ(e.startDate(), utc(2024, 5, 6, 10, 0, 0));
    EXPECT_EQ(e.alarms(), (QList<qint32>{5000, 6000}));

    native.notes = QStringLiteral("#ta");
    EXPECT_EQ(TavEvent(native).notes(), "#ta");
    native.notes = QString();
    EXPECT_TRUE(TavEvent(native).notes().isNull());
    // The native end is still 11:00; the all-day flag moves it to the last second of the start's
    // day in the zone set above.
    native.allDay = true;
    EXPECT_EQ(TavEvent(native).endDate(), utc(2024, 5, 6, 23, 59, 59));
}

TEST(TavEventTest, RecordTimesAreWholeSecondsCutTowardsZeroWithinTheirRange) {
    EXPECT_EQ(TavEvent::timeOf(QDateTime::fromMSecsSinceEpoch(1999, QTimeZone::utc())), 1);
    EXPECT_EQ(TavEvent::timeOf(QDateTime::fromMSecsSinceEpoch(-1999, QTimeZone::utc())), -1);
    // This is 4102444800 seconds, above the qint32 maximum of 2147483647, so it is held at that
    // maximum instead of wrapping.
    EXPECT_EQ(TavEvent::timeOf(QDateTime(QDate(2100, 1, 1), QTime(0, 0), QTimeZone::utc())),
              std::numeric_limits<qint32>::max());
    EXPECT_EQ(TavEvent::timeOf(TavEvent::dateOf(std::numeric_limits<qint32>::min())),
              std::numeric_limits<qint32>::min());
}

TEST(TavCalendarTest, ReadFromANativeCalendar) {
    const TavCalendar calendar(platform::CalendarRecord{"C1", "Work", platform::Color{1, 2, 3, 4}, "local"});
    EXPECT_EQ(calendar.uid(), "C1");
    EXPECT_EQ(calendar.title(), "Work");
    EXPECT_EQ(calendar.color(), (platform::Color{1, 2, 3, 4}));
}
