// Who speaks for whom: the login rule and the bound on requests per login.
#include "app/model/MemberAddress.h"
#include "app/model/RoomAuthority.h"
#include "app/model/RoomEventLimiter.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace sondrel::test {
namespace {

QString addressOf(const char* user) {
    return MemberAddress::receiver({QStringLiteral("dev-") + QLatin1String(user), QLatin1String(user),
                                    QStringLiteral("example.org")},
                                   QStringLiteral("lobby"));
}

struct LoginCase {
    const char* name;
    const char* ownLogin;
    const char* ownUser;
    bool perPerson;
    const char* member;        // the member whose login is asked; "" for no address
    const char* memberLogin;   // its login by the rule; nullptr for none
};

class MemberLogins : public ::testing::TestWithParam<LoginCase> {};

// The form is settled once, from this member's own login and address. If the login equals the
// address's user field, each member's login is its own user field; otherwise the one login counts
// for everybody with a readable address.
TEST_P(MemberLogins, EachMembersLoginFollowsTheFormOfThisMembersOwnLogin) {
    const LoginCase& c = GetParam();
    const RoomAuthority authority(QString::fromLatin1(c.ownLogin), addressOf(c.ownUser));
    EXPECT_EQ(authority.perPerson(), c.perPerson);
    const QString member = *c.member ? addressOf(c.member) : QStringLiteral("not an address");
    EXPECT_EQ(authority.loginOf(member), c.memberLogin ? QString::fromLatin1(c.memberLogin) : QString());
    if (c.memberLogin) {
        EXPECT_TRUE(authority.speaksFor(QString::fromLatin1(c.memberLogin), member));
        // No row uses carol, so this login is wrong in each of them.
        EXPECT_FALSE(authority.speaksFor(QStringLiteral("carol@example.org"), member));
        EXPECT_FALSE(authority.speaksFor(QString(), member));
    } else {
        // The expected login is empty here too, so a plain comparison of the two would match.
        // Having no login must not count as speaking for someone.
        EXPECT_FALSE(authority.speaksFor(QString(), member));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemberLogins,
    ::testing::Values(
        LoginCase{"per_person_self", "anna@example.org", "anna", true, "anna", "anna@example.org"},
        LoginCase{"per_person_other", "anna@example.org", "anna", true, "bob", "bob@example.org"},
        LoginCase{"per_person_no_address", "anna@example.org", "anna", true, "", nullptr},
        LoginCase{"shared_self", "team@example.org", "anna", false, "anna", "team@example.org"},
        LoginCase{"shared_other", "team@example.org", "anna", false, "bob", "team@example.org"},
        LoginCase{"shared_no_address", "team@example.org", "anna", false, "", nullptr},
        // A login that is the user's bare name is not the user field: the shared form.
        LoginCase{"bare_name_is_shared", "anna", "anna", false, "bob", "anna"},
        LoginCase{"no_login", "", "anna", false, "bob", nullptr}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// Time is passed to admit() as an argument, so the test moves the clock by hand and needs no
// sleeping.
TEST(RoomEventLimiter, APublisherGetsABurstThenOneEventPerPeriodAndIsLoggedOncePerFlood) {
    RoomEventLimiter limiter;
    const auto start = RoomEventLimiter::Clock::now();
    const QString carol = QStringLiteral("carol@example.org");
    QList<RoomEventLimiter::Verdict> verdicts;
    // Every request carries the same instant, so nothing is refilled during the loop: kBurst
    // requests pass, the next one is the first dropped, and the rest add no second FirstDropped.
    for (int i = 0; i < 1000; ++i) {
        verdicts << limiter.admit(carol, start);
    }
    EXPECT_EQ(verdicts.count(RoomEventLimiter::Verdict::Taken), RoomEventLimiter::kBurst);
    EXPECT_EQ(verdicts.count(RoomEventLimiter::Verdict::FirstDropped), 1);
    EXPECT_EQ(limiter.admit(QStringLiteral("bob@example.org"), start), RoomEventLimiter::Verdict::Taken)
        << "each publisher has its own bucket";

    // One period gives back one event. Taking it ends the flood, which is why the next refusal is
    // FirstDropped again and the one after it is Dropped.
    const auto later = start + RoomEventLimiter::kRefillPeriod;
    EXPECT_EQ(limiter.admit(carol, later), RoomEventLimiter::Verdict::Taken);
    EXPECT_EQ(limiter.admit(carol, later), RoomEventLimiter::Verdict::FirstDropped) << "a new flood is logged";
    EXPECT_EQ(limiter.admit(carol, later), RoomEventLimiter::Verdict::Dropped);
    const auto muchLater = later + RoomEventLimiter::kRefillPeriod * 100;
    for (int i = 0; i < RoomEventLimiter::kBurst; ++i) {
        EXPECT_EQ(limiter.admit(carol, muchLater), RoomEventLimiter::Verdict::Taken) << "refilled up to the burst";
    }
    // A hundred periods have passed since the bucket was empty, yet no event is left after kBurst
    // of them: idle time is not saved up beyond the burst.
    EXPECT_NE(limiter.admit(carol, muchLater), RoomEventLimiter::Verdict::Taken);
}

} // namespace
} // namespace sondrel::test
