/*
 * Declares the abstract factory through which services obtain receivers and senders, plain or
 * streaming, and look up a receiver by its address. Callers depend only on this interface, and an
 * implementation must override every overload before it can be instantiated. Endpoints come back
 * as shared pointers, so a caller shares ownership and has to test for null before use. Listeners
 * go in as weak pointers, so passing one does not keep it alive.
 */
#pragma once

#include "communication/CommunicationOptions.h"
#include "communication/ReceiverListener.h"
#include "communication/SenderListener.h"
#include "core/CommunicationMode.h"
#include "core/TAVURL.h"

#include <QList>
#include <QString>
#include <memory>

namespace tavmesh {

// Forward declarations suffice because the endpoints appear only inside shared pointers in these
// signatures; code that calls methods on an endpoint must include its header itself.
class TavReceiver;
class TavSender;

// The communication manager as the services see it: it makes the endpoints. Every operation gives
// exactly what the endpoint's creation gives: nothing when the endpoint could not start.
class CommunicationInterface {
public:
    // Virtual, so that deleting an implementation through a pointer to this interface runs its own
    // destructor.
    virtual ~CommunicationInterface() = default;

    // The overloads of this name are told apart by argument count: five with an explicit proxy
    // address, four without. A null result carries no reason, since the CommStatus codes have no
    // place in the return type. The listener must be owned elsewhere: a shared pointer made in the
    // call expression itself converts to the weak one, but the object is gone once the full
    // expression ends.
    virtual std::shared_ptr<TavReceiver> createReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                                  const QString& proxyAddress,
                                                                  const std::shared_ptr<CommunicationMode>& mode,
                                                                  const std::shared_ptr<CommunicationOptions>& options,
                                                                  const std::weak_ptr<ReceiverListener>& listener) = 0;
    // With the manager's default proxy address.
    virtual std::shared_ptr<TavReceiver> createReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                                  const std::shared_ptr<CommunicationMode>& mode,
                                                                  const std::shared_ptr<CommunicationOptions>& options,
                                                                  const std::weak_ptr<ReceiverListener>& listener) = 0;
    // Takes a single destination. Both overloads have five parameters, so the type of the second
    // argument alone selects between them; a bare {} there would fit either and not compile.
    virtual std::shared_ptr<TavSender> createSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                        const std::shared_ptr<TAVURL>& destination,
                                                        const std::shared_ptr<CommunicationMode>& mode,
                                                        const std::shared_ptr<CommunicationOptions>& options,
                                                        const std::weak_ptr<SenderListener>& listener) = 0;
    // Takes several destinations in one list for a single sender. A class that overrides just one
    // overload of a name hides the others from callers using that class directly, so
    // implementations should declare them together.
    virtual std::shared_ptr<TavSender> createSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                        const QList<std::shared_ptr<TAVURL>>& destinations,
                                                        const std::shared_ptr<CommunicationMode>& mode,
                                                        const std::shared_ptr<CommunicationOptions>& options,
                                                        const std::weak_ptr<SenderListener>& listener) = 0;
    // The registered receiver of that address, or nothing.
    virtual std::shared_ptr<TavReceiver> getTavReceiverFromSourceID(const std::shared_ptr<TAVURL>& address) = 0;
    // A started streaming receiver on the default proxy address with "St" appended.
    virtual std::shared_ptr<TavReceiver> createStReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                                    const std::shared_ptr<CommunicationMode>& mode,
                                                                    const std::shared_ptr<CommunicationOptions>& options,
                                                                    const std::weak_ptr<ReceiverListener>& listener) = 0;
    // A started streaming receiver on the given streaming proxy address.
    virtual std::shared_ptr<TavReceiver> createStReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                                    const QString& proxyAddress,
                                                                    const std::shared_ptr<CommunicationMode>& mode,
                                                                    const std::shared_ptr<CommunicationOptions>& options,
                                                                    const std::weak_ptr<ReceiverListener>& listener) = 0;
    // A streaming sender bound to that streaming proxy address; its destinations are added later.
    virtual std::shared_ptr<TavSender> createStSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                          const std::shared_ptr<CommunicationMode>& mode,
                                                          const std::shared_ptr<CommunicationOptions>& options,
                                                          const QString& proxyAddress,
                                                          const std::weak_ptr<SenderListener>& listener) = 0;
};

} // namespace tavmesh
