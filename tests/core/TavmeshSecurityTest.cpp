#include "core/SecurityManager.h"
#include "core/Tavmesh.h"
#include "tests/support/FakeKeyStore.h"

#include <gtest/gtest.h>

using namespace tavmesh;

// With nothing installed in its slot, the facade hands out the core's own security manager.
TEST(TavmeshSecurity, HandsOutTheCoreSecurityManager) {
    platform::KeyStore::setShared(std::make_shared<test::FakeKeyStore>());
    ASSERT_NE(Tavmesh::instance()->securityManager(), nullptr);
    EXPECT_EQ(SecurityManager::fromFacade(), SecurityManager::instance());
}
