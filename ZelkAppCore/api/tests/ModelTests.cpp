/*
 * Tests the small value types and helpers of the core: locations, lengths, IP address checks, weak
 * listener containers, digests and random text. Most checks compare a result with a fixed answer.
 * Two go further: one exits a child process while threads still use the certificate and address
 * checks, and one changes a container from inside its own notification.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/CertificatePinning.h"
#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/Digest.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/Location.h"
#include "ZelkAppCore/api/WeakDelegatesContainer.h"

using namespace zelk::core;

// ---------------------------------------------------------------------------
// Locations, lengths, addresses

TEST(LocationTest, DefaultsCodingAndRecords) {
    // No item at all gives the fallback position, whereas an item without coordinates gives 0, 0;
    // the two must not be mixed up.
    EXPECT_EQ(Location::mapModel(std::nullopt), (Location{37.647275, -84.553558}));
    EXPECT_EQ(Location::mapModel(LocationItem{}), (Location{0, 0}));
    EXPECT_EQ(Location::mapModel(LocationItem{1.5, -2.5}), (Location{1.5, -2.5}));

    // Whole numbers are accepted as coordinates, but a missing key or a number written as text is
    // an error.
    EXPECT_EQ(JSONCodable::decodeString<Location>(R"({"lat": 1, "lng": 2})", false), (Location{1.0, 2.0}));
    EXPECT_THROW(JSONCodable::decodeString<Location>(R"({"lat": 1.5})", false), JSONCodable::DecodeError);
    EXPECT_THROW(JSONCodable::decodeString<Location>(R"({"lat": "1", "lng": 2})", false), JSONCodable::DecodeError);
    const auto encoded = JSONCodable::encode(Location{1.5, 2.25});
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), R"({"lat":1.5,"lng":2.25})");
}

TEST(LengthTest, ConversionsAndUnitsByRawValue) {
    // A unit's raw value is its length in metres, so one mile is 1609.344 / 1000 = 1.609344
    // kilometres. The comparison allows for floating-point rounding.
    EXPECT_DOUBLE_EQ(Length(1, LengthUnit::mile).to(LengthUnit::kilometer).value, 1.609344);
    EXPECT_DOUBLE_EQ(Length(1, LengthUnit::league).to(LengthUnit::mile).value, 3);
    EXPECT_DOUBLE_EQ(Length(1, LengthUnit::parsec).to(LengthUnit::kilometer).value, 3.085677581306e13);
    // Converting to the same unit must return the value exactly, hence the strict comparison.
    EXPECT_EQ(Length(2.5, LengthUnit::foot).to(LengthUnit::foot).value, 2.5);
    EXPECT_EQ(Length(1, LengthUnit::mile).to(LengthUnit::kilometer).unit, LengthUnit::kilometer);

    EXPECT_EQ(lengthUnit(1609.344), LengthUnit::mile);
    EXPECT_EQ(lengthUnit(0.3048), LengthUnit::foot);
    // The lookup wants the exact raw value: 1609.3 is close to a mile but matches nothing, and
    // neither does NaN, which equals no number.
    EXPECT_FALSE(lengthUnit(1609.3));
    EXPECT_FALSE(lengthUnit(0.30480001));
    EXPECT_FALSE(lengthUnit(NAN));
    EXPECT_EQ(rawValue(LengthUnit::fathom), 1.8288);
}

TEST(IPValidatorTest, Table) {
    // Besides plain bad ranges, the table refuses leading zeros, too few or too many parts,
    // surrounding white space and an IPv6 zone suffix. An IPv4 address embedded in IPv6 form is
    // accepted.
    const std::pair<const char*, bool> cases[] = {
        {"192.168.0.1", true},  {"255.255.255.255", true},
        {"0.0.0.0", true},      {"256.1.1.1", false},
        {"01.2.3.4", false},    {"1.2.3", false},
        {"1.2.3.4.5", false},   {" 1.2.3.4", false},
        {"1.2.3.4 ", false},    {"::1", true},
        {"2001:db8::1", true},  {"::ffff:1.2.3.4", true},
        {"fe80::1%en0", false}, {"", false},
        {"abc", false},         {"1.2.3.4\n", false},
    };
    for (const auto& [ip, valid] : cases) EXPECT_EQ(IPValidator::validate(ip), valid) << "'" << ip << "'";
}

// A server's certificate is checked and its answer decoded on the transfer thread, which
// goes on while the process exits: what they read must outlive the exit's clean-up.
TEST(AtExitTest, CheckingAServerWhileTheProcessExitsDoesNotCrashIt) {
    // The block runs in a child process, so a crash there shows up as a failed exit status instead
    // of ending the test binary. The loop waits for 100 rounds so that the threads are busy when
    // exit begins destroying static objects.
    EXPECT_EXIT(
        {
            std::atomic<int> rounds{0};
            for (int i = 0; i < 4; ++i) {
                // The threads are detached and never stop, so they keep running during the exit.
                // Capturing rounds by reference is fine because std::exit does not unwind the
                // stack that holds it.
                std::thread([&rounds] {
                    for (;;) {
                        SSLCertificateValidator::loadCertificates(*bundle(),
                                                                  URLRequestVerifier::pinnedCertificateNames());
                        IPValidator::validate("192.0.2.1");
                        ++rounds;
                    }
                }).detach();
            }
            while (rounds < 100) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Weak delegate containers

namespace {
class Listener {
public:
    virtual ~Listener() = default;
    virtual void told(std::vector<int>& log) = 0;
};
// Writes its number to the log when told, so the log shows both who was notified and in what
// order.
class Numbered final : public Listener {
public:
    explicit Numbered(int number) : n(number) {}
    void told(std::vector<int>& log) override { log.push_back(n); }
    bool operator==(const Numbered&) const { return true; }  // every one equal: identity must decide
    int n;
};
// Has no relation to Listener, so the container can hold it but has nothing to call on it. The
// virtual destructor makes it polymorphic, which a dynamic_cast needs.
class Stranger {
public:
    virtual ~Stranger() = default;
};
}  // namespace

TEST(WeakDelegatesContainerTest, OrderIdentityAndReleasedListeners) {
    WeakDelegatesContainer<Listener> container;
    std::vector<int> log;
    // Clears the log first and returns a copy, so each result shows one notification only.
    auto tell = [&] {
        log.clear();
        container.notify([&](Listener& listener) { listener.told(log); });
        return log;
    };
    EXPECT_TRUE(tell().empty());

    auto one = std::make_shared<Numbered>(1);
    auto two = std::make_shared<Numbered>(2);
    auto three = std::make_shared<Numbered>(3);
    auto stranger = std::make_shared<Stranger>();
    container.add(one);
    container.add(two);
    container.add(one);  // once only
    container.add(stranger);
    container.add(three);
    EXPECT_EQ(tell(), std::vector<int>({1, 2, 3}));  // equal objects both kept; the stranger skipped
    // The count covers entries, not reachable listeners: three numbered ones plus the stranger,
    // with the repeated add ignored.
    EXPECT_EQ(container.count(), 4u);

    container.remove(std::make_shared<Numbered>(9));  // never added: nothing changes
    container.remove(one);
    container.add(one);  // back at the end
    EXPECT_EQ(tell(), std::vector<int>({2, 3, 1}));

    two.reset();
    stranger.reset();
    EXPECT_EQ(container.count(), 4u);  // released entries stay until the next add or notify
    EXPECT_EQ(tell(), std::vector<int>({3, 1}));
    // The notification has swept out the two released entries, taking the count from 4 to 2.
    EXPECT_EQ(container.count(), 2u);
}

TEST(WeakDelegatesContainerTest, ChangesDuringANotificationApplyToTheNextOne) {
    // A thread cannot lock a std::mutex it already holds, so the add and remove calls made inside
    // the callback work only if notify does not hold the lock while calling listeners.
    WeakDelegatesContainer<Listener, std::mutex> container;
    auto one = std::make_shared<Numbered>(1);
    auto two = std::make_shared<Numbered>(2);
    auto late = std::make_shared<Numbered>(3);
    container.add(one);
    container.add(two);
    std::vector<int> log;
    // The callback runs for both listeners, so the removal and the add happen twice; the repeats
    // change nothing, and the next pass tells the late one once.
    container.notify([&](Listener& listener) {
        listener.told(log);
        container.remove(two);  // still told in this pass: it comes later and is alive
        container.add(late);    // first told in the next pass
    });
    EXPECT_EQ(log, std::vector<int>({1, 2}));
    log.clear();
    container.notify([&](Listener& listener) { listener.told(log); });
    EXPECT_EQ(log, std::vector<int>({1, 3}));

    // The container never keeps a listener alive.
    std::weak_ptr<Numbered> watch = late;
    // This drops the last strong reference, so the weak pointer expires only if the container
    // holds none.
    late.reset();
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------
// Digests

TEST(DigestTest, KnownAnswers) {
    // FIPS 180-4 examples.
    EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes, the message no longer fits in one 64-byte block with its padding byte and
    // 8-byte length, so this covers the two-block path.
    EXPECT_EQ(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // RFC 4231 test case 2, and the empty key and message.
    EXPECT_EQ(hmac("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // UTF-8 bytes: é is two bytes.
    EXPECT_EQ(hex(""), "");
    EXPECT_EQ(hex("abc"), "616263");
    EXPECT_EQ(hex("\xc3\xa9"), "c3a9");
    EXPECT_EQ(sha256("\xc3\xa9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
    // Gives one two-digit string per byte, keeping the leading zero of 0x00.
    EXPECT_EQ(hexByte({0x00, 0xff, 0x1a}), std::vector<std::string>({"00", "ff", "1a"}));
    EXPECT_TRUE(hexByte({}).empty());
}

TEST(DigestTest, RandomAlphaNumericText) {
    EXPECT_EQ(randomAlphaNumeric(0), "");
    // A negative length is refused with an exception instead of being converted to a huge unsigned
    // size.
    EXPECT_THROW(randomAlphaNumeric(-1), std::invalid_argument);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto verifier = randomAlphaNumeric(64);
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(verifier.find_first_not_of(alphabet), std::string::npos);
    // Two equal results would need the same 64 picks out of 62 characters, so a match in practice
    // means that the generator repeats itself.
    EXPECT_NE(verifier, randomAlphaNumeric(64));

    // Every character of the alphabet turns up (20,000 draws: missing one is practically impossible).
    const auto many = randomAlphaNumeric(20000);
    // With 62 characters, each is expected about 320 times, so a smaller set points to one that
    // can never be drawn, such as an end of the range left out.
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), alphabet.size());
}
