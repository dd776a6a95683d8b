#include "broker/PushedEventReader.h"

#include "broker/BrokerUtils.h"
#include "broker/TavTopicEvent.h"

#include <QString>
#include <array>
#include <mutex>
#include <optional>

namespace tavmesh {

namespace {

struct Kept {
    QByteArray text;
    // Never handed out: callers get copies. Null for a text that is not an event.
    std::shared_ptr<const TavTopicEvent> event;
};

struct KeptTexts {
    std::mutex mutex;
    std::array<Kept, PushedEventReader::kKeptTexts> texts;
    // Where the next text read is kept, over the earliest one.
    size_t next = 0;

    static KeptTexts& shared() {
        static KeptTexts* kept = new KeptTexts;
        return *kept;
    }
};

std::shared_ptr<TavTopicEvent> copyOf(const std::shared_ptr<const TavTopicEvent>& event) {
    return event ? event->copy() : nullptr;
}

} // namespace

std::shared_ptr<TavTopicEvent> PushedEventReader::read(const QByteArray& text) {
    const bool keep = !text.isEmpty() && text.size() <= kMaxKeptText;
    // A delivery thread is handed the pushes of a publication one after the other: the text it read
    // last needs no lock.
    thread_local Kept lastOnThread;
    if (keep && lastOnThread.text == text) {
        return copyOf(lastOnThread.event);
    }
    KeptTexts& kept = KeptTexts::shared();
    std::optional<std::shared_ptr<const TavTopicEvent>> found;
    if (keep) {
        std::lock_guard lock(kept.mutex);
        for (const Kept& k : kept.texts) {
            if (k.text == text) {
                found = k.event;
                break;
            }
        }
    }
    if (!found) {
        BrokerUtils reader;
        found = reader.loadTavEventFromXMLString(QString::fromUtf8(text));
        if (keep) {
            std::lock_guard lock(kept.mutex);
            kept.texts[kept.next] = {text, *found};
            kept.next = (kept.next + 1) % kept.texts.size();
        }
    }
    if (keep) {
        // A copy of its own: the threads that deliver one publication's pushes at once would
        // otherwise all take the one shared event's lock for each copy they make of it.
        lastOnThread = {text, copyOf(*found)};
    }
    return copyOf(*found);
}

} // namespace tavmesh
