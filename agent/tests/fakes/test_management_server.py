"""A stand-in for the management server, for end-to-end tests of the agent.

It listens on 127.0.0.1 for the agent's TLS connections (its own certificate, the agent's client
certificate required), reads "\\r\\n"-ended JSON lines, answers the agent's requests the way the server
does, and checks every received line against the wire layout: one JSON object printed with keys in
ascending order, ", " between members and items, ": " between a key and its value.

It shares no code with the agent. The test drives it through a control connection (the second port of
the READY line), one command a line, "<sequence> <verb> [arguments]":
    SEND <hex>              application bytes on the current connection
    FILL <count> <hex>      those bytes <count> times over (long lines without holding them in memory)
    ANSWER <type> <json>    members laid over the default answer to a request of <type>
    WITHHOLD <type>         stop answering requests of <type>; RESUME <type> answers them again
    DROP                    writes what is queued, then cuts the current connection (no TLS close)
    STOP_LISTENING          closes the listening socket: new connections are refused
    LISTEN                  listens again, on the same port
Each command is answered by "DONE <sequence> <result>" ("ok", "none" without a connection, or
"error <text>"). The end of the control connection ends the program.

Reports on standard output, one line each, in the order things happen:
    READY <port> <control port>
    ERROR <text>                            the port cannot be listened on (the program then exits 1)
    OPENED <connection> <client subject>    TLS is up ("O=127.0.0.1,CN=agent-1")
    TLS_FAILED <connection> <reason>
    RECEIVED <connection> <line>            a line in the wire layout, without its "\\r\\n"
    REFUSED <connection> <hex> <reason>     a line that is not, as received, without its "\\n"
    SENT <connection> <hex>                 bytes handed to the connection (answers and SEND)
    CLOSED <connection> <how>               "eof", "close_notify", "reset", "dropped", "error ..."
Connections are numbered from 1 in the order they are accepted.
"""

import argparse
import collections
import json
import math
import select
import selectors
import socket
import ssl
import sys
import time

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
# What a connection keeps encrypted and unsent before it encrypts more of its queue.
WRITE_HIGH_WATER = 1 << 20
FILL_CHUNK = 1 << 16
# How long DROP waits for a client that takes none of what is queued.
STALL_LIMIT = 5
SHORT_NAMES = {"commonName": "CN", "organizationName": "O", "organizationalUnitName": "OU"}


def report(*parts):
    sys.stdout.buffer.write((" ".join(str(part) for part in parts) + "\n").encode("utf-8"))
    sys.stdout.buffer.flush()


def wire_text(value):
    """The text of `value` in the wire layout.

    Strings are escaped by the json module (non-ASCII kept as it is) plus U+2028 and U+2029, and keys are
    sorted (code-point order is UTF-8 byte order). Numbers follow the agent's printer: integers within
    64 bits in decimal, every other number as C's "%.17g", which json.dumps does not offer.
    """
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if INT64_MIN <= value <= INT64_MAX:
            return str(value)
        return "%.17g" % float(value)
    if isinstance(value, float):
        return "%.17g" % value if math.isfinite(value) else "null"
    if isinstance(value, str):
        text = json.dumps(value, ensure_ascii=False)
        return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    if isinstance(value, list):
        return "[" + ", ".join(wire_text(item) for item in value) + "]"
    return "{" + ", ".join(wire_text(key) + ": " + wire_text(value[key]) for key in sorted(value)) + "}"


def refuse_constant(name):
    raise ValueError(name + " is not JSON")


def check_line(raw):
    """(message, None) for a line in the wire layout; (None, reason) otherwise. `raw` lacks its "\\n"."""
    if not raw.endswith(b"\r"):
        return None, "not ended by CR LF"
    body = raw[:-1]
    if not body:
        return None, "empty line"
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as error:
        return None, "not UTF-8: " + str(error)
    try:
        message = json.loads(text, parse_constant=refuse_constant)
    except ValueError as error:
        return None, "not JSON: " + str(error)
    if not isinstance(message, dict):
        return None, "not a JSON object"
    expected = wire_text(message)
    if expected != text:
        return None, "not in the wire layout; expected " + expected
    if not isinstance(message.get("message_type"), str):
        return None, "no message_type text"
    return message, None


def utc_now_text():
    return time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime())


