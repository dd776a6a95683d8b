#include "platform/security/OpenSsl.h"
#include "server/AddressAuthority.h"
#include "server/store/UserCertificateStore.h"
#include "tests/support/QtPrinters.h"

#include <QSet>
#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::AddressAuthority;
using server::AddressClaims;
using Decision = AddressAuthority::Decision;

constexpr auto kShared = "alice";
constexpr auto kAnna = "anna@rooms.org";
constexpr auto kCarol = "carol@example.org";
constexpr auto kBroker = "broker@example.org";

const QString kAnnas = QStringLiteral("tavurl://dev-anna:anna@rooms.org/sondrel/lobby/localReceiver/");
const QString kBobs = QStringLiteral("tavurl://dev-bob:bob@rooms.org/sondrel/lobby/localReceiver/");
const QString kNobodys = QStringLiteral("tavurl://dev-x:*/sondrel/lobby/localReceiver/");
const QString kReserved = QStringLiteral("tavurl://Server:broker@example.org/tavBroker/notification/push");

// The personal logins of a server: anna and carol have one, bob has none.
class PersonalLogins : public server::UserCertificateStore {
public:
    platform::X509Ptr certificateFor(const QString& userName) const override {
        return names_.contains(userName) ? certificate_ : platform::X509Ptr();
    }

private:
    const QSet<QString> names_{QString::fromLatin1(kAnna), QString::fromLatin1(kCarol)};
    // Only whether there is one counts here.
    const platform::X509Ptr certificate_ = platform::OpenSsl::adopt(X509_new());
};

AddressAuthority::Settings settings(AddressClaims::Limits claims = {}) {
    AddressAuthority::Settings settings;
    settings.sharedLogin = QString::fromLatin1(kShared);
    settings.personalLogins = std::make_shared<PersonalLogins>();
    settings.reserved = {kReserved};
    settings.claims = claims;
    return settings;
}

const char* nameOf(Decision decision) {
    switch (decision) {
    case Decision::Own:
        return "Own";
    case Decision::FirstUse:
        return "FirstUse";
    case Decision::Foreign:
        return "Foreign";
    case Decision::Reserved:
        return "Reserved";
    case Decision::Invalid:
        return "Invalid";
    case Decision::Full:
        return "Full";
    }
    return "?";
}

TEST(AddressAuthority, APersonsAddressInEverySpellingIsTheirLoginsAndTheSharedLoginsOnlyForPeopleWithoutOne) {
    const AddressAuthority authority(settings());
    struct Case {
        QString address;
        const char* login;
        Decision expected;
    };
    const QString upper = QStringLiteral("TAVURL://dev-anna:anna@rooms.org/sondrel/lobby/localReceiver/");
    const QString mixed = QStringLiteral("Tavurl://dev-anna:anna@rooms.org/sondrel/lobby/localReceiver/");
    const QString otherCase = QStringLiteral("tavurl://dev-anna:Anna@rooms.org/sondrel/lobby/localReceiver/");
    const QString serverCase = QStringLiteral("tavurl://server:broker@example.org/tavBroker/notification/push");
    const Case cases[] = {
        {kAnnas, kAnna, Decision::Own},
        {kAnnas, kCarol, Decision::Foreign},
        {kAnnas, kShared, Decision::Foreign},
        {upper, kAnna, Decision::Own},
        {upper, kCarol, Decision::Foreign},
        {upper, kShared, Decision::Foreign},
        {mixed, kCarol, Decision::Foreign},
        // User parts are compared as logins are: another spelling names another login.
        {otherCase, kAnna, Decision::Foreign},
        {kBobs, kShared, Decision::Own},
        {kBobs, kCarol, Decision::Foreign},
        {kBobs, kAnna, Decision::Foreign},
        {kNobodys, kCarol, Decision::FirstUse},
        {kNobodys, kShared, Decision::FirstUse},
        {kReserved, kCarol, Decision::Reserved},
        {kReserved, kShared, Decision::Reserved},
        {kReserved, kBroker, Decision::Reserved},
        {QStringLiteral("TAVURL://Server:broker@example.org/tavBroker/notification/push"), kCarol, Decision::Reserved},
        {kReserved + QStringLiteral("/"), kCarol, Decision::Reserved},
        {kReserved + QStringLiteral("//"), kShared, Decision::Reserved},
        {serverCase, kCarol, Decision::Foreign},
        {serverCase, kBroker, Decision::Own},
        {QStringLiteral("tav://owner"), kCarol, Decision::Invalid},
        {QString(), kCarol, Decision::Invalid},
        {QStringLiteral("tavurl://dev-anna:anna@rooms.org"), kCarol, Decision::Invalid},
        {QStringLiteral("TAVURLS://dev-anna:anna@rooms.org/sondrel/lobby/localReceiver/"), kCarol, Decision::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString() + " by " + c.login);
        EXPECT_STREQ(nameOf(authority.mayName(c.address, QString::fromLatin1(c.login))), nameOf(c.expected));
    }
    EXPECT_EQ(AddressAuthority::personOf(kAnnas), QString::fromLatin1(kAnna));
    EXPECT_EQ(AddressAuthority::personOf(upper), QString::fromLatin1(kAnna));
    EXPECT_TRUE(AddressAuthority::personOf(kNobodys).isNull());
    EXPECT_TRUE(AddressAuthority::personOf(QStringLiteral("tav://owner")).isNull());
    EXPECT_TRUE(authority.isReserved(kReserved + QStringLiteral("/")));
    EXPECT_FALSE(authority.isReserved(serverCase));
}

