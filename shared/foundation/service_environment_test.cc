/*
 * Checks the environment rules from four sides: endpoint validation, the pairing of identifier and
 * declaration, reading both from a bundle, and the raw text with its JSON form. Endpoint
 * validation is driven by a table in which a row names the environment, the URL and the expected
 * failure line. The other tests call the functions directly and put accepted values beside near
 * misses, so that a loosened comparison shows up.
 */
#include "shared/foundation/service_environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

struct EndpointCase {
  NativeServiceEnvironment::Value environment;
  const char* endpoint;
  unsigned failingLine;  // 0: accepted
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a parameter. Without
// it a failing row would be printed as raw bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << static_cast<int>(c.environment) << " " << c.endpoint; }

class EndpointCheckTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointCheckTest, AcceptsOnlyTheEnvironmentsEndpoints) {
  const EndpointCase& c = GetParam();
  auto url = Url::parse(c.endpoint);
  // Stops the row here if the text does not parse, because the lines below dereference the result.
  // A row is meant to test validate(), not the parser.
  ASSERT_TRUE(url);
  NativeServiceEnvironment environment(c.environment);
  if (c.failingLine == 0) {
    EXPECT_NO_THROW(environment.validate(*url));
  } else {
    // The expected line tells the refusing branch apart: 31 for production, 32 for local and 30
    // for localProof.
    expectValidation([&] { environment.validate(*url); }, "NativeEndpoint", c.failingLine);
  }
}

using E = NativeServiceEnvironment;
// The refused rows mostly differ from an accepted URL in one part, so a failing row points at one
// condition. Ports 1 and 65535 are the two ends of the accepted range, and 0 lies just outside it.
// The local endpoint appears under production and the production one under local, to show that
// neither environment takes the other's.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointCheckTest,
    ::testing::Values(EndpointCase{E::production, "https://riduve.invalid", 0},
                      EndpointCase{E::production, "https://riduve.invalid/", 0},
                      EndpointCase{E::production, "https://riduve.invalid/v1", 31},
                      EndpointCase{E::production, "https://riduve.invalid//", 31},
                      EndpointCase{E::production, "http://riduve.invalid", 31},
                      EndpointCase{E::production, "http://127.0.0.1:8793", 31},
                      EndpointCase{E::local, "http://127.0.0.1:8793", 0},
                      EndpointCase{E::local, "http://127.0.0.1:8793/", 0},
                      EndpointCase{E::local, "http://127.0.0.1:8794", 32},
                      EndpointCase{E::local, "http://localhost:8793", 32},
                      EndpointCase{E::local, "https://riduve.invalid", 32},
                      EndpointCase{E::localProof, "http://[::1]:8080/", 0},
                      EndpointCase{E::localProof, "http://127.0.0.1:1", 0},
                      EndpointCase{E::localProof, "http://127.0.0.1:65535", 0},
                      EndpointCase{E::localProof, "http://localhost:8793", 30},
                      EndpointCase{E::localProof, "http://127.0.0.1", 30},
                      EndpointCase{E::localProof, "http://127.0.0.1:0", 30},
                      EndpointCase{E::localProof, "https://127.0.0.1:8793", 30},
                      EndpointCase{E::localProof, "http://127.0.0.1:8793/v1", 30},
                      EndpointCase{E::localProof, "http://u@127.0.0.1:8793", 30},
                      EndpointCase{E::localProof, "http://u:p@127.0.0.1:8793", 30},
                      EndpointCase{E::localProof, "http://127.0.0.1:8793/?q", 30},
                      EndpointCase{E::localProof, "http://127.0.0.1:8793/#f", 30}));

// The four accepted pairs cover both applications, each with and without the ".fs" suffix.
TEST(ServiceEnvironmentTest, BundlesMapOnlyInTheirOwnPairing) {
  EXPECT_EQ(E::fromBundle("app.riduve.Riduve", "production"), E::production);
  EXPECT_EQ(E::fromBundle("app.riduve.Riduve.fs", "production"), E::production);
  EXPECT_EQ(E::fromBundle("app.riduve.Riduve.dev", "local"), E::local);
  EXPECT_EQ(E::fromBundle("app.riduve.Riduve.dev.fs", "local"), E::local);
  struct Refused {
    const char* identifier;
    std::optional<std::string_view> declared;
  };
  // The first two rows swap the declarations of the two applications. "localProof" is a valid raw
  // value but no bundle may declare it. In the ".fs.fs" row one suffix is removed and the
  // remaining ".fs" still prevents a match.
  for (const Refused& r : {Refused{"app.riduve.Riduve.dev", "production"}, Refused{"app.riduve.Riduve", "local"},
                           Refused{"app.riduve.Riduve", std::nullopt}, Refused{"app.riduve.Riduve", "localProof"},
                           Refused{"app.riduve.Riduve.fs.fs", "production"}, Refused{"app.riduve.Riduve.finder", "production"},
                           Refused{"other.app", "production"}, Refused{"", "production"}}) {
    expectFailure([&] { E::fromBundle(r.identifier, r.declared); }, Kind::invalidInput);
  }
}

TEST(ServiceEnvironmentTest, CurrentReadsTheBundle) {
  EXPECT_EQ(E::current(Bundle({{"CFBundleIdentifier", "app.riduve.Riduve.dev"}, {"RiduveServiceEnvironment", "local"}}, "/")),
            E::local);
  // With no identifier the failure is unavailable, which keeps it apart from an identifier that is
  // present but does not fit.
  expectFailure([] { E::current(Bundle(nlohmann::json::object(), "/")); }, Kind::unavailable);
  // A numeric identifier counts as absent, so the result is unavailable even though the
  // declaration is a good one.
  expectFailure([] { E::current(Bundle({{"CFBundleIdentifier", 1}, {"RiduveServiceEnvironment", "local"}}, "/")); },
                Kind::unavailable);
  // A declaration that is not text counts as none.
  expectFailure([] { E::current(Bundle({{"CFBundleIdentifier", "app.riduve.Riduve"}, {"RiduveServiceEnvironment", true}}, "/")); },
                Kind::invalidInput);
}

TEST(ServiceEnvironmentTest, FixedEndpointsAndRawValues) {
  EXPECT_EQ(E(E::production).endpoint()->absolute(), "https://riduve.invalid");
  EXPECT_EQ(E(E::local).endpoint()->absolute(), "http://127.0.0.1:8793");
  EXPECT_FALSE(E(E::localProof).endpoint());
  for (E e : {E(E::localProof), E(E::production), E(E::local)}) {
    // The assignment and get() go through the adl_serializer specialisation. Its from_json returns
    // the value, which this class needs because it has no default constructor.
    nlohmann::json json = e;
    EXPECT_EQ(json, std::string(e.rawValue()));
    EXPECT_EQ(json.get<E>(), e);
  }
  // The raw text is matched with its case, so a capital "P" is enough to refuse it.
  expectFailure([] { nlohmann::json("Production").get<E>(); }, Kind::invalidInput);
  expectFailure([] { nlohmann::json(1).get<E>(); }, Kind::invalidInput);
}

}  // namespace
}  // namespace riduve