# What the server answers by default to each request type; each function gets the request.
DEFAULT_ANSWERS = {
    "HANDSHAKE": lambda request: {
        "message_type": "HANDSHAKE",
        "handshake_status": "ok",
        # A silent line is checked every 120 s: a heartbeat goes out, its acknowledgement comes within the
        # timeout, and the next one is due only after the period.
        "heartbeat_timeout": 60,
        "heartbeat_period": 300,
    },
    "HEARTBEAT": lambda request: {"message_type": "HEARTBEAT_ACK", "timestamp": request.get("timestamp")},
    "DOWNLOAD_ADVANCED_SETTINGS": lambda request: {
        "message_type": "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT",
        "eTag": "settings-1",
        "timestamp": 1,
        "settings": [{"name": "Use Proxy in Agent", "value": "no", "value_type": "string"}],
    },
    "DOWNLOAD_BATCH_SCHEDULES": lambda request: {
        "message_type": "DOWNLOAD_BATCH_SCHEDULES_OUTPUT",
        "eTag": "automations-1",
        "timestamp": 1,
        "batch_schedules": [],
    },
    "DOWNLOAD_RULES": lambda request: {
        "message_type": "DOWNLOAD_RULES_OUTPUT",
        "eTag": "rules-1",
        "timestamp": 1,
        "alert_rules": {},
    },
    "BATCH_INSTANCE_PROGRESS": lambda request: {
        "message_type": "BATCH_INSTANCE_PROGRESS_ACK",
        "progress_id": request.get("progress_id", ""),
        "status": "ok",
    },
}


class Connection:
    def __init__(self, number, sock, context):
        self.number = number
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.open = False
        self.closed = False
        # Encrypted bytes not yet taken by the socket.
        self.out = bytearray()
        # Application bytes not yet encrypted: bytes objects, or [pattern, count] fills.
        self.queue = collections.deque()
        self.lines = b""


