// Line framing through a real TLS peer: how the records a server sends become the consumer's lines, how
// texts are written, and how a session ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/transport/tcp_transport_fixture.h"
#include "transport/tcp_transport.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::TlsPeer;
using qxtest::TlsPeerScript;

// The last line of every framing script: once it has come, everything before it has.
constexpr const char* kEndLine = "{\"end\": true}";

// A line of `size` bytes of JSON text.
std::string LongLine(std::size_t size) {
  // Gives exactly `size` bytes from 12 upward: the head is 10 bytes and the closing quote and
  // brace are 2. A smaller size still gives those 12 bytes, which is valid JSON.
  std::string line = "{\"data\": \"";
  while (line.size() + 2 < size) {
    // The letter follows from the position in the line, so bytes lost or put in the wrong order
    // between records show up when lines are compared.
    line.push_back(static_cast<char>('a' + line.size() % 26));
  }
  return line + "\"}";
}

class TcpTransportFramingTest : public qxtest::TcpTransportTest {
 protected:
  // Serves one connection of `peer` until the session ends or the test stops it.
  std::unique_ptr<TCP_transport> Serve(const TlsPeer& peer, std::size_t max_received_text = 0) {
    // The transport is already running when it is returned, so a test that wants its own consumer
    // or answers must set them before calling Serve.
    TransportOptions options = OptionsFor({peer.port()});
    // Zero leaves the default cap of TransportOptions in place, which the 32 MiB test depends on.
    if (max_received_text != 0) {
      options.max_received_text = max_received_text;
    }
    auto transport = MakeTransport(options);
    transport->Start();
    return transport;
  }
};

TEST_F(TcpTransportFramingTest, LinesReachTheConsumerWhateverTheRecordsCutting) {
  const std::string long_line = LongLine(40000);
  struct Case {
    const char* name;
    TlsPeerScript script;
    std::vector<std::string> lines;
  };
  // Only "\r\n" ends a line, blanks around it are trimmed, and an empty line is not handed on. The
  // zero byte row gives its length, 13, because a plain C string would stop at the zero. Of that
  // read "one" is kept and the rest goes, its line end included, so the next read completes the
  // line as "onetwo".
  const std::vector<Case> cases = {
      {"two lines in one record",
       TlsPeerScript().Send("{\"a\": 1}\r\n{\"b\": 2}\r\n"),
       {"{\"a\": 1}", "{\"b\": 2}"}},
      {"a line across two records", TlsPeerScript().Send("{\"a\": ").Send("1}\r\n"), {"{\"a\": 1}"}},
      {"a record cut in the middle", TlsPeerScript().SendHalf("{\"a\": 1}\r\n").SendRest(), {"{\"a\": 1}"}},
      {"blanks around a line and an empty line",
       TlsPeerScript().Send("  {\"a\": 1}\t\r\n\r\n"),
       {"{\"a\": 1}"}},
      {"a line feed alone ends no line",
       TlsPeerScript().Send("{\"a\": 1}\n").Send("{\"b\": 2}\r\n"),
       {"{\"a\": 1}\n{\"b\": 2}"}},
      {"a zero byte cuts its read",
       TlsPeerScript().Send(std::string("one\0dropped\r\n", 13)).Send("two\r\n"),
       {"onetwo"}},
      {"40000 bytes arrive as one line", TlsPeerScript().Send(long_line + "\r\n"), {long_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new consumer for each case, so that WaitFor and Lines cannot see the lines of the case
    // before.
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    // The case is const, so the end line is appended to a copy of its script.
    TlsPeerScript script = c.script;
    TlsPeer peer(dir_.path(), PeerOptions(), script.Send(std::string(kEndLine) + "\r\n"));
    auto transport = Serve(peer);

    ASSERT_TRUE(consumer_->WaitFor(std::string("Receive ") + kEndLine));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });

    // The whole list is compared, end line included, so a line too many, such as an empty one,
    // fails the case just as a missing one does.
    std::vector<std::string> expected = c.lines;
    expected.push_back(kEndLine);
    EXPECT_EQ(consumer_->Lines(), expected);
  }
}

