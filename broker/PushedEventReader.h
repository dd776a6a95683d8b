#pragma once

#include <QByteArray>
#include <memory>

namespace tavmesh {

class TavTopicEvent;

// The events of pushed texts, each text read once for every notifier of the process: a publication
// pushed to many broker names of one device brings each of them the same event text, several at
// once on the delivery threads. The last texts read are kept with their events (or with nothing,
// for a text that is not an event); each caller gets an event of its own, so that what one listener
// changes in it no other sees.
//
// Threads: any; each thread also keeps the last text it read itself. Locks: one mutex of the
// process, a leaf, held to look a text up and to keep it, never while a text is read or an event
// copied.
class PushedEventReader {
public:
    // Texts kept, the latest read.
    static constexpr int kKeptTexts = 8;
    // A longer text is read each time rather than kept.
    static constexpr qsizetype kMaxKeptText = 64 * 1024;

    // The event of the UTF-8 text, as BrokerUtils reads it; nothing when it is not an event.
    static std::shared_ptr<TavTopicEvent> read(const QByteArray& text);
};

} // namespace tavmesh
