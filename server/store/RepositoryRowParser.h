#pragma once

#include "server/store/MemoryRepositoryStore.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavmesh::server {

// The rows of the repository's file turned into registrations (a description parsed, its keys and
// bytes worked out) on a few threads beside the one that reads the file, and handed back to it in
// the file's order, for it to put them into memory. The descriptions and their texts are made, and
// their memory first touched, on those threads. A row's bytes are copied into its batch (the file's
// own last only until the next step); a batch goes to the threads once full. Until the first batch
// is full no thread is started: a small file is parsed where it is read.
class RepositoryRowParser {
public:
    // A row as the load puts it back; no registration when the row does not read as the entry of its uid.
    struct Parsed {
        // The row's, good for the put: the threads leave the text's count alone.
        const QString* storeId;
        std::optional<MemoryRepositoryStore::Registration> registration;
        std::chrono::milliseconds left{0};
    };
    // The rows may be taken from.
    using Put = std::function<void(std::vector<Parsed>&)>;

    static constexpr std::size_t kBatchRows = 256;
    // Threads that parse at most, whatever the processors.
    static constexpr unsigned kMaxThreads = 3;
    static constexpr const char* kThreadName = "repo load";

    // Hands the parsed rows, a batch at a time in the order added, to put, on the thread that adds them.
    explicit RepositoryRowParser(Put put);
    // Joins the threads; rows not finished are dropped.
    ~RepositoryRowParser();
    RepositoryRowParser(const RepositoryRowParser&) = delete;
    RepositoryRowParser& operator=(const RepositoryRowParser&) = delete;

    // A row of the file, whose lease has `left` to run; the batches parsed before may be put meanwhile.
    void add(const QString& storeId, QByteArrayView uid, QByteArrayView user, QByteArrayView description,
             std::chrono::milliseconds left);
    // Puts every row added.
    void finish();

private:
    struct Batch {
        struct Row {
            QString storeId;
            qsizetype uid;
            qsizetype uidSize;
            qsizetype user;
            qsizetype userSize;
            qsizetype description;
            qsizetype descriptionSize;
            std::chrono::milliseconds left;
        };
        std::vector<Row> rows;
        // Every row's texts, one after the other.
        QByteArray bytes;
        std::vector<Parsed> parsed;
        bool done = false;
    };

    static void parse(Batch& batch);
    void run();
    // Hands over the batches at the head of the line that are done (waiting for the first when
    // wait), and takes them back for new rows.
    void putDone(bool wait);
    // Sends the batch under way to the threads, or parses and puts it here when there are none (or
    // none yet and it is the last).
    void send(bool last);

    const Put put_;
    const unsigned maxThreads_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    // Sent and not yet put, in the file's order; those not yet taken by a thread are in waiting_.
    std::deque<std::unique_ptr<Batch>> sent_;
    std::deque<Batch*> waiting_;
    bool stopping_ = false;

    // The loading thread's own.
    std::unique_ptr<Batch> current_;
    std::vector<std::unique_ptr<Batch>> spare_;
    std::vector<std::thread> threads_;
};

} // namespace tavmesh::server
