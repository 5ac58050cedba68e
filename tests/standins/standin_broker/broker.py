"""The broker's side of one connection: TLS, then packets until the client
closes. Every packet in and out goes to the transcript."""
import base64
import copy
import socket
import ssl
import threading
import time
import warnings

from . import certs, texts, wire

# Handshake chains with a defect, on demand (fault "on": "tls").
CHAIN_DEFECTS = ("no_root_in_chain", "chain_cycle", "expired_root", "unlinked")

# Answers to packet 7 with a chain the client must refuse (fault "on": 7).
FOREIGN_LEAVES = ("foreign_root", "leaf_only", "ca_leaf", "forged_signature")

# Packets that packet 6 may announce.
ANNOUNCED = (5, 15, 17, 19)


class Transcript:
    """seq conn event type size unicode header_hex payload_b64 note"""

    def __init__(self, path):
        self.file = open(path, "a", buffering=1)
        self.lock = threading.Lock()
        self.seq = 0

    def add(self, conn, event, ptype="-", size="-", unicode="-", header=b"", payload=b"", note="-"):
        with self.lock:
            self.seq += 1
            fields = [str(self.seq), str(conn), event, str(ptype), str(size), str(unicode),
                      header.hex().upper() if header else "-",
                      base64.b64encode(payload).decode() if payload else "-",
                      (note or "-").replace("\t", " ").replace("\n", " ")]
            self.file.write("\t".join(fields) + "\n")
            self.file.flush()


class Faults:
    """The configured faults; the first matching one applies."""

    def __init__(self, faults):
        self.lock = threading.Lock()
        self.items = [dict(f) for f in faults]

    def add(self, fault):
        with self.lock:
            self.items.append(dict(fault))

    def take(self, on):
        with self.lock:
            for f in self.items:
                if f.get("on") == on and f.get("count", 1) != 0:
                    if f.get("count", 1) > 0:
                        f["count"] = f.get("count", 1) - 1
                    return f
        return None


def server_context(state_files, legacy, accept_roots=()):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.options |= ssl.OP_NO_TICKET
    ctx.load_cert_chain(state_files["chain"], state_files["key"])
    if state_files.get("root") is None:
        # No store: OpenSSL would otherwise complete a deliberately short
        # chain from it.
        ctx.verify_mode = ssl.CERT_NONE
        return ctx
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.load_verify_locations(state_files["root"])
    # Further issuers whose client credentials are accepted, such as a
    # host's local-host authentication.
    for pem in accept_roots:
        ctx.load_verify_locations(cadata=pem)
    ctx.verify_flags |= 0x200000  # no time check: an expired credential is still inspected
    return ctx


