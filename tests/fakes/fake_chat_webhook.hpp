#pragma once
// A local stand-in for a chat service's incoming webhooks: an HTTPS fake that
// records every request and answers webhook posts with a reply the test
// chooses (204 by default). The sender reaches it through the webhook
// client's internal opener, which points the fixed webhook host here while
// the address rule stays in force.
//
//   fakes::FakeChatWebhook chat;
//   notice_courier::DiscordWebhook hook({.opener = chat.opener(), .unseal = ...});
//   job destination cipher = seal_secret({"webhook": FakeChatWebhook::address()})
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/https_server.hpp"
#include "pricewright/notice_courier.hpp"

namespace fakes {

class FakeChatWebhook {
 public:
  static constexpr std::string_view kId = "123456789012345678";
  static constexpr std::string_view kToken = "Tok_en-0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

  explicit FakeChatWebhook(const TestCa& ca = TestCa::shared());
  ~FakeChatWebhook();
  FakeChatWebhook(const FakeChatWebhook&) = delete;
  FakeChatWebhook& operator=(const FakeChatWebhook&) = delete;

  // An address the webhook rule accepts (on the fixed host).
  static std::string address(std::string_view id = kId, std::string_view token = kToken);
  // The path of that address on this fake.
  static std::string path(std::string_view id = kId, std::string_view token = kToken);

  // The webhook client pointed at this fake, trusting only the test CA.
  notice_courier::DiscordWebhook::Opener opener() const;
  std::string base_url() const;
  const std::string& ca_file() const;

  // Every webhook post from now on is answered by `handler`.
  void answer(Handler handler);
  void answer(Reply reply);

  // Every request that reached the fake (any path), in order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
