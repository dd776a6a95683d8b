#pragma once

#include "server/store/MemoryRepositoryStore.h"
#include "server/store/SqliteRepositoryStore.h"

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace tavmesh::test {

// Stores over one file, each with a memory store on its own steady clock, all on one wall clock.
class RepositoryFileFixture : public ::testing::Test {
protected:
    std::shared_ptr<server::RepositoryStore> open() {
        steady = server::MemoryRepositoryStore::TimePoint(std::chrono::hours(1));
        return server::SqliteRepositoryStore::open(
            path(), std::make_shared<server::MemoryRepositoryStore>([this] { return steady; }),
            [this] { return wall; });
    }
    QString path() const {
        return QDir(dir.path()).filePath(QString::fromLatin1(server::SqliteRepositoryStore::kFileName));
    }
    void advance(std::chrono::milliseconds by) {
        steady += by;
        wall += by;
    }

    QTemporaryDir dir;
    std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
    server::MemoryRepositoryStore::TimePoint steady;
};

} // namespace tavmesh::test