class Connection:
    def __init__(self, server, raw, number):
        self.server = server
        self.cfg = server.config_snapshot()
        self.raw = raw
        self.sock = None
        self.n = number
        self.t = server.transcript
        self.authtype = None
        self.announced = False
        self.user = None
        self.client_subject = None
        self.plugin = None

    # --- output -------------------------------------------------------
    def send(self, ptype, payload=b"", fault=None):
        if isinstance(payload, str):
            payload = payload.encode()
        action = fault.get("action") if fault else None
        if action == "reply_type":
            ptype = fault.get("type", ptype)
            if "payload" in fault:
                payload = fault["payload"].encode()
        if action == "drop":
            self.t.add(self.n, "close", note="dropped")
            self.abort()
            return False
        unicode = fault.get("value", 0) if action == "unicode" else 0
        packet = wire.encode(ptype, payload, unicode=unicode)
        if action == "bad_version":
            packet = wire.encode(ptype, payload, version=2)
        elif action == "bad_magic":
            packet = wire.encode(ptype, payload, magic=0xDEADBEEF)
        elif action == "truncate_header":
            packet = packet[:fault.get("bytes", 9)]
        elif action == "short_payload":
            packet = packet[:-1] if payload else wire.encode(ptype, b"", size=4)
        elif action == "huge_size":
            packet = wire.encode(ptype, b"", size=0x7FFFFFFF)
        elif action == "negative_size":
            packet = wire.encode(ptype, b"", size=-5)
        if action == "delay":
            time.sleep(fault.get("seconds", 1))
        header = packet[:wire.HEADER_SIZE]
        self.t.add(self.n, "out", ptype, len(payload), unicode, header, payload, action or "-")
        try:
            if action == "fragment":
                for i in range(len(packet)):
                    self.sock.sendall(packet[i:i + 1])
            elif action == "drip":
                # One byte per record, each after a pause: a peer that keeps
                # the connection alive without ever finishing a packet soon.
                for i in range(len(packet)):
                    time.sleep(fault.get("interval", 1))
                    self.sock.sendall(packet[i:i + 1])
            else:
                self.sock.sendall(packet)
        except OSError as e:
            self.t.add(self.n, "close", note="send failed: %s" % e)
            return False
        if action in ("truncate_header", "bad_version", "bad_magic", "short_payload"):
            self.finish_after_fault()
            return False
        if action == "huge_size":
            self.drain()
            return False
        return True

    def abort(self):
        try:
            self.raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def drain(self):
        """Waits for the client to give up (end of file), reading nothing."""
        try:
            self.raw.settimeout(60)
            while self.raw.recv(4096):
                pass
        except OSError:
            pass
        self.t.add(self.n, "close", note="eof")

    def finish_after_fault(self):
        try:
            self.sock.settimeout(30)
            while self.sock.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.t.add(self.n, "close", note="after fault")

    def error(self, text):
        self.t.add(self.n, "error", note=text)

    # --- requests -----------------------------------------------------
    def find_user(self, ptype, domain, name):
        for u in self.cfg.get("users", []):
            if u.get("type") == ptype and u.get("domain") == domain and u.get("name") == name:
                return u
        return None

    def read_in(self):
        pkt = wire.read_packet(self.sock)
        if pkt is None:
            return None
        header, ptype, size, unicode, payload = pkt
        self.t.add(self.n, "in", ptype, size, unicode, header, payload)
        return ptype, payload

    def on_authtype(self, payload, fault):
        name = payload.decode(errors="replace")
        accepted = name in self.cfg.get("auth_types", [])
        if accepted:
            self.authtype = name
            self.plugin = name
            self.announced = True
        return self.send(1 if accepted else 9, b"", fault)

    def on_authenticate(self, payload, fault):
        text = payload.decode(errors="replace")
        if not self.announced:
            self.error("packet 5 without packet 6")
        self.announced = False
        problem = texts.strict_check(text) if self.cfg.get("strict", True) else None
        parsed = texts.parse_command(text)
        if problem or not parsed or parsed[0] != "Authenticate":
            self.error("Authenticate text: %s" % (problem or "wrong command"))
            return self.send(9, b"", fault)
        values = parsed[1]
        if fault and fault.get("action") == "challenge":
            for token in fault.get("texts", []):
                if not self.send(5, token.encode()):
                    return False
                got = self.read_in()
                if got is None:
                    self.t.add(self.n, "close", note="eof")
                    return False
                if got[0] != 5:
                    self.error("token round answered with %d" % got[0])
                    return False
            fault = None
        name = values.get("username", "")
        if self.authtype == "pam" and not name:
            name = self.cfg.get("pam_principal", "")
        user = self.find_user(self.authtype, values.get("domain", ""), name)
        ok = user is not None and not user.get("locked") and user.get("password") == values.get("password")
        if ok:
            self.user = user
        return self.send(1 if ok else 9, b"", fault)

    def on_renew(self, payload, fault):
        """The first packet 15 names the credential's user; the client
        presents that credential on the connection."""
        text = payload.decode(errors="replace")
        if not self.announced:
            self.error("packet 15 without packet 6")
        self.announced = False
        problem = texts.strict_check(text) if self.cfg.get("strict", True) else None
        parsed = texts.parse_command(text)
        if problem or not parsed or parsed[0] != "Renew":
            self.error("Renew text: %s" % (problem or "wrong command"))
            return self.send(9, b"", fault)
        values = parsed[1]
        if fault and fault.get("action") == "challenge":
            for token in fault.get("texts", []):
                if not self.send(15, token.encode()):
                    return False
                got = self.read_in()
                if got is None:
                    self.t.add(self.n, "close", note="eof")
                    return False
                if got[0] != 15:
                    self.error("renewal round answered with %d" % got[0])
                    return False
            fault = None
        user = self.find_user(self.authtype, values.get("domain", ""), values.get("username", ""))
        ok = user is not None and not user.get("locked") and self.client_subject == user["name"] and \
            values.get("password") == ""
        if ok:
            self.user = user
        return self.send(1 if ok else 9, b"", fault)

    def leaf_subject(self, user):
        # A user's "principal" is the name its PAM stack maps the logon
        # name to: the broker certifies that one.
        return certs.subject_of(("CN", user.get("principal") or user["name"]),
                                ("OU", user["domain"] or self.cfg.get("host_name")), ("O", user["type"]))

    def leaf_days(self, user):
        validity = user.get("validity")
        if validity is None:
            validity = self.cfg.get("leaf_validity", 86400)
        return int(validity) // 86400 if int(validity) >= 86400 else (1 if int(validity) > 0 else -1)

    def leaf_for(self, pubkey_pem, user, kind=None, subject=None):
        """A leaf of the user's kind for the key; a "broker" kind (root
        logon) is a CA issued by the root."""
        kind = kind or user.get("kind", "credential")
        subject = subject or self.leaf_subject(user)
        days = self.leaf_days(user)
        pki = self.server.pki
        root_logon = user["type"] == "tul" and (user["domain"] == "root" or user["domain"].startswith("root@"))
        if kind == "broker" and root_logon:
            leaf = pki.issue(pubkey_pem, subject, ca=True, days=days, issuer="root", kind="broker",
                             plugin=self.plugin or "")
            return leaf + pki.root_pem
        # "leaf_signature": how the leaf is signed; "rsa-pss" by the broker
        # with PSS padding, "ed25519" by an Ed25519 CA under the broker.
        signature = self.cfg.get("leaf_signature", "")
        ca_pem = ca_key = None
        sigopts = ()
        if signature == "rsa-pss":
            sigopts = ("rsa_padding_mode:pss", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha256")
        elif signature == "ed25519":
            ca_pem, ca_key = pki.ed25519_ca()
        leaf = pki.issue(pubkey_pem, subject, days=days, kind=kind, groups=user.get("groups", ""),
                         gss=user.get("gss", ""), plugin=self.plugin or "", ca_pem=ca_pem, ca_key=ca_key,
                         sigopts=sigopts)
        return leaf + (ca_pem or "") + pki.broker_pem + pki.root_pem

    def on_public_key(self, payload, fault):
        if not self.user:
            self.error("packet 7 before a logon")
            return False
        action = fault.get("action") if fault else None
        if action == "reply_type":
            return self.send(fault.get("type", 9), fault.get("payload", ""), None)
        if action == "empty_chain":
            return self.send(8, fault.get("payload", ""), None)
        key = payload.decode()
        u = dict(self.user)
        if action == "wrong_key":
            key = self.server.pki.pub(self.server.pki.key("other"))
        if action == "other_principal":
            u["name"] = fault.get("name", "mallory")
            u.pop("principal", None)
            u["domain"] = fault.get("domain", u["domain"])
        if action in FOREIGN_LEAVES:
            return self.send(8, self.foreign_leaf(action, key, u), None)
        return self.send(8, self.leaf_for(key, u), None if action in ("wrong_key", "other_principal") else fault)

    def foreign_leaf(self, action, key, user):
        """A chain for the caller's own name and key that the caller must
        not keep: issued under a root it does not trust, a leaf without its
        chain, or a CA certificate."""
        pki = self.server.pki
        subject, days = self.leaf_subject(user), self.leaf_days(user)
        if action == "foreign_root":
            broker_pem, broker_key, root_pem = pki.foreign()
            leaf = pki.issue(key, subject, days=days, ca_pem=broker_pem, ca_key=broker_key, plugin=self.plugin or "")
            return leaf + broker_pem + root_pem
        if action == "leaf_only":
            return pki.issue(key, subject, days=days, plugin=self.plugin or "")
        if action == "forged_signature":
            # Names the broker as issuer but is signed by another key.
            other = pki.key("other")
            fake = pki.issue(pki.pub(other), "/CN=broker/OU=broker@%s/O=tul" % pki.host_name, ca=True, days=365,
                             issuer="root", kind="broker")
            leaf = pki.issue(key, subject, days=days, ca_pem=fake, ca_key=other, plugin=self.plugin or "")
            return leaf + pki.broker_pem + pki.root_pem
        return pki.issue(key, subject, ca=True, days=days, plugin=self.plugin or "") + pki.broker_pem + pki.root_pem

    def is_admin(self):
        return bool(self.client_subject) and self.client_subject in self.cfg.get("admins", [])

    def on_quiesce_or_snapshot(self, payload, fault):
        if payload:
            text = payload.decode(errors="replace")
            problem = texts.strict_check(text)
            if problem or texts.parse_command(text)[0] != "snapshot":
                self.error("snapshot text: %s" % (problem or "wrong command"))
            answer = self.cfg.get("snapshot_name", "snap-0001")
        else:
            answer = self.cfg.get("quiesce_dir", "/standin/quiesce")
        if not self.is_admin():
            return self.send(9, b"", fault)
        return self.send(21, answer, fault)

    def validation_reply(self, word, items, fault):
        """Validation values go out unescaped (the client reads them by
        substring search); a raw_comment fault puts its text there as is."""
        action = fault.get("action") if fault else None
        text = '<command="%s"' % word
        for name, value in items:
            if action == "no_id" and name in ("zelkatidtype", "zelkatid"):
                continue
            if action == "raw_comment" and name == "zelkatcomment":
                value = fault.get("text", "")
            text += ' %s="%s"' % (name, value)
        return text + ">"

    def on_validate(self, ptype, payload, fault):
        text = payload.decode(errors="replace")
        if not self.announced:
            self.error("packet %d without packet 6" % ptype)
        self.announced = False
        problem = texts.strict_check(text)
        if problem:
            self.error("validation text: %s" % problem)
        parsed = texts.parse_command(text) or ("", {})
        values = parsed[1]
        own = fault if fault and fault.get("action") in ("no_id", "raw_comment") else None
        if own:
            fault = None
        if ptype == 17:
            u = self.find_user(self.authtype, values.get("domain", ""), values.get("username", ""))
            if not u:
                return self.send(9, b"", fault)
            items = [("zelkatfullname", u.get("fullname", "")), ("zelkatcomment", u.get("comment", "")),
                     ("zelkatlocked", "true" if u.get("validate_locked", u.get("locked")) else "false"),
                     ("zelkatidtype", u.get("idtype", "int")), ("zelkatid", u.get("id", "")),
                     ("zelkatgroups", u.get("validate_groups", u.get("groups", "")))]
            return self.send(18, self.validation_reply("ValidatePrpl", items, own), fault)
        for g in self.cfg.get("groups", []):
            if g.get("type") == self.authtype and g.get("domain") == values.get("domain") and \
                    g.get("name") == values.get("username"):
                items = [("zelkatfullname", g.get("fullname", "")), ("zelkatcomment", g.get("comment", "")),
                         ("zelkatidtype", g.get("idtype", "text")), ("zelkatid", g.get("id", ""))]
                return self.send(20, self.validation_reply("ValidateGroup", items, own), fault)
        return self.send(9, b"", fault)

    def on_register(self, payload, fault):
        text = payload.decode(errors="replace")
        problem = texts.strict_check(text)
        if problem:
            self.error("registration text: %s" % problem)
        parsed = texts.parse_command(text) or ("", {})
        name = parsed[1].get("_service_name", "")
        answer = self.server.register(parsed[0] == "ADD_SECTION", name) if parsed[0] else "0"
        return self.send(32, answer, fault)

    def pull_reply(self, fault):
        """The broker's own pairs, then the map entries (the port closes an
        entry); a map entry with port 0 names the stand-in's own port."""
        attrs = self.cfg.get("attributes", {})
        own = [("_broker_name", self.cfg.get("host_name")), ("_broker_version", attrs.get("_broker_version", "1.0")),
               ("_broker_port", str(self.server.port)), ("_broker_mode", attrs.get("_broker_mode", "1")),
               ("_broker_is_trel", attrs.get("_broker_is_trel", "0")),
               ("_broker_cluster_name", attrs.get("_broker_cluster_name", "")),
               ("_broker_fqhn", attrs.get("_broker_fqhn", self.cfg.get("host_name"))),
               ("_broker_products_registered", attrs.get("_broker_products_registered", ""))]
        for i, e in enumerate(self.server.domain_map()):
            dtype = e.get("type", "")
            if fault and fault.get("action") == "bad_entry" and i == 0:
                dtype = ""
            port = int(e.get("port", 0)) or self.server.port
            own += [("_domain_broker_entry_index", str(i)), ("_domain_type", dtype),
                    ("_domain_name", e.get("name", "")), ("_broker_name", e.get("host", "")),
                    ("_broker_port", str(port))]
        return texts.reply("PullBrokerAttrs", own)

    def on_push(self, payload, fault):
        """Parsed without the strict check: the push carries its values
        unescaped."""
        text = payload.decode(errors="replace")
        certs_seen, entries, entry = [], [], {}
        for name, value in texts.pairs(text) or []:
            if name == "_trusted_certs":
                certs_seen.append(value)
            elif name == "_domain_broker_entry_index":
                entry = {}
            elif name in ("_domain_type", "_domain_name", "_broker_name"):
                entry[{"_domain_type": "type", "_domain_name": "name", "_broker_name": "host"}[name]] = value
            elif name == "_broker_port":
                entry["port"] = int(value or 0)
                entries.append(entry)
                entry = {}
        self.server.record_push(certs_seen, entries)
        return self.send(32, '<command="PushBrokerAttrs">', fault)

    def refresh_reply(self, fault):
        items = [("_trusted_certs", self.server.pki.peer(n)) for n in self.cfg.get("trusted_brokers", [])]
        if fault and fault.get("action") == "non_ca":
            u = {"name": fault.get("name", "leafy"), "domain": "broker@%s" % fault.get("name", "leafy"),
                 "type": "tul"}
            pki = self.server.pki
            items.append(("_trusted_certs", pki.issue(pki.pub(pki.key("other")), "/CN=broker/OU=%s/O=tul" %
                                                      u["domain"], kind="credential", issuer="root")))
        return texts.reply("TrustRefresh", items)

    def dispatch(self, ptype, payload):
        fault = self.server.faults.take(ptype)
        if ptype == 6:
            return self.on_authtype(payload, fault)
        if ptype in ANNOUNCED:
            pass
        elif self.announced:
            self.error("packet 6 before packet %d" % ptype)
            self.announced = False
        if ptype == 5:
            return self.on_authenticate(payload, fault)
        if ptype == 15:
            return self.on_renew(payload, fault)
        if ptype == 7:
            return self.on_public_key(payload, fault)
        if ptype == 12:
            return self.send(8, self.server.pki.broker_pem, fault)
        if ptype == 16:
            if not self.user:
                return self.send(9, b"", fault)
            u = self.user
            pki = self.server.pki
            web = pki.issue(pki.pub(pki.key("web")), "/CN=%s/OU=%s/O=%s" % (u["name"], u["domain"], u["type"]),
                            kind="webcredential", groups=u.get("groups", ""), plugin=self.plugin or "")
            return self.send(8, web + pki.broker_pem + pki.root_pem, fault)
        if ptype in (17, 19):
            return self.on_validate(ptype, payload, fault)
        if ptype == 21:
            return self.on_quiesce_or_snapshot(payload, fault)
        if ptype == 25:
            text = self.cfg.get("clock_text")
            if text is None:
                text = str(int(time.time()) + int(self.cfg.get("clock_offset", 0)))
            if fault and fault.get("action") == "clock_empty":
                text, fault = "", None
            return self.send(25, text, fault)
        if ptype == 26:
            return self.send(26, self.cfg.get("uuid", ""), fault)
        if ptype == 30:
            return self.on_register(payload, fault)
        if ptype in (40, 43):
            text = payload.decode(errors="replace")
            if text != texts.build("PullBrokerAttrs", {}):
                self.error("PullBrokerAttrs text %r" % text)
            return self.send(32, self.pull_reply(fault), None if fault and fault.get("action") == "bad_entry"
                             else fault)
        if ptype == 41:
            return self.on_push(payload, fault)
        if ptype == 42:
            text = payload.decode(errors="replace")
            if text != texts.build("TrustRefresh", {}):
                self.error("TrustRefresh text %r" % text)
            return self.send(32, self.refresh_reply(fault), None if fault and fault.get("action") == "non_ca"
                             else fault)
        self.error("unexpected packet type %d" % ptype)
        return self.send(9, b"", fault)

    # --- the connection -----------------------------------------------
    def run(self):
        self.raw.settimeout(60)
        fault = self.server.faults.take("tls")
        if fault and fault.get("action") == "delay":
            time.sleep(fault.get("seconds", 1))
        if fault and fault.get("action") == "tls_drop":
            try:
                self.raw.recv(64)
            except OSError:
                pass
            self.t.add(self.n, "close", note="tls_drop")
            self.abort()
            self.raw.close()
            return
        ctx = self.server.ctx
        if fault and fault.get("action") in CHAIN_DEFECTS:
            ctx = self.server.defect_context(fault["action"])
        try:
            self.sock = ctx.wrap_socket(self.raw, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            self.t.add(self.n, "close", note="handshake failed: %s" % e)
            self.raw.close()
            return
        cert = self.sock.getpeercert()
        if cert:
            for rdn in cert.get("subject", ()):
                for name, value in rdn:
                    if name == "commonName":
                        self.client_subject = value
        subject = "-"
        if cert:
            subject = "/".join("%s=%s" % (n, v) for rdn in cert.get("subject", ()) for n, v in rdn)
        self.t.add(self.n, "tls", note="%s %s %s" % (self.sock.version(), self.sock.cipher()[0], subject))
        try:
            while True:
                got = self.read_in()
                if got is None:
                    self.t.add(self.n, "close", note="close_notify")
                    break
                if not self.dispatch(*got):
                    break
        except wire.WireError as e:
            self.error("bad packet: %s" % e)
        except (ssl.SSLError, OSError) as e:
            self.t.add(self.n, "close", note="eof (%s)" % e.__class__.__name__)
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


def deep_merge(target, patch):
    for key, value in patch.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            deep_merge(target[key], value)
        else:
            target[key] = copy.deepcopy(value)
