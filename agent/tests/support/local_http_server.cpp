/*
 * Runs a Python script as a child process and follows it through the lines it prints. The factory
 * functions turn their parameters into the script's command line, whose first word picks the
 * server. The constructor puts the script into the scratch folder, starts it and reads until "PORT
 * <n>" tells which port the system chose. Later reports come through the same pipe in order, so
 * waiting for one prefix drops the other lines before it. ProxyScript collects text steps that the
 * scripted handler takes apart again.
 */
#include "support/local_http_server.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/program_paths.h"

namespace qxtest {

namespace {

// Connections run in threads of their own, so report holds a lock to keep lines whole. Binding to
// port 0 lets the system pick a free one, and "PORT" is printed once the socket listens, so a
// client may connect as soon as that line is read. A ".cut" body of 11 bytes sends 5 of them. The
// proxy asks upstream with HTTP/1.0 and "Connection: close", so that the end of the connection
// marks the end of the reply and relay can stop there.
constexpr const char* kServerScript = R"PY(
import base64, http.server, os, select, socket, socketserver, ssl, sys, threading, time, urllib.parse

lock = threading.Lock()

def report(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

class FileHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=sys.argv[2], **kwargs)

    def do_GET(self):
        report("REQUEST " + self.path)
        if self.path == "/hang":
            time.sleep(3600)
            return
        path = self.translate_path(self.path)
        if os.path.isfile(path + ".hang"):
            time.sleep(3600)
            return
        if os.path.isfile(path) and os.path.isfile(path + ".cut"):
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()

    def log_message(self, *args):
        pass

def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)

class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(65536)
            if not data:
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = [l for l in lines[1:] if not l.lower().startswith("proxy-")]
        auth = "".join(l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("proxy-authorization:"))
        report("PROXY " + lines[0] + "|" + auth)
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            path = None
        else:
            url = urllib.parse.urlsplit(target)
            host, port = url.hostname, url.port or 80
            path = url.path + ("?" + url.query if url.query else "")
        if host != "127.0.0.1":
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection((host, int(port)))
        if path is None:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            headers = [l for l in headers if not l.lower().startswith("connection:")]
            request = "\r\n".join([method + " " + path + " HTTP/1.0"] + headers + ["Connection: close", "", ""])
            upstream.sendall(request.encode("latin-1") + rest)
        relay(self.request, upstream)
        upstream.close()

class ScriptedProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(65536)
            if not data:
                return
            head += data
        report("TUNNEL " + head.hex())
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            if name.lower() == "proxy-authorization":
                encoded = value.strip().partition(" ")[2]
                report("CREDENTIALS " + base64.b64decode(encoded, validate=True).decode("latin-1"))
        try:
            for step in sys.argv[2:]:
                kind, _, argument = step.partition(":")
                if kind == "send":
                    self.request.sendall(bytes.fromhex(argument))
                elif kind == "pause":
                    time.sleep(int(argument) / 1000)
                elif kind == "close":
                    return
                elif kind == "endless":
                    while True:
                        self.request.sendall(b"X-Filler: " + b"a" * 1000 + b"\r\n")
                elif kind == "trickle":
                    while True:
                        self.request.sendall(b"a")
                        time.sleep(int(argument) / 1000)
            while self.request.recv(65536):
                pass
        except OSError:
            pass

class ThreadingTCPServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

if sys.argv[1] == "serve":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FileHandler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
elif sys.argv[1] == "proxy6":
    class ThreadingTCPServer6(ThreadingTCPServer):
        address_family = socket.AF_INET6
    server = ThreadingTCPServer6(("::1", 0), ProxyHandler)
elif sys.argv[1] == "scripted":
    server = ThreadingTCPServer(("127.0.0.1", 0), ScriptedProxyHandler)
else:
    server = ThreadingTCPServer(("127.0.0.1", 0), ProxyHandler)
report("PORT " + str(server.server_address[1]))
server.serve_forever()
)PY";

}  // namespace

// Waits for openssl to end, so both files are complete when the paths are returned. "-nodes"
// leaves the key unencrypted, which lets the server load it without a passphrase. The certificate
// is valid for one day, so it has to be made afresh rather than kept.
TlsFiles MakeSelfSignedCertificate(const std::filesystem::path& folder) {
  TlsFiles files{folder / "cert.pem", folder / "key.pem"};
  HelperProcess openssl({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                         files.key.string(), "-out", files.certificate.string()});
  if (openssl.Wait() != 0) {
    throw std::runtime_error("openssl req failed");
  }
  return files;
}

