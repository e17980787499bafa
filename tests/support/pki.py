"""A throwaway certificate authority made with the real openssl, issuing server certificates
the way a certificate server would hand them out (certificate, chain, full chain, key)."""
import subprocess
from pathlib import Path


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True, text=True,
                          check=True).stdout


class CA:
    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.key = self.dir / "ca.key"
        self.cert = self.dir / "ca.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key, "-out", self.cert, "-subj", "/CN=Vastrel Test CA", "-days", "3",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        self.count = 0

    def issue(self, cn, serial, key_text=None, days=2, key="ec256"):
        """Return the files of a new certificate for `cn` with `serial` (an int), valid for `days`,
        signed with a new key of type `key` (as certificates.yaml names them: "ec256", "ec384",
        "rsa2048", ...) or with `key_text`: {"cert", "chain", "fullchain", "privkey"} as PEM texts."""
        self.count += 1
        key_file = self.dir / f"leaf{self.count}.key"
        if key_text is None:
            openssl("genpkey", *KEY_OPTIONS[key], "-out", key_file)
        else:
            key_file.write_text(key_text)
        files = self.sign(openssl("req", "-new", "-key", key_file, "-subj", f"/CN={cn}"), cn, serial, days)
        return {**files, "privkey": key_file.read_text()}

    def sign(self, csr, cn, serial, days=2):
        """Return the certificate files for the PEM request `csr` (its key stays with whoever made
        it), for `cn` with `serial`: {"cert", "chain", "fullchain"}."""
        self.count += 1
        ext = self.dir / f"leaf{self.count}.ext"
        ext.write_text(f"subjectAltName=DNS:{cn},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        cert = openssl("x509", "-req", "-CA", self.cert, "-CAkey", self.key, "-set_serial", hex(serial),
                       "-days", str(days), "-extfile", ext, stdin=csr)
        chain = self.cert.read_text()
        return {"cert": cert, "chain": chain, "fullchain": cert + chain}


# openssl genpkey options for each key type.
KEY_OPTIONS = {
    "rsa2048": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "ec256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "ec384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
}


def serial_of(pem):
    """Return the serial number of the certificate `pem` as openssl writes it (upper-case hex)."""
    return openssl("x509", "-noout", "-serial", stdin=pem).strip().split("=", 1)[1]
