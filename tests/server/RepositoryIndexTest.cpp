#include "server/store/MemoryRepositoryStore.h"

#include "core/Extensions.h"
#include "discovery/DescriptionMatcher.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;

const QString kStore = QStringLiteral("NamingStore");

struct Spec {
    const char* uid;
    const char* name;
    QList<std::pair<const char*, const char*>> params;
};

std::shared_ptr<ResourceDescription> describe(const Spec& spec) {
    auto d = ResourceDescription::create();
    d->setUid(QString::fromUtf8(spec.uid));
    d->setResName(QString::fromUtf8(spec.name));
    d->setResType(QStringLiteral("address"));
    for (const auto& [name, value] : spec.params) {
        auto param = ResourceParam::create(name ? QString::fromUtf8(name) : QString(),
                                           value ? QString::fromUtf8(value) : QString());
        d->params().append(param);
    }
    return d;
}

// Entries whose fields tempt every corner of the rules: expression characters, final line ends,
// a parameter after a nameless one, look-alikes of each other.
const QList<Spec> kEntries = {
    {"tavurl://t1:ann@x.org/app/svc/p", "room1", {{"ipaddr", "10.0.0.1"}, {"port", "5000"}}},
    {"tavurl://t1:annXx.org/app/svc/p", "room1", {{"ipaddr", "10.0.0.2"}}},
    {"tavurl://t11x:ann@x.org/app.v2/svc/p", "room+", {{"port", "5"}, {"tag", "a.b"}}},
    {"tavurl://t1+x:ann@x.org/app.v2/svc/p", "room", {{"tag", "a\nb"}, {"port", "12"}}},
    {"uid_7", "room7\n", {{"tag", "exact\r\n"}, {"tag", "other"}}},
    {"uid_8", "=5", {{nullptr, "anonymous"}, {"tag", "hidden"}}},
    {"uid_9", "*star", {{"tag", "$+2020"}, {"Tag", "case"}}},
    {"uid_7\r", "ROOM7", {{"tag", "exact"}}},
    {"uid_10", "", {}},
};

std::shared_ptr<ResourceDescription> request(const QString& uid, const QString& name,
                                             const QList<std::pair<QString, QString>>& params = {}) {
    auto t = ResourceDescription::create();
    t->setUid(uid);
    t->setResName(name);
    for (const auto& [n, v] : params) {
        t->params().append(ResourceParam::create(n, v));
    }
    return t;
}

QStringList uidsOf(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& d : list) {
        out << d->uid();
    }
    return out;
}

// The entries of kEntries registered in a store, the first one again last: it moves to the end of
// the store's order. registered: the descriptions in the store's order.
void fill(MemoryRepositoryStore& store, ResourceDescriptionList& registered) {
    for (const Spec& spec : kEntries) {
        const auto d = describe(spec);
        ASSERT_EQ(store.registerEntry(kStore, d, QStringLiteral("alice"), 1h, false),
                  RepositoryStore::RegisterResult::Stored);
        registered.append(d);
    }
    registered.removeAt(0);
    registered.append(describe(kEntries[0]));
    store.registerEntry(kStore, registered.last(), QStringLiteral("alice"), 1h, false);
}

// Templates that tempt every corner of the index and of the matcher.
QList<ResourceDescriptionList> trickyTemplates() {
    const QString esc = Extensions::escapeRegExpChar(QStringLiteral("tavurl://t1+x:ann@x.org/app.v2/svc/p"));
    return {
        {request(Extensions::escapeRegExpChar(QStringLiteral("tavurl://t1:ann@x.org/app/svc/p")), {})},
        {request(QStringLiteral("tavurl://t1:ann@x.org/app/svc/p"), {})},
        {request(esc, {})},
        {request(QStringLiteral("tavurl://t1+x:ann@x.org/app.v2/svc/p"), {})},
        {request(QStringLiteral("uid_7"), {})},
        {request(QStringLiteral("uid_7\r"), {})},
        {request(QStringLiteral("uid\\_7"), {})},
        {request(QStringLiteral("uid\\d"), {})},
        {request(QStringLiteral("*uid"), {})},
        {request({}, QStringLiteral("room1"))},
        {request({}, QStringLiteral("room7"))},
        {request({}, QStringLiteral("room\\+"))},
        {request({}, QStringLiteral("room+"))},
        {request({}, QStringLiteral("=5"))},
        {request({}, QStringLiteral("\\=5"))},
        {request({}, QStringLiteral("\\*star"))},
        {request({}, QStringLiteral("room7\n"))},
        {request({}, {})},
        {request({}, {}, {{"tag", "a.b"}})},
        {request({}, {}, {{"tag", "a\\.b"}})},
        {request({}, {}, {{"tag", "exact"}})},
        {request({}, {}, {{"tag", "hidden"}})},
        {request({}, {}, {{"tag", "case"}})},
        {request({}, {}, {{"tag", "\\$+2020"}})},
        {request({}, {}, {{"port", ">10"}})},
        {request({}, {}, {{"port", "5"}, {"ipaddr", "10.0.0.1"}})},
        {request({}, QStringLiteral("room1"), {{"ipaddr", "10\\.0\\.0\\.2"}})},
        {request({}, {}, {{"missing", "x"}})},
        {request(QStringLiteral("uid_9"), {}), request({}, QStringLiteral("room1"))},
        {request(QStringLiteral("uid_9"), {}), request(QStringLiteral("uid_.*"), {})},
        {},
    };
}

} // namespace

