#pragma once

#include "communication/AdaptationAction.h"
#include "communication/CommunicationOptions.h"
#include "communication/ReceiverListener.h"
#include "core/CommunicationMode.h"
#include "core/TAVURL.h"

#include <QString>
#include <memory>

namespace tavmesh {

class CommunicationManager;

// Creates a receiver, plain or streaming, through the communication manager, and tells its listener
// the receiver it got (status 0) once it is up. The listener is held without being owned, and so
// is the receiver, which the manager's registry keeps.
class StartReceiverAction : public AdaptationAction {
public:
    static constexpr const char* kStreamingSuffix = "St";

    // The proxy address is the facade's proxy setting, followed by "St" for a streaming receiver.
    StartReceiverAction(const std::shared_ptr<TAVURL>& sourceID, const std::shared_ptr<CommunicationMode>& mode,
                        const std::shared_ptr<CommunicationOptions>& options,
                        const std::weak_ptr<ReceiverListener>& listener, bool isStreaming);
    StartReceiverAction(const std::shared_ptr<TAVURL>& sourceID, const QString& proxyAddress,
                        const std::shared_ptr<CommunicationMode>& mode,
                        const std::shared_ptr<CommunicationOptions>& options,
                        const std::weak_ptr<ReceiverListener>& listener, bool isStreaming);

    bool execute() override;
    QString proxyAddress() const { return _proxyAddress; }
    bool isStreaming() const { return _isStreaming; }

private:
    const std::shared_ptr<TAVURL> _sourceID;
    const QString _proxyAddress;
    const std::shared_ptr<CommunicationMode> _connectionPref;
    const std::shared_ptr<CommunicationOptions> _options;
    const std::weak_ptr<ReceiverListener> _receiverListener;
    const std::shared_ptr<CommunicationManager> _commMng;
    const bool _isStreaming;
};

} // namespace tavmesh
