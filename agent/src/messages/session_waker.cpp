/*
 * Adapts a plain function to the message handler interface: the object lists one event name and no
 * message types, and the reset of that event, not its setting, calls the function on the caller's
 * thread.
 */
#include "messages/session_waker.h"

#include <utility>

#include "messages/message_processor.h"

namespace qxagent {
namespace {

class SessionWaker final : public IMessageHandler {
 public:
  explicit SessionWaker(std::function<void()> on_session_accepted)
      : on_session_accepted_(std::move(on_session_accepted)) {}

  // It takes no message type, so nothing reaches it.
  bool Process(const Json& /*message*/) override { return true; }
  std::vector<std::string> GetMessageTypes() override { return {}; }
  std::vector<std::string> GetEventNames() override { return {kWaitHandshake}; }
  void OnSetEvent(const std::string& /*name*/) override {}
  void OnResetEvent(const std::string& name) override {
    // An empty function is accepted at construction and makes the reset do nothing; without this
    // test, calling it would throw std::bad_function_call.
    if (name == kWaitHandshake && on_session_accepted_) {
      on_session_accepted_();
    }
  }

 private:
  // Constant after construction.
  const std::function<void()> on_session_accepted_;
};

}  // namespace

std::shared_ptr<IMessageHandler> MakeSessionWaker(std::function<void()> on_session_accepted) {
  return std::make_shared<SessionWaker>(std::move(on_session_accepted));
}

}  // namespace qxagent
