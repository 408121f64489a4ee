// ProcessorTest: a real MessageProcessor over a recording transport, with settings in the test's own
// folder (MakeTestSettings), a heartbeat engine on a steady clock the test moves, and handshake sources
// that probe nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fakes/transport/recording_transport.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"
#include "messages/handshake_message.h"
#include "messages/message_processor.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"
#include "transport/heartbeat_engine.h"

namespace qxtest {

class ProcessorTest : public TempDirTest {
 protected:
  ProcessorTest() : settings_(MakeTestSettings(dir_)) {
    engine_ = std::make_shared<qxagent::HeartbeatEngine>(
        settings_->GetAgentIdHolder(), [this] { return Now(); }, std::chrono::seconds(120));
    processor_ = MakeProcessor(transport_);
  }

  std::shared_ptr<qxagent::MessageProcessor> MakeProcessor(std::shared_ptr<qxagent::ITransport> transport) {
    return std::make_shared<qxagent::MessageProcessor>(std::move(transport), engine_, settings_, Sources());
  }

  static qxagent::HandshakeSources Sources() {
    qxagent::HandshakeSources sources;
    sources.version = [] { return std::string("4.2.1"); };
    sources.install_type = [] { return std::string("DEB"); };
    sources.host_name = [] { return std::string("host-1"); };
    sources.os_description = [] { return std::string("Test Linux 1"); };
    sources.hardware_id = [] { return std::string("HW-1"); };
    sources.now = [] { return qxagent::ToWallTime(qxagent::MakeTimestamp(2024, 5, 6, 7, 8, 9)); };
    return sources;
  }

  // The steady clock the heartbeat engine reads; it starts well away from the clock's zero point, which
  // the engine takes as "no heartbeat made".
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(steady_seconds_.load()));
  }
  void Advance(std::chrono::seconds by) { steady_seconds_ += by.count(); }

  // The server's "ok" to the handshake, as far as the processor's events go.
  void AcceptHandshake() { processor_->ResetEvent(qxagent::kWaitHandshake); }

  std::atomic<long long> steady_seconds_{100000};
  qxagent::AgentSettingsManager::Ptr settings_;
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::shared_ptr<qxagent::HeartbeatEngine> engine_;
  std::shared_ptr<qxagent::MessageProcessor> processor_;
};

}  // namespace qxtest
