/*
 * Answers clients' register, discover and unregister requests against a RepositoryStore, through
 * handlers that install hooks into an OperationServlet. A handler first calls identify, which
 * turns the session id into a user and reads the store id; the store then works with that user,
 * not with a name taken from the request. Registration and removal finish within the call and
 * return their reply. Discovery parses its templates and either matches a few literal candidates
 * at once or queues a job on the matching pool; both ways end in answer, whose result goes out
 * through a DeferredReply while discover returns null.
 */
#include "server/repository/RepositoryService.h"

#include "core/NetworkMessage.h"
#include "discovery/DescriptionMatcher.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "server/ClientText.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "server/http/ReplyByteCap.h"

#include <algorithm>
#include <optional>

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionRegister = "-[RepositoryService register]";
constexpr const char* kFunctionDiscover = "-[RepositoryService discover]";
// Shared by both removals, of a single uid and of all of a user's entries.
constexpr const char* kFunctionUnregister = "-[RepositoryService unregister]";

// What every operation checks first: the session's user and the store id.
struct Caller {
    // Taken from the session, so it is the login that ownership is checked against.
    QString user;
    QString storeId;
};

constexpr auto refuse = &MessageReplies::refuse;

// A positional parameter; null when that position holds one of the keyed parameters.
QString unkeyedAt(const NetworkMessage& request, int index) {
    // Positions count keyed parameters too, so a key put between the others does not shift them;
    // it takes up a place. With "storeID" at position 1, a registration finds null where its
    // description belongs and is refused with kReasonDescription.
    for (const char* key : {RepositoryService::kStoreIdKey, RepositoryService::kCheckVersionKey}) {
        if (request.getIndex(QString::fromLatin1(key)) == index) {
            return {};
        }
    }
    return MessageValues::at(request, index);
}

// Null reason on success.
const char* identify(const NetworkMessage& request, ServletContext& context, Caller* caller) {
    // The session id has to be at position 0: a keyed parameter there reads as null, and the
    // request is refused without asking the context for a user.
    const QString sessionId = unkeyedAt(request, 0);
    const std::optional<QString> user = sessionId.isEmpty() ? std::nullopt : context.sessionUser(sessionId);
    if (!user) {
        return RepositoryService::kReasonSession;
    }
    // Set before the store id is checked, so after a kReasonStoreId refusal the caller is only
    // partly usable. Use its fields only when null was returned.
    caller->user = *user;
    caller->storeId = MessageValues::forKey(request, QString::fromLatin1(RepositoryService::kStoreIdKey));
    // The length is in QString characters: 256 pass, 257 are refused. An absent store id and an
    // empty one get the same reason.
    if (caller->storeId.isEmpty() || caller->storeId.size() > RepositoryService::kMaxStoreIdLength) {
        return RepositoryService::kReasonStoreId;
    }
    return nullptr;
}

// What a text adds to the encoded answer: in the XML form its markup is escaped once more.
qint64 encodedBytes(const QString& text, MessageForm form) {
    constexpr qint64 kElementBytes = 32;
    qint64 bytes = kElementBytes + text.size();
    if (form == MessageForm::Xml) {
        // "<" becomes "&lt;", three characters more, while "&" becomes "&amp;" and a carriage
        // return "&#13;", four more each. The text "<a/>" counts 32 + 4 = 36, and in the XML form
        // 36 + 3 * 2 = 42.
        bytes += 3 * (text.count(QLatin1Char('<')) + text.count(QLatin1Char('>'))) +
                 4 * (text.count(QLatin1Char('&')) + text.count(QLatin1Char('\r')));
    }
    return bytes;
}

