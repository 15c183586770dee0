#pragma once
// The advisor client: the signed exchanges with the maker's advisor service
// (session, challenge, recommendation, one-use execution permit).
//
// Threads and locks: every exchange (open_session, ensure_session, recommend,
// permit, clear) takes the client's lock (recursive, so a sender that calls
// clear() on the same thread does not wait for itself) and holds it across
// the network round trip; the transport's total deadline bounds that hold.
// session() and quote_count() never wait for an exchange: session() copies
// the published snapshot under a guard held only for the copy. Lock order:
// the client's lock, then the session guard.
// Lifetimes: the client shares ownership of its identity and clock; the
// sender must stay callable for the client's life. Sessions and permits are
// values (snapshots) that outlive the client freely.
// Throws: TrustLinkError — "premium_session_required",
// "premium_response_invalid", "premium_context_invalid",
// "premium_policy_invalid", "premium_payload_invalid",
// "premium_recommendation_required", "premium_recommendation_expired",
// "rig_id_invalid" and the transport's
// codes (trust_link/transport.hpp) as they come; core::ValueError
// "advisor identity missing" and "advisor clock reading out of range".
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "pricewright/advisor_link/price_item.hpp"
#include "pricewright/advisor_link/records.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/trust_settings.hpp"

namespace advisor_link {

// Server document types and their longest allowed lifetimes.
enum class DocumentType { session, challenge, recommendation, execution_permit };
std::string_view type_name(DocumentType type);  // "vantrel_session", ...
std::int64_t max_ttl(DocumentType type);        // 300, 60, 120, 30

inline constexpr std::string_view AUDIENCE = "orbisk-vantrel-desktop";
inline constexpr std::string_view ALGORITHM_VERSION = "public-cohort-premium-v1";
inline constexpr std::size_t MAX_QUOTES = 128;
inline constexpr std::size_t MAX_DIAGNOSTICS = 32;
// ensure_session keeps a held session while more than this many seconds of
// it remain, so a recommendation (120 s) and its permit fit inside it.
inline constexpr std::int64_t SESSION_REUSE_MARGIN = 150;

// Route names below PRODUCT_PATH.
inline constexpr std::string_view SESSION_ROUTE = "premium/session";
inline constexpr std::string_view CHALLENGE_ROUTE = "premium/challenge";
inline constexpr std::string_view RECOMMENDATION_ROUTE = "premium/recommendation";
inline constexpr std::string_view PERMIT_ROUTE = "premium/execution-permit";

// A verified advisor session, published as an immutable snapshot.
struct Session {
  core::json::Object document;  // the verified "vantrel_session" document
  std::string session_id;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
};

struct Permit {
  core::json::Object document;  // the verified "vantrel_execution_permit" document
  core::json::Object item;      // the exact price item it covers
};

class AdvisorLink {
 public:
  // Posts an envelope to a product-server path, returns the reply object.
  using Sender = std::function<core::json::Object(std::string_view path, const core::json::Object& envelope)>;
  // Defaults: trust_link::post_server and the system clock (its wall
  // reading, whole seconds). No I/O.
  AdvisorLink(std::shared_ptr<const trust_link::InstallationIdentity> identity, trust_link::Keyring keyring,
              Sender sender = {}, std::shared_ptr<const core::clock::Clock> clock = nullptr);
  AdvisorLink(const AdvisorLink&) = delete;
  AdvisorLink& operator=(const AdvisorLink&) = delete;

  // Drops the held session and every cached recommendation.
  void clear();

  // Asks the server for a new session and holds it (replacing the held one;
  // cached recommendations stay). The held session is unchanged on refusal.
  std::shared_ptr<const Session> open_session();
  // The held session while more than SESSION_REUSE_MARGIN seconds of it
  // remain, else a new one from open_session.
  std::shared_ptr<const Session> ensure_session();

  // Challenge then recommendation for one rig; returns a copy of the verified
  // recommendation document and keeps it for a later permit.
  core::json::Object recommend(std::string_view rig_id, const core::json::Value& context,
                               const core::json::Value& policy, std::int64_t observed_at);

  // The one-use execution permit for a recommendation handed out before.
  Permit permit(std::string_view recommendation_id, std::string_view execution_id, std::int64_t observed_at);

  // observed_at is a clock reading in whole Unix seconds and only a
  // std::int64_t is taken: a boolean, a double or another integer type would
  // otherwise convert silently, so those calls do not compile.
  template <class T>
  requires(!std::same_as<T, std::int64_t>) core::json::Object
      recommend(std::string_view, const core::json::Value&, const core::json::Value&, T)
  = delete;
  template <class T>
  requires(!std::same_as<T, std::int64_t>) Permit permit(std::string_view, std::string_view, T)
  = delete;

  // The held session, or null. Never waits for the client's lock, so it may
  // be read while another thread is inside an exchange.
  std::shared_ptr<const Session> session() const;

  // Number of cached recommendations (diagnostics and tests).
  std::size_t quote_count() const;

 private:
  struct Quote {
    core::json::Object result;
    std::string rig_id;
    std::int64_t observed_at = 0;
    core::json::Object context;
    core::json::Object policy;
  };

  std::int64_t now() const;
  core::json::Object send(std::string_view route, const core::json::Object& envelope) const;
  // Checks every member of a reply that verify_server_signature leaves to
  // the caller; returns the reply itself.
  const core::json::Object& verify(const core::json::Object& value, DocumentType type, std::string_view request_id,
                                   const core::json::Object& expected) const;

  std::shared_ptr<const trust_link::InstallationIdentity> identity_;
  std::string installation_id_;
  trust_link::Keyring keyring_;
  Sender sender_;
  std::shared_ptr<const core::clock::Clock> clock_;

  mutable std::recursive_mutex lock_;
  // The held session: replaced under lock_ (and session_guard_), read by
  // anyone under session_guard_ alone, which is only ever held to copy the
  // pointer, never across an exchange.
  mutable std::mutex session_guard_;
  std::shared_ptr<const Session> session_;
  void publish(std::shared_ptr<const Session> session);
  std::map<std::string, Quote, std::less<>> quotes_;
};

}  // namespace advisor_link
