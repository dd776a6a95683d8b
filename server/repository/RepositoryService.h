#pragma once

#include "core/LoggableObject.h"
#include "server/AddressAuthority.h"
#include "server/repository/MatchingPool.h"
#include "server/MessageReplies.h"
#include "server/store/RepositoryStore.h"
#include "server/http/Servlet.h"
#include "server/http/ServletContext.h"

#include <QString>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

class OperationServlet;

struct RepositoryServiceOptions {
    MatchingPoolOptions matching;
    // Answers larger than this, encoded, are refused ("Answer too large").
    qint64 maxAnswerBytes = Servlet::kMaxReplyBytes;
    // Whose an owner address is; none: an authority that knows no shared or personal login.
    std::shared_ptr<const AddressAuthority> addresses;
};

// The repository's four operations over a store of entries. Every request carries the session id
// as its first, keyless parameter and names its store under the key "storeID". Discoveries are
// matched on a pool of their own within a time budget and answered from there.
class RepositoryService : public LoggableObject {
public:
    static constexpr const char* kRegister = "Register";
    static constexpr const char* kDiscover = "Discover";
    static constexpr const char* kUnregisterSingle = "UnregisterSingle";
    static constexpr const char* kUnregisterOwner = "UnregisterOwner";
    static constexpr const char* kStoreIdKey = "storeID";
    static constexpr const char* kCheckVersionKey = "checkVersion";
    static constexpr const char* kTrue = "true";
    static constexpr const char* kRemoved = "removed";
    // The client reads a first parameter beginning with "invalid" as "nothing removed".
    static constexpr const char* kNothingRemoved = "invalid uid";
    static constexpr const char* kNotRegistrantAnswer = "invalid registrant";

    static constexpr const char* kReasonSession = MessageReplies::kReasonSession;
    static constexpr const char* kReasonStoreId = "Invalid store id";
    static constexpr const char* kReasonDescription = "Invalid resource description";
    static constexpr const char* kReasonTimeout = "Invalid time-out";
    static constexpr const char* kReasonVersion = "Version not newer than the registered one";
    static constexpr const char* kReasonFull = "Repository full";
    static constexpr const char* kReasonShareFull = "Repository quota of the user reached";
    static constexpr const char* kReasonNotRegistrant = "Registered by another user";
    static constexpr const char* kReasonOwner = "Owner address names another user";
    static constexpr const char* kReasonTemplates = "Too many templates";
    static constexpr const char* kReasonUid = "Invalid uid";
    static constexpr const char* kReasonTooLong = "Discovery took too long";
    static constexpr const char* kReasonTooLarge = "Answer too large";
    static constexpr const char* kReasonBusy = "Server busy";

    // Limits on what a client sends.
    static constexpr qsizetype kMaxStoreIdLength = 256;
    static constexpr qsizetype kMaxUidLength = 1024;
    static constexpr qsizetype kMaxDescriptionBytes = 64 * 1024;
    static constexpr int kMaxTemplates = 256;
    static constexpr int kMaxLeaseSeconds = 24 * 60 * 60;
    // A large answer reserves room against the reply cap in steps of this many bytes.
    static constexpr qint64 kAnswerReserveStep = 1024 * 1024;
    // A discovery whose templates are all literal texts and that the store's index narrows to at
    // most this many entries is matched on the serving thread: a few comparisons of texts, cheaper
    // than the two hand-offs to the matching pool and back.
    static constexpr qsizetype kMaxServingThreadCandidates = 16;

    using Options = RepositoryServiceOptions;

    explicit RepositoryService(std::shared_ptr<RepositoryStore> store, Options options = {});
    // Waits for the discoveries under way, which end at once.
    ~RepositoryService() override;

    // Ends the discoveries under way (they answer at once) and waits for them; later ones run.
    void drain() { matching_->drain(); }

    // Registers the four operations and the drain on the servlet; the servlet keeps the service alive.
    static void install(const std::shared_ptr<RepositoryService>& service, OperationServlet& servlet);

    std::shared_ptr<NetworkMessage> registerResource(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> discover(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> unregisterSingle(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> unregisterOwner(const NetworkMessage& request, ServletContext& context);

    const std::shared_ptr<RepositoryStore>& store() const { return store_; }

    // Whether the description's owner is an address the login may not name as its own: one naming
    // another person, or the server's.
    bool ownerNamesAnotherUser(const ResourceDescription& description, const QString& login) const;

private:
    // The answer's bytes count against the server's reply cap as it grows (in steps of
    // kAnswerReserveStep, once past ReplyByteCap::kSmallReplyBytes); "Server busy" when they do not fit.
    std::shared_ptr<NetworkMessage> matchAndAnswer(const NetworkMessage& head, MessageForm form,
                                                   const QString& storeId,
                                                   const ResourceDescriptionList& templates,
                                                   MatchBudget& budget, DeferredReply& reply);
    // The answer of what was found for the templates.
    std::shared_ptr<NetworkMessage> answer(const NetworkMessage& head, MessageForm form, const QString& storeId,
                                           const ResourceDescriptionList& templates,
                                           const ResourceDescriptionList& found, MatchBudget& budget,
                                           DeferredReply& reply);

    const std::shared_ptr<RepositoryStore> store_;
    const Options options_;
    const std::shared_ptr<const AddressAuthority> addresses_;
    // Last: its jobs use the members above until it is gone.
    const std::unique_ptr<MatchingPool> matching_;
};

} // namespace tavmesh::server
