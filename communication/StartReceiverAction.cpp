/*
 * Opens one receiver on request: the constructors settle the proxy address and fetch the
 * communication manager, and execute() hands the same arguments to the manager's plain or
 * streaming factory. The listener hears from this class only on success; a missing manager or an
 * empty receiver shows in the false result alone.
 */
#include "communication/StartReceiverAction.h"

#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "core/Tavmesh.h"

namespace tavmesh {

namespace {
// With no facade the setting is a null string, so a plain receiver gets a null address and a
// streaming one just "St"; a setting of "p" gives "p" and "pSt".
QString proxySetting(bool streaming) {
    const auto facade = Tavmesh::instance();
    const QString proxy = facade ? facade->proxy() : QString();
    return streaming ? proxy + QLatin1String(StartReceiverAction::kStreamingSuffix) : proxy;
}
} // namespace

StartReceiverAction::StartReceiverAction(const std::shared_ptr<TAVURL>& sourceID,
                                         const std::shared_ptr<CommunicationMode>& mode,
                                         const std::shared_ptr<CommunicationOptions>& options,
                                         const std::weak_ptr<ReceiverListener>& listener, bool isStreaming)
    : StartReceiverAction(sourceID, proxySetting(isStreaming), mode, options, listener, isStreaming) {}

StartReceiverAction::StartReceiverAction(const std::shared_ptr<TAVURL>& sourceID, const QString& proxyAddress,
                                         const std::shared_ptr<CommunicationMode>& mode,
                                         const std::shared_ptr<CommunicationOptions>& options,
                                         const std::weak_ptr<ReceiverListener>& listener, bool isStreaming)
    : _sourceID(sourceID), _proxyAddress(proxyAddress), _connectionPref(mode), _options(options),
      _receiverListener(listener), _commMng(CommunicationManager::fromFacade()), _isStreaming(isStreaming) {}

bool StartReceiverAction::execute() {
    if (!_commMng) {
        return false;
    }
    const std::shared_ptr<TavReceiver> receiver =
        _isStreaming ? _commMng->createStReceiverWithTAVURL(_sourceID, _proxyAddress, _connectionPref, _options,
                                                            _receiverListener)
                     : _commMng->createReceiverWithTAVURL(_sourceID, _proxyAddress, _connectionPref, _options,
                                                          _receiverListener);
    if (!receiver) {
        return false;
    }
    // The listener may have gone since the action was built; nobody is told then, and the result
    // is still true because the receiver exists.
    if (const auto listener = _receiverListener.lock()) {
        listener->newStatus(CommStatus::kSuccess, receiver);
    }
    return true;
}

} // namespace tavmesh
