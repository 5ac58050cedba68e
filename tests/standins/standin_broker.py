#!/usr/bin/env python3
"""Stand-in authentication broker for the client library's tests.

  standin_broker.py --state DIR --config DIR/config.json [--keys DIR]
  standin_broker.py --selftest

Listens on loopback with TLS, answers broker packets as the tests configure
it, records every packet in DIR/transcript.tsv and takes commands on the
Unix socket DIR/control.sock. Writes DIR/ready.json when it listens.
Exit status 0 after "stop" or SIGTERM, 2 when it cannot listen.
"""
import argparse
import copy
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin_broker import broker, certs, exchange, texts  # noqa: E402

DEFAULTS = {
    "host_name": "standin.test",
    "uuid": "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13",
    "legacy": False,
    "leaf_validity": 86400,
    "strict": True,
    "auth_types": ["unixpwd", "pam", "tul", "ldap", "nt"],
    "users": [],
    "groups": [],
    "admins": ["root"],
    "attributes": {"_broker_version": "1.0", "_broker_mode": "1"},
    "clock_offset": 0,
    "clock_text": None,
    "quiesce_dir": "/standin/quiesce",
    "snapshot_name": "snap-0001",
    "broker": {"port": 0, "ipv6": False},
    "accept_roots": [],
    "domain_map": [],
    "trusted_brokers": [],
    "registrations": [],
    "push_replaces_map": True,
    "exchange": {"port": 0, "broker_id": "standin", "registration": False, "version": 2,
                 "ipv4": ["127.0.0.1"], "ipv6": []},
    "faults": [],
}


