/*
 * Parses repository rows in batches on worker threads and hands the results to a callback in the
 * order the rows were added. add fills a batch and send queues it twice: waiting_ feeds the
 * workers, while sent_ owns it and fixes the order. A worker marks a batch done, and the loading
 * thread then puts it from the head of sent_ and recycles it. The caller must end with finish, or
 * rows still in the line are lost.
 */
#include "server/store/RepositoryRowParser.h"

#include "discovery/ResourceDescriptionXMLParser.h"

#include <QAnyStringView>
#include <algorithm>
#include <pthread.h>

namespace tavmesh::server {

namespace {

// Batches sent to the threads and not yet put, for each thread: enough that none waits for the
// loading thread's puts, few enough that their rows' texts stay a few megabytes.
constexpr std::size_t kBatchesPerThread = 4;

unsigned parsingThreads() {
    // One processor is the loading thread's.
    const unsigned processors = std::thread::hardware_concurrency();
    // Eight processors give 3 threads, two give 1; one, or an unknown count reported as 0, gives
    // none, and rows are then parsed by the caller.
    return std::min(RepositoryRowParser::kMaxThreads, processors > 1 ? processors - 1 : 0);
}

} // namespace

RepositoryRowParser::RepositoryRowParser(Put put) : put_(std::move(put)), maxThreads_(parsingThreads()) {}

RepositoryRowParser::~RepositoryRowParser() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Workers leave even with batches waiting; the joins come before sent_ frees the batches they
    // may still be parsing.
    work_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void RepositoryRowParser::add(const QString& storeId, QByteArrayView uid, QByteArrayView user,
                              QByteArrayView description, std::chrono::milliseconds left) {
    if (!current_) {
        if (spare_.empty()) {
            current_ = std::make_unique<Batch>();
        } else {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    QByteArray& bytes = current_->bytes;
    const qsizetype at = bytes.size();
    bytes.append(uid).append(user).append(description);
    // Offsets, not pointers, because later appends may move the buffer. With 100 bytes held, a
    // 10-byte uid and a 5-byte user, the user starts at 110 and the description at 115.
    current_->rows.push_back(Batch::Row{storeId, at, uid.size(), at + uid.size(), user.size(),
                                        at + uid.size() + user.size(), description.size(), left});
    if (current_->rows.size() == kBatchRows) {
        send(false);
    }
}

void RepositoryRowParser::finish() {
    if (current_ && !current_->rows.empty()) {
        send(true);
    }
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (sent_.empty()) {
                return;
            }
        }
        putDone(true);
    }
}

void RepositoryRowParser::send(bool last) {
    // A last batch that no thread would run beside this one's work is parsed here.
    if (maxThreads_ == 0 || (last && threads_.empty())) {
        // Nothing has been sent in either case, so putting at once cannot overtake an earlier
        // batch.
        parse(*current_);
        put_(current_->parsed);
        current_->rows.clear();
        // Its room stays for the next rows.
        current_->bytes.resize(0);
        return;
    }
    // One thread starts per batch sent, up to the limit, so 512 rows start at most two.
    if (threads_.size() < maxThreads_) {
        threads_.emplace_back([this] { run(); });
        pthread_setname_np(threads_.back().native_handle(), kThreadName);
    }
    {
        std::lock_guard lock(mutex_);
        // The raw pointer is taken before the move empties current_; the batch itself stays in
        // place until it is put.
        waiting_.push_back(current_.get());
        sent_.push_back(std::move(current_));
    }
    work_.notify_one();
    // The rows already parsed are put while the threads parse the next ones; a full line waits.
    std::size_t sent = 0;
    {
        std::lock_guard lock(mutex_);
        sent = sent_.size();
    }
    // With 3 threads the loader blocks once 12 batches are in the line, and only until the head
    // one is done.
    putDone(sent >= kBatchesPerThread * maxThreads_);
}

void RepositoryRowParser::putDone(bool wait) {
    while (true) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            if (wait) {
                finished_.wait(lock, [this] { return sent_.empty() || sent_.front()->done; });
                // Only the first pass waits; later batches are put if they are already done.
                wait = false;
            }
            if (sent_.empty() || !sent_.front()->done) {
                return;
            }
            batch = std::move(sent_.front());
            sent_.pop_front();
        }
        // Called without the mutex, so workers can go on taking and finishing batches during a
        // slow put.
        put_(batch->parsed);
        batch->rows.clear();
        batch->bytes.resize(0);
        batch->done = false;
        spare_.push_back(std::move(batch));
    }
}

void RepositoryRowParser::run() {
    while (true) {
        Batch* batch = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) {
                return;
            }
            batch = waiting_.front();
            waiting_.pop_front();
        }
        parse(*batch);
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so a loader that sees it also sees the parsed rows.
            batch->done = true;
        }
        finished_.notify_one();
    }
}

void RepositoryRowParser::parse(Batch& batch) {
    ResourceDescriptionXMLParser parser;
    batch.parsed.clear();
    batch.parsed.reserve(batch.rows.size());
    const char* bytes = batch.bytes.constData();
    for (const Batch::Row& row : batch.rows) {
        // Added before any check, so a row that fails still reaches the callback, without a
        // registration. The storeId pointer leads into batch.rows, which must stay unchanged until
        // the put.
        Parsed& parsed = batch.parsed.emplace_back(Parsed{&row.storeId, std::nullopt, row.left});
        const QByteArrayView uid(bytes + row.uid, row.uidSize);
        // fromRawData copies nothing: the batch's bytes must outlast the parse.
        auto description = parser.loadResourceDescriptionFromXML(
            QByteArray::fromRawData(bytes + row.description, row.descriptionSize));
        if (!description || row.storeId.isEmpty() || uid.isEmpty()) {
            continue;
        }
        auto registration = MemoryRepositoryStore::prepare(
            description, QString::fromUtf8(QByteArrayView(bytes + row.user, row.userSize)));
        // The uid worked out from the description must match the row's own, or the row gets no
        // registration.
        if (QAnyStringView::equal(QUtf8StringView(uid), registration.uid)) {
            parsed.registration = std::move(registration);
        }
    }
}

} // namespace tavmesh::server
