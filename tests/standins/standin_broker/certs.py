"""Keys and certificates of the stand-in, made with the openssl command
(each argument its own word, no shell)."""
import hashlib
import os
import ssl
import subprocess
import threading

EXTENSIONS = """[ca]
basicConstraints=critical,CA:true
subjectKeyIdentifier=hash
[leaf]
basicConstraints=critical,CA:false
subjectKeyIdentifier=hash
"""


def run(args, data=None):
    res = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=60, check=False)
    if res.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], res.stderr.decode(errors="replace")))
    return res.stdout


class Hierarchy:
    """Root, broker and the leaves the broker issues."""

    def __init__(self, state, keys, host_name, legacy=False):
        self.state = state
        self.keys = keys or state
        self.host_name = host_name
        self.legacy = legacy
        self.serial = 100
        self.lock = threading.Lock()
        self.ext = os.path.join(state, "ext.cnf")
        with open(self.ext, "w") as f:
            f.write(EXTENSIONS)
        self.root_key = self.key("root")
        self.broker_key = self.key("broker")
        self.root_pem = self.issue_self("/CN=root/OU=root@%s/O=tul" % host_name)
        self.write("root.pem", self.root_pem)
        self.broker_pem = self.issue(self.pub(self.broker_key), "/CN=broker/OU=broker@%s/O=tul" % host_name,
                                     ca=True, days=1825, issuer="root")
        self.write("broker.pem", self.broker_pem)
        self.write("broker-chain.pem", self.broker_pem + self.root_pem)
        self.root_sha1 = hashlib.sha1(ssl.PEM_cert_to_DER_cert(self.root_pem)).hexdigest()
        self.write("root.sha1", self.root_sha1 + "\n")

    def write(self, name, text):
        path = os.path.join(self.state, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def key(self, name):
        """A private key file, made once per key directory."""
        path = os.path.join(self.keys, ("legacy-" if self.legacy else "") + name + ".key")
        if not os.path.exists(path):
            if self.legacy:
                pem = run(["genrsa", "-traditional", "1024"])
            else:
                pem = run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])
            tmp = path + ".%d" % os.getpid()
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(pem)
            os.rename(tmp, path)
        return path

    def pub(self, key_path):
        return run(["pkey", "-in", key_path, "-pubout"]).decode()

    def digest(self):
        return "-sha1" if self.legacy else "-sha256"

    def next_serial(self):
        with self.lock:
            self.serial += 1
            return self.serial

    def issue_self(self, subject):
        return run(["x509", "-new", "-key", self.root_key, "-subj", subject, "-set_serial", "1", "-days", "3650",
                    self.digest(), "-extfile", self.ext, "-extensions", "ca"]).decode()

    def issue(self, pubkey_pem, subject, ca=False, days=1, issuer="broker"):
        """A certificate for the public key, signed by the broker (or root)."""
        serial = self.next_serial()
        pub_path = os.path.join(self.state, "pub-%d.pem" % serial)
        with open(pub_path, "w") as f:
            f.write(pubkey_pem)
        if issuer == "root":
            ca_pem, ca_key = os.path.join(self.state, "root.pem"), self.root_key
        else:
            ca_pem, ca_key = os.path.join(self.state, "broker.pem"), self.broker_key
        try:
            return run(["x509", "-new", "-force_pubkey", pub_path, "-subj", subject, "-CA", ca_pem, "-CAkey", ca_key,
                        "-set_serial", str(serial), "-days", str(days), self.digest(), "-extfile", self.ext,
                        "-extensions", "ca" if ca else "leaf"]).decode()
        finally:
            os.unlink(pub_path)