// Null stands for an empty text, one over the limit, or one the parser gives no description for;
// callers test for null before any use and refuse with a single reason for all three.
std::shared_ptr<ResourceDescription> readDescription(const QString& text) {
    if (text.isEmpty()) {
        return nullptr;
    }
    const QByteArray bytes = text.toUtf8();
    // Measured in UTF-8 bytes, not characters, so a text with accented letters reaches the limit
    // sooner. 65536 bytes pass, and nothing longer gets to the parser.
    if (bytes.size() > RepositoryService::kMaxDescriptionBytes) {
        return nullptr;
    }
    ResourceDescriptionXMLParser parser;
    return parser.loadResourceDescriptionFromXML(bytes);
}

} // namespace

// The initialisers depend on the order of the members: addresses_ reads options_, which must be
// declared before it. The options are copied into options_, not moved, because the pool is still
// built from the parameter afterwards. A default authority replaces a null one, so
// ownerNamesAnotherUser can use addresses_ without a test.
RepositoryService::RepositoryService(std::shared_ptr<RepositoryStore> store, Options options)
    : LoggableObject(QStringLiteral("RepositoryService")), store_(std::move(store)), options_(options),
      addresses_(options_.addresses ? options_.addresses : std::make_shared<const AddressAuthority>()),
      matching_(std::make_unique<MatchingPool>(options.matching)) {}

RepositoryService::~RepositoryService() = default;

// Each handler holds its own copy of the shared pointer. The service is therefore destroyed on
// whichever thread drops the last copy, and that thread waits for the matching pool.
void RepositoryService::install(const std::shared_ptr<RepositoryService>& service,
                                OperationServlet& servlet) {
    servlet.registerOperation(QString::fromLatin1(kRegister),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->registerResource(request, context);
                              });
    servlet.registerOperation(QString::fromLatin1(kDiscover),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->discover(request, context);
                              });
    servlet.registerOperation(QString::fromLatin1(kUnregisterSingle),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->unregisterSingle(request, context);
                              });
    servlet.registerOperation(QString::fromLatin1(kUnregisterOwner),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->unregisterOwner(request, context);
                              });
    servlet.addDrain([service] { service->drain(); });
}

