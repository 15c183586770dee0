// The service's marketplace clients and the owner's credentials.
#include <fstream>

#include "fakes/fake_advisor.hpp"
#include "fakes/fake_marketplace.hpp"
#include "pricewright/secrets.hpp"
#include "pricewright/steward_core/test_shared.hpp"
#include "vantrel_customer/provider.hpp"

namespace service_test {
namespace {

// Tests how the service builds marketplace clients from the owner's stored credentials. Without
// usable credentials every client is refused. An injected factory receives the stripped
// credentials, the store's nonce operation and a write flag, while the default gateway keeps its
// budget file in the profile. A credential save resets rigs, previews, advisor session and
// automatic policies. An invalid save, or one that waits for the lock while shutdown begins,
// changes nothing.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

using ClientTest = ServiceTest;

std::string secret_store_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const secrets::SecretStoreError& e) {
    return e.what();
  }
  return "<none>";
}

TEST_F(ClientTest, WithoutUsableCredentialsEveryClientIsRefused) {
  make();
  EXPECT_FALSE(service->credentials_configured());
  EXPECT_EQ(code_of([&] { service->client(); }), "mrr_credentials_required");
  EXPECT_EQ(code_of([&] { service->refresh(); }), "mrr_credentials_required");
  EXPECT_EQ(code_of([&] { service->read_only_client_factory()(); }), "mrr_credentials_required");
  // A damaged file is no credentials either; its content is not passed on.
  std::ofstream(root / "credentials.dpapi") << "damaged";
  EXPECT_FALSE(service->credentials_configured());
  EXPECT_EQ(code_of([&] { service->client(); }), "mrr_credentials_required");
  EXPECT_FALSE(service->view().at("credential_configured").as_bool());
  // None of the refused calls reached the scripted marketplace.
  EXPECT_TRUE(script->call_list().empty());
}

TEST_F(ClientTest, AnInjectedFactoryGetsTheStoredCredentialsTheNonceOperationAndTheFlag) {
  secrets::Credentials seen("", "");
  api::NonceSource nonce;
  std::vector<bool> flags;
  auto o = options();
  // The factory captures its arguments on each call. The flag records whether a client able to
  // write was asked for.
  o.client_factory = [&](const secrets::Credentials& c, api::NonceSource n, bool writes) {
    seen = c;
    nonce = n;
    flags.push_back(writes);
    return std::make_unique<ScriptedClient>(c, n, script);
  };
  make(std::move(o));
  // Whitespace around the key and the secret is stripped before they are stored.
  service->save_credentials("  " + kKey + "\t", kSecret + "\n");
  EXPECT_TRUE(service->credentials_configured());
  service->client();
  service->client(true);
  service->read_only_client_factory()();
  // client() and the read-only factory ask without writes; only client(true) asks with them.
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(seen, secrets::Credentials(kKey, kSecret));  // stored stripped
  // The profile store's own nonce operation, handed over uncalled.
  EXPECT_FALSE(service->state().get_meta("api_nonce").has_value());
  // The first nonce call stores its value as api_nonce meta, and the next call returns a larger
  // value.
  const std::int64_t first = nonce();
  EXPECT_EQ(service->state().get_meta("api_nonce"), std::to_string(first));
  EXPECT_GT(nonce(), first);
}

TEST_F(ClientTest, TheDefaultGatewayKeepsItsBudgetInTheProfile) {
  auto o = options();
  // A null factory makes the service build its default gateway.
  o.client_factory = nullptr;
  make(std::move(o));
  service->save_credentials(kKey, kSecret);
  // The budget file appears only when the first client is built.
  EXPECT_FALSE(fs::exists(root / "provider-budget.sqlite3"));
  const steward_core::ClientPtr client = service->client();
  auto* gateway = dynamic_cast<provider::CustomerProvider*>(client.get());
  ASSERT_NE(gateway, nullptr);
  EXPECT_TRUE(fs::exists(root / "provider-budget.sqlite3"));
  EXPECT_EQ(gateway->budget().path(), service->state().root() / "provider-budget.sqlite3");
  // The profile store's own file is the gateway's only legacy budget path.
  EXPECT_EQ(gateway->budget().legacy_paths(), std::vector<fs::path>{service->state().path()});
  EXPECT_EQ(gateway->credentials(), secrets::Credentials(kKey, kSecret));
  // The budget reads the service clock.
  const auto reading = gateway->budget().clock()();
  EXPECT_EQ(std::get<double>(reading), clock->wall());
}

