#pragma once

#include "app/model/IOAudioUnit.h"
#include "app/model/MicorphoneDataReceiver.h"
#include "app/model/RoomCallback.h"
#include "app/model/VoiceManager.h"
#include "communication/CommunicationOptions.h"
#include "communication/ReceiverListener.h"
#include "communication/SenderListener.h"
#include "core/CommunicationMode.h"
#include "core/LoggableObject.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh {
class AdaptationAction;
class TavReceiver;
class TavStSender;
namespace platform {
class Timer;
}
} // namespace tavmesh

namespace sondrel {

// A room's voice: this member's streaming receiver (the other members' voice, to the speaker) and
// streaming sender (the microphone, as RTP packets, to every other admitted member), the audio unit,
// the beeps and the 1 s silence watchdog that ends each talker's burst. Several members may talk at
// once: each is reported, heard (mixed) and ended on its own.
//
// When the receiver fails the server may have gone: its start is tried again at shorter waits than
// the adaptation manager's, the send stream counts as lost, and the room hears that the voice lost
// the server; when the receiver is up again the send stream is started anew there and then, so
// that a press afterwards loses nothing, and the room hears that the voice reaches the server.
//
// Threads: made, stopped and driven by the room on the main thread, where the watchdog and the
// receiver's retries fire and every sendData runs; packets and the receiver's status arrive on the
// adaptation thread (a failure on the main thread), where the send stream is started anew;
// captured frames on the capture thread. Locks (docs/threads.md): `mutex_` makes numbering and
// queueing one step per packet and guards the sender, the receiver and its retries;
// `senderMutex_` serialises the sender's creation and its destinations; `watchdogMutex_` is held
// while the watchdog is armed, tested and ended; `membersMutex_` guards the admitted senders. None
// is held while another of them is taken, except `senderMutex_` before `mutex_`.
class StreamingManager : public VoiceManager,
                         public tavmesh::ReceiverListener,
                         public tavmesh::SenderListener,
                         public MicorphoneDataReceiver,
                         public tavmesh::LoggableObject,
                         public std::enable_shared_from_this<StreamingManager> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSilence = std::chrono::seconds(1);
    // Talkers followed at once; a packet of one more is dropped until one of them ends.
    static constexpr int kMaxTalkers = VoiceMixer::kMaxTalkers;
    static constexpr int kRtpTimestampStep = 160;
    // A voice packet longer than this is dropped before it is looked at.
    static constexpr qsizetype kMaxPacketBytes = 1500;
    static constexpr const char* kStreamingSuffix = "St";
    static constexpr const char* kStartBeep = "comm_start";
    static constexpr const char* kEndBeep = "comm_end";
    static constexpr const char* kStatusLog = "My streaming receiver update its status to :%1";
    static constexpr const char* kProximityLog = "In proximity: %1";
    static constexpr const char* kDroppedSenderLog = "Voice packet from %1 dropped: not an admitted member of the room";
    // After the receiver fails, its start is tried again after these waits, doubling, so that it is
    // back soon after the server is (the adaptation manager alone tries every 5 s). The longest wait
    // is what a press after the server's return may lose, whatever the outage's length: 1 s leaves
    // the receiver's start and the send stream's time to be made within 2 s of the return, and is
    // still one try a second against a server that is away.
    static constexpr std::chrono::milliseconds kReceiverFirstRetry{200};
    static constexpr std::chrono::milliseconds kReceiverMaxRetry{1000};

    // How the voice manager reaches the middleware, the sound device and the clock; tests replace
    // parts of it.
    struct Endpoints {
        // Queues the receiver's start; the default is the facade's adaptation manager.
        std::function<bool(const std::shared_ptr<tavmesh::AdaptationAction>&)> queueAction;
        // The default is the facade's communication manager's streaming sender.
        std::function<std::shared_ptr<tavmesh::TavStSender>(
            const std::shared_ptr<tavmesh::TAVURL>& source, const std::shared_ptr<tavmesh::CommunicationMode>& mode,
            const std::shared_ptr<tavmesh::CommunicationOptions>& options, const QString& proxy,
            const std::weak_ptr<tavmesh::SenderListener>& listener)>
            createSender;
        // Runs the queued starts again now; the default is the facade's adaptation manager's.
        std::function<void()> retryActions;
        // Runs on the main thread; the default is the sender's sendData.
        std::function<void(const std::shared_ptr<tavmesh::TavStSender>& sender, const QByteArray& packet)> send;
        std::function<std::unique_ptr<tavmesh::platform::audio::AudioBackend>()> audio;
        std::function<Clock::time_point()> now;
        // Null: the facade's proxy setting.
        QString proxy;
    };
    static Endpoints defaultEndpoints();

    // initWithRoomName:andCallback:, on the main thread (the watchdog's loop).
    static std::shared_ptr<StreamingManager> create(const QString& roomName, const VoiceIdentity& identity,
                                                    const std::weak_ptr<RoomCallback>& callback,
                                                    const std::weak_ptr<VoiceRoom>& room,
                                                    Endpoints endpoints = defaultEndpoints());
    // The room's factory of voice managers.
    static VoiceManagerFactory factory();
    ~StreamingManager() override;

