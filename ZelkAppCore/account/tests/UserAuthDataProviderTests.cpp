/*
 * Checks that the token provider passes writes on to the database and then tells its observers
 * what the database holds, not what the caller passed in. The observer records each notification,
 * so the tests can compare both the number and the content. One test covers normal, unusable and
 * cleared pairs, the other a write whose commit fails.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"

using namespace zelk::core;
using zelk::core::testing::StoreFixture;

namespace {

struct Observer final : UserAuthDataObserverDelegate {
    void userAuthDataDidChange(const std::optional<UserAuthData>& data) override { seen.push_back(data); }
    std::vector<std::optional<UserAuthData>> seen;
};

// Implements no observer interface; it shows that the list accepts such an object and that
// notifying passes over it.
struct Bystander {
    virtual ~Bystander() = default;
};

class UserAuthDataProviderTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        provider = std::make_shared<UserAuthDataProvider>(db);
    }
    UserAuthDataProvider::Ptr provider;
};

TEST_F(UserAuthDataProviderTest, ObserversGetWhatTheStoreHoldsAndNoneAfterClearing) {
    auto observer = std::make_shared<Observer>();
    auto released = std::make_shared<Observer>();
    auto bystander = std::make_shared<Bystander>();
    provider->userAuthDataObserver().add(observer);
    provider->userAuthDataObserver().add(released);
    provider->userAuthDataObserver().add(bystander);
    // Once the strong pointer is reset, this one expires only if the list holds no ownership of
    // its own.
    std::weak_ptr<Observer> weakReleased = released;
    released.reset();

    const UserAuthData pair{"access-AAA", "renew-AAA", std::nullopt};
    provider->setUserAuthData(pair);
    EXPECT_EQ(provider->userAuthData(), pair);
    EXPECT_EQ(db->userAuthData(), pair) << "the provider keeps no copy of its own";
    // The two left are the observer and the bystander.
    EXPECT_EQ(provider->userAuthDataObserver().count(), 2u) << "the released observer was dropped";

    // A pair the store reads as unusable reaches the observers as none.
    provider->setUserAuthData(UserAuthData{"", "renew-BBB", std::nullopt});
    provider->clearAuthData();
    EXPECT_FALSE(provider->userAuthData());
    EXPECT_EQ(count(AuthData::className), 0u);
    // One notification for each call: the valid pair, the unusable pair as none, and the clearing
    // as none.
    ASSERT_EQ(observer->seen.size(), 3u);
    EXPECT_EQ(observer->seen[0], pair);
    EXPECT_FALSE(observer->seen[1]);
    EXPECT_FALSE(observer->seen[2]);
    EXPECT_TRUE(weakReleased.expired());
}

TEST_F(UserAuthDataProviderTest, ObserversAreToldEvenWhenTheStoreRefusesTheWrite) {
    auto observer = std::make_shared<Observer>();
    provider->userAuthDataObserver().add(observer);
    const UserAuthData kept{"access-CCC", "renew-CCC", std::nullopt};
    provider->setUserAuthData(kept);
    zelk::platform::ObjectStoreFaults::failCommit();
    provider->setUserAuthData(UserAuthData{"access-DDD", "renew-DDD", std::nullopt});
    ASSERT_EQ(observer->seen.size(), 2u);
    // The second notification carries the old pair, because the value is read back from the store
    // after the failed commit.
    EXPECT_EQ(observer->seen[1], kept);
}

}  // namespace
