#pragma once

#include "core/NetworkMessage.h"

#include <QString>
#include <memory>
#include <utility>

namespace tavmesh {

// What the servers answer a request whose session id they no longer take (it expired, or the
// login behind it was taken away), and what a client does about it: it forgets that id, signs in
// again through the facade's authentication manager, and sends the request once more under the
// new id, so that the person notices nothing.
class SessionRefusal {
public:
    // The one reason of the refusal, the servers' own.
    static constexpr const char* kReason = "Invalid session";

    // Whether the reply is that refusal.
    static bool isRefusal(const NetworkMessage& reply);
    // Forgets the refused id held for the URL and signs in there again (in the form of loginForm,
    // XML when none): the new id, or a null text when the login failed. A login another thread made
    // meanwhile is taken as it is.
    static QString renew(const QString& serviceURL, const QString& refusedId,
                         const std::shared_ptr<NetworkMessage>& loginForm = nullptr);

    // send(id) makes and sends the request under the id and answers its reply (null when none came
    // back). When that reply refuses the id, the request is made and sent again, once, under a
    // renewed one, whose id *sessionId then holds. The last reply.
    template <class Send>
    static auto sendRenewing(const QString& serviceURL, QString* sessionId, Send&& send,
                             const std::shared_ptr<NetworkMessage>& loginForm = nullptr) {
        auto reply = send(std::as_const(*sessionId));
        if (reply && isRefusal(*reply)) {
            const QString renewed = renew(serviceURL, *sessionId, loginForm);
            if (!renewed.isNull()) {
                *sessionId = renewed;
                reply = send(std::as_const(*sessionId));
            }
        }
        return reply;
    }
};

} // namespace tavmesh