// All three lines come in one record, so "two" and "three" are already with the agent when the
// consumer refuses "one". They must still not be handed on. The refusal ends the session in good
// order: the peer gets a close_notify.
TEST_F(TcpTransportFramingTest, RefusedLineEndsTheSessionAndDropsTheLinesAfterIt) {
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Send("one\r\ntwo\r\nthree\r\n"));
  // Set before Serve, since the worker may deliver "one" as soon as it has started.
  consumer_->AnswerLine([](const std::string& line) { return line != "one"; });
  auto transport = Serve(peer);

  // The worker reports the session's end.
  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{"one"});
  EXPECT_TRUE(Logged("Stop processing inbound"));
  EXPECT_TRUE(Logged("ProcessInbound return false. Reconnect."));
}

// The line sent before the close is still delivered. The end of the stream then makes the receive
// step return false, which ends the session, and the agent answers with its own close_notify.
TEST_F(TcpTransportFramingTest, SessionEndsAtTheServersCloseAndStillSendsTheCloseNotice) {
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Send("{\"a\": 1}\r\n").Close());
  auto transport = Serve(peer);

  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{"{\"a\": 1}"});
  EXPECT_TRUE(Logged("No pending data"));
  EXPECT_TRUE(Logged("Receive return false. Reconnect."));
  // The clean close is not a TLS error.
  EXPECT_FALSE(log_->Contains("Set do_not_call_shutdown flag"));
  // Together with the next check this shows that SSL_shutdown really ran and was not merely left
  // out without a log line.
  EXPECT_FALSE(log_->Contains("Skip shutdown"));
  EXPECT_TRUE(log_->Contains("Call SSL_shutdown return"));
}

// OpenSSL forbids SSL_shutdown on a connection after a fatal error such as a reset. The failed
// read therefore sets a flag that each later close of this connection must respect.
TEST_F(TcpTransportFramingTest, ResetByTheServerSkipsTheCloseNotice) {
  TlsPeer peer(dir_.path(), PeerOptions(qxtest::TlsVersion::k12), TlsPeerScript().Reset());
  auto transport = Serve(peer);

  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_TRUE(Logged("Set do_not_call_shutdown flag"));
  // The session's close and Stop's.
  EXPECT_EQ(log_->Count("Skip shutdown"), 2);
  // The counterpart of the clean close test: here no path may reach SSL_shutdown.
  EXPECT_FALSE(log_->Contains("Call SSL_shutdown return"));
}

TEST_F(TcpTransportFramingTest, TextBeyondTheCapWithoutALineEndEndsTheSession) {
  // With a cap of 100 bytes a line of 100 bytes with its line end passes, one of 101 does not.
  const std::string fits = std::string(98, 'a');
  // This line does have its end, but with 99 letters and "\r" the first 100 bytes are used up and
  // "\n" is byte 101. It therefore counts as text without a line end.
  const std::string too_long = std::string(99, 'b');
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Send(fits + "\r\n").Send(too_long + "\r\n"));
  auto transport = Serve(peer, 100);

  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  // The cap applies to one line, not to the session's total: the first line is delivered although
  // both together are 201 bytes.
  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{fits});
  EXPECT_TRUE(Logged("Received more than 100 bytes without a line end. Reconnect."));
}

TEST_F(TcpTransportFramingTest, UnendedTextPastTheCapEndsTheSessionAtTheRead) {
  // 300 bytes and never a line end: the session has to end on the size of the held text alone, as
  // no later "\r\n" will come to trigger a check.
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Send(std::string(300, 'x')));
  auto transport = Serve(peer, 100);

  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_TRUE(consumer_->Lines().empty());
  EXPECT_TRUE(Logged("Received more than 100 bytes without a line end. Reconnect."));
}

// A complete line must not wait for the unfinished text behind it. The peer sends nothing more, so
// if it did wait, WaitFor would fail. The started second line is dropped at Stop and never reaches
// the consumer.
TEST_F(TcpTransportFramingTest, LineIsHandedOnAtItsEndEvenWhenTheNextHasBegun) {
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Send("{\"a\": 1}\r\n{\"b\": "));
  auto transport = Serve(peer);

  EXPECT_TRUE(consumer_->WaitFor("Receive {\"a\": 1}"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{"{\"a\": 1}"});
}