// Checks run from cheap to binding: session and store id, description, owner, time-out, and only
// then the store, so nothing is stored for a request that fails one. The first failure decides the
// reason the client sees: a foreign owner together with a bad time-out is reported as the owner.
std::shared_ptr<NetworkMessage> RepositoryService::registerResource(const NetworkMessage& request,
                                                                    ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    const std::shared_ptr<ResourceDescription> description = readDescription(unkeyedAt(request, 1));
    // The null test must stay first, as the others read through the pointer. An entry is found
    // again by its uid, so an empty one is refused here, although discover accepts a template
    // without one.
    if (!description || description->uid().isEmpty() || description->uid().size() > kMaxUidLength) {
        return refuse(request, context, kReasonDescription);
    }
    // Concerns the owner written inside the description. Whether another user already holds the
    // uid is a separate question, which the store answers with NotRegistrant.
    if (ownerNamesAnotherUser(*description, caller.user)) {
        log()->infoMessage(QStringLiteral("Registration of %1 in %2 by %3 refused: its owner is %4")
                               .arg(ClientText::forLog(description->uid()), ClientText::forLog(caller.storeId),
                                    ClientText::forLog(caller.user), ClientText::forLog(description->owner())),
                           kFunctionRegister);
        return refuse(request, context, kReasonOwner);
    }
    bool numeric = false;
    const int timeout = unkeyedAt(request, 2).toInt(&numeric);
    // A missing or keyed third parameter gives a null text, which toInt rejects, so it ends here
    // too. Both ends of the range are allowed: 0 and 86400 pass, -1 and 86401 do not.
    if (!numeric || timeout < 0 || timeout > kMaxLeaseSeconds) {
        return refuse(request, context, kReasonTimeout);
    }
    // Only the exact text "true" turns the check on; "True" or "1" leaves it off.
    const bool checkVersion =
        MessageValues::forKey(request, QString::fromLatin1(kCheckVersionKey)) == QLatin1String(kTrue);
    // The description is passed without a move because its uid and version are still read below,
    // for the log and the reply.
    const RepositoryStore::RegisterResult result = store_->registerEntry(
        caller.storeId, description, caller.user, std::chrono::seconds(timeout), checkVersion);
    // Every result but Stored returns from its case, so the code after the switch runs for stored
    // entries only. A new result needs a case that returns, or it would be reported to the client
    // as a success.
    switch (result) {
    case RepositoryStore::RegisterResult::Stored:
        break;
    case RepositoryStore::RegisterResult::VersionNotNewer:
        log()->debugMessage(
            QStringLiteral("Version %1 of %2 refused in %3")
                .arg(description->version())
                .arg(ClientText::forLog(description->uid()), ClientText::forLog(caller.storeId)),
            kFunctionRegister);
        return refuse(request, context, kReasonVersion);
    case RepositoryStore::RegisterResult::NotRegistrant:
        log()->infoMessage(QStringLiteral("Registration of %1 in %2 by %3 refused: another user registered it")
                               .arg(ClientText::forLog(description->uid()), ClientText::forLog(caller.storeId),
                                    ClientText::forLog(caller.user)),
                           kFunctionRegister);
        return refuse(request, context, kReasonNotRegistrant);
    case RepositoryStore::RegisterResult::Full:
        log()->warnMessage(QStringLiteral("Store %1 is full").arg(ClientText::forLog(caller.storeId)),
                           kFunctionRegister);
        return refuse(request, context, kReasonFull);
    case RepositoryStore::RegisterResult::ShareFull:
        log()->infoMessage(
            QStringLiteral("Registration of %1 in %2 by %3 refused: the user's quota is reached")
                .arg(ClientText::forLog(description->uid()), ClientText::forLog(caller.storeId),
                     ClientText::forLog(caller.user)),
            kFunctionRegister);
        return refuse(request, context, kReasonShareFull);
    }
    // Tested first so that the text is not put together for nothing when debug logging is off.
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        log()->debugMessage(QStringLiteral("Registered %1 version %2 in %3 for %4 s")
                                .arg(ClientText::forLog(description->uid()))
                                .arg(description->version())
                                .arg(ClientText::forLog(caller.storeId))
                                .arg(timeout),
                            kFunctionRegister);
    }
    return MessageReplies::response(request, context.form(), {description->uid()});
}

// Refusals are returned directly. Once matching has begun, the outcome, error or not, goes through
// the deferred reply and the return value is null.
std::shared_ptr<NetworkMessage> RepositoryService::discover(const NetworkMessage& request,
                                                            ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    // Every parameter after the session id other than the store id is one template.
    const int count = MessageValues::count(request);
    const qsizetype storeIndex = request.getIndex(QString::fromLatin1(kStoreIdKey));
    // The 2 stands for the session id and the store id, both known to be present after identify.
    // So 258 parameters carry 256 templates and pass, and 259 are refused before any is parsed.
    if (count - 2 > kMaxTemplates) {
        return refuse(request, context, kReasonTemplates);
    }
    ResourceDescriptionList templates;
    for (int i = 1; i < count; ++i) {
        // Without this skip unkeyedAt would give null for the store id's position and the whole
        // request would be refused as a bad description.
        if (i == storeIndex) {
            continue;
        }
        std::shared_ptr<ResourceDescription> parsed = readDescription(unkeyedAt(request, i));
        // One unreadable template refuses the whole discovery; the rest are not matched without
        // it. A "checkVersion" parameter ends here too, since its position reads as null.
        if (!parsed) {
            return refuse(request, context, kReasonDescription);
        }
        templates.append(std::move(parsed));
    }
    const MessageForm form = context.form();
    // Made now because the pool's job holds neither the request nor the context: later replies are
    // built from this message instead.
    const std::shared_ptr<NetworkMessage> head = MessageReplies::response(request, form, {});
    // Also true of an empty list, so a request without templates tries this path as well.
    if (std::all_of(templates.cbegin(), templates.cend(),
                    [](const auto& t) { return !t || DescriptionMatcher::hasOnlyLiteralCriteria(*t); })) {
        // Serves this path only. When discoverFew gives no result, the pool hands the queued job a
        // budget of its own.
        MatchBudget budget(MatchBudget::Clock::now() + matching_->options().budget);
        if (const auto found = store_->discoverFew(caller.storeId, templates, kMaxServingThreadCandidates, &budget)) {
            // Deferred before the answer is built, since answer reserves its bytes through the
            // reply.
            const std::shared_ptr<DeferredReply> reply = context.defer();
            reply->send(answer(*head, form, caller.storeId, templates, *found, budget, *reply));
            return nullptr;
        }
    }
    // Else the matching runs on the matching pool; the reply goes out from there.
    const std::shared_ptr<DeferredReply> reply = context.defer();
    // The store id is copied, as the warning below still reads caller.storeId when the job is not
    // taken. The templates can be moved because nothing after this uses them.
    const bool queued = matching_->submit([this, head, form, reply, storeId = caller.storeId,
                                           templates = std::move(templates)](MatchBudget& budget) {
        reply->send(matchAndAnswer(*head, form, storeId, templates, budget, *reply));
    });
    if (!queued) {
        log()->warnMessage(QStringLiteral("Discovery in %1 refused: the matching pool is full")
                               .arg(ClientText::forLog(caller.storeId)),
                           kFunctionDiscover);
        return refuse(request, context, kReasonBusy);
    }
    return nullptr;
}

