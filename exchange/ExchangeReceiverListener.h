#pragma once

#include <memory>
#include <optional>

namespace tavmesh {

class ExchangeSessionMutable;

// How the application follows the transfers a receiver takes. Every operation is optional and gets
// the session of the transfer itself (none where the session is unknown). `exchangeDoAccept` runs on
// the thread that delivers the offer; the others are posted to the main thread in order, and the
// receiver does not wait for them.
class ExchangeReceiverListener {
public:
    virtual ~ExchangeReceiverListener() = default;

    // A block, a finish or a cancellation was answered with "error".
    virtual void exchangeRcvAborted(const std::shared_ptr<ExchangeSessionMutable>&) {}
    // An offer arrived and its local file is ready: true accepts it. Nothing (the default) accepts.
    virtual std::optional<bool> exchangeDoAccept(const std::shared_ptr<ExchangeSessionMutable>&) {
        return std::nullopt;
    }
    // A block was written.
    virtual void exchangeBlockReceived(const std::shared_ptr<ExchangeSessionMutable>&) {}
    virtual void exchangeRcvCompleted(const std::shared_ptr<ExchangeSessionMutable>&) {}
    // The sender cancelled the transfer.
    virtual void exchangeRcvInterrupted(const std::shared_ptr<ExchangeSessionMutable>&) {}
};

} // namespace tavmesh
