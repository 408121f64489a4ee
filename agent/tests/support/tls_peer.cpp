/*
 * Runs TLS servers as child processes and follows them through the lines they print. A
 * TlsPeerScript collects steps as plain words, TlsPeer passes them on the command line to an
 * embedded Python server, and that server plays them on each connection and reports what happens.
 * OpensslServer drives openssl s_server the same way, but with typed input instead of steps. Both
 * let the system pick a port and read it from the child's output before the constructor returns,
 * so a client can connect as soon as the object exists.
 */
#include "support/tls_peer.h"

#include <fstream>
#include <stdexcept>

#include "support/program_paths.h"

namespace qxtest {

namespace {

// Each connection gets a daemon thread, and the lock in report keeps lines of different threads
// whole. TLS runs over memory buffers instead of the socket, so the script decides when encrypted
// bytes leave, which the "half" step needs. After the handshake the steps run in order; unless one
// resets the connection, the thread then reads until the client ends and reports how. The words
// before the first ":" in a step and the report prefixes are a protocol with the C++ code below:
// change both sides together.
constexpr const char* kPeerScript = R"PY(
import argparse, socket, ssl, struct, sys, threading, time

lock = threading.Lock()

def report(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

SHORT_NAMES = {"commonName": "CN", "organizationName": "O", "organizationalUnitName": "OU"}

def subject_text(certificate):
    parts = []
    for entry in certificate.get("subject", ()):
        for name, value in entry:
            parts.append(SHORT_NAMES.get(name, name) + "=" + value)
    return ",".join(parts)

class ClientGone(Exception):
    pass

class Connection:
    def __init__(self, sock, context):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.held = b""
        self.expected = b""

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def feed(self):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            raise ClientGone("reset")
        if not data:
            self.incoming.write_eof()
            raise ClientGone("eof")
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()

    # Application data from the client, reported; raises ClientGone when the client has ended.
    def read_some(self):
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.feed()
                continue
            except ssl.SSLZeroReturnError:
                raise ClientGone("close_notify")
            except ssl.SSLEOFError:
                raise ClientGone("eof")
            except ssl.SSLError as error:
                raise ClientGone("error " + str(error.reason))
            if not data:
                raise ClientGone("close_notify")
            report("RECEIVED " + data.hex())
            return data

    def play(self, steps):
        for step in steps:
            kind, _, argument = step.partition(":")
            if kind == "send":
                self.tls.write(bytes.fromhex(argument))
                self.flush()
            elif kind == "repeat":
                count, _, pattern = argument.partition(":")
                data = memoryview(bytes.fromhex(pattern) * int(count))
                for start in range(0, len(data), 1 << 20):
                    self.tls.write(data[start:start + (1 << 20)])
                    self.flush()
            elif kind == "half":
                self.tls.write(bytes.fromhex(argument))
                data = self.outgoing.read()
                cut = len(data) // 2
                self.sock.sendall(data[:cut])
                self.held = data[cut:]
            elif kind == "rest":
                self.sock.sendall(self.held)
                self.held = b""
            elif kind == "pause":
                time.sleep(int(argument) / 1000)
            elif kind == "expect":
                wanted = bytes.fromhex(argument)
                while wanted not in self.expected:
                    self.expected += self.read_some()
                self.expected = self.expected[self.expected.index(wanted) + len(wanted):]
            elif kind == "close":
                try:
                    self.tls.unwrap()
                except (ssl.SSLWantReadError, ssl.SSLError):
                    pass
                self.flush()
                return True
            elif kind == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.close()
                report("CLOSED reset")
                return False
            elif kind == "hold":
                while True:
                    time.sleep(3600)
        return True

accepted = [0]

def serve(sock, context, steps):
    with lock:
        accepted[0] += 1
        number = accepted[0]
    if "later" in steps:
        cut = steps.index("later")
        steps = steps[:cut] if number == 1 else steps[cut + 1:]
    report("ACCEPTED")
    connection = Connection(sock, context)
    try:
        try:
            connection.handshake()
        except ssl.SSLError as error:
            report("HANDSHAKE_FAILED " + str(error.reason))
            try:
                connection.flush()
            except OSError:
                pass
            return
        except ClientGone as gone:
            report("HANDSHAKE_FAILED " + str(gone))
            return
        report("HANDSHAKE " + connection.tls.version() + " " + connection.tls.cipher()[0])
        certificate = connection.tls.getpeercert()
        report("CLIENT_CERT " + (subject_text(certificate) if certificate else "none"))
        if connection.play(steps):
            while True:
                connection.read_some()
    except ClientGone as gone:
        report("CLOSED " + str(gone))
    except OSError as error:
        report("CLOSED error " + type(error).__name__)
    finally:
        try:
            sock.close()
        except OSError:
            pass

def stay_silent(sock):
    report("ACCEPTED")
    try:
        while sock.recv(65536):
            pass
        report("CLOSED eof")
    except OSError:
        report("CLOSED reset")
    finally:
        sock.close()

parser = argparse.ArgumentParser()
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--client-ca", default="")
parser.add_argument("--tls", default="1.3")
parser.add_argument("--ciphers", default="")
parser.add_argument("--silent", action="store_true")
parser.add_argument("--address", default="127.0.0.1")
parser.add_argument("steps", nargs="*")
arguments = parser.parse_args()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
if arguments.tls == "1.3":
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.maximum_version = ssl.TLSVersion.TLSv1_3
elif arguments.tls in ("1.0", "1.1"):
    version = ssl.TLSVersion.TLSv1 if arguments.tls == "1.0" else ssl.TLSVersion.TLSv1_1
    context.minimum_version = version
    context.maximum_version = version
    context.set_ciphers(arguments.ciphers + ":@SECLEVEL=0")
else:
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(arguments.ciphers)
if not arguments.silent:
    context.load_cert_chain(arguments.cert, arguments.key)
if arguments.client_ca:
    context.load_verify_locations(arguments.client_ca)
    context.verify_mode = ssl.CERT_OPTIONAL
context.sni_callback = lambda connection, name, context: report("SNI " + (name or ""))

family = socket.AF_INET6 if ":" in arguments.address else socket.AF_INET
listener = socket.socket(family, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((arguments.address, 0))
listener.listen(16)
report("PORT " + str(listener.getsockname()[1]))
while True:
    sock, _ = listener.accept()
    if arguments.silent:
        target, parameters = stay_silent, (sock,)
    else:
        target, parameters = serve, (sock, context, arguments.steps)
    threading.Thread(target=target, args=parameters, daemon=True).start()
)PY";

// Runs openssl with a standard input that never ends: the process keeps the pipe's writing end itself.
// s_server ends as soon as its input ends, and HelperProcess gives "/dev/null".
constexpr const char* kHeldInputLauncher = R"PY(
import os, sys
reading, writing = os.pipe()
os.dup2(reading, 0)
os.set_inheritable(writing, True)
os.dup2(1, 2)
os.execv(sys.argv[1], sys.argv[1:])
)PY";

// Steps carry bytes as hexadecimal because a command line argument cannot hold a zero byte, and
// the digits cannot clash with the ":" between a step's fields. "hi" becomes "6869".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kDigits; as
    // unsigned, 0xab gives 10 and 11, so "ab".
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

// Reverses Hex for the data the peer reports. The condition i + 1 < size takes whole pairs, so a
// lone last digit is dropped and empty input gives empty output; stoi throws if a pair does not
// start with a hexadecimal digit.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Must match what read_some reports in the script, the space included, since the hexadecimal
// digits start right after it.
constexpr const char* kReceivedPrefix = "RECEIVED ";

// The texts are the values the script's --tls option compares with, and OpensslServer takes the
// minor version from their third character, so the form "1.x" matters to both.
const char* VersionText(TlsVersion version) {
  switch (version) {
    case TlsVersion::k10:
      return "1.0";
    case TlsVersion::k11:
      return "1.1";
    case TlsVersion::k12:
      return "1.2";
    case TlsVersion::k13:
      break;
  }
  return "1.3";
}

// One message of the client may arrive in several reads, each with a line of its own: "RECEIVED
// 6869" and "RECEIVED 21" join to "hi!". Data of several connections is joined too, in the order
// of the lines.
std::string JoinReceived(const std::vector<std::string>& lines) {
  std::string received;
  for (const std::string& line : lines) {
    if (line.starts_with(kReceivedPrefix)) {
      received += Unhex(line.substr(std::string(kReceivedPrefix).size()));
    }
  }
  return received;
}

int ReadPort(ReportingProcess& process, const std::string& prefix, char separator) {
  const std::optional<std::string> line = process.TakeLine(prefix);
  if (!line) {
    throw std::runtime_error("the TLS peer did not start");
  }
  return std::stoi(line->substr(line->rfind(separator) + 1));
}

}  // namespace

TlsPeerScript& TlsPeerScript::Send(const std::string& bytes) {
  steps_.push_back("send:" + Hex(bytes));
  return *this;
}

// The pattern travels once and the script multiplies it, so megabytes of data need only a short
// argument: "ab" three times is "repeat:3:6162". It is written in pieces of at most 1 MiB.
TlsPeerScript& TlsPeerScript::SendRepeated(const std::string& bytes, std::size_t count) {
  steps_.push_back("repeat:" + std::to_string(count) + ":" + Hex(bytes));
  return *this;
}

// The cut is made in the encrypted bytes, not in the text: of 27 bytes the first 13 go out, so the
// client holds an incomplete TLS record. Put SendRest before any other sending step, or that
// step's bytes land inside the record.
TlsPeerScript& TlsPeerScript::SendHalf(const std::string& bytes) {
  steps_.push_back("half:" + Hex(bytes));
  return *this;
}

// Sends what SendHalf held back and clears it; with nothing held, nothing is sent.
TlsPeerScript& TlsPeerScript::SendRest() {
  steps_.push_back("rest");
  return *this;
}

// Holds up this connection's thread alone; other connections go on meanwhile. The script divides
// by 1000, so 250 ms sleeps 0.25 seconds.
TlsPeerScript& TlsPeerScript::Pause(std::chrono::milliseconds time) {
  steps_.push_back("pause:" + std::to_string(time.count()));
  return *this;
}

// Waits until the bytes appear anywhere in the data read so far, then drops everything up to their
// end. What follows stays for the next Expect: a single read of "ab" satisfies Expect("a") and
// then Expect("b"). If the client ends first, the remaining steps are skipped.
TlsPeerScript& TlsPeerScript::Expect(const std::string& bytes) {
  steps_.push_back("expect:" + Hex(bytes));
  return *this;
}

// Sends close_notify without waiting for the client's own, and ends the script: steps added after
// it do not run.
TlsPeerScript& TlsPeerScript::Close() {
  steps_.push_back("close");
  return *this;
}

// Closes the socket with a linger time of zero, which makes TCP send a reset instead of an orderly
// end, with no close_notify before it. Steps after it do not run.
TlsPeerScript& TlsPeerScript::Reset() {
  steps_.push_back("reset");
  return *this;
}

// Keeps the connection open without reading, so data the client sends from here on is never
// reported as received. Steps after it do not run.
TlsPeerScript& TlsPeerScript::Hold() {
  steps_.push_back("hold");
  return *this;
}

// Splits the list: the first accepted connection plays the steps before this mark, every later one
// those after it. Without the mark each connection plays the whole list.
TlsPeerScript& TlsPeerScript::ThenOnLaterConnections() {
  steps_.push_back("later");
  return *this;
}

TlsPeer::TlsPeer(const std::filesystem::path& scratch, const TlsPeerOptions& options,
                 const TlsPeerScript& script) {
  const std::filesystem::path file = scratch / "tls_peer.py";
  // Peers that share a scratch folder share the script file. The temporary stream closes at the
  // end of its statement, so the text is complete on disk before Python starts.
  if (!std::filesystem::exists(file)) {
    std::ofstream(file) << kPeerScript;
  }
  std::vector<std::string> argv = {kPython, "-u", file.string()};
  // In silent mode the script loads no certificate: it accepts, reads and drops what comes and
  // never answers, so a client's handshake stays pending.
  if (options.handshake) {
    argv.insert(argv.end(),
                {"--cert", options.server.certificate.string(), "--key", options.server.key.string()});
  } else {
    argv.push_back("--silent");
  }
  // The script asks for a client certificate but does not insist: a client without one still
  // completes the handshake and is reported as "CLIENT_CERT none".
  if (!options.client_ca.empty()) {
    argv.insert(argv.end(), {"--client-ca", options.client_ca.string()});
  }
  argv.insert(argv.end(), {"--tls", VersionText(options.version)});
  // Passed for every version, but the script leaves it unused for TLS 1.3. For 1.0 and 1.1 it
  // appends "@SECLEVEL=0", as OpenSSL's higher security levels can refuse those versions.
  argv.insert(argv.end(), {"--ciphers", options.ciphers});
  argv.insert(argv.end(), {"--address", options.address});
  // Steps never begin with "-", so argparse takes them as positional.
  argv.insert(argv.end(), script.steps().begin(), script.steps().end());
  process_ = std::make_unique<ReportingProcess>(argv);
  // The script prints this line after listen, so connections succeed from here on, even before it
  // calls accept.
  port_ = ReadPort(*process_, "PORT ", ' ');
}

std::optional<std::string> TlsPeer::WaitFor(const std::string& kind, std::chrono::milliseconds timeout) {
  // The space ends the kind, so waiting for "HANDSHAKE" does not match "HANDSHAKE_FAILED". The
  // result is the text after it, such as "TLSv1.3" and the cipher's name.
  const std::string prefix = kind + " ";
  const std::optional<std::string> line = process_->TakeLine(prefix, timeout);
  if (!line) {
    return std::nullopt;
  }
  return line->substr(prefix.size());
}

// Joins all the lines again at each check, so bytes split over several reads are found as well.
bool TlsPeer::WaitForReceived(const std::string& bytes, std::chrono::milliseconds timeout) {
  return process_->WaitUntil(
      [&](const std::vector<std::string>& lines) {
        return JoinReceived(lines).find(bytes) != std::string::npos;
      },
      timeout);
}

std::string TlsPeer::Received() const {
  return JoinReceived(process_->Lines());
}

OpensslServer::OpensslServer(const OpensslServerOptions& options) {
  // The launcher replaces itself with openssl through exec, so the process id stays the same and
  // Type can reach the server's input by it. It also sends standard error to standard output,
  // which puts openssl's messages among the lines read here.
  std::vector<std::string> argv = {kPython,
                                   "-c",
                                   kHeldInputLauncher,
                                   kOpenssl,
                                   "s_server",
                                   "-accept",
                                   "127.0.0.1:0",
                                   "-cert",
                                   options.server.certificate.string(),
                                   "-key",
                                   options.server.key.string()};
  // Unlike TlsPeer, this demands a certificate: with a capital V, s_server refuses a client that
  // sends none.
  if (!options.client_ca.empty()) {
    argv.insert(argv.end(), {"-Verify", "1", "-CAfile", options.client_ca.string()});
  }
  // TLS 1.3 suites are not governed by -cipher, so options.ciphers has no effect for that version.
  if (options.version == TlsVersion::k13) {
    argv.push_back("-tls1_3");
  } else {
    // Version 1.0 has no suffix in openssl's options; the others append the third character of
    // their text, so "1.2" gives "-tls1_2".
    const std::string version_option = options.version == TlsVersion::k10
                                           ? "-tls1"
                                           : std::string("-tls1_") + VersionText(options.version)[2];
    argv.insert(argv.end(),
                {version_option, "-cipher",
                 options.version == TlsVersion::k12 ? options.ciphers : options.ciphers + ":@SECLEVEL=0"});
  }
  // The server's cipher order then decides, instead of the client's.
  if (options.server_preference) {
    argv.push_back("-serverpref");
  }
  process_ = std::make_unique<ReportingProcess>(argv);
  port_ = ReadPort(*process_, "ACCEPT ", ':');
}

bool OpensslServer::Type(const std::string& line) {
  // The input is a pipe whose writing end only the server holds; opened through /proc, the pipe takes a
  // writer of the test's own.
  std::ofstream input("/proc/" + std::to_string(process_->pid()) + "/fd/0");
  input << line << '\n';
  input.flush();
  // True means the pipe took the line, not that a client received it. If the pipe could not be
  // opened, the stream has already failed and the result is false.
  return input.good();
}

// Takes the prefix as given and returns the line with it, where TlsPeer::WaitFor adds a space and
// cuts the prefix off.
std::optional<std::string> OpensslServer::WaitForLine(const std::string& prefix,
                                                      std::chrono::milliseconds timeout) {
  return process_->TakeLine(prefix, timeout);
}

}  // namespace qxtest