std::shared_ptr<NetworkMessage> RepositoryService::matchAndAnswer(const NetworkMessage& head,
                                                                  MessageForm form, const QString& storeId,
                                                                  const ResourceDescriptionList& templates,
                                                                  MatchBudget& budget, DeferredReply& reply) {
    // The store's matching ends before answer begins, and both draw on the same budget: time spent
    // matching is no longer there for making the texts.
    return answer(head, form, storeId, templates, store_->discover(storeId, templates, &budget), budget, reply);
}

std::shared_ptr<NetworkMessage> RepositoryService::answer(const NetworkMessage& head, MessageForm form,
                                                          const QString& storeId,
                                                          const ResourceDescriptionList& templates,
                                                          const ResourceDescriptionList& found, MatchBudget& budget,
                                                          DeferredReply& reply) {
    QStringList texts;
    qint64 answerBytes = 0;
    // Bytes reserved so far, a multiple of kAnswerReserveStep.
    qint64 reserved = 0;
    for (const auto& description : found) {
        // Leaving the loop early does not send a partial list: the test after it turns the answer
        // into an error.
        if (budget.exhausted()) {
            break;
        }
        // Room for the next text before it is made: a large answer that the replies waiting to be
        // written leave no room for is never built.
        if (answerBytes > ReplyByteCap::kSmallReplyBytes && answerBytes + kAnswerReserveStep / 2 > reserved) {
            if (!reply.reserveReplyBytes(kAnswerReserveStep)) {
                log()->debugMessage(QStringLiteral("Discovery in %1 refused: replies waiting to be written "
                                                   "leave no room for its answer of %2 or more bytes")
                                        .arg(ClientText::forLog(storeId))
                                        .arg(answerBytes),
                                    kFunctionDiscover);
                return MessageReplies::exception(head, form, QString::fromLatin1(kReasonBusy));
            }
            reserved += kAnswerReserveStep;
        }
        texts.append(DiscoveryUtils::resourceToXmlString(*description));
        answerBytes += encodedBytes(texts.last(), form);
        // Tested after the text is added, so an answer of exactly maxAnswerBytes still goes out.
        // The count in the log includes the entry that went over.
        if (answerBytes > options_.maxAnswerBytes) {
            log()->errorMessage(
                QStringLiteral("Discovery in %1 refused: its answer of %2 or more entries is over %3 "
                               "bytes")
                    .arg(ClientText::forLog(storeId))
                    .arg(texts.size())
                    .arg(options_.maxAnswerBytes),
                kFunctionDiscover);
            return MessageReplies::exception(head, form, QString::fromLatin1(kReasonTooLarge));
        }
    }
    // Asked even when the loop ran to its end or found was empty, because the matching before it
    // may have used up the budget and left found incomplete.
    if (budget.wasExhausted()) {
        log()->warnMessage(QStringLiteral("Discovery in %1 stopped at its budget of %2 ms")
                               .arg(ClientText::forLog(storeId))
                               .arg(matching_->options().budget.count()),
                           kFunctionDiscover);
        return MessageReplies::exception(head, form, QString::fromLatin1(kReasonTooLong));
    }
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        log()->debugMessage(QStringLiteral("%1 of %2 templates found %3 in %4")
                                .arg(QString::fromLatin1(kDiscover))
                                .arg(templates.size())
                                .arg(texts.size())
                                .arg(ClientText::forLog(storeId)),
                            kFunctionDiscover);
    }
    return MessageReplies::response(head, form, texts);
}