TEST_F(TcpTransportFramingTest, DefaultCapTakesA32MiBLineAndDropsALongerOne) {
  constexpr std::size_t kCap = std::size_t{32} * 1024 * 1024;
  // The sizes below are built from kCap while Serve uses the default, so a changed default must
  // stop the test here.
  ASSERT_EQ(TransportOptions().max_received_text, kCap);
  const std::string head = "{\"data\": \"";
  const std::string tail = "\"}\r\n";
  // The head is 10 bytes and the tail 4, so fill is 33554432 - 14 = 33554418. The first line then
  // takes exactly the cap, line end included, and the second, with fill + 1, is one byte over it.
  const std::size_t fill = kCap - head.size() - tail.size();
  TlsPeer peer(dir_.path(), PeerOptions(),
               TlsPeerScript()
                   .Send(head)
                   .SendRepeated("a", fill)
                   .Send(tail)
                   .Send(head)
                   .SendRepeated("b", fill + 1)
                   .Send(tail));
  auto transport = Serve(peer);

  // More than 64 MiB pass through TLS before the session ends, hence the long wait.
  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected", 1, std::chrono::minutes(2)));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  const std::vector<std::string> lines = consumer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The consumer gets the line without its "\r\n", so 33554430 bytes.
  EXPECT_EQ(lines[0].size(), kCap - 2);
  EXPECT_TRUE(lines[0].starts_with(head + "aaa"));
  EXPECT_TRUE(Logged("Received more than 33554432 bytes without a line end. Reconnect."));
}

TEST_F(TcpTransportFramingTest, TextsAreWrittenWholeAndAnEmptyOneIsRefused) {
  TlsPeer peer(dir_.path(), PeerOptions());
  auto transport = MakeTransport(OptionsFor({peer.port()}));
  // Before the first connection there is no TLS session to write to.
  EXPECT_FALSE(transport->SendMessage("{\"early\": true}\r\n"));
  EXPECT_TRUE(log_->Contains("ssl is not set"));
  transport->Start();
  // Writes need a TLS session, so the sends below wait for the connection.
  ASSERT_TRUE(consumer_->WaitFor("OnConnected"));

  const std::string long_text = LongLine(40000) + "\r\n";
  const std::string last_text = "{\"b\": 2}\r\n";
  EXPECT_FALSE(transport->SendMessage(""));
  // 40002 bytes do not fit into one TLS record, which holds at most 16384, so this text has to be
  // sent in several.
  EXPECT_TRUE(transport->SendMessage(long_text));
  // A printed text arrives as the same bytes, its pieces (none, one byte, many records' worth) joined;
  // a print of nothing is refused as the empty text is.
  const std::string printed_text = LongLine(50000) + "\r\n";
  // The text has 50002 bytes: the pieces are 1, 0, 40000 and 10001 bytes. An empty piece among
  // others does no harm; only a print that is empty as a whole is refused.
  EXPECT_TRUE(transport->SendPrinted([&](const std::function<void(std::string_view)>& sink) {
    const std::string_view text(printed_text);
    sink(text.substr(0, 1));
    sink(std::string_view());
    sink(text.substr(1, 40000));
    sink(text.substr(40001));
  }));
  EXPECT_FALSE(transport->SendPrinted([](const std::function<void(std::string_view)>& sink) { sink(""); }));
  EXPECT_TRUE(transport->SendMessage(last_text));
  // The last text marks the end: bytes arrive in order, so once it is there all earlier texts are
  // too.
  ASSERT_TRUE(peer.WaitForReceived(last_text));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  // An exact comparison also proves that the refused texts left no bytes on the wire and that no
  // text was mixed into another.
  EXPECT_EQ(peer.Received(), long_text + printed_text + last_text);
  EXPECT_TRUE(log_->Contains("Send message: {\"b\": 2}"));
}

}  // namespace
}  // namespace qxagent
