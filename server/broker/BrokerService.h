#pragma once

#include "broker/BrokerManager.h"
#include "broker/TavTopic.h"
#include "core/LoggableObject.h"
#include "server/AddressAuthority.h"
#include "server/broker/BrokerFanOut.h"
#include "server/store/BrokerStore.h"
#include "server/repository/MatchingPool.h"
#include "server/MessageReplies.h"
#include "server/broker/PushQueue.h"
#include "server/http/ServletContext.h"
#include "server/shares/ShareRefusals.h"
#include "server/shares/UserCounts.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

class OperationServlet;

struct BrokerServiceOptions {
    // The pool that matches the queries' filters; a query that needs longer than its budget is refused.
    MatchingPoolOptions matching;
    // Record texts a query may answer (the reply, escaped once more, must stay far below the 64 MiB
    // a client takes); a larger answer is refused.
    qint64 maxAnswerBytes = 16 * 1024 * 1024;
    // The pushes waiting to be handed to the push queue; a publication beyond is refused.
    BrokerFanOutOptions fanOut;
    // Whose a subscriber's address is; none: an authority that knows no shared or personal login.
    std::shared_ptr<const AddressAuthority> addresses;
    // Queries of one user matched or waiting at once: a small part of what the pool takes (its
    // maxJobs and maxQueued), so that one user's queries never fill it for everyone else's.
    int maxQueriesPerUser = 16;
};

// The broker's eight operations over a store of topics, events and subscriptions. Every request
// carries the session id under "sessionID"; the session's user is the one who registers, owns,
// subscribes and publishes, whatever the texts claim. Each publication is handed to the push queue
// once for every subscriber's address (but those of a user whose share of waiting pushes is full),
// as the one-way message of an endpoint sent from the broker sender address, on the fan-out's
// thread after the publication is answered. A refusal by a share of the user's own answers
// kReasonUserFull and is logged once, not for each request it refuses. Replies: "MsgTypeResponse" with
// two parameters or more (the queries: the count, then one record text each), or "MsgTypeException" with the
// reason. The queries' filters are matched on a pool of their own within a time budget and answered from
// there, so that a costly filter never holds up a thread that serves connections.
class BrokerService : public LoggableObject {
public:
    // The client's own operation names and keys.
    static constexpr const char* kRegisterTopic = TavTopic::kRegisterTopic;
    static constexpr const char* kUnregisterTopic = TavTopic::kUnregisterTopic;
    static constexpr const char* kSubscribe = TavTopic::kSubscribe;
    static constexpr const char* kUnSubscribe = TavTopic::kUnSubscribe;
    static constexpr const char* kPublish = TavTopic::kPublish;
    static constexpr const char* kRemoveEvent = TavTopic::kRemoveEvent;
    static constexpr const char* kGetTopics = BrokerManager::kGetTopics;
    static constexpr const char* kGetEvents = BrokerManager::kGetEvents;

    // The subscriber's push address: "tavurl://" device ":" user "/tavBrokerSubscriber/notification/push_"
    // broker.
    static constexpr const char* kSubscriberApp = "tavBrokerSubscriber";
    static constexpr const char* kSubscriberService = "notification";
    static constexpr const char* kSubscriberPathPrefix = "push_";

    static constexpr const char* kReasonSession = MessageReplies::kReasonSession;
    static constexpr const char* kReasonTopic = "Invalid topic";
    static constexpr const char* kReasonEvent = "Invalid event";
    static constexpr const char* kReasonFilter = "Invalid filter";
    static constexpr const char* kReasonId = "Invalid id";
    static constexpr const char* kReasonAddress = "Invalid push address";
    static constexpr const char* kReasonUnknownTopic = "Unknown topic";
    static constexpr const char* kReasonUnknownEvent = "Unknown event";
    static constexpr const char* kReasonNotOwner = "Not the topic's owner";
    static constexpr const char* kReasonNotPublisher = "Not the event's publisher";
    static constexpr const char* kReasonNoReadAccess = "No read access to the topic";
    static constexpr const char* kReasonNoWriteAccess = "No write access to the topic";
    static constexpr const char* kReasonFull = "Broker full";
    static constexpr const char* kReasonUserFull = "Broker share full";
    static constexpr const char* kReasonBudget = "Query took too long";
    static constexpr const char* kReasonAnswerTooLarge = "Answer too large";
    static constexpr const char* kReasonBusy = "Server busy";
    static constexpr const char* kDone = "true";