std::shared_ptr<NetworkMessage> RepositoryService::unregisterSingle(const NetworkMessage& request,
                                                                    ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    const QString uid = unkeyedAt(request, 1);
    // The same limit as at registration, so every uid that can be registered can also be named
    // here.
    if (uid.isEmpty() || uid.size() > kMaxUidLength) {
        return refuse(request, context, kReasonUid);
    }
    const RepositoryStore::UnregisterResult result = store_->unregisterSingle(caller.storeId, uid, caller.user);
    // An unknown uid and an entry of another user are ordinary responses here, not refusals. Their
    // texts must keep beginning with "invalid", or the client would take them for a removal.
    const char* answer = kRemoved;
    switch (result) {
    case RepositoryStore::UnregisterResult::Removed:
        break;
    case RepositoryStore::UnregisterResult::Missing:
        answer = kNothingRemoved;
        break;
    case RepositoryStore::UnregisterResult::NotRegistrant:
        log()->infoMessage(QStringLiteral("Removal of %1 in %2 by %3 refused: another user registered it")
                               .arg(ClientText::forLog(uid), ClientText::forLog(caller.storeId),
                                    ClientText::forLog(caller.user)),
                           kFunctionUnregister);
        answer = kNotRegistrantAnswer;
        break;
    }
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        log()->debugMessage(QStringLiteral("Unregister %1 in %2: %3")
                                .arg(ClientText::forLog(uid), ClientText::forLog(caller.storeId),
                                     QString::fromLatin1(answer)),
                            kFunctionUnregister);
    }
    return MessageReplies::response(request, context.form(), {QString::fromLatin1(answer)});
}

bool RepositoryService::ownerNamesAnotherUser(const ResourceDescription& description, const QString& login) const {
    // An owner that is no address, or names no person, is anyone's to write.
    const AddressAuthority::Decision decision = addresses_->mayName(description.owner(), login);
    // Every other decision lets the registration through, so a decision added to AddressAuthority
    // is permissive until it is listed here.
    return decision == AddressAuthority::Decision::Foreign || decision == AddressAuthority::Decision::Reserved;
}

std::shared_ptr<NetworkMessage> RepositoryService::unregisterOwner(const NetworkMessage& request,
                                                                   ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    // The entries are chosen by the session's user alone; no other parameter is read, so a request
    // cannot name someone else's. The count goes back as decimal text.
    const int removed = store_->unregisterOwner(caller.storeId, caller.user);
    log()->debugMessage(QStringLiteral("Unregistered %1 entries of %2 in %3")
                            .arg(removed)
                            .arg(ClientText::forLog(caller.user), ClientText::forLog(caller.storeId)),
                        kFunctionUnregister);
    return MessageReplies::response(request, context.form(), {QString::number(removed)});
}

} // namespace tavmesh::server