// Whoever uses a person's address first, and whatever the server forgot by a restart, the address
// stays that person's: nothing about it is remembered.
TEST(AddressAuthority, UsingAPersonsAddressFirstGainsNothingAndARestartLosesNothing) {
    AddressAuthority before(settings());
    EXPECT_EQ(before.use(kAnnas, QString::fromLatin1(kCarol)), Decision::Foreign);
    EXPECT_EQ(before.use(kAnnas, QString::fromLatin1(kAnna)), Decision::Own);
    EXPECT_EQ(before.use(kBobs, QString::fromLatin1(kShared)), Decision::Own);
    EXPECT_EQ(before.use(kBobs, QString::fromLatin1(kCarol)), Decision::Foreign);
    EXPECT_EQ(before.claims().size(), 0);

    AddressAuthority after(settings());
    EXPECT_EQ(after.use(kAnnas, QString::fromLatin1(kCarol)), Decision::Foreign);
    EXPECT_EQ(after.use(kBobs, QString::fromLatin1(kCarol)), Decision::Foreign);
    EXPECT_EQ(after.use(kAnnas, QString::fromLatin1(kAnna)), Decision::Own);
    EXPECT_EQ(after.use(kBobs, QString::fromLatin1(kShared)), Decision::Own);
}

// An address naming nobody goes to its first user while used and for the lifetime after; naming it
// as an owner claims nothing.
TEST(AddressAuthority, AnAddressNamingNobodyIsItsFirstUsersUntilItsClaimLapses) {
    AddressClaims::Limits limits;
    limits.lifetime = 1000ms;
    AddressAuthority authority(settings(limits));
    const QString carol = QString::fromLatin1(kCarol);
    const QString shared = QString::fromLatin1(kShared);
    const auto start = AddressAuthority::Clock::now();

    EXPECT_EQ(authority.mayName(kNobodys, shared), Decision::FirstUse);
    EXPECT_EQ(authority.claims().size(), 0);
    EXPECT_EQ(authority.use(kNobodys, carol, start), Decision::FirstUse);
    EXPECT_EQ(authority.use(kNobodys, shared, start), Decision::Foreign);
    EXPECT_EQ(authority.mayName(kNobodys, shared), Decision::FirstUse);
    // In use, it stays hers past the lifetime; unused, it goes.
    authority.expire({kNobodys}, start + 1500ms);
    EXPECT_EQ(authority.use(kNobodys, shared, start + 1500ms), Decision::Foreign);
    authority.expire({}, start + 3000ms);
    EXPECT_EQ(authority.use(kNobodys, shared, start + 3000ms), Decision::FirstUse);
}

// With every claim used up, by one user's share and then by all, a person's own addresses still
// need none.
TEST(AddressAuthority, AFullClaimsTableRefusesNoPersonTheirOwnAddresses) {
    AddressClaims::Limits limits;
    limits.maxBytesPerUser = 2 * AddressClaims::claimCost(kNobodys);
    limits.maxBytes = 4 * AddressClaims::claimCost(kNobodys);
    AddressAuthority authority(settings(limits));
    const auto nobodys = [](int n) { return QStringLiteral("tavurl://dev-%1:*/sondrel/lobby/localReceiver/").arg(n); };
    const QString carol = QString::fromLatin1(kCarol);
    const QString shared = QString::fromLatin1(kShared);
    EXPECT_EQ(authority.use(nobodys(1), carol), Decision::FirstUse);
    EXPECT_EQ(authority.use(nobodys(2), carol), Decision::FirstUse);
    EXPECT_EQ(authority.use(nobodys(3), carol), Decision::Full) << "her share";
    EXPECT_EQ(authority.use(nobodys(3), shared), Decision::FirstUse);
    EXPECT_EQ(authority.use(nobodys(4), shared), Decision::FirstUse);
    EXPECT_EQ(authority.use(nobodys(5), QString::fromLatin1(kAnna)), Decision::Full) << "the whole table";

    EXPECT_EQ(authority.use(kAnnas, QString::fromLatin1(kAnna)), Decision::Own);
    EXPECT_EQ(authority.use(kBobs, shared), Decision::Own);
    EXPECT_EQ(authority.use(QStringLiteral("tavurl://dev-carol:carol@example.org/sondrel/lobby/localSender/"), carol),
              Decision::Own);
}

// A user's share is small against the whole: four users at the end of theirs leave room for
// every other user's claims.
TEST(AddressClaims, AFewUsersFillingTheirSharesLeaveRoomForEveryoneElse) {
    AddressClaims claims{AddressClaims::Limits()};
    const auto start = AddressClaims::Clock::now();
    for (const char* user : {"u1@example.org", "u2@example.org", "u3@example.org", "u4@example.org"}) {
        int n = 0;
        while (claims.claim(QStringLiteral("tavurl://d%1:*/flood/%2/x").arg(++n).arg(QLatin1String(user)),
                            QString::fromLatin1(user), start) == AddressClaims::Outcome::Claimed) {
        }
        ASSERT_GT(n, 1) << user;
    }
    EXPECT_EQ(claims.claim(QStringLiteral("tavurl://newcomer:*/sondrel/lobby/localReceiver/"),
                           QStringLiteral("newcomer@example.org"), start),
              AddressClaims::Outcome::Claimed);
    EXPECT_LE(claims.bytes(), AddressClaims::Limits().maxBytes / 8);
}

} // namespace
} // namespace tavmesh::test