class Server:
    def __init__(self, state, config, keys):
        self.state = state
        self.config = config
        self.lock = threading.Lock()
        self.transcript = broker.Transcript(os.path.join(state, "transcript.tsv"))
        self.faults = broker.Faults(config.get("faults", []))
        self.pki = certs.Hierarchy(state, keys, config["host_name"], config.get("legacy", False),
                                   config.get("uuid", ""))
        self.defect_ctx = {}
        self.registrations = list(config.get("registrations", []))
        self.pushes = []
        self.port = 0
        self.ctx = broker.server_context({"chain": os.path.join(state, "broker-chain.pem"),
                                          "key": self.pki.broker_key,
                                          "root": os.path.join(state, "root.pem")}, config.get("legacy"),
                                         config.get("accept_roots", []))
        self.stopped = threading.Event()
        self.conns = 0

    def defect_context(self, which):
        with self.lock:
            ctx = self.defect_ctx.get(which)
        if ctx is None:
            chain, key = self.pki.defect_chain(which)
            ctx = broker.server_context({"chain": chain, "key": key, "root": None},
                                        self.config.get("legacy"), self.config.get("accept_roots", []))
            with self.lock:
                self.defect_ctx[which] = ctx
        return ctx

    def register(self, add, name):
        """The answer to a registration: 0, 7 already registered, 6 not
        registered."""
        with self.lock:
            if add:
                if name in self.registrations:
                    return "7"
                self.registrations.append(name)
                return "0"
            if name not in self.registrations:
                return "6"
            self.registrations.remove(name)
            return "0"

    def domain_map(self):
        with self.lock:
            return copy.deepcopy(self.config.get("domain_map", []))

    def record_push(self, pushed_certs, entries):
        with self.lock:
            self.pushes.append({"certs": pushed_certs, "entries": entries})
            if self.config.get("push_replaces_map", True):
                self.config["domain_map"] = entries

    def config_snapshot(self):
        with self.lock:
            return copy.deepcopy(self.config)

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(self.config["broker"].get("port", 0))))
        s.listen(64)
        self.listener = s
        self.port = s.getsockname()[1]
        return self.port

    def accept_loop(self):
        while not self.stopped.is_set():
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns += 1
                number = self.conns
            self.transcript.add(number, "accept", note="direct")
            conn = broker.Connection(self, raw, number)
            threading.Thread(target=conn.run, daemon=True).start()

    def control(self, line):
        req = json.loads(line)
        cmd = req.get("cmd")
        if cmd == "patch":
            with self.lock:
                broker.deep_merge(self.config, req.get("config", {}))
            return {}
        if cmd == "fault":
            self.faults.add(req.get("fault", {}))
            return {}
        if cmd == "rotate":
            time.sleep(1.1)  # a later notBefore than the certificate it replaces
            self.pki.peer(req.get("broker", ""), rotate=True)
            return {}
        if cmd == "registrations":
            with self.lock:
                return {"registrations": list(self.registrations), "pushes": self.pushes}
        if cmd == "mark":
            self.transcript.add(0, "mark", note=req.get("label", ""))
            return {}
        if cmd == "stop":
            self.stopped.set()
            return {}
        raise ValueError("unknown command %r" % cmd)

    def control_listen(self, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(8)
        return s

    def control_loop(self, s):
        while not self.stopped.is_set():
            c, _ = s.accept()
            # A test that stopped waiting for its answer must not end the
            # control channel for the requests after it.
            try:
                with c:
                    f = c.makefile("rwb")
                    for raw in f:
                        try:
                            answer = "ok " + json.dumps(self.control(raw.decode()))
                        except Exception as e:  # every failure goes back to the test
                            answer = "error %s" % e
                        f.write((answer + "\n").encode())
                        f.flush()
            except OSError:
                pass


def selftest():
    cases = [
        ('<command="snapshot" name="v">', [1, 3, 4, 5, 3, 4, 5, 2]),
        ('<a ="x""y">', [1, 3, 4, 5, 2]),
    ]
    for text, kinds in cases:
        got = [k for k, _ in texts.tokens(text)]
        if got != kinds:
            print("tokenizer: %r gave %r" % (text, got))
            return 1
    if texts.tokens('<a ="x""y">')[1][1] != "a " or texts.tokens('<a ="x""y">')[3][1] != 'x"y':
        print("tokenizer: names keep blanks, \"\" is one quote")
        return 1
    empties = {"Authenticate": 58, "Renew": 51, "ValidatePrpl": 46, "ValidateGroup": 47, "ADD_SECTION": 40,
               "REMOVE_SECTION": 43, "snapshot": 20, "PullBrokerAttrs": 28, "TrustRefresh": 25}
    for word, length in empties.items():
        if len(texts.build(word, {})) != length:
            print("empty %s is %d long" % (word, len(texts.build(word, {}))))
            return 1
    with tempfile.TemporaryDirectory() as d:
        pki = certs.Hierarchy(d, None, "standin.test")
        certs.run(["verify", "-CAfile", os.path.join(d, "root.pem"), os.path.join(d, "broker.pem")])
        if len(pki.root_sha1) != 40:
            return 1
    print("selftest ok")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state")
    ap.add_argument("--config")
    ap.add_argument("--keys")
    ap.add_argument("--selftest", action="store_true")
    args = ap.parse_args()
    if args.selftest:
        return selftest()
    config = copy.deepcopy(DEFAULTS)
    with open(args.config) as f:
        broker.deep_merge(config, json.load(f))
    server = Server(args.state, config, args.keys)
    try:
        port = server.listen()
        server.exchange = exchange.Exchange(server)
        exchange_port = server.exchange.listen()
    except OSError as e:
        print("cannot listen: %s" % e, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: server.stopped.set())
    threading.Thread(target=server.accept_loop, daemon=True).start()
    # Listening before ready.json is written: a test may send a control
    # request as soon as it reads it.
    control = server.control_listen(os.path.join(args.state, "control.sock"))
    threading.Thread(target=server.control_loop, args=(control,), daemon=True).start()
    ready = {"pid": os.getpid(), "broker_port": port, "exchange_port": exchange_port, "root_pem": server.pki.root_pem,
             "root_sha1": server.pki.root_sha1, "broker_chain": server.pki.broker_pem + server.pki.root_pem,
             "uuid": config["uuid"]}
    tmp = os.path.join(args.state, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.rename(tmp, os.path.join(args.state, "ready.json"))
    while not server.stopped.wait(0.2):
        pass
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
