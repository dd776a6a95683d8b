#include "platform/net/ThreadPost.h"

#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <unordered_map>

namespace tavmesh::platform {

namespace {

// One target object per thread, living in that thread, so that a queued call reaches its loop even
// when posted before the loop runs. It goes when the thread finishes.
std::mutex& targetsMutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<QThread*, QObject*>& targets() {
    static std::unordered_map<QThread*, QObject*> map;
    return map;
}

QObject* targetFor(QThread* thread) {
    std::lock_guard lock(targetsMutex());
    auto it = targets().find(thread);
    if (it != targets().end()) {
        return it->second;
    }
    if (thread->isFinished()) {
        return nullptr;
    }
    auto* target = new QObject;
    target->moveToThread(thread);
    targets()[thread] = target;
    QObject::connect(
        thread, &QThread::finished, target,
        [thread] {
            QObject* gone = nullptr;
            {
                std::lock_guard innerLock(targetsMutex());
                auto found = targets().find(thread);
                if (found != targets().end()) {
                    gone = found->second;
                    targets().erase(found);
                }
            }
            delete gone;
        },
        Qt::DirectConnection);
    return target;
}

} // namespace

bool postToThread(QThread* thread, std::function<void()> fn) {
    if (thread == nullptr) {
        return false;
    }
    QObject* target = targetFor(thread);
    if (target == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

} // namespace tavmesh::platform
