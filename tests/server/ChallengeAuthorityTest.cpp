#include "server/login/ChallengeAuthority.h"

#include <QList>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::ChallengeAuthority;
using Verdict = ChallengeAuthority::Verdict;
using namespace std::chrono_literals;

constexpr auto kService = "https://localhost:8443/repository";

class ChallengeAuthorityTest : public ::testing::Test {
protected:
    ChallengeAuthority::Clock::time_point now = ChallengeAuthority::Clock::time_point() + 1000h;
    ChallengeAuthority::Now clock = [this] { return now; };
};

// Base64url of the text, as a challenge spells its parts.
QByteArray part(const QByteArray& text) {
    return text.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

TEST_F(ChallengeAuthorityTest, OnlyAGoodAnswerForItsOwnServiceSpendsAChallengeOnce) {
    ChallengeAuthority authority(QByteArray(32, 'k'), clock);
    const QString challenge = authority.issue("anna@rooms.example.org", kService);
    ASSERT_FALSE(challenge.isEmpty());
    EXPECT_FALSE(challenge.contains('#')) << "the answer separates its parts with #";

    const ChallengeAuthority::Reading reading = authority.check(challenge, kService);
    EXPECT_EQ(reading.verdict, Verdict::Good);
    EXPECT_EQ(reading.user, "anna@rooms.example.org");
    EXPECT_EQ(authority.check(challenge, kService).verdict, Verdict::Good) << "checking spends nothing";
    EXPECT_TRUE(authority.spend(reading));
    EXPECT_FALSE(authority.spend(reading)) << "a second answer racing the first";
    EXPECT_EQ(authority.check(challenge, kService).verdict, Verdict::Spent);

    const QList<QByteArray> parts = challenge.toLatin1().split('.');
    ASSERT_EQ(parts.size(), 3);
    QByteArray stamp = QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding);
    stamp[7] = char(stamp[7] + 1);
    const ChallengeAuthority other(QByteArray(32, 'o'), clock);
    const QString fresh = authority.issue("anna@rooms.example.org", kService);
    const struct {
        const char* what;
        QString challenge;
        QString service;
        Verdict verdict;
    } cases[] = {
        {"another service", fresh, "https://rooms.example.net:8443/repository", Verdict::Unreadable},
        {"another servlet", fresh, "https://localhost:8443/broker", Verdict::Unreadable},
        {"no service", fresh, QString(), Verdict::Unreadable},
        {"another name written in", part("ben@rooms.example.org") + '.' + parts[1] + '.' + parts[2], kService,
         Verdict::Unreadable},
        {"a later expiry written in", parts[0] + '.' + part(stamp) + '.' + parts[2], kService, Verdict::Unreadable},
        {"another server's key", other.issue("anna@rooms.example.org", kService), kService, Verdict::Unreadable},
        {"padded", challenge + "=", kService, Verdict::Unreadable},
        {"cut", challenge.left(challenge.size() - 1), kService, Verdict::Unreadable},
        {"a part more", challenge + ".AA", kService, Verdict::Unreadable},
        {"too long", QString(ChallengeAuthority::kMaxChallengeLength + 1, 'A'), kService, Verdict::Unreadable},
        {"empty", QString(), kService, Verdict::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChallengeAuthority::Reading bad = authority.check(c.challenge, c.service);
        EXPECT_EQ(bad.verdict, c.verdict);
        EXPECT_FALSE(authority.spend(bad));
    }
    EXPECT_EQ(authority.check(fresh, kService).verdict, Verdict::Good) << "refused answers spent nothing";
}

TEST_F(ChallengeAuthorityTest, AChallengeRunsOutAtItsExpiryAndItsMemoryGoesWithIt) {
    ChallengeAuthority authority(QByteArray(32, 'k'), clock);
    const QString late = authority.issue("anna@rooms.example.org", kService);
    const QString spent = authority.issue("anna@rooms.example.org", kService);
    ASSERT_TRUE(authority.spend(authority.check(spent, kService)));
    const ChallengeAuthority::Reading early = authority.check(late, kService);
    now += ChallengeAuthority::kLifetime - 1ms;
    EXPECT_EQ(authority.check(late, kService).verdict, Verdict::Good);
    now += 1ms;
    EXPECT_EQ(authority.check(late, kService).verdict, Verdict::Expired);
    EXPECT_FALSE(authority.spend(early)) << "read in time, answered too late";
    EXPECT_EQ(authority.check(spent, kService).verdict, Verdict::Expired);
}

TEST_F(ChallengeAuthorityTest, AFloodOfChallengesForANameKeepsEveryOneOfThemGood) {
    ChallengeAuthority authority(QByteArray(32, 'k'), clock);
    const QString anna = authority.issue("anna@rooms.example.org", kService);
    QStringList flood;
    for (int i = 0; i < 20000; ++i) {
        flood << authority.issue("anna@rooms.example.org", kService);
    }
    EXPECT_EQ(authority.check(anna, kService).verdict, Verdict::Good);
    EXPECT_TRUE(authority.spend(authority.check(anna, kService)));
    flood.removeDuplicates();
    EXPECT_EQ(flood.size(), 20000) << "each challenge is one of its own";
}

TEST_F(ChallengeAuthorityTest, AFullMemoryOfSpentChallengesRefusesWhatItForgot) {
    ChallengeAuthority authority(QByteArray(32, 'k'), clock, 3);
    QStringList spent;
    for (int i = 0; i < 3; ++i) {
        spent << authority.issue("user-" + QString::number(i), kService);
        now += 1ms;
    }
    const QString waiting = authority.issue("anna@rooms.example.org", kService);
    now += 1ms;
    for (const QString& challenge : spent) {
        ASSERT_TRUE(authority.spend(authority.check(challenge, kService)));
    }
    const QString newest = authority.issue("ben@rooms.example.org", kService);
    EXPECT_TRUE(authority.spend(authority.check(newest, kService))) << "the first spent is forgotten for it";
    EXPECT_EQ(authority.check(spent[0], kService).verdict, Verdict::Spent) << "forgotten, still not good";
    EXPECT_EQ(authority.check(waiting, kService).verdict, Verdict::Good) << "issued after what was forgotten";
    // Once their expiry passed, the forgotten and the spent go; the memory has room again.
    now += ChallengeAuthority::kLifetime;
    const QString later = authority.issue("anna@rooms.example.org", kService);
    EXPECT_TRUE(authority.spend(authority.check(later, kService)));
}

TEST_F(ChallengeAuthorityTest, NamesThatCannotHaveAChallenge) {
    const ChallengeAuthority authority(QByteArray(32, 'k'), clock);
    EXPECT_TRUE(authority.issue(QString(), kService).isNull());
    EXPECT_TRUE(authority.issue("anna@rooms.example.org", QString()).isNull());
    EXPECT_TRUE(authority.issue(QString(ChallengeAuthority::kMaxUserNameBytes + 1, 'a'), kService).isNull());
    const QString longest = authority.issue(QString(ChallengeAuthority::kMaxUserNameBytes, 'a'), kService);
    EXPECT_LE(longest.size(), ChallengeAuthority::kMaxChallengeLength);
    EXPECT_EQ(authority.check(longest, kService).verdict, Verdict::Good);
    EXPECT_TRUE(ChallengeAuthority::create());
}

} // namespace
} // namespace tavmesh::test
