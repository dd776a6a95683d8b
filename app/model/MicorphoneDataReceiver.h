#pragma once

#include <QByteArray>

namespace sondrel {

// Receives the captured voice, one frame of 160 A-law bytes at a time, on the capture queue's
// thread, in capture order.
class MicorphoneDataReceiver {
public:
    virtual ~MicorphoneDataReceiver() = default;
    virtual void microphoneDidReceiveData(const QByteArray& frame) = 0;
};

} // namespace sondrel
