// Servlet round trips on one thread against a loopback server, beside a bare libcurl POST loop to
// the same server: the cost of the channel (event-loop driving, slots, the wait) over the wire.
#include "core/ServletConnection.h"
#include "tests/support/TestHttpServer.cpp" // the scripted loopback server, header-only otherwise

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

namespace {

struct BenchMessage {
    QString msgID() const { return id; }
    void setMsgID(const QString& value) { id = value; }
    QByteArray encode() const { return body; }
    void clear() { body.clear(); }
    bool decode(const QByteArray& bytes) {
        body = bytes;
        return !bytes.isEmpty();
    }
    QString id;
    QByteArray body;
};

const QByteArray kRequest = QByteArray("<NetworkMessage><id>REQID_1</id><operation>Discover</operation>") +
                            QByteArray(300, 'x') + "</NetworkMessage>";

std::unique_ptr<tavmesh::test::TestHttpServer> startServer() {
    return tavmesh::test::TestHttpServer::startHttp(
        [](tavmesh::test::TestHttpServer::Exchange& ex) { ex.respond(200, ex.readBody()); });
}

void ServletRoundTrip(benchmark::State& state) {
    auto server = startServer();
    tavmesh::ServletConnection channel(server->url(QStringLiteral("/servlet")),
                                       QStringLiteral("ServletConnection"));
    auto request = std::make_shared<BenchMessage>();
    request->id = QStringLiteral("REQID_1");
    request->body = kRequest;
    auto response = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        if (!channel.sendRequest(request, response)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ServletRoundTrip)->UseRealTime();

size_t discard(char*, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(size * count, '\0');
    return size * count;
}

void BareCurlPost(benchmark::State& state) {
    auto server = startServer();
    const QByteArray url = server->url(QStringLiteral("/servlet")).toUtf8();
    CURL* curl = curl_easy_init();
    std::string sink;
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kRequest.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kRequest.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    for (auto _ : state) {
        sink.clear();
        if (curl_easy_perform(curl) != CURLE_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareCurlPost)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
