"""The port exchange: connect requests on port X (a one-byte acknowledgement,
then the connection belongs to the named service) and the registration of
services (query port 1556, an internal port, a Unix socket in the state
directory for handing descriptors over)."""
import os
import re
import socket
import struct
import threading
import time

REQUEST = re.compile(rb"^ack=([01])\nextension=([\x21-\x7e]{1,31})\n\n$")
HEADER = struct.Struct(">BBBBi8s")
REGISTER, CONNECT, RESPONSE = 1, 2, 3
NONE, REQ_ID, RTN_ID, RTN_ID6, PIPE_IS = 0, 1, 2, 3, 6
V6_TEXT = 46


class ExchangeError(Exception):
    pass


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ExchangeError("peer closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def header(version, major, minor, length, rsvd=3):
    return HEADER.pack(version, major, minor, rsvd, length, b"\0" * 8)


class Registration:
    """One registered service: its TCP connection and its Unix socket."""

    def __init__(self, service_id, sock, unix, version):
        self.service_id = service_id
        self.sock = sock
        self.unix = unix
        self.version = version
        self.lock = threading.Lock()


class Exchange:
    def __init__(self, server):
        self.server = server
        self.cfg = server.config.get("exchange", {})
        self.t = server.transcript
        self.registered = {}
        self.lock = threading.Lock()
        self.listeners = []
        self.port = 0
        self.internal_port = 0

    # --- listening ------------------------------------------------------
    def listen(self):
        port = int(self.cfg.get("port", 0))
        families = []
        if self.cfg.get("ipv4", ["127.0.0.1"]):
            families.append((socket.AF_INET, "127.0.0.1"))
        if self.cfg.get("ipv6") or not families:
            families.append((socket.AF_INET6, "::1"))
        for family, address in families:
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, port))
            s.listen(64)
            port = s.getsockname()[1]
            self.listeners.append(s)
            threading.Thread(target=self.accept_loop, args=(s,), daemon=True).start()
        self.port = port
        if self.cfg.get("registration"):
            self.listen_registration()
        return port

    def listen_registration(self):
        inner = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        inner.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        inner.bind(("127.0.0.1", 0))
        inner.listen(16)
        self.internal_port = inner.getsockname()[1]
        query = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        query.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        query.bind(("127.0.0.1", 1556))
        query.listen(16)
        threading.Thread(target=self.query_loop, args=(query,), daemon=True).start()
        threading.Thread(target=self.register_loop, args=(inner,), daemon=True).start()

    # --- connect requests ----------------------------------------------------
    def accept_loop(self, listener):
        while not self.server.stopped.is_set():
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.on_connect, args=(raw,), daemon=True).start()

    def on_connect(self, raw):
        with self.server.lock:
            self.server.conns += 1
            number = self.server.conns
        self.t.add(number, "accept", note="exchange")
        raw.settimeout(30)
        text = b""
        try:
            # Byte by byte: what follows the request belongs to the service.
            while not text.endswith(b"\n\n") and len(text) < 256:
                c = raw.recv(1)
                if not c:
                    break
                text += c
        except OSError:
            pass
        self.t.add(number, "xchg", payload=text, note=text.decode(errors="replace").replace("\n", "\\n"))
        m = REQUEST.match(text)
        if not m:
            self.t.add(number, "error", note="connect request %r" % text)
            raw.close()
            return
        service = m.group(2).decode()
        fault = self.server.faults.take("exchange")
        action = fault.get("action") if fault else None
        broker_id = self.cfg.get("broker_id", "standin")
        with self.lock:
            reg = self.registered.get(service)
        if service != broker_id and reg is None:
            self.t.add(number, "close", note="unknown service %s" % service)
            raw.close()
            return
        if action == "no_ack":
            self.t.add(number, "close", note="no_ack")
            raw.close()
            return
        if action == "ack_delay":
            time.sleep(float(fault.get("seconds", 1)))
        if m.group(1) == b"1":
            try:
                raw.sendall(b"\x01\x01" if action == "double_ack" else b"\x01")
            except OSError:
                raw.close()
                return
        if service == broker_id:
            from . import broker
            conn = broker.Connection(self.server, raw, number)
            conn.run()
            return
        self.hand_over(reg, raw, number)

    def hand_over(self, reg, raw, number):
        fault = self.server.faults.take("handover")
        action = fault.get("action") if fault else None
        with reg.lock:
            try:
                if action == "not_connect":
                    reg.sock.sendall(header(reg.version, REGISTER, RTN_ID, 0))
                    self.t.add(number, "close", note="not_connect")
                    raw.close()
                    return
                reg.sock.sendall(header(reg.version, CONNECT, NONE, 0))
                if action == "no_fd":
                    reg.unix.sendmsg([b"\0\0"])
                else:
                    socket.send_fds(reg.unix, [b"\0\0"], [raw.fileno()])
                reg.sock.settimeout(30)
                got = recv_exact(reg.sock, HEADER.size)
                self.check_answer(got, reg.version, number, "hand-over")
                self.t.add(number, "close", note="handed over to %s" % reg.service_id)
            except (OSError, ExchangeError) as e:
                self.t.add(number, "close", note="hand-over failed: %s" % e)
            finally:
                raw.close()

    def check_answer(self, data, version, number, what):
        v, major, minor, _, length, _ = HEADER.unpack(data)
        if major != RESPONSE or minor != NONE or length != 0 or v != version:
            self.t.add(number, "error", note="%s answer %s" % (what, data.hex()))

    # --- registration ----------------------------------------------------------
    def query_loop(self, listener):
        while not self.server.stopped.is_set():
            try:
                c, _ = listener.accept()
            except OSError:
                return
            with c:
                try:
                    c.settimeout(10)
                    got = recv_exact(c, 11)
                    if got != b"port=what\n\n":
                        self.t.add(0, "error", note="query %r" % got)
                        continue
                    c.sendall(str(self.internal_port).encode())
                except (OSError, ExchangeError) as e:
                    self.t.add(0, "error", note="query: %s" % e)

    def register_loop(self, listener):
        while not self.server.stopped.is_set():
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.register, args=(sock,), daemon=True).start()

    def register(self, sock):
        with self.server.lock:
            self.server.conns += 1
            number = self.server.conns
        self.t.add(number, "accept", note="registration")
        fault = self.server.faults.take("register")
        action = fault.get("action") if fault else None
        version = int(self.cfg.get("version", 2))
        sock.settimeout(30)
        try:
            h = recv_exact(sock, HEADER.size)
            v, major, minor, rsvd, length, rest = HEADER.unpack(h)
            if (v, major, minor, rsvd) != (0, REGISTER, REQ_ID, 3) or rest != b"\0" * 8 or length < 130:
                raise ExchangeError("registration header %s" % h.hex())
            payload = recv_exact(sock, length)
            service = payload[:128].split(b"\0", 1)[0].decode()
            login = payload[128:]
            if not login.endswith(b"\0") or len(login) != length - 128:
                raise ExchangeError("login name %r" % login)
            self.t.add(number, "in", "REQ_ID", length, header=h, payload=payload, note=service)
            path = os.path.join(self.server.state, "pipe-%d.sock" % number)
            unix_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            unix_listener.bind(path)
            unix_listener.listen(1)
            pipe_version = 0 if action == "pipe_version0" else version
            name = path.encode() + b"\0"
            sock.sendall(header(pipe_version, REGISTER, PIPE_IS, len(name)) + name)
            unix_listener.settimeout(30)
            unix, _ = unix_listener.accept()
            unix_listener.close()
            got = recv_exact(sock, HEADER.size)
            self.check_answer(got, pipe_version or 1, number, "PIPE_IS")
            self.t.add(number, "in", "answer", 0, header=got, note="PIPE_IS answer")
            ports = [self.port for _ in self.cfg.get("ipv4", [])]
            addrs = [struct.unpack(">I", socket.inet_aton(a))[0] for a in self.cfg.get("ipv4", [])]
            body = service.encode().ljust(128, b"\0") + struct.pack("=i", len(ports))
            body += b"".join(struct.pack("=i", p) for p in ports)
            body += b"".join(struct.pack("=I", a) for a in addrs)
            length = 32769 if action == "oversize" else len(body)
            message = header(version, REGISTER, RTN_ID, length) + body
            last = version
            if version > 1:
                texts = [t.replace("X", str(self.port)) for t in self.cfg.get("ipv6", [])]
                six = struct.pack("=ii", len(texts), self.port)
                six += b"".join(t.encode().ljust(V6_TEXT, b"\0") for t in texts)
                message += header(version, REGISTER, RTN_ID6, len(six)) + six
            if action != "oversize":
                # Known before the client can learn its endpoints: its first
                # client may come right after. Hand-overs wait until the
                # answer to the endpoints is read.
                reg = Registration(service, sock, unix, version)
                reg.lock.acquire()
                with self.lock:
                    self.registered[service] = reg
            sock.sendall(message)
            if action == "oversize":
                self.t.add(number, "close", note="oversize sent")
                sock.settimeout(5)
                try:
                    sock.recv(16)
                except OSError:
                    pass
                sock.close()
                unix.close()
                return
            try:
                got = recv_exact(sock, HEADER.size)
            finally:
                reg.lock.release()
            self.check_answer(got, last, number, "RTN_ID")
            self.t.add(number, "mark", note="registered %s" % service)
        except (OSError, ExchangeError) as e:
            self.t.add(number, "error", note="registration: %s" % e)
            sock.close()