    // Limits on what a client sends.
    static constexpr qsizetype kMaxRecordBytes = 64 * 1024;
    // An event's text travels again inside a push, which the long poll caps at 500 000 bytes.
    static constexpr qsizetype kMaxEventBytes = 256 * 1024;
    static constexpr qsizetype kMaxIdLength = 128;
    static constexpr qsizetype kMaxNameLength = 1024;
    // A query's answer reserves room among the replies waiting to be written in steps of this many
    // bytes, once past ReplyByteCap::kSmallReplyBytes; "Server busy" when they do not fit.
    static constexpr qint64 kAnswerReserveStep = 1024 * 1024;

    // Without a push queue or a sender address nothing is pushed.
    BrokerService(std::shared_ptr<BrokerStore> store, std::shared_ptr<PushQueue> pushes,
                  QString senderAddress, BrokerServiceOptions options = {});
    // Waits for the queries under way, which end at once.
    ~BrokerService() override;

    // Ends the queries under way (they answer at once) and waits for them; later ones run.
    void drain() { matching_->drain(); }

    // Registers the eight operations and the drain on the servlet; the servlet keeps the service alive.
    static void install(const std::shared_ptr<BrokerService>& service, OperationServlet& servlet);

    std::shared_ptr<NetworkMessage> registerTopic(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> unregisterTopic(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> subscribe(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> unSubscribe(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> publish(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> removeEvent(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> getTopics(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> getEvents(const NetworkMessage& request, ServletContext& context);

    // The push address of a subscription; a null text when no address can be made of the parts.
    static QString subscriberAddress(const QString& user, const QString& deviceId, const QString& brokerName);
    // The record texts the replies and pushes carry.
    static QString topicText(const BrokerTopicEntry& topic);
    static QString eventText(const BrokerEventEntry& event);

    const std::shared_ptr<BrokerStore>& store() const { return store_; }
    // Waits until the pushes of every publication answered so far were handed to the push queue;
    // false at the timeout.
    bool waitForPushes(std::chrono::milliseconds timeout);

private:
    // Whether publications are pushed: a push queue and a sender address are set.
    bool pushing() const;
    // Logs the users whose pushes the reservation drops, once each until theirs go again.
    void notePushShares(const BrokerFanOut::Reservation& reservation);
    // Queues the event's pushes on the fan-out, in the room reserved for them.
    void push(const BrokerEventEntry& event, BrokerFanOut::Reservation reservation, QStringList subscribers,
              QStringList subscriberUsers);
    // Hands the query to the matching pool, which answers it; the refusal when it cannot take it.
    std::shared_ptr<NetworkMessage>
    deferQuery(const NetworkMessage& request, ServletContext& context, const QString& user,
               std::function<std::shared_ptr<NetworkMessage>(const NetworkMessage& head, MessageForm form,
                                                             MatchBudget& budget, DeferredReply& reply)>
                   query);
    // The count of the entries that match, then the text of each, within the query's budget; next()
    // gives the entries in the answer's order, null at the end.
    template <class Next, class Match, class Text>
    std::shared_ptr<NetworkMessage> answer(const NetworkMessage& head, MessageForm form, MatchBudget& budget,
                                           DeferredReply& reply, Next next, Match matches, Text text) const;

    const std::shared_ptr<BrokerStore> store_;
    const std::shared_ptr<PushQueue> pushes_;
    const QString senderAddress_;
    const BrokerServiceOptions options_;
    const std::shared_ptr<const AddressAuthority> addresses_;
    const std::shared_ptr<std::atomic<qint64>> pushCounter_ = std::make_shared<std::atomic<qint64>>(0);
    ShareRefusals refusals_;
    UserCounts queries_;
    // Last: their jobs use the members above until they are gone.
    const std::unique_ptr<BrokerFanOut> fanOut_;
    const std::unique_ptr<MatchingPool> matching_;
};

} // namespace tavmesh::server