// The index must answer exactly what trying every entry answers, in the same order.
TEST(RepositoryIndex, AnswersLikeTheScanOverATableOfTemplates) {
    MemoryRepositoryStore store;
    ResourceDescriptionList registered;
    fill(store, registered);

    const QList<ResourceDescriptionList> templates = trickyTemplates();
    for (const ResourceDescriptionList& requests : templates) {
        ResourceDescriptionList scanned;
        for (const auto& d : registered) {
            for (const auto& t : requests) {
                if (DescriptionMatcher::matchesRequest(*t, *d)) {
                    scanned.append(d);
                    break;
                }
            }
        }
        QStringList shown;
        for (const auto& t : requests) {
            shown << t->uid() + QLatin1Char('|') + t->resName() + QLatin1Char('|') +
                         (t->params().isEmpty() ? QString() : t->params()[0]->value());
        }
        EXPECT_EQ(uidsOf(store.discover(kStore, requests)), uidsOf(scanned)) << shown.join(" ; ").toStdString();
    }
}

// A discovery the index narrows to a few entries is answered at once as the whole discovery
// answers it; one with more candidates, or with a template the index cannot narrow, is not.
TEST(RepositoryIndex, AFewCandidatesAnswerAsTheWholeDiscovery) {
    MemoryRepositoryStore store;
    ResourceDescriptionList registered;
    fill(store, registered);
    int answered = 0;
    for (const ResourceDescriptionList& requests : trickyTemplates()) {
        if (const auto few = store.discoverFew(kStore, requests, 2)) {
            ++answered;
            EXPECT_EQ(uidsOf(*few), uidsOf(store.discover(kStore, requests)));
        }
    }
    EXPECT_GE(answered, 10);
    EXPECT_EQ(store.discoverFew(kStore, {request(QStringLiteral("uid_7"), {})}, 1), std::nullopt);
    EXPECT_EQ(store.discoverFew(kStore, {request(QStringLiteral("uid_.*"), {})}, 100), std::nullopt);
    EXPECT_EQ(store.discoverFew(QStringLiteral("NoStore"), {request(QStringLiteral("uid_9"), {})}, 2), std::nullopt);
    EXPECT_EQ(uidsOf(*store.discoverFew(kStore, {request(QStringLiteral("nobody"), {})}, 2)), QStringList());
}

TEST(RepositoryIndex, LiteralCriteriaNarrowTheCandidates) {
    RepositoryIndex index;
    for (quint64 position = 0; position < quint64(kEntries.size()); ++position) {
        index.add(position, *describe(kEntries[int(position)]));
    }
    EXPECT_EQ(index.candidates({request(QStringLiteral("uid_9"), {})}), std::vector<quint64>({6}));
    EXPECT_EQ(index.candidates({request(QStringLiteral("uid_7"), {})}), std::vector<quint64>({4, 7}));
    EXPECT_EQ(index.candidates({request({}, QStringLiteral("room1"), {{"port", "5000"}})}), std::vector<quint64>({0}));
    EXPECT_EQ(index.candidates({request(QStringLiteral("nobody"), {})}), std::vector<quint64>());
    EXPECT_EQ(index.candidates({request(QStringLiteral("uid_.*"), {})}), std::nullopt);
    EXPECT_EQ(index.candidates({request(QStringLiteral("uid_9"), {}), request({}, {})}), std::nullopt);
    index.remove(6, *describe(kEntries[6]));
    EXPECT_EQ(index.candidates({request(QStringLiteral("uid_9"), {})}), std::vector<quint64>());
}

// A key many entries share keeps every position through adds and removes in any order: the first
// one filed, those of a short list and those past it.
TEST(RepositoryIndex, ASharedKeyKeepsEveryPosition) {
    RepositoryIndex index;
    std::vector<quint64> held;
    const auto entry = [](quint64 position) {
        return describe({QString::number(position).toUtf8().constData(), "shared", {}});
    };
    const auto expectHeld = [&](const char* step) {
        std::vector<quint64> sorted = held;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(index.candidates({request({}, QStringLiteral("shared"))}), sorted) << step;
    };
    for (quint64 position = 0; position < 80; ++position) {
        index.add(position, *entry(position));
        held.push_back(position);
        if (position == 0 || position == 5 || position == 40) {
            expectHeld("adding");
        }
    }
    expectHeld("added");
    // The first, one of the short list, one past it, then every other one from the back.
    for (const quint64 position : {quint64(0), quint64(3), quint64(50), quint64(1)}) {
        index.remove(position, *entry(position));
        std::erase(held, position);
        expectHeld("removing");
    }
    while (!held.empty()) {
        const quint64 position = held.size() % 2 == 0 ? held.back() : held.front();
        index.remove(position, *entry(position));
        std::erase(held, position);
        expectHeld("emptying");
    }
    index.add(7, *entry(7));
    EXPECT_EQ(index.candidates({request({}, QStringLiteral("shared"))}), std::vector<quint64>({7}));
}

