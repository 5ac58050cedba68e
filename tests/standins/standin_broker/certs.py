"""Keys and certificates of the stand-in, made with the openssl command
(each argument its own word, no shell).

Private extensions hold their plain ASCII text as extnValue, in the order
basicConstraints, 1.2.3.5 type, 1.2.3.6 version, 1.2.3.4 groups, 1.2.3.7
exported name, 1.2.3.8 issuer UUID, 1.2.3.9 authenticating plug-in, then
the key identifiers."""
import hashlib
import os
import re
import secrets
import ssl
import subprocess
import threading

VERSION_TEXT = "00000017"


def run(args, data=None):
    res = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=60, check=False)
    if res.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], res.stderr.decode(errors="replace")))
    return res.stdout


def der_text(text):
    """The openssl configuration form of a raw extnValue holding text."""
    return "DER:" + ":".join("%02X" % b for b in text.encode())


def ext_section(ca, kind=None, groups="", gss="", uuid="", plugin="", key_ids=True):
    lines = ["[x]", "basicConstraints=critical,CA:%s" % ("true" if ca else "false")]
    if kind:
        lines.append("1.2.3.5=%s" % der_text(kind))
        lines.append("1.2.3.6=%s" % der_text(VERSION_TEXT))
    for oid, text in (("1.2.3.4", groups), ("1.2.3.7", gss), ("1.2.3.8", uuid), ("1.2.3.9", plugin)):
        if text:
            lines.append("%s=%s" % (oid, der_text(text)))
    if key_ids:
        lines.append("subjectKeyIdentifier=hash")
    return "\n".join(lines) + "\n"


def subject_of(*pairs):
    """The -subj text of (field, value) pairs: "\\", "/" and "+" in a value
    are escaped, so a value is never read as a separator."""
    return "".join("/%s=%s" % (field, re.sub(r"([\\/+])", r"\\\1", value)) for field, value in pairs)