std::unique_ptr<LocalHttpServer> LocalHttpServer::ServeFolder(const std::filesystem::path& scratch,
                                                              const std::filesystem::path& root,
                                                              const std::optional<TlsFiles>& tls) {
  std::vector<std::string> arguments = {"serve", root.string()};
  // The script tells https from http by the number of its arguments: with its own name, "serve"
  // and the folder make 3, the certificate and key make 5, and it tests for more than 3.
  if (tls) {
    arguments.push_back(tls->certificate.string());
    arguments.push_back(tls->key.string());
  }
  // The constructor is private, so std::make_unique cannot call it. The scheme given here only
  // shapes Url and has to agree with the arguments.
  return std::unique_ptr<LocalHttpServer>(new LocalHttpServer(scratch, arguments, tls ? "https" : "http"));
}

// The word "proxy" matches none of the script's named modes and lands in its last branch, as any
// unknown word would.
std::unique_ptr<LocalHttpServer> LocalHttpServer::Proxy(const std::filesystem::path& scratch) {
  return std::unique_ptr<LocalHttpServer>(new LocalHttpServer(scratch, {"proxy"}, "http"));
}

std::unique_ptr<LocalHttpServer> LocalHttpServer::ProxyOnIpv6Loopback(const std::filesystem::path& scratch) {
  // If ::1 cannot be bound, python ends before it prints a port; the constructor sees the end of
  // the output and throws.
  return std::unique_ptr<LocalHttpServer>(new LocalHttpServer(scratch, {"proxy6"}, "http"));
}

std::unique_ptr<LocalHttpServer> LocalHttpServer::ScriptedProxy(const std::filesystem::path& scratch,
                                                                const ProxyScript& script) {
  std::vector<std::string> arguments = {"scripted"};
  // Each step becomes one argument of the script, copied here, so later changes to `script` do not
  // reach a running server. Each connection plays the steps from the start.
  arguments.insert(arguments.end(), script.steps().begin(), script.steps().end());
  return std::unique_ptr<LocalHttpServer>(new LocalHttpServer(scratch, arguments, "http"));
}

// Turns the reported hex back into bytes: "474554" becomes "GET". The handler reports
// "CREDENTIALS" after "TUNNEL", so wait for the tunnel request first; in the other order its line
// has already been dropped.
std::optional<std::string> LocalHttpServer::WaitForTunnelRequest(std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = WaitForLine("TUNNEL ", timeout);
  if (!line) {
    return std::nullopt;
  }
  const std::string hex = line->substr(std::strlen("TUNNEL "));
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Bytes travel as hex because a program argument cannot hold a null byte: "\r\n" becomes
// "send:0d0a".
ProxyScript& ProxyScript::Send(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string step = "send:";
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xff would be negative and index outside kDigits; as
    // unsigned it gives 15 and 15, "ff".
    const auto byte = static_cast<unsigned char>(c);
    step.push_back(kDigits[byte >> 4]);
    step.push_back(kDigits[byte & 0xf]);
  }
  steps_.push_back(std::move(step));
  return *this;
}

// 250 ms becomes "pause:250", which the script divides by 1000 for its sleep in seconds.
ProxyScript& ProxyScript::Pause(std::chrono::milliseconds time) {
  steps_.push_back("pause:" + std::to_string(time.count()));
  return *this;
}

// The handler returns at this step, so steps added after it are not played.
ProxyScript& ProxyScript::Close() {
  steps_.push_back("close");
  return *this;
}

// The handler leaves this loop only when sending fails because the client is gone, so it has to be
// the last step.
ProxyScript& ProxyScript::Endless() {
  steps_.push_back("endless");
  return *this;
}

// Also a last step. "trickle:50" sends one byte and sleeps 50 ms, about 20 bytes a second.
ProxyScript& ProxyScript::Trickle(std::chrono::milliseconds every) {
  steps_.push_back("trickle:" + std::to_string(every.count()));
  return *this;
}

LocalHttpServer::LocalHttpServer(const std::filesystem::path& scratch,
                                 const std::vector<std::string>& arguments, std::string scheme)
    : scheme_(std::move(scheme)) {
  const std::filesystem::path script = scratch / "local_http_server.py";
  // Servers that share a scratch folder share one script: the first writes it, and a file already
  // there is used as it is.
  if (!std::filesystem::exists(script)) {
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before python opens it.
    std::ofstream(script) << kServerScript;
  }
  std::vector<std::string> argv = {kPython, "-u", script.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<HelperProcess>(argv);
  // Waits up to ReadLine's usual 30 s. On a throw process_ is already built, so its destructor
  // kills and reaps the child.
  const std::optional<std::string> line = process_->ReadLineStartingWith("PORT ");
  if (!line) {
    throw std::runtime_error("the local server did not start");
  }
  // 5 is the length of "PORT ": "PORT 40123" gives 40123.
  port_ = std::stoi(line->substr(5));
}

std::string LocalHttpServer::Url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<std::string> LocalHttpServer::WaitForLine(const std::string& prefix,
                                                        std::chrono::milliseconds timeout) {
  return process_->ReadLineStartingWith(prefix, timeout);
}

}  // namespace qxtest