// A renewal refiles an entry under its new position and keys as a remove and an add would: the keys
// it keeps, those it drops and those it gains, in postings of one, of a few and of many positions.
TEST(RepositoryIndex, ARefiledEntryIsFoundAsARemovedAndAddedOne) {
    const auto entry = [](int uid, const char* name, const char* tag) {
        return describe({QByteArray::number(uid).constData(), name, {{"tag", tag}}});
    };
    RepositoryIndex refiled;
    RepositoryIndex readded;
    // Each entry's description and position, by its uid.
    std::vector<std::pair<std::shared_ptr<ResourceDescription>, quint64>> held;
    for (int uid = 0; uid < 80; ++uid) {
        // Names of one, of a few and of many entries.
        held.emplace_back(entry(uid, uid == 0 ? "alone" : uid < 5 ? "few" : "many", uid % 2 == 0 ? "even" : "odd"),
                          quint64(uid));
        refiled.add(held.back().second, *held.back().first);
        readded.add(held.back().second, *held.back().first);
    }
    quint64 next = 80;
    struct Renewal {
        int uid;
        const char* name;
        const char* tag;
    };
    // The same keys; a name dropped for another; a tag changed; the last of a name gone; the same
    // entry renewed again.
    const Renewal renewals[] = {{0, "alone", "even"}, {3, "few", "odd"},  {40, "many", "even"},
                                {2, "many", "odd"},   {7, "few", "even"}, {0, "gone", "new"},
                                {1, "few", "new"},    {5, "alone", "odd"}, {0, "gone", "new"}};
    for (const Renewal& renewal : renewals) {
        auto& [before, from] = held[renewal.uid];
        const auto after = entry(renewal.uid, renewal.name, renewal.tag);
        refiled.refile(from, RepositoryIndex::keysOf(*before), next, RepositoryIndex::keysOf(*after));
        readded.remove(from, *before);
        readded.add(next, *after);
        before = after;
        from = next++;
        for (const char* name : {"alone", "few", "many", "gone"}) {
            EXPECT_EQ(refiled.candidates({request({}, QString::fromLatin1(name))}),
                      readded.candidates({request({}, QString::fromLatin1(name))}))
                << name << " after renewing " << renewal.uid;
        }
        for (const char* tag : {"even", "odd", "new"}) {
            EXPECT_EQ(refiled.candidates({request({}, {}, {{"tag", tag}})}),
                      readded.candidates({request({}, {}, {{"tag", tag}})}))
                << tag << " after renewing " << renewal.uid;
        }
        EXPECT_EQ(refiled.candidates({request(QString::number(renewal.uid), {})}), std::vector<quint64>{from});
    }
}

TEST(DescriptionMatcherExactValue, OnlyPatternsThatReadAsOneText) {
    struct Case {
        const char* pattern;
        const char* exact; // null: none
    };
    const Case cases[] = {
        {"plain", "plain"},        {"a\\.b\\+c", "a.b+c"}, {"\\*x", "*x"},     {"\\=5", "=5"},
        {"\\\\", "\\"},            {"@name", "@name"},     {"a b", "a b"},     {"", nullptr},
        {"*x", nullptr},           {">5", nullptr},        {"=5", nullptr},    {"<5", nullptr},
        {"$+2020", nullptr},       {"@+x", nullptr},       {"a.b", nullptr},   {"a\\d", nullptr},
        {"a\\", nullptr},          {"[ab]", nullptr},      {"a|b", nullptr},   {"line\n", nullptr},
        {"\\Qa\\E", nullptr},
    };
    for (const Case& c : cases) {
        const auto exact = DescriptionMatcher::exactValueOf(QString::fromUtf8(c.pattern));
        if (c.exact == nullptr) {
            EXPECT_FALSE(exact) << c.pattern;
        } else {
            EXPECT_EQ(exact, std::optional<QString>(QString::fromUtf8(c.exact))) << c.pattern;
        }
    }
    EXPECT_EQ(DescriptionMatcher::exactForm(QStringLiteral("a\r\n")), QStringLiteral("a"));
    EXPECT_EQ(DescriptionMatcher::exactForm(QStringLiteral("a\n\n")), QStringLiteral("a\n"));
    EXPECT_EQ(DescriptionMatcher::exactForm(QStringLiteral("a")), QStringLiteral("a"));
}

} // namespace tavmesh::server