TEST_F(ClientTest, SavingCredentialsResetsRigsPreviewsAdvisorAndAutomation) {
  fakes::FakeAdvisor advisor([this] { return clock->wall(); });
  auto o = options();
  o.advisor_sender = advisor.sender();
  o.keyring = advisor.keyring();
  make(std::move(o));
  service->save_credentials(kKey, kSecret);
  refresh_with("[" + listing("7") + "," + listing("12") + "]");
  const std::int64_t refreshed_at = service->catalog_at();
  service->save_policy("7",
                       Object{{"power_watts", "0"},
                              {"electricity_usd_kwh", "0"},
                              {"fixed_cost_usd_day", "0"},
                              {"minimum_net_usd_day", "0"},
                              {"fee_percent", "3"},
                              {"premium_percent", "0"},
                              {"min_native_price", "0.0001"},
                              {"max_native_price", "1"},
                              {"currency", "BTC"},
                              {"auto_enabled", true}},
                       0, true);
  service->keep_preview("token", Object{{"rig_id", "7"}});
  service->premium().open_session();
  ASSERT_NE(service->premium().session(), nullptr);
  clock->advance(10);

  // Saving the same credentials again still resets everything.
  service->save_credentials(kKey, kSecret);
  EXPECT_TRUE(service->rigs().empty());
  EXPECT_EQ(service->catalog_size(), 0u);
  // catalog_at keeps the last refresh time even though the catalog itself is emptied.
  EXPECT_EQ(service->catalog_at(), refreshed_at);
  EXPECT_TRUE(service->local_listing_ids().empty());
  EXPECT_EQ(service->pending_preview_count(), 0u);
  EXPECT_EQ(service->premium().session(), nullptr);
  const auto policy = service->state().policy("7", "BTC");
  // The save pauses the automatic policy, and that write raises its revision to 2.
  EXPECT_FALSE(policy->at("auto_enabled").as_bool());
  EXPECT_EQ(policy->at("revision"), Value(2));
  // Rig 7 is no longer discovered, so a policy save is refused even at the current revision.
  EXPECT_EQ(code_of([&] { service->save_policy("7", Object{}, 2); }), "rig_not_discovered");
  // A refresh brings the new account's listings only.
  refresh_with("[" + listing("30") + "]");
  ASSERT_EQ(service->rigs().size(), 1u);
  EXPECT_EQ(service->rigs()[0].at("rig_id"), Value("30"));
}

TEST_F(ClientTest, InvalidCredentialsChangeNothing) {
  make();
  service->save_credentials(kKey, kSecret);
  refresh_with("[" + listing("7") + "]");
  service->keep_preview("token", Object{});
  const std::string stored = [&] {
    std::ifstream in(root / "credentials.dpapi", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // A 15-character key fails the length check and two non-ASCII bytes in the secret fail the
  // character check. Neither save touches the rigs, the previews or the stored file.
  EXPECT_EQ(secret_store_message([&] { service->save_credentials(std::string(15, 'k'), kSecret); }),
            secrets::MSG_LENGTHS);
  EXPECT_EQ(secret_store_message([&] { service->save_credentials(kKey, kSecret + "\xc3\xa9"); }),
            secrets::MSG_CHARACTERS);
  EXPECT_EQ(service->rigs().size(), 1u);
  EXPECT_EQ(service->pending_preview_count(), 1u);
  std::ifstream in(root / "credentials.dpapi", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
}

TEST_F(ClientTest, ASaveWaitingForTheLockWhenShutdownBeginsIsRefused) {
  make();
  service->save_credentials(kKey, kSecret);
  script->hold_route = "GET /info/algos";
  Background refresh([&] { service->refresh(); });
  ASSERT_TRUE(script->holding.wait(std::chrono::seconds(60)));
  Background save([&] { service->save_credentials("ANOTHERKEY0123456789", kSecret); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the lock (either way is refused)
  service->begin_shutdown();
  script->release.set();
  // The save queued behind the refresh is refused once shutdown has begun, so the stored key stays
  // the first one.
  EXPECT_EQ(save.result(), "application_shutting_down");
  refresh.result();
  EXPECT_EQ(service->client()->credentials().api_key(), kKey);
}

}  // namespace
}  // namespace service_test
