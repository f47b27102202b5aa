// The encrypted store as the core uses it: opened anew for every call, and a
// server list of 6,000 records with their lists written in one transaction.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/RealmHelper.h"
#include "platform/bundle/Bundle.h"
#include "platform/objectstore/ObjectStore.h"

using namespace zelk::platform;
using zelk::core::RealmHelper;

namespace {

const ObjectSchemaRegistration benchTypes[] = {
    ObjectSchemaRegistration{{"BenchLocation", std::nullopt, {Property::real("lat"), Property::real("long")}}},
    ObjectSchemaRegistration{{"BenchCategory", "id", {Property::integer("id"), Property::string("name")}}},
    ObjectSchemaRegistration{{"BenchTechnology", std::nullopt,
                              {Property::integer("id"), Property::string("identifier"), Property::string("name"),
                               Property::string("status"), Property::string("publicKey").makeOptional()}}},
    ObjectSchemaRegistration{{"BenchServer", "id",
                              {Property::integer("id").makeIndexed(), Property::string("name").makeIndexed(),
                               Property::string("domain"), Property::string("ipAddress"),
                               Property::string("flag").makeIndexed(), Property::integer("countryNumber"),
                               Property::string("country"), Property::string("cityName"),
                               Property::link("location", "BenchLocation"), Property::integer("load"),
                               Property::boolean("favourite"), Property::date("creationDate"), Property::string("version"),
                               Property::list("categories", "BenchCategory"),
                               Property::list("technologies", "BenchTechnology")}}},
};

const std::string kKey = "5b1f0c9e8d7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c";
constexpr int kServers = 6000;

std::filesystem::path benchRoot() {
    return std::filesystem::temp_directory_path() / ("zelk-bench-objectstore-" + std::to_string(::getpid()));
}

/// A RealmHelper whose files lie in a fresh folder of their own.
std::shared_ptr<RealmHelper> freshHelper() {
    std::filesystem::remove_all(benchRoot());
    std::filesystem::create_directories(benchRoot());
    zelk::core::setApplicationSupportDirectoryOverride(benchRoot());
    Bundle::setMain(Bundle::make({.identifier = "com.zelkvpn.bench.objectstore"}));
    return std::make_shared<RealmHelper>(std::vector<std::string>{"openvpn_udp"}, kKey);
}

Object makeServer(int id) {
    static const char* categories[] = {"Standard VPN servers", "P2P", "Double VPN", "Onion Over VPN",
                                       "Dedicated IP", "Obfuscated Servers", "Anti DDoS"};
    static const char* technologies[] = {"openvpn_udp", "openvpn_tcp", "ikev2", "wireguard_udp"};
    Object server("BenchServer", {{"id", std::int64_t{id}},
                                  {"name", "Server #" + std::to_string(id)},
                                  {"domain", "srv" + std::to_string(id) + ".example.net"},
                                  {"ipAddress", "10." + std::to_string(id / 256 % 256) + "." + std::to_string(id % 256) + ".1"},
                                  {"flag", std::string(id % 2 ? "de" : "us")},
                                  {"countryNumber", std::int64_t{id}},
                                  {"country", std::string(id % 2 ? "Germany" : "United States")},
                                  {"cityName", std::string(id % 3 ? "Frankfurt" : "New York")},
                                  {"load", std::int64_t{id % 100}},
                                  {"creationDate", std::chrono::system_clock::now()},
                                  {"version", std::string("2.1.0")}});
    server.setLink("location", Object("BenchLocation", {{"lat", 50.1}, {"long", 8.6}}));
    for (int c = 0; c < 2; ++c) {
        const int category = (id + c) % 7;
        server.list("categories").append(
            Object("BenchCategory", {{"id", std::int64_t{category + 1}}, {"name", std::string(categories[category])}}));
    }
    for (const char* identifier : technologies) {
        server.list("technologies").append(Object("BenchTechnology", {{"identifier", std::string(identifier)},
                                                                      {"name", std::string(identifier)},
                                                                      {"status", std::string("online")}}));
    }
    return server;
}

void writeServers(const ObjectStore::Ptr& store) {
    store->write([&] {
        for (int id = 1; id <= kServers; ++id) store->add(makeServer(id), ObjectStore::UpdatePolicy::all);
    });
}

/// Every DBHelper operation opens the store on its thread, reads, and releases it.
void BM_OpenStorePerCall(benchmark::State& state) {
    auto helper = freshHelper();
    helper->ensureAvailableRealm();
    if (state.range(0) > 0) writeServers(helper->realm());
    for (auto _ : state) {
        auto store = helper->realm();
        auto server = store->object("BenchServer", std::int64_t{42});
        benchmark::DoNotOptimize(server);
    }
    std::filesystem::remove_all(benchRoot());
}
BENCHMARK(BM_OpenStorePerCall)->Arg(0)->Arg(kServers)->ArgName("servers")->Unit(benchmark::kMicrosecond);

/// 6,000 servers, each with a location link, 2 shared categories and 4 technologies,
/// in one transaction: into an empty store (0) or over the same servers (1).
void BM_WriteServers(benchmark::State& state) {
    const bool replace = state.range(0) == 1;
    auto helper = freshHelper();
    helper->ensureAvailableRealm();
    if (replace) writeServers(helper->realm());
    for (auto _ : state) {
        state.PauseTiming();
        if (!replace) {
            helper = freshHelper();
            helper->ensureAvailableRealm();
        }
        auto store = helper->realm();
        state.ResumeTiming();
        writeServers(store);
    }
    state.SetItemsProcessed(state.iterations() * kServers);
    std::filesystem::remove_all(benchRoot());
}
BENCHMARK(BM_WriteServers)->Arg(0)->Arg(1)->ArgName("replace")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
