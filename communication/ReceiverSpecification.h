#pragma once

#include "communication/CommunicationOptions.h"
#include "communication/ReceiverListener.h"
#include "core/CommunicationMode.h"
#include "core/TAVURL.h"

#include <QString>
#include <memory>

namespace tavmesh {

class TavReceiver;

// What it takes to make a receiver, as one record. Nothing in the middleware creates one.
struct ReceiverSpecification {
    int adaptationType = 0;
    std::shared_ptr<TAVURL> sourceID;
    std::shared_ptr<CommunicationOptions> options;
    std::shared_ptr<CommunicationMode> connectionPref;
    QString proxyAddress;
    std::weak_ptr<ReceiverListener> listener;
    std::shared_ptr<TavReceiver> receiver;
};

} // namespace tavmesh
