/*
 * Exercises the notification centre through its public interface: matching by name and sender,
 * user information, token lifetime, changes during delivery and posting from several threads.
 * Observers append to a local list or raise a counter that the test then compares, which works
 * without waiting because delivery is synchronous. The tokens are kept in variables, since a
 * dropped token removes its observer at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications/NotificationCenter.h"

using namespace zelk::platform;

TEST(NotificationCenter, DeliversToObserversOfTheNameAndSenderOnly) {
    NotificationCenter center;
    // Just the addresses matter; two separate variables give two distinct senders, whatever their
    // equal values.
    const int senderA = 0, senderB = 0;
    std::vector<std::string> calls;
    auto record = [&](const std::string& who) {
        // who is copied because the parameter is gone when the observer runs; the list and the
        // senders belong to the test and are captured by reference.
        return [&, who](const Notification& n) {
            calls.push_back(who + ":" + n.name + (n.object == &senderA ? "@A" : n.object == &senderB ? "@B" : "@-"));
        };
    };
    auto any = center.addObserver("VPNProtocolDidChangeNotification", nullptr, record("any"));
    auto onlyA = center.addObserver("VPNProtocolDidChangeNotification", &senderA, record("onlyA"));
    auto other = center.addObserver("SidebarController.ReloadFavorites", nullptr, record("other"));

    center.post("VPNProtocolDidChangeNotification");
    center.post("VPNProtocolDidChangeNotification", &senderA);
    center.post("VPNProtocolDidChangeNotification", &senderB);
    center.post("Unobserved", &senderA);
    center.post("SidebarController.ReloadFavorites", &senderB);

    EXPECT_EQ(calls, (std::vector<std::string>{
                         "any:VPNProtocolDidChangeNotification@-",
                         "any:VPNProtocolDidChangeNotification@A",
                         "onlyA:VPNProtocolDidChangeNotification@A",
                         "any:VPNProtocolDidChangeNotification@B",
                         "other:SidebarController.ReloadFavorites@B",
                     }));
}

TEST(NotificationCenter, UserInfoReachesTheObserverAndTheDefaultCenterIsShared) {
    EXPECT_EQ(NotificationCenter::defaultCenter().get(), NotificationCenter::defaultCenter().get());
    auto& center = *NotificationCenter::defaultCenter();
    std::optional<Notification> seen;
    // The copy in seen keeps the user information after the post has returned.
    auto observation = center.addObserver("Info", nullptr, [&](const Notification& n) { seen = n; });
    center.post("Info", nullptr, {{"count", 3}, {"name", std::string("x")}});
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::any_cast<int>(seen->userInfo.at("count")), 3);
    EXPECT_EQ(std::any_cast<std::string>(seen->userInfo.at("name")), "x");
    seen.reset();
    center.post(Notification{.name = "Info"});
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->userInfo.empty());
}

TEST(NotificationCenter, TokensRemoveObservers) {
    auto center = std::make_unique<NotificationCenter>();
    int calls = 0;
    {
        auto scoped = center->addObserver("N", nullptr, [&](const Notification&) { ++calls; });
        center->post("N");
    }
    center->post("N");
    EXPECT_EQ(calls, 1);

    auto explicitly = center->addObserver("N", nullptr, [&](const Notification&) { ++calls; });
    center->removeObserver(explicitly);
    EXPECT_FALSE(explicitly.isValid());
    center->post("N");
    EXPECT_EQ(calls, 1);

    // Moving keeps one registration; reassigning removes the old one.
    auto first = center->addObserver("N", nullptr, [&](const Notification&) { calls += 10; });
    // The registration moves along, so destroying the emptied first removes nothing. One observer
    // adds 10, from 1 to 11.
    NotificationObservation moved = std::move(first);
    center->post("N");
    EXPECT_EQ(calls, 11);
    // The right side registers the new observer first, then the assignment removes the old one.
    // Just 100 is added, from 11 to 111.
    moved = center->addObserver("N", nullptr, [&](const Notification&) { calls += 100; });
    center->post("N");
    EXPECT_EQ(calls, 111);

    // A token may outlive its centre.
    center.reset();
    // The state died with the centre, so the weak pointers in the token find nothing to remove.
    moved.invalidate();
}

TEST(NotificationCenter, ObserversMayChangeRegistrationsDuringDelivery) {
    NotificationCenter center;
    std::vector<std::string> calls;
    NotificationObservation self, victim, added;
    self = center.addObserver("N", nullptr, [&](const Notification&) {
        calls.push_back("self");
        // The running post holds its own reference to this entry, so the lambda is not destroyed
        // under itself.
        self.invalidate();    // removes itself while running
        // victim is already in the copied list of this post; its cleared active flag keeps it from
        // being called.
        victim.invalidate();  // a later observer of this very post
        added = center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("added"); });
        center.post("Nested");  // posting from inside an observer
    });
    victim = center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("victim"); });
    auto nested = center.addObserver("Nested", nullptr, [&](const Notification&) { calls.push_back("nested"); });

    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "nested"}));
    calls.clear();
    // self and victim are gone, so the observer added in the first post is the one left.
    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
}

TEST(NotificationCenter, PostsFromSeveralThreadsReachEveryObserver) {
    constexpr int kThreads = 8;
    constexpr int kPosts = 500;
    NotificationCenter center;
    std::atomic<int> total{0};
    // Sized once and not resized, since atomics cannot be moved; the element addresses also serve
    // as senders.
    std::vector<std::atomic<int>> perSender(kThreads);
    std::vector<NotificationObservation> observations;
    observations.push_back(center.addObserver("Tick", nullptr, [&](const Notification&) { ++total; }));
    for (int t = 0; t < kThreads; ++t) {
        observations.push_back(
            center.addObserver("Tick", &perSender[t], [&, t](const Notification&) { ++perSender[t]; }));
    }

    std::atomic<bool> done{false};
    std::thread churn([&] {  // observers come and go while others post
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            auto transient = center.addObserver("Tick", nullptr, [](const Notification&) {});
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) center.post("Tick", &perSender[t]);
        });
    }
    for (auto& poster : posters) poster.join();
    done = true;
    churn.join();

    // Eight threads of 500 posts make 4000 calls for the observer of all senders and 500 for each
    // one bound to a single sender.
    EXPECT_EQ(total.load(), kThreads * kPosts);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perSender[t].load(), kPosts) << t;
}
