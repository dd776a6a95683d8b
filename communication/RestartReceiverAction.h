#pragma once

#include "communication/AdaptationAction.h"

#include <memory>

namespace tavmesh {

class TavReceiver;

// Starts an existing receiver again (one already started succeeds at once) and tells its listener
// (status 0) once it is up. The action owns the receiver.
class RestartReceiverAction : public AdaptationAction {
public:
    explicit RestartReceiverAction(std::shared_ptr<TavReceiver> receiver) : _receiver(std::move(receiver)) {}

    bool execute() override;

private:
    const std::shared_ptr<TavReceiver> _receiver;
};

} // namespace tavmesh
