#pragma once

#include "app/model/VoiceManager.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace sondrel {

// A voice manager without sound: it keeps the four audio options and reports them, and its
// "receiver" is up at once (the room's announcement is posted to the main thread). Rooms use it
// until a real voice manager's factory is set.
class SilentVoiceManager : public VoiceManager {
public:
    static std::shared_ptr<VoiceManager> create(const QString& roomName, const VoiceIdentity& identity,
                                                const std::weak_ptr<RoomCallback>& callback,
                                                const std::weak_ptr<VoiceRoom>& room);

    SilentVoiceManager(const QString& roomName, const VoiceIdentity& identity,
                       const std::weak_ptr<RoomCallback>& callback, const std::weak_ptr<VoiceRoom>& room);

    QString receiverURL() const override { return receiverURL_; }
    QString senderURL() const override { return senderURL_; }
    void launchTheReceiver() override;
    bool addReceivers(const QList<std::shared_ptr<tavmesh::TAVURL>>& receivers) override;
    bool addReceiver(const std::shared_ptr<tavmesh::TAVURL>& receiver) override;
    void setRoomMembers(const QStringList& memberAddresses) override;
    void startSpeaker(bool on) override;
    bool startMicrophone(bool on) override;
    void setIsMicro(bool on) override;
    bool isMicro() const override { return micro_.load(); }
    void setIsSpeaker(bool on) override;
    bool isSpeaker() const override { return speaker_.load(); }
    void setIsBip(bool on) override;
    bool isBip() const override { return bip_.load(); }
    void setIsProximity(bool on) override;
    bool isProximity() const override { return proximity_.load(); }
    void stop() override;

private:
    void report(int property, bool status);

    const QString receiverURL_;
    const QString senderURL_;
    mutable std::mutex mutex_;
    std::weak_ptr<RoomCallback> callback_;
    std::weak_ptr<VoiceRoom> room_;
    std::atomic<bool> micro_{false};
    std::atomic<bool> speaker_{false};
    std::atomic<bool> bip_{false};
    std::atomic<bool> proximity_{false};
};

} // namespace sondrel
