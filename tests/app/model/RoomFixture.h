#pragma once

#include "app/model/Room.h"
#include "broker/TavTopicEvent.h"
#include "discovery/DiscoveryUtils.h"
#include "tests/app/model/RoomFakes.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace sondrel::test {

// This member is anna on dev1; others are members of the same room on their own devices.
inline QString address(const QString& user, const QString& device = {}, const QString& room = "lobby") {
    return MemberAddress::receiver({device.isEmpty() ? QStringLiteral("dev-") + user : device, user,
                                    QStringLiteral("example.org")},
                                   room);
}

// A room opened with fakes; the random waits are recorded instead of waited.
class RoomFixture : public ::testing::Test {
protected:
    void SetUp() override {
        previousWait_ = Room::setRandomWait([this](int bound) { waits.add(QString::number(bound)); });
    }
    void TearDown() override {
        if (room && !room->isTornDown()) {
            // Stops the keep-alive thread before the fakes go.
            room->leaveRoom();
        }
        room.reset();
        Room::setRandomWait(previousWait_);
    }

    // Every voice manager a room opened with it makes is a fake, the latest in voice.
    VoiceManagerFactory fakeVoices() {
        return [this](const QString& roomName, const VoiceIdentity& identity,
                      const std::weak_ptr<RoomCallback>& cb, const std::weak_ptr<VoiceRoom>&) {
            voice = std::make_shared<FakeVoice>(roomName, identity, cb);
            return voice;
        };
    }
    std::shared_ptr<Room> open(const QString& name = QStringLiteral("lobby"),
                               Room::OpenFailure* failure = nullptr) {
        room = Room::open(name, callback, session, fakeVoices(), failure);
        return room;
    }
    // The room as another member's entry: bob owns it, with these members.
    void putOthersRoom(const QStringList& members = {}, bool withOwner = true) {
        QStringList all = members;
        if (withOwner) {
            all.prepend(me() == bob() ? me() : bob());
        }
        repository().put(QStringLiteral("topic-1"), QStringLiteral("lobby"), bob(), all);
    }
    // An event as the broker delivers it, carrying the publisher's copy and stamped with the
    // publisher's login.
    static std::shared_ptr<tavmesh::TavTopicEvent> event(const QString& name, const QString& concerned,
                                                         const tavmesh::ResourceDescription& copy,
                                                         const QString& publisher = QString::fromLatin1(kSharedLogin)) {
        auto made = tavmesh::TavTopicEvent::create(name, concerned,
                                                   tavmesh::DiscoveryUtils::resourceToXmlString(copy).toUtf8());
        made->setPublisher(publisher);
        return made;
    }
    // A copy of the room's entry as its owner would carry it, one version on, with the members.
    std::shared_ptr<tavmesh::ResourceDescription> ownersCopy(const QStringList& members, qint32 versionStep = 1,
                                                             const QString& owner = {}) const {
        auto copy = tavmesh::ResourceDescription::create();
        copy->setUid(room->uid());
        copy->setResName(QStringLiteral("lobby"));
        copy->setResType(QString::fromLatin1(Room::kRoomType));
        copy->setOwner(owner.isNull() ? room->owner() : owner);
        copy->setVersion(room->version() + versionStep);
        for (const QString& member : members) {
            copy->addParam(tavmesh::ResourceParam::create(member, MemberAddress::userName(member)), false);
        }
        return copy;
    }

    static QString me() { return address(QStringLiteral("anna"), QStringLiteral("dev1")); }
    static QString bob() { return address(QStringLiteral("bob")); }
    static QString carl() { return address(QStringLiteral("carl")); }
    FakeRepository& repository() { return *session->repository_; }
    FakeTopic& topic() { return *session->topic; }

    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
    std::shared_ptr<FakeVoice> voice;
    std::shared_ptr<Room> room;
    Recorder waits;

private:
    Room::RandomWait previousWait_;
};

} // namespace sondrel::test
