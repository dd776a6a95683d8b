/*
 * Starts the given receiver and reports to its listener only after the start succeeded; without a
 * receiver, or when the start fails, nothing is reported.
 */
#include "communication/RestartReceiverAction.h"

#include "communication/CommStatus.h"
#include "communication/TavReceiver.h"

namespace tavmesh {

bool RestartReceiverAction::execute() {
    if (!_receiver || _receiver->startReceiver() != CommStatus::kSuccess) {
        return false;
    }
    if (const auto listener = _receiver->getListner().lock()) {
        listener->newStatus(CommStatus::kSuccess, _receiver);
    }
    return true;
}

} // namespace tavmesh
