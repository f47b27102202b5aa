/*
 * Checks signature validation of files, from signing through comparison with the helper's
 * certificates to the cache of earlier verdicts. Tests sign or damage copies of a small system
 * program in a directory of their own. The comparison tests go through validate() and unwrap its
 * nested error, while the cache tests call the static code object directly with a SignatureCache
 * they own, so that its count of verifications shows whether a verdict was computed or remembered.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

#include "helper/CodesignValidator.h"
#include "helper/tests/TestPki.h"

using namespace zelk::helper;
using namespace zelk::platform;
using namespace zelk::testing;
namespace fs = std::filesystem;

namespace {

// Serves only as content to copy and sign; the copies are not run here.
constexpr const char* sampleExecutable = "/usr/bin/true";

// The status a refused check carries, or none when validate() answered.
struct Outcome {
    // Stays empty when the check was refused, which keeps a refusal apart from an answer of false.
    std::optional<bool> result;
    std::optional<std::int32_t> status;
    std::string description;
};

// Unwraps two layers: CertificatesError supplies the description, and the SecError inside it
// supplies the status. An underlying error of another type escapes and fails the test.
Outcome check(const CodeCertificates& code) {
    Outcome outcome;
    try {
        outcome.result = CodesignValidator::validate(code);
    } catch (const CodesignValidator::CertificatesError& error) {
        outcome.description = error.what();
        try {
            std::rethrow_exception(error.underlying());
        } catch (const CodeCertificates::SecError& underlying) {
            EXPECT_EQ(underlying.code(), CodeCertificates::SecError::Code::osStatus);
            outcome.status = underlying.status();
        }
    }
    return outcome;
}

std::int32_t status(CodeSignStatus s) { return static_cast<std::int32_t>(s); }

// Inverting the lowest bit guarantees a different byte whatever was there, and the file keeps its
// length. An offset past the end throws from at().
void flipByte(const fs::path& file, std::size_t offset) {
    auto bytes = readBytes(file);
    bytes.at(offset) ^= 0x01;
    writeBytes(file, bytes);
}

class CodesignValidatorTest : public ::testing::Test {
protected:
    // Carries the name of the running test, which is already known while the fixture is being
    // constructed.
    TempDir dir{"codesign-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};

    fs::path copy(const std::string& name) { return copyExecutable(sampleExecutable, dir.path(), name); }
    fs::path signedCopy(const std::string& name, const SigningIdentity& identity) {
        auto file = copy(name);
        signFile(file, identity);
        return file;
    }
};

}  // namespace

TEST_F(CodesignValidatorTest, ComparesSignaturesOfFilesWithTheHelpersOwn) {
    const auto build = buildIdentity();
    const auto other = makeIdentity(dir.path(), "other");
    // The chain holds the issuers without the signer's own certificate, so clearing it leaves a
    // signature that carries the leaf alone.
    auto leafOnly = build;
    leafOnly.chain.clear();
    auto longer = build;
    // Keeps the full build chain and adds one foreign certificate at its end, so a comparison that
    // only looked at the common beginning would wrongly match.
    longer.chain.push_back(other.chain.front());

    struct Case {
        std::string name;
        // Runs inside the loop, so each file is made just before its check and a failure in making
        // it is reported under the case's name.
        std::function<fs::path()> prepare;
        std::optional<bool> expected;             // validate() answers this ...
        std::vector<CodeSignStatus> refusedWith;  // ... or refuses with one of these
    };
    const std::vector<Case> cases = {
        {"same chain", [&] { return signedCopy("same", build); }, true, {}},
        {"other chain", [&] { return signedCopy("other", other); }, false, {}},
        {"leaf without its issuer", [&] { return signedCopy("leaf-only", leafOnly); }, false, {}},
        {"chain with an extra certificate", [&] { return signedCopy("longer", longer); }, false, {}},
        {"one changed byte of content",
         [&] {
             auto file = signedCopy("changed", build);
             // Offset 100 lies in the program's own bytes. The appended signature stays intact and
             // is still found, but no longer fits the content.
             flipByte(file, 100);
             return file;
         },
         std::nullopt,
         {CodeSignStatus::signatureInvalid}},
        {"one changed byte of the signature value",
         [&] {
             auto file = signedCopy("changed-signature", build);
             auto appended = codesign::findAppendedSignature(readBytes(file));
             // The signature value closes the structure.
             flipByte(file, appended->contentLength + appended->signature.size() - 4);
             return file;
         },
         std::nullopt,
         {CodeSignStatus::signatureInvalid, CodeSignStatus::signatureMalformed}},
        {"unsigned file", [&] { return copy("unsigned"); }, std::nullopt, {CodeSignStatus::notSigned}},
        {"missing file", [&] { return dir.path() / "missing"; }, std::nullopt, {CodeSignStatus::noSuchCode}},
        {"signature without certificates",
         [&] {
             auto file = copy("no-certificates");
             auto content = readBytes(file);
             writeBytes(file, codesign::appendSignature(content, signatureWithoutCertificates(content, build)));
             return file;
         },
         std::nullopt,
         {CodeSignStatus::signatureInvalid}},
        {"trailer with an impossible length",
         [&] {
             auto file = copy("bad-trailer");
             auto bytes = readBytes(file);
             // Only 16 bytes in spite of the name; the excessive size is the one claimed by the
             // trailer below.
             std::vector<std::uint8_t> huge(16, 0xAB);
             auto withTrailer = codesign::appendSignature(bytes, huge);
             // The trailer takes up the last trailerSize bytes of the file, so this is the offset
             // of its first byte.
             auto lengthAt = withTrailer.size() - codesign::trailerSize;
             withTrailer[lengthAt] = 0x7F;  // far longer than the file
             writeBytes(file, withTrailer);
             return file;
         },
         std::nullopt,
         {CodeSignStatus::signatureMalformed}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = check(CodeCertificates::path(c.prepare().string()));
        if (c.expected) {
            EXPECT_EQ(outcome.result, c.expected) << outcome.description;
        } else {
            ASSERT_FALSE(outcome.result.has_value()) << "answered " << *outcome.result;
            // Has to hold before the status is dereferenced below.
            ASSERT_TRUE(outcome.status.has_value());
            bool listed = false;
            for (auto s : c.refusedWith) listed = listed || *outcome.status == status(s);
            EXPECT_TRUE(listed) << "status " << *outcome.status;
        }
    }
}

// The message is wrapped twice. The inner form puts the text in Optional("..."), and the outer one
// quotes that whole string again, which is why the inner quotes appear escaped.
TEST_F(CodesignValidatorTest, RefusalDescribesTheUnderlyingErrorInOptionalForm) {
    auto outcome = check(CodeCertificates::path(copy("unsigned").string()));
    EXPECT_EQ(outcome.description,
              "CodesignValidator check failed with error: "
              "Optional(\"Optional(\\\"The code object is not signed at all.\\\")\")");
    EXPECT_EQ(optionalQuotedForm(std::nullopt), "nil");
}

TEST_F(CodesignValidatorTest, EmptyCertificateListsAreNotAlike) {
    const Certificate a{1, 2, 3}, b{4, 5};
    // Two empty lists are equal as vectors, yet must not count as a match; otherwise two programs
    // without any certificates would pass as having the same signer.
    EXPECT_FALSE(sameSigningCertificates({}, {}));
    EXPECT_FALSE(sameSigningCertificates({}, {a}));
    EXPECT_FALSE(sameSigningCertificates({a}, {}));
    // Order counts: the same certificates in another sequence are a different chain.
    EXPECT_FALSE(sameSigningCertificates({a, b}, {b, a}));
    EXPECT_TRUE(sameSigningCertificates({a, b}, {a, b}));
}

TEST_F(CodesignValidatorTest, OwnCertificatesAreTheSignerThenItsIssuers) {
    auto own = CodeCertificates::certificates(*CodeCertificates::helper().staticCode());
    const auto build = buildIdentity();
    // One entry for the signer and one for each issuer. It also makes sure that own.front() exists
    // for the last comparison.
    ASSERT_EQ(own.size(), 1 + build.chain.size());
    // A file signed with the leaf alone yields exactly the first entry.
    auto leafOnly = build;
    leafOnly.chain.clear();
    auto file = signedCopy("leaf", leafOnly);
    auto leaf = CodeCertificates::certificates(*CodeCertificates::path(file.string()).staticCode());
    ASSERT_EQ(leaf.size(), 1u);
    EXPECT_EQ(leaf.front(), own.front());
}

TEST_F(CodesignValidatorTest, SigningAgainReplacesTheEarlierSignature) {
    auto file = copy("twice");
    const auto originalSize = fs::file_size(file);
    signFile(file, makeIdentity(dir.path(), "first"));
    signFile(file, buildIdentity());
    auto appended = codesign::findAppendedSignature(readBytes(file));
    ASSERT_TRUE(appended.has_value());
    // If the second signing had been appended after the first, the content length would include
    // the first signature and exceed the original size.
    EXPECT_EQ(appended->contentLength, originalSize);
    EXPECT_EQ(check(CodeCertificates::path(file.string())).result, std::optional<bool>(true));
    // Signing rewrites the file, and the result must still be executable by its owner.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(CodesignValidatorTest, SigningRefusesAKeyThatDoesNotFitTheCertificate) {
    auto mine = buildIdentity();
    auto other = makeIdentity(dir.path(), "mismatch");
    // The certificate and chain stay those of the build while the key belongs to another identity,
    // so only the pairing is wrong.
    mine.key = other.key;
    auto file = copy("mismatch");
    try {
        signFile(file, mine);
        FAIL() << "signed with a foreign key";
    } catch (const CodeSignError& error) {
        EXPECT_EQ(error.status(), CodeSignStatus::badSigningIdentity);
    }
    // The refusal has to come before anything is appended to the file.
    EXPECT_FALSE(codesign::findAppendedSignature(readBytes(file)).has_value());
}

namespace {

// Waits (bounded) until the file system clock has moved past the file's
// change time, so that the next change of the file shows in its identity.
void letChangeTimeTick(const fs::path& file) {
    // A failed assertion returns only from this function; the calling step then carries on, with
    // the test already marked as failed.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // At most 1000 rounds of at least a millisecond each, so a stuck clock ends in a failure and
    // not in a hang.
    for (int i = 0; i < 1000; ++i) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // The coarse clock advances in ticks, and two changes within one tick can carry the same
        // change time. Strictly later is required, first by seconds and then by nanoseconds.
        if (now.tv_sec > info.st_ctim.tv_sec ||
            (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec)) {
            return;
        }
        ::usleep(1000);
    }
    FAIL() << "the clock did not move";
}

// Returns nothing when the signature is accepted, otherwise the status. Unlike check() it skips
// the comparison with the helper and uses the caller's cache, so verifications can be counted.
std::optional<CodeSignStatus> refusal(const fs::path& file, SignatureCache& cache,
                                      CodeDeadline deadline = noCodeDeadline) {
    try {
        StaticCode::createWithPath(file)->signingCertificates(deadline, cache);
        return std::nullopt;
    } catch (const CodeSignError& error) {
        return error.status();
    }
}

}  // namespace

TEST_F(CodesignValidatorTest, StreamedVerificationIsRememberedUntilTheFileChanges) {
    auto file = signedCopy("remembered", buildIdentity());
    const auto size = fs::file_size(file);
    const auto good = readBytes(file);
    SignatureCache cache;
    struct Step {
        std::string name;
        std::function<void()> change;
        std::optional<CodeSignStatus> expected;
        // A count equal to that of the step before means that the verdict came from the cache.
        std::size_t verifications;  // in all, after the step
    };
    // The steps share one file and one cache and build on each other, so moving or removing one
    // changes the counts expected of those after it.
    const std::vector<Step> steps = {
        {"first check", [] {}, std::nullopt, 1},
        {"unchanged", [] {}, std::nullopt, 1},
        {"touched",
         [&] {
             letChangeTimeTick(file);
             // The content is unchanged and still accepted, but the count rises from 1 to 2
             // because the file's times no longer match the remembered ones.
             fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
         },
         std::nullopt, 2},
        {"one content byte changed in place, size and modification time put back",
         [&] {
             letChangeTimeTick(file);
             const auto modified = fs::last_write_time(file);
             flipByte(file, 100);
             // Size and modification time are now as before, which leaves the change time to give
             // the edit away; setting the modification time cannot turn that back.
             fs::last_write_time(file, modified);
             EXPECT_EQ(fs::file_size(file), size);
         },
         CodeSignStatus::signatureInvalid, 3},
        {"refusal remembered too", [] {}, CodeSignStatus::signatureInvalid, 3},
        {"replaced by a good file of the same size and modification time",
         [&] {
             const auto modified = fs::last_write_time(file);
             const auto replacement = dir.path() / "replacement";
             writeBytes(replacement, good);
             fs::permissions(replacement, fs::status(file).permissions());
             fs::last_write_time(replacement, modified);
             // Renaming puts a different inode at the same path, so no wait for the clock is
             // needed before this step.
             fs::rename(replacement, file);
         },
         std::nullopt, 4},
        {"content cut short, signature kept",
         [&] {
             letChangeTimeTick(file);
             auto bytes = readBytes(file);
             // Takes ten bytes, 50 to 59, out of the content. The signature and trailer still
             // close the file, so the result is an invalid signature and not a missing one.
             bytes.erase(bytes.begin() + 50, bytes.begin() + 60);
             writeBytes(file, bytes);
         },
         CodeSignStatus::signatureInvalid, 5},
        {"truncated before the trailer",
         [&] {
             letChangeTimeTick(file);
             // The trailer sits at the very end, so without it the file counts as unsigned.
             fs::resize_file(file, size / 2);
         },
         CodeSignStatus::notSigned, 6},
        {"writable by the group: never remembered",
         [&] {
             auto bytes = readBytes(signedCopy("group-writable", buildIdentity()));
             writeBytes(file, bytes);
             // Group write permission keeps the verdict out of the cache: the count goes to 7 here
             // and to 8 in the next step, though nothing changes in between.
             fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
         },
         std::nullopt, 7},
        {"still not remembered", [] {}, std::nullopt, 8},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Must run before the count is read, since this call is what may add a verification.
        EXPECT_EQ(refusal(file, cache), step.expected);
        EXPECT_EQ(cache.verifications(), step.verifications);
    }
}

TEST_F(CodesignValidatorTest, CheckPastItsDeadlineIsRefusedAndNotRemembered) {
    auto file = signedCopy("deadline", buildIdentity());
    SignatureCache cache;
    // The deadline is already a second in the past, so the check times out however fast the
    // machine is.
    EXPECT_EQ(refusal(file, cache, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
              CodeSignStatus::timedOut);
    EXPECT_EQ(refusal(file, cache), std::nullopt);
    // The timed-out attempt counts as the first verification. Had its verdict been kept, the
    // second call would have returned timedOut and the count would be 1.
    EXPECT_EQ(cache.verifications(), 2u);
}

TEST_F(CodesignValidatorTest, CacheKeepsTheMostRecentlyUsedFiles) {
    SignatureCache cache(2);
    const auto a = signedCopy("a", buildIdentity()), b = signedCopy("b", buildIdentity()),
               c = signedCopy("c", buildIdentity());
    // The second use of a is what protects it when c arrives. If the oldest entry were dropped
    // regardless of use, c would push out a, then a would push out b, and the count would be 5.
    for (const auto& file : {a, b, a, c, a, b}) EXPECT_EQ(refusal(file, cache), std::nullopt);
    // a, b, (a), c drops b, (a), b again.
    EXPECT_EQ(cache.verifications(), 4u);
}
