/*
 * Checks the request handler's helpers and ZelkAPI's mapping of a failed response to a
 * ResponseError. No request is sent: the handlers are made with a null argument, and the responses
 * are built by hand.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"

using namespace zelk::core;
using namespace zelk::platform;

// A token of eight characters or fewer comes back whole, so "short" stays "short" and an empty
// token gives an empty text.
TEST(URLRequestHandlerTest, TokensShowOnlyTheirLastEightCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"abcdefghijklmnop", "ijklmnop"}, {"12345678", "12345678"}, {"short", "short"}, {"", ""}};
    for (const auto& [token, shown] : cases) EXPECT_EQ(URLRequestHandler::tokenTail(token), shown) << token;
}

TEST(URLRequestHandlerTest, OnlyOfflineAndCancelledAreNoDomainFailures) {
    EXPECT_FALSE(URLRequestHandler::isDomainFailure(HTTPError::urlError(URLErrorCode::notConnectedToInternet)));
    EXPECT_FALSE(URLRequestHandler::isDomainFailure(HTTPError::urlError(URLErrorCode::cancelled)));
    EXPECT_TRUE(URLRequestHandler::isDomainFailure(HTTPError::urlError(URLErrorCode::timedOut)));
    // A response validation error counts as a domain failure too, here with the code -1009.
    EXPECT_TRUE(URLRequestHandler::isDomainFailure(HTTPError(HTTPError::Kind::responseValidation, -1009, "status")));
}

TEST(URLRequestHandlerTest, HandlersAreNumberedInCreationOrder) {
    auto first = URLRequestHandler::make(nullptr);
    auto second = URLRequestHandler::make(nullptr);
    // The numbers are compared with each other and not with fixed values, because handlers made by
    // earlier tests in the same process may have moved the counter.
    EXPECT_EQ(second->handlerID(), first->handlerID() + 1);
    EXPECT_EQ(first->retryDelay(), 1.0);
    EXPECT_FALSE(URLRequestHandler::isTokenOrLogoutRequest(nullptr));
}

TEST(ZelkAPITest, ResponseCodesAndTheFailureMapping) {
    EXPECT_EQ(responseCode(404), ResponseCode::resourceNotFound);
    EXPECT_EQ(responseCode(402), std::nullopt);
    // The status is kept in the error even when it has no case of its own: 402 has no ResponseCode
    // and becomes unreachable with 402. A 200 that arrives here as a failure is unexpected.
    const std::pair<int, ResponseError> cases[] = {
        {200, {ResponseError::Case::unexpected, 200}},       {401, {ResponseError::Case::unauthorized, 401}},
        {400, {ResponseError::Case::badRequest, 400}},       {403, {ResponseError::Case::forbidden, 403}},
        {404, {ResponseError::Case::resourceNotFound, 404}}, {409, {ResponseError::Case::credentialsExist, 409}},
        {500, {ResponseError::Case::internalError, 500}},    {402, {ResponseError::Case::unreachable, 402}},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(ZelkAPI::failureHandle(HTTPURLResponse{.url = "https://zelk.test/x", .statusCode = status}, "nil"),
                  expected)
            << status;
    }
    // Without a response there is no status to keep, so the code is 0.
    EXPECT_EQ(ZelkAPI::failureHandle(std::nullopt, "nil"), ResponseError(ResponseError::Case::unreachable, 0));
}