class Server:
    def __init__(self, arguments):
        self.arguments = arguments
        self.selector = selectors.DefaultSelector()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(arguments.cert, arguments.key)
        self.context.load_verify_locations(arguments.client_ca)
        self.context.verify_mode = ssl.CERT_REQUIRED
        self.listener = None
        self.port = arguments.port
        self.connections = {}
        self.accepted = 0
        self.current = None
        self.answers = {}
        self.withheld = set()
        self.control = None
        self.control_input = b""

    # ---- listening ----

    def listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", self.port))
            listener.listen(16)
        except OSError as error:
            listener.close()
            raise OSError("cannot listen on 127.0.0.1:%d: %s" % (self.port, error.strerror or error))
        listener.setblocking(False)
        self.port = listener.getsockname()[1]
        self.listener = listener
        self.selector.register(listener, selectors.EVENT_READ, ("listener", None))

    def stop_listening(self):
        if self.listener is not None:
            self.selector.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def accept(self):
        try:
            sock, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        self.accepted += 1
        connection = Connection(self.accepted, sock, self.context)
        self.connections[connection.number] = connection
        self.selector.register(sock, selectors.EVENT_READ, ("connection", connection))

    # ---- one connection ----

    def on_readable(self, connection):
        try:
            data = connection.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except ConnectionResetError:
            self.close(connection, "reset")
            return
        except OSError as error:
            self.close(connection, "error " + type(error).__name__)
            return
        if data:
            connection.incoming.write(data)
        else:
            connection.incoming.write_eof()
        self.advance(connection)
        if not data and not connection.closed:
            self.close(connection, "eof")

    def advance(self, connection):
        if not connection.open:
            try:
                connection.tls.do_handshake()
            except ssl.SSLWantReadError:
                self.flush(connection)
                return
            except (ssl.SSLError, OSError) as error:
                self.flush(connection)
                report("TLS_FAILED", connection.number, getattr(error, "reason", None) or str(error))
                self.close(connection, "error handshake", report_close=False)
                return
            connection.open = True
            self.current = connection
            report("OPENED", connection.number, subject_text(connection.tls.getpeercert()))
        while not connection.closed:
            try:
                data = connection.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                self.close(connection, "close_notify")
                return
            except ssl.SSLEOFError:
                self.close(connection, "eof")
                return
            except ssl.SSLError as error:
                self.close(connection, "error " + str(error.reason))
                return
            if not data:
                self.close(connection, "close_notify")
                return
            self.take_lines(connection, data)
        self.flush(connection)

    def take_lines(self, connection, data):
        connection.lines += data
        while not connection.closed:
            end = connection.lines.find(b"\n")
            if end < 0:
                return
            raw = connection.lines[:end]
            connection.lines = connection.lines[end + 1 :]
            message, reason = check_line(raw)
            if message is None:
                report("REFUSED", connection.number, raw.hex(), reason)
                continue
            report("RECEIVED", connection.number, raw[:-1].decode("utf-8"))
            self.answer(connection, message)

    def answer(self, connection, request):
        kind = request["message_type"]
        make = DEFAULT_ANSWERS.get(kind)
        if make is None or kind in self.withheld:
            return
        answer = make(request)
        answer.update(self.answers.get(kind, {}))
        if kind == "HANDSHAKE" and "server_time_UTC" not in answer:
            answer["server_time_UTC"] = utc_now_text()
        self.enqueue(connection, (wire_text(answer) + "\r\n").encode("utf-8"))

    def enqueue(self, connection, data):
        connection.queue.append(data)
        report("SENT", connection.number, data.hex())
        self.flush(connection)

    def enqueue_fill(self, connection, pattern, count):
        connection.queue.append([pattern, count])
        report("SENT", connection.number, "fill:%d:%s" % (count, pattern.hex()))
        self.flush(connection)

    # Encrypts queued bytes while little is waiting for the socket, and writes what the socket takes.
    def flush(self, connection):
        if connection.closed:
            return
        while True:
            while len(connection.out) < WRITE_HIGH_WATER and connection.queue and connection.open:
                item = connection.queue[0]
                if isinstance(item, list):
                    pattern, count = item
                    times = max(1, FILL_CHUNK // max(1, len(pattern)))
                    times = min(times, count)
                    chunk = pattern * times
                    item[1] -= times
                    if item[1] == 0:
                        connection.queue.popleft()
                else:
                    chunk = connection.queue.popleft()
                connection.tls.write(chunk)
                connection.out += connection.outgoing.read()
            connection.out += connection.outgoing.read()
            if not connection.out:
                break
            try:
                written = connection.sock.send(connection.out)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as error:
                self.close(connection, "error " + type(error).__name__)
                return
            del connection.out[:written]
            if written == 0:
                break
        events = selectors.EVENT_READ
        if connection.out or (connection.queue and connection.open):
            events |= selectors.EVENT_WRITE
        self.selector.modify(connection.sock, events, ("connection", connection))

    # Writes what is queued, then cuts the connection. A client that takes nothing for STALL_LIMIT seconds
    # loses the rest.
    def drop(self, connection):
        deadline = time.monotonic() + STALL_LIMIT
        while (connection.out or connection.queue) and not connection.closed and time.monotonic() < deadline:
            left = len(connection.out)
            self.flush(connection)
            if len(connection.out) != left:
                deadline = time.monotonic() + STALL_LIMIT
            if connection.out or connection.queue:
                select.select([], [connection.sock], [], 0.1)
        if not connection.closed:
            self.close(connection, "dropped")

    def close(self, connection, how, report_close=True):
        if connection.closed:
            return
        connection.closed = True
        if connection.lines and connection.open:
            report("REFUSED", connection.number, connection.lines.hex(), "unterminated line at the end")
        self.selector.unregister(connection.sock)
        try:
            connection.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        connection.sock.close()
        del self.connections[connection.number]
        if self.current is connection:
            self.current = None
        if not report_close:
            return
        if connection.open:
            report("CLOSED", connection.number, how)
        else:
            report("TLS_FAILED", connection.number, "closed before the handshake completed: " + how)

    # ---- control ----

    def on_control(self):
        data = self.control.recv(65536)
        if not data:
            sys.exit(0)
        self.control_input += data
        while b"\n" in self.control_input:
            line, self.control_input = self.control_input.split(b"\n", 1)
            sequence, _, rest = line.decode("utf-8").partition(" ")
            verb, _, argument = rest.partition(" ")
            try:
                result = self.run(verb, argument)
            except Exception as error:  # the test hears of every failure
                result = "error " + str(error).replace("\n", " ")
            report("DONE", sequence, result)

    def run(self, verb, argument):
        if verb == "SEND":
            if self.current is None:
                return "none"
            self.enqueue(self.current, bytes.fromhex(argument))
        elif verb == "FILL":
            if self.current is None:
                return "none"
            count, _, pattern = argument.partition(" ")
            self.enqueue_fill(self.current, bytes.fromhex(pattern), int(count))
        elif verb == "ANSWER":
            kind, _, members = argument.partition(" ")
            self.answers[kind] = json.loads(members)
        elif verb == "WITHHOLD":
            self.withheld.add(argument)
        elif verb == "RESUME":
            self.withheld.discard(argument)
        elif verb == "DROP":
            if self.current is None:
                return "none"
            self.drop(self.current)
        elif verb == "STOP_LISTENING":
            self.stop_listening()
        elif verb == "LISTEN":
            if self.listener is None:
                self.listen()
        else:
            return "error unknown command " + verb
        return "ok"

    def serve(self):
        control_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        control_listener.bind(("127.0.0.1", 0))
        control_listener.listen(1)
        report("READY", self.port, control_listener.getsockname()[1])
        self.control, _ = control_listener.accept()
        control_listener.close()
        self.selector.register(self.control, selectors.EVENT_READ, ("control", None))
        while True:
            for key, events in self.selector.select():
                kind, connection = key.data
                if kind == "control":
                    self.on_control()
                elif kind == "listener":
                    if self.listener is not None:
                        self.accept()
                elif not connection.closed:
                    if events & selectors.EVENT_READ:
                        self.on_readable(connection)
                    if events & selectors.EVENT_WRITE and not connection.closed:
                        self.flush(connection)


def subject_text(certificate):
    parts = []
    for entry in (certificate or {}).get("subject", ()):
        for name, value in entry:
            parts.append(SHORT_NAMES.get(name, name) + "=" + value)
    return ",".join(parts) or "none"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca", required=True)
    server = Server(parser.parse_args())
    try:
        server.listen()
    except OSError as error:
        report("ERROR", error)
        sys.exit(1)
    server.serve()


if __name__ == "__main__":
    main()
