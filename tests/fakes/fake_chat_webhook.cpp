/*
 * Runs an HTTPS fake that plays a chat service's incoming webhook. Its one catch-all route refuses
 * anything but a POST under /api/webhooks/ with a 404 JSON body and hands every other request to
 * the test's current handler. The handler lives in a shared Impl behind a mutex. The route holds
 * only a weak pointer to that Impl, so a request arriving after the Impl is gone also gets the
 * 404.
 */
#include "fakes/fake_chat_webhook.hpp"

#include <mutex>
#include <utility>

#include "pricewright/notice_courier/testing.hpp"

namespace fakes {

struct FakeChatWebhook::Impl {
  mutable std::mutex mutex;
  Handler handler = [](const RecordedRequest&) { return Reply::text(204, ""); };
  // Last member: stopped and joined before the state above goes.
  std::unique_ptr<HttpsFake> server;
};

FakeChatWebhook::FakeChatWebhook(const TestCa& ca) : impl_(std::make_shared<Impl>()) {
  impl_->server = std::make_unique<HttpsFake>(Scheme::https, ca);
  std::weak_ptr<Impl> weak = impl_;
  impl_->server->on_any([weak](const RecordedRequest& request) {
    auto impl = weak.lock();
    if (!impl || request.method != "POST" || !request.path.starts_with("/api/webhooks/"))
      return Reply::json(404, R"({"message":"Unknown Webhook","code":10015})");
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      // The handler is copied under the lock and called after the lock is released, so a slow
      // handler does not block answer(), and a handler that itself calls answer() cannot deadlock
      // on this non-recursive mutex.
      handler = impl->handler;
    }
    return handler(request);
  });
}

// The server is stopped explicitly before impl_ is released, so the route is not running while the
// Impl members are destroyed.
FakeChatWebhook::~FakeChatWebhook() { impl_->server->stop(); }

std::string FakeChatWebhook::address(std::string_view id, std::string_view token) {
  return "https://" + std::string(notice_courier::WEBHOOK_HOST) + path(id, token);
}

std::string FakeChatWebhook::path(std::string_view id, std::string_view token) {
  return "/api/webhooks/" + std::string(id) + "/" + std::string(token);
}

notice_courier::DiscordWebhook::Opener FakeChatWebhook::opener() const {
  return notice_courier::internal::webhook_opener(impl_->server->base_url(), impl_->server->ca_file());
}

std::string FakeChatWebhook::base_url() const { return impl_->server->base_url(); }
const std::string& FakeChatWebhook::ca_file() const { return impl_->server->ca_file(); }

void FakeChatWebhook::answer(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeChatWebhook::answer(Reply reply) {
  // The reply is captured by value, so every later post is answered with its own copy of that
  // reply.
  answer([reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeChatWebhook::requests() const { return impl_->server->requests(); }
std::size_t FakeChatWebhook::request_count() const { return impl_->server->request_count(); }

}  // namespace fakes
