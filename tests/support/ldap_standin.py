"""A directory of the test's own on 127.0.0.1: it reads LDAP messages (BER), records every
request as (operation, details), and answers binds, searches and modifies with success, except a
SASL bind, which it refuses as a directory without that mechanism would. Enough of LDAP for the
one request the agent makes of a domain controller."""
import socket
import threading

BIND, BIND_RESP, UNBIND, SEARCH, SEARCH_DONE, MODIFY, MODIFY_RESP = 0x60, 0x61, 0x42, 0x63, 0x65, 0x66, 0x67


def read_tlv(data, at):
    """Return (tag, content, next position) of the BER element at `at`."""
    tag = data[at]
    length = data[at + 1]
    at += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[at:at + n], "big")
        at += n
    return tag, data[at:at + length], at + length


def children(content):
    out, at = [], 0
    while at < len(content):
        tag, body, at = read_tlv(content, at)
        out.append((tag, body))
    return out


def encode(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([tag, n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([tag, 0x80 | len(raw)]) + raw
    return head + content


def result(message_id, op, code=0, text=b""):
    body = encode(0x0A, bytes([code])) + encode(0x04, b"") + encode(0x04, text)
    return encode(0x30, encode(0x02, message_id) + encode(op, body))


class LdapStandin:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _record(self, *item):
        with self.lock:
            self.requests.append(item)

    def _serve(self, conn):
        buf = b""
        with conn:
            conn.settimeout(60)
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 2:
                    try:
                        _, message, end = read_tlv(buf, 0)
                    except IndexError:
                        break
                    if end > len(buf):
                        break
                    buf = buf[end:]
                    if not self._answer(conn, message):
                        return

    def _answer(self, conn, message):
        parts = children(message)
        message_id, (op, body) = parts[0][1], parts[1]
        if op == BIND:
            fields = children(body)
            sasl = fields[2][0] == 0xA3
            self._record("bind", "sasl" if sasl else "simple")
            conn.sendall(result(message_id, BIND_RESP, 7 if sasl else 0, b"no SASL here" if sasl else b""))
        elif op == SEARCH:
            self._record("search", children(body)[0][1].decode())
            conn.sendall(result(message_id, SEARCH_DONE))
        elif op == MODIFY:
            fields = children(body)
            changes = []
            for _, change in children(fields[1][1]):
                operation, attribute = children(change)
                name, values = children(attribute[1])
                changes.append((operation[1][0], name[1].decode(), [v.decode() for _, v in children(values[1])]))
            self._record("modify", fields[0][1].decode(), changes)
            conn.sendall(result(message_id, MODIFY_RESP))
        elif op == UNBIND:
            self._record("unbind", "")
            return False
        return True

    def modifies(self):
        with self.lock:
            return [r[1:] for r in self.requests if r[0] == "modify"]

    def close(self):
        self.listener.close()
