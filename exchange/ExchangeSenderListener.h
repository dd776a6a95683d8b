#pragma once

#include <memory>

namespace tavmesh {

class ExchangeSessionMutable;

// How the application follows a transfer it sends. Every operation is optional (the defaults do
// nothing) and gets the session of the transfer itself. An ExchangeSender calls them on the main
// thread and waits until each has returned.
class ExchangeSenderListener {
public:
    virtual ~ExchangeSenderListener() = default;

    // The transfer stopped on a failure: no reply to the offer, a block got no reply or "error", the
    // finish failed, or a cancellation was not confirmed.
    virtual void exchangeSndAborted(const std::shared_ptr<ExchangeSessionMutable>&) {}
    virtual void exchangeRefused(const std::shared_ptr<ExchangeSessionMutable>&) {}
    // The session identifier is set.
    virtual void exchangeAccepted(const std::shared_ptr<ExchangeSessionMutable>&) {}
    // A cancellation was delivered and confirmed.
    virtual void exchangeSndInterrupted(const std::shared_ptr<ExchangeSessionMutable>&) {}
    // A block was acknowledged; lastBlock() holds its number.
    virtual void exchangeBlockSent(const std::shared_ptr<ExchangeSessionMutable>&) {}
    virtual void exchangeSndCompleted(const std::shared_ptr<ExchangeSessionMutable>&) {}
};

} // namespace tavmesh