def sha1_of(pem):
    return hashlib.sha1(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()


class Hierarchy:
    """Root, broker and the leaves the broker issues."""

    def __init__(self, state, keys, host_name, legacy=False, uuid=""):
        self.state = state
        self.keys = keys or state
        self.host_name = host_name
        self.legacy = legacy
        self.uuid = uuid
        self.lock = threading.Lock()
        self.count = 0
        self.root_key = self.key("root")
        self.broker_key = self.key("broker")
        self.root_pem = self.issue_self("/CN=root/OU=root@%s/O=tul" % host_name, self.root_key, "root")
        self.write("root.pem", self.root_pem)
        self.broker_pem = self.issue(self.pub(self.broker_key), "/CN=broker/OU=broker@%s/O=tul" % host_name,
                                     ca=True, days=1825, issuer="root", kind="broker")
        self.write("broker.pem", self.broker_pem)
        self.write("broker-chain.pem", self.broker_pem + self.root_pem)
        self.root_sha1 = sha1_of(self.root_pem)
        self.write("root.sha1", self.root_sha1 + "\n")
        self.peers = {}

    def write(self, name, text):
        path = os.path.join(self.state, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def key(self, name, algorithm="rsa"):
        """A private key file, made once per key directory; RSA (of the
        legacy size in legacy mode) unless another algorithm is named."""
        rsa = algorithm == "rsa"
        path = os.path.join(self.keys, ("legacy-" if self.legacy and rsa else "") + name + ".key")
        if not os.path.exists(path):
            if not rsa:
                pem = run(["genpkey", "-algorithm", algorithm])
            elif self.legacy:
                pem = run(["genrsa", "-traditional", "1024"])
            else:
                pem = run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])
            tmp = path + ".%d.%d" % (os.getpid(), threading.get_ident())
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(pem)
            # Stand-ins started at once share the directory: the first key
            # made stays, so no one's certificate ends up beside another key.
            try:
                os.link(tmp, path)
            except FileExistsError:
                pass
            os.unlink(tmp)
        return path

    def pub(self, key_path):
        return run(["pkey", "-in", key_path, "-pubout"]).decode()

    def digest(self):
        return "-sha1" if self.legacy else "-sha256"

    def scratch(self, stem, text):
        with self.lock:
            self.count += 1
            n = self.count
        path = os.path.join(self.state, "%s-%d-%d.tmp" % (stem, threading.get_ident(), n))
        with open(path, "w") as f:
            f.write(text)
        return path

    @staticmethod
    def serial():
        return str(secrets.randbits(63) | 1)

    def issue_self(self, subject, key, kind, days=3650, uuid=None):
        ext = self.scratch("ext", ext_section(True, kind, uuid=self.uuid if uuid is None else uuid))
        try:
            return run(["x509", "-new", "-key", key, "-subj", subject, "-set_serial", self.serial(), "-days",
                        str(days), self.digest(), "-extfile", ext, "-extensions", "x"]).decode()
        finally:
            os.unlink(ext)

    def issue(self, pubkey_pem, subject, ca=False, days=1, issuer="broker", kind="credential", groups="", gss="",
              plugin="", ca_pem=None, ca_key=None, uuid=None, sigopts=()):
        """A certificate for the public key, signed by the broker (or root,
        or the given issuer); days may be negative (already expired).
        sigopts are openssl -sigopt values (RSA-PSS padding, for one)."""
        pub_path = self.scratch("pub", pubkey_pem)
        if ca_pem is None:
            if issuer == "root":
                ca_pem, ca_key = self.root_pem, self.root_key
            else:
                ca_pem, ca_key = self.broker_pem, self.broker_key
        ca_path = self.scratch("ca", ca_pem)
        ext = self.scratch("ext", ext_section(ca, kind, groups, gss, self.uuid if uuid is None else uuid, plugin))
        scratch = [pub_path, ca_path, ext]
        try:
            source = ["-new", "-force_pubkey", pub_path, "-subj", subject]
            if not subject.isascii():
                # x509 -new reads -subj as Latin-1; a request made with
                # -utf8 carries the UTF-8 subject over unchanged.
                csr = self.scratch("csr", run(["req", "-new", "-utf8", "-key", self.key("csr"), "-subj",
                                               subject]).decode())
                scratch.append(csr)
                source = ["-req", "-in", csr, "-force_pubkey", pub_path]
            signing = [w for opt in sigopts for w in ("-sigopt", opt)]
            return run(["x509"] + source + ["-CA", ca_path, "-CAkey", ca_key, "-set_serial", self.serial(), "-days",
                                            str(days), self.digest()] + signing +
                       ["-extfile", ext, "-extensions", "x"]).decode()
        finally:
            for p in scratch:
                os.unlink(p)

    def peer(self, name, rotate=False):
        """The certificate of peer broker S (issued by the root); a rotation
        makes a new key and serial."""
        with self.lock:
            known = self.peers.get(name)
        if known and not rotate:
            return known
        key = self.key("peer-%s" % name) if not rotate else self.fresh_key()
        pem = self.issue(self.pub(key), "/CN=broker/OU=broker@%s/O=tul" % name, ca=True, days=365, issuer="root",
                         kind="broker")
        with self.lock:
            self.peers[name] = pem
        return pem

    def ed25519_ca(self):
        """(PEM, key) of an issuing CA under the broker whose key is Ed25519."""
        with self.lock:
            known = getattr(self, "ed_ca", None)
        if known:
            return known
        path = self.key("ed25519-ca", "ed25519")
        ca = self.issue(self.pub(path), "/CN=edca/OU=edca@%s/O=tul" % self.host_name, ca=True, days=365,
                        kind="broker")
        with self.lock:
            self.ed_ca = (ca, path)
        return self.ed_ca

    def foreign(self):
        """(broker PEM, broker key, root PEM) of a hierarchy no client is
        told to trust."""
        with self.lock:
            known = getattr(self, "foreign_pki", None)
        if known:
            return known
        root_key, broker_key = self.key("foreign-root"), self.key("foreign-broker")
        root = self.issue_self("/CN=root/OU=root@foreign.test/O=tul", root_key, "root")
        broker = self.issue(self.pub(broker_key), "/CN=broker/OU=broker@foreign.test/O=tul", ca=True, days=1825,
                            kind="broker", ca_pem=root, ca_key=root_key)
        with self.lock:
            self.foreign_pki = (broker, broker_key, root)
        return self.foreign_pki

    def fresh_key(self):
        if self.legacy:
            pem = run(["genrsa", "-traditional", "1024"])
        else:
            pem = run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])
        path = self.scratch("key", pem.decode())
        os.chmod(path, 0o600)
        return path

    def defect_chain(self, which):
        """(chain file, key file) the broker presents for a handshake defect."""
        name = os.path.join(self.state, "defect-%s.pem" % which)
        if os.path.exists(name):
            return name, self.broker_key
        bpub = self.pub(self.broker_key)
        subject = "/CN=broker/OU=broker@%s/O=tul" % self.host_name
        if which == "no_root_in_chain":
            chain = self.broker_pem
        elif which == "expired_root":
            root = self.issue_self("/CN=root/OU=root@%s/O=tul" % self.host_name, self.root_key, "root", days=-1)
            broker = self.issue(bpub, subject, ca=True, days=365, kind="broker", ca_pem=root, ca_key=self.root_key)
            chain = broker + root
        elif which == "chain_cycle":
            # X issued by Y and Y by X, with valid signatures: Y is signed
            # by a first, self-issued X, whose key the final X keeps.
            xkey, ykey = self.key("cycle-x"), self.key("cycle-y")
            x0 = self.issue_self("/CN=X/OU=x@cycle/O=tul", xkey, "broker")
            y = self.issue(self.pub(ykey), "/CN=Y/OU=y@cycle/O=tul", ca=True, days=365, kind="broker", ca_pem=x0,
                           ca_key=xkey)
            x = self.issue(self.pub(xkey), "/CN=X/OU=x@cycle/O=tul", ca=True, days=365, kind="broker", ca_pem=y,
                           ca_key=ykey)
            broker = self.issue(bpub, subject, ca=True, days=365, kind="broker", ca_pem=x, ca_key=xkey)
            chain = broker + x + y
        elif which == "unlinked":
            # The broker names the root as issuer but is signed by another key.
            other = self.key("unlinked")
            fake_root = self.issue_self("/CN=root/OU=root@%s/O=tul" % self.host_name, other, "root")
            broker = self.issue(bpub, subject, ca=True, days=365, kind="broker", ca_pem=fake_root, ca_key=other)
            chain = broker + self.root_pem
        else:
            raise ValueError("unknown chain defect %s" % which)
        tmp = name + ".tmp"
        with open(tmp, "w") as f:
            f.write(chain)
        os.rename(tmp, name)
        return name, self.broker_key
