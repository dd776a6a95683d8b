#include "tests/server/PollReader.h"

#include <QtEndian>
#include <curl/curl.h>

namespace tavmesh::test {

PollReader::PollReader(const QString& url, const QByteArray& body) {
    thread_ = std::thread([this, url, body] { run(url, body); });
}

PollReader::~PollReader() {
    abort();
    thread_.join();
}

void PollReader::run(const QString& url, const QByteArray& body) {
    CURL* curl = curl_easy_init();
    const QByteArray urlBytes = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

size_t PollReader::collect(char* data, size_t size, size_t count, void* self) {
    auto* reader = static_cast<PollReader*>(self);
    std::lock_guard lock(reader->mutex_);
    reader->buffer_.append(data, qsizetype(size * count));
    ++reader->pieces_;
    while (reader->buffer_.size() >= 4) {
        const qsizetype length = qFromBigEndian<quint32>(reader->buffer_.constData());
        if (reader->buffer_.size() < 4 + length) {
            break;
        }
        reader->frames_.append(reader->buffer_.mid(4, length));
        reader->buffer_.remove(0, 4 + length);
    }
    reader->changed_.notify_all();
    return size * count;
}

int PollReader::progress(void* self, long long, long long, long long, long long) {
    return static_cast<PollReader*>(self)->aborted_.load() ? 1 : 0;
}

bool PollReader::waitForFrames(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count || ended_; });
    return frames_.size() >= count;
}

bool PollReader::waitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

void PollReader::abort() {
    aborted_.store(true);
}

QList<std::shared_ptr<NetworkMessageXml>> PollReader::messages() const {
    std::lock_guard lock(mutex_);
    QList<std::shared_ptr<NetworkMessageXml>> messages;
    for (const QByteArray& frame : frames_) {
        messages.append(NetworkMessageXml::create(frame));
    }
    return messages;
}

QByteArray PollReader::rest() const {
    std::lock_guard lock(mutex_);
    return buffer_;
}

int PollReader::pieceCount() const {
    std::lock_guard lock(mutex_);
    return pieces_;
}

bool PollReader::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

} // namespace tavmesh::test