    // VoiceManager.
    QString receiverURL() const override { return receiverURL_; }
    QString senderURL() const override { return senderURL_; }
    void launchTheReceiver() override;
    bool addReceivers(const QList<std::shared_ptr<tavmesh::TAVURL>>& receivers) override;
    bool addReceiver(const std::shared_ptr<tavmesh::TAVURL>& receiver) override;
    void setRoomMembers(const QStringList& memberAddresses) override;
    void startSpeaker(bool on) override;
    bool startMicrophone(bool on) override;
    void setIsMicro(bool on) override;
    bool isMicro() const override { return isMicro_.load(); }
    void setIsSpeaker(bool on) override;
    bool isSpeaker() const override { return isSpeaker_.load(); }
    void setIsBip(bool on) override;
    bool isBip() const override { return isBip_.load(); }
    void setIsProximity(bool on) override;
    bool isProximity() const override { return isProximity_.load(); }
    void stop() override;

    void playBipSound(bool start);
    void sendRTPData(const QByteArray& frame);
    // The proximity sensor's report (none on a desktop).
    void proximityChanged(bool close);
    // The watchdog's handler: ends each talker's burst once the clock is 1 s past its last packet.
    void isReceivingTimer();
    // Someone talks; who does.
    bool isReceiving() const;
    QStringList talkers() const;
    // The proximity sensor was found and is observed.
    bool proximityMonitored() const { return proximityMonitored_; }
    IOAudioUnit& audioUnit() { return *audioUnit_; }

    // ReceiverListener: every sender is accepted here; the sender check is made per packet.
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<tavmesh::TavReceiver>& receiver,
                                            const QString& fromTAVURL) override;
    bool newStatus(int status, const std::shared_ptr<tavmesh::TavReceiver>& receiver) override;
    bool receiverReceivedMessage(const std::shared_ptr<tavmesh::TavReceiver>& receiver, int messageNumber,
                                 const QString& fromTAVURL, const QByteArray& data) override;
    // SenderListener: nothing comes back on a voice stream.
    void senderReceivedMessageResponse(const std::shared_ptr<tavmesh::TavSender>&, int, const QString&,
                                       const QByteArray&) override {}
    // MicorphoneDataReceiver.
    void microphoneDidReceiveData(const QByteArray& frame) override;

    // The sequence number and timestamp the next packet gets.
    std::uint32_t rtpSequence() const;
    std::uint32_t rtpTimestamp() const;
    std::uint32_t rtpSsrc() const { return rtpSsrc_; }
    // The talker's member address for a sending address.
    static QString memberAddressOf(const QString& senderAddress);

private:
    StreamingManager(const QString& roomName, const VoiceIdentity& identity, const std::weak_ptr<RoomCallback>& callback,
                     const std::weak_ptr<VoiceRoom>& room, Endpoints endpoints);
    void formatTheTavurlStringsWithRoomName(const QString& roomName, const VoiceIdentity& identity);
    std::shared_ptr<RoomCallback> roomCallback() const;
    void report(int property, bool value);
    // Tells the screen when the sound device fails or works again.
    void reportDevice();
    // Arms the watchdog for the first talker to fall silent; under watchdogMutex_.
    void armWatchdogLocked(Clock::time_point now);
    // The receiver failed: its start is queued again and retried sooner than the adaptation's period.
    void receiverLost();
    // The receiver is up again: the server is back, and so is a send stream it may have lost.
    void receiverBack();
    // The retry timer's handler, on the main thread.
    void retryReceiver();

    const Endpoints endpoints_;
    const std::shared_ptr<tavmesh::CommunicationOptions> commOptions_;
    const std::shared_ptr<tavmesh::CommunicationMode> commMode_;
    QString proxyURL_;
    QString receiverURL_;
    QString senderURL_;
    const std::uint32_t rtpSsrc_;

    mutable std::mutex mutex_;
    std::weak_ptr<RoomCallback> callback_;
    std::weak_ptr<VoiceRoom> room_;
    std::shared_ptr<tavmesh::TavStSender> sender_;
    std::shared_ptr<tavmesh::TavReceiver> receiver_;
    std::uint32_t rtpSequence_ = 0;
    std::uint32_t rtpTimestamp_ = 0;
    bool stopped_ = false;
    QString reportedProblem_;
    // The receiver failed and is not up again yet; the next wait of its retries.
    bool receiverLost_ = false;
    std::chrono::milliseconds receiverRetry_ = kReceiverFirstRetry;
    std::shared_ptr<tavmesh::platform::Timer> retryTimer_;
    // Cleared at stop, so a send still queued on the main thread sends nothing.
    std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);

    std::mutex senderMutex_;

    mutable std::mutex watchdogMutex_;
    std::shared_ptr<tavmesh::platform::Timer> timer_;
    // Each talker's member address and when its burst ends; empty while nobody talks.
    QHash<QString, Clock::time_point> talkers_;
    bool talkerLimitLogged_ = false;
    bool watchdogValid_ = true;

    mutable std::mutex membersMutex_;
    QSet<QString> members_;
    QSet<QString> droppedLogged_;

    std::atomic<bool> isBip_{false};
    std::atomic<bool> isSpeaker_{false};
    std::atomic<bool> isMicro_{false};
    std::atomic<bool> isProximity_{false};
    bool proximityMonitored_ = false;

    std::unique_ptr<IOAudioUnit> audioUnit_;
};

} // namespace sondrel
