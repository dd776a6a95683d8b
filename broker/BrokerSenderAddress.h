#pragma once

#include <QString>

namespace tavmesh {

// The address the broker server pushes events from: "tavurl://Server:" account
// "/tavBroker/notification/push", the account being the broker server's own e-mail address. A setting of the
// clients (a push from any other sender is refused) and of the server (it sends under no other), under the
// same key.
class BrokerSenderAddress {
public:
    static constexpr const char* kSettingKey = "brokerSenderAddress";
    static constexpr const char* kProtocol = "tavurl";
    static constexpr const char* kTerminal = "Server";
    static constexpr const char* kApp = "tavBroker";
    static constexpr const char* kService = "notification";
    static constexpr const char* kPath = "push";

    BrokerSenderAddress() = delete;

    // The sender address of that account; a null text when the account is not an e-mail address.
    static QString forAccount(const QString& account);
    // Whether the text is the sender address of some account, exactly as forAccount writes it.
    static bool isValid(const QString& text);

    // The process's setting; until it is set, the facade's "brokerSenderAddress" when that is a sender
    // address; else a null text.
    static QString value();
    // False, and nothing changed, for a text that is not a sender address; a null text clears it.
    static bool setValue(const QString& text);
};

} // namespace tavmesh
