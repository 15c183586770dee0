/*
 * Runs an HTTPS fake of the edge telemetry endpoint. Its single route on TELEMETRY_PATH validates
 * each POSTed envelope with Impl::check, records the outcome as an Upload, and answers with the
 * test's chosen reply or a 400. The public key, the current reply and the upload list sit in a
 * shared Impl, which the route captures weakly; once the Impl is gone the route answers 503. reply
 * and uploads are guarded by the mutex, while public_key is set once at construction and read
 * without it.
 */
#include "fakes/fake_edge.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/crypto.hpp"
#include "pricewright/uplink_beacon/testing.hpp"
#include "support/assets.hpp"

namespace fakes {

namespace json = core::json;
namespace crypto = core::crypto;

struct FakeEdge::Impl {
  std::string public_key;
  HttpsFake server;
  mutable std::mutex mutex;
  Reply reply = Reply::json(202, support::asset("edge/accepted.json"));
  std::vector<Upload> uploads;

  Impl(std::string key, const TestCa& ca) : public_key(std::move(key)), server(Scheme::https, ca) {}

  // Empty when the envelope is sound.
  static std::string check(const std::string& public_key, const std::string& body, Upload& upload) {
    // check fills upload as far as it gets before the first failure and returns the reason as
    // text, so a refused upload still carries whatever was decoded or parsed before that point.
    json::Value envelope;
    try {
      envelope = json::parse(body);  // strict: duplicate members refused
    } catch (const std::exception&) {
      return "body is not JSON";
    }
    if (!envelope.is_object()) return "body is not an object";
    const json::Object& members = envelope.as_object();
    // The envelope must have exactly two members. In the object's iteration order, the first must
    // be payload_b64 and the second signature_b64, so a third member or a renamed one fails here.
    if (members.size() != 2 || members.begin()->first != "payload_b64" ||
        std::next(members.begin())->first != "signature_b64") {
      return "envelope members are not payload_b64, signature_b64";
    }
    const json::Value& payload_b64 = members.at("payload_b64");
    const json::Value& signature_b64 = members.at("signature_b64");
    if (!payload_b64.is_string() || !signature_b64.is_string()) return "envelope member is not a text";
    const std::optional<crypto::Bytes> payload = crypto::base64url_decode_strict(payload_b64.as_string());
    if (!payload) return "payload_b64 is not base64url";
    // payload_bytes is stored before the signature is checked, so an upload refused for its
    // signature still shows the bytes that were sent.
    upload.payload_bytes = *payload;
    const std::optional<crypto::Bytes> signature =
        crypto::base64url_decode_strict(signature_b64.as_string(), crypto::kEd25519SignatureSize);
    if (!signature) return "signature_b64 is not a base64url signature";
    if (!crypto::ed25519_verify(public_key, *payload, *signature)) return "signature does not verify";
    json::Value document;
    try {
      document = json::parse(*payload);
    } catch (const std::exception&) {
      return "payload is not JSON";
    }
    if (!document.is_object()) return "payload is not an object";
    upload.payload = document.as_object();
    // The parsed object is kept even when this comparison fails. The payload must be byte for byte
    // what write_canonical produces from its own parse, so any other spelling of the same JSON is
    // refused.
    if (json::write_canonical(document) != *payload) return "payload is not canonical";
    return "";
  }
};

FakeEdge::FakeEdge(std::string public_key, const TestCa& ca)
    : impl_(std::make_shared<Impl>(std::move(public_key), ca)) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.on("POST", std::string(uplink_beacon::TELEMETRY_PATH), [weak](const RecordedRequest& request) {
    const std::shared_ptr<Impl> impl = weak.lock();
    if (!impl) return Reply::json(503, support::asset("edge/refused.json"));
    Upload upload;
    upload.request = request;
    // The check runs before the lock is taken because it reads only public_key, which nothing
    // changes after construction.
    upload.problem = Impl::check(impl->public_key, request.body, upload);
    const std::lock_guard<std::mutex> lock(impl->mutex);
    const bool sound = upload.problem.empty();
    // Every upload is recorded, refused ones included, and reply is read under the same lock that
    // answer() takes.
    impl->uploads.push_back(std::move(upload));
    return sound ? impl->reply : Reply::json(400, support::asset("edge/refused.json"));
  });
}

FakeEdge::~FakeEdge() { impl_->server.stop(); }

void FakeEdge::answer(Reply reply) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reply = std::move(reply);
}

std::string FakeEdge::origin() const { return impl_->server.base_url(); }

const std::string& FakeEdge::ca_file() const { return impl_->server.ca_file(); }

uplink_beacon::EdgeSender FakeEdge::sender() const {
  // The sender captures copies of the origin and the CA path, not the Impl. It posts through the
  // uplink's own post_edge_to, using an opener built from that CA file.
  return [origin = origin(), ca_file = ca_file()](std::string_view path, const json::Object& envelope) {
    return uplink_beacon::internal::post_edge_to(origin, path, envelope,
                                                 uplink_beacon::internal::default_opener(ca_file));
  };
}

HttpsFake& FakeEdge::server() { return impl_->server; }

std::vector<FakeEdge::Upload> FakeEdge::uploads() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->uploads;
}

}  // namespace fakes
