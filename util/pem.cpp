/*
 * Turns PEM text into DER bytes and reads a few fields from DER certificates and public keys
 * without a full ASN.1 parser. Block and Blocks find BEGIN/END lines and hand the text between
 * them to decodeBase64. Every DER reader walks the data with derElement, which takes a string_view
 * by reference and consumes one element from its front, so consecutive calls read sibling fields
 * in order. IsCertificate, Serial, CommonName and NotAfter each walk the same path through the TBS
 * part. KeyOf reads a bare public-key structure.
 */
#include "util/pem.hpp"

#include <utility>

namespace pem {
namespace {

// Maps the 64 Base64 characters to their values; anything else, '=' included, gives -1 so the
// caller can treat padding and blanks itself.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Return the bytes of Base64 text `text` (blanks and line ends ignored), or nothing when it is not Base64.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string bytes;
  // acc collects 6-bit groups and bits counts those not yet emitted; a byte goes out whenever 8
  // are ready. For "TWE=", T (19) gives 6 bits, W (22) makes 12 and emits 'M' leaving 4, E (4)
  // makes 10 and emits 'a' leaving 2. High bits that shift out of acc are never read again.
  unsigned acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // After any '=', blanks and further '=' are still accepted, but a Base64 character after it
    // makes the whole text fail.
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Text with no characters, or fewer than 8 bits of them, counts as not Base64.
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Return the body of the DER element at the start of `der` with tag `tag`, and move `der` past it.
std::optional<std::string_view> derElement(std::string_view& der, unsigned char tag) {
  // Only single-byte tags are read. A length below 0x80 is the length itself; otherwise its low 7
  // bits give how many length bytes follow.
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != tag) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  if (len & 0x80) {
    std::size_t count = len & 0x7f;
    // A count of 0 (indefinite length) is refused, and at most 4 length bytes keep len within 32
    // bits. Example: 30 82 01 0A gives count 2, len 266, header 4.
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  // der.size() is at least header here, so the subtraction cannot wrap. When nullopt is returned,
  // der is left unchanged.
  if (der.size() - header < len) return std::nullopt;
  std::string_view body = der.substr(header, len);
  der.remove_prefix(header + len);
  return body;
}

// Return the number of significant bits of the unsigned big-endian integer `bytes`.
int bitLength(std::string_view bytes) {
  while (!bytes.empty() && bytes[0] == 0) bytes.remove_prefix(1);
  if (bytes.empty()) return 0;
  // Leading zero bytes are dropped first; all zeros give 0. Example: 01 00 gives 8 for the second
  // byte plus 1 for the top byte, 9.
  int bits = static_cast<int>(bytes.size() - 1) * 8;
  for (auto top = static_cast<unsigned char>(bytes[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

}  // namespace

// Return the DER bytes of the first PEM block labelled `label` in `text`, or nothing.
std::optional<std::string> Block(std::string_view text, std::string_view label) {
  // The label must match exactly, and the END line is searched only after the BEGIN line.
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  b += begin.size();
  auto e = text.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  return decodeBase64(text.substr(b, e - b));
}

// Returns every block in order. der is nullopt when the body is not Base64; a block whose END line
// is missing is added with no DER and ends the scan.
std::vector<Labelled> Blocks(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  std::vector<Labelled> blocks;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    const std::size_t labelStart = at + kBegin.size();
    const std::size_t labelEnd = text.find(kDashes, labelStart);
    const std::size_t lineEnd = text.find('\n', labelStart);
    // A "-----BEGIN " with no closing dashes before the line feed is not a begin line, so the
    // search resumes just past it.
    if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && lineEnd < labelEnd)) {
      at = labelStart;  // not a begin line
      continue;
    }
    Labelled block{std::string(text.substr(labelStart, labelEnd - labelStart)), std::nullopt};
    const std::size_t body = labelEnd + kDashes.size();
    const std::string end = "-----END " + block.label + "-----";
    const std::size_t e = text.find(end, body);
    if (e == std::string_view::npos) {
      blocks.push_back(std::move(block));
      break;
    }
    block.der = decodeBase64(text.substr(body, e - body));
    blocks.push_back(std::move(block));
    // The search resumes after the END line, so nothing inside this block is scanned again.
    at = e + end.size();
  }
  return blocks;
}

// Checks only the shape. The outer SEQUENCE must fill der and hold exactly three things: TBS,
// algorithm SEQUENCE and signature BIT STRING. Field contents are not judged.
bool IsCertificate(std::string_view der) {
  auto cert = derElement(der, 0x30);
  if (!cert || !der.empty()) return false;
  auto tbs = derElement(*cert, 0x30);
  if (!tbs || !derElement(*cert, 0x30) || !derElement(*cert, 0x03) || !cert->empty()) return false;
  // The version, tagged A0, is optional; when its tag is present, it must parse.
  if (!tbs->empty() && static_cast<unsigned char>((*tbs)[0]) == 0xa0 && !derElement(*tbs, 0xa0)) return false;
  // serial, signature algorithm, issuer
  if (!derElement(*tbs, 0x02) || !derElement(*tbs, 0x30) || !derElement(*tbs, 0x30)) return false;
  auto validity = derElement(*tbs, 0x30);
  if (!validity) return false;
  // Not before and not after must each be UTCTime (0x17) or GeneralizedTime (0x18), with nothing
  // after them.
  for (int k = 0; k < 2; ++k) {  // UTCTime or GeneralizedTime
    if (!derElement(*validity, 0x17) && !derElement(*validity, 0x18)) return false;
  }
  if (!validity->empty()) return false;
  auto subject = derElement(*tbs, 0x30);
  auto publicKey = subject ? derElement(*tbs, 0x30) : std::nullopt;
  if (!publicKey) return false;
  // Anything in the TBS after the public key, such as extensions, is not examined.
  return derElement(*publicKey, 0x30) && derElement(*publicKey, 0x03) && publicKey->empty();
}

// Return the serial number of DER certificate `der` in upper-case hexadecimal, as openssl writes it.
std::string Serial(std::string_view der) {
  // Returns "?" when the structure cannot be read that far.
  auto cert = derElement(der, 0x30);
  if (!cert) return "?";
  auto tbs = derElement(*cert, 0x30);
  if (!tbs) return "?";
  if (!tbs->empty() && static_cast<unsigned char>((*tbs)[0]) == 0xa0) derElement(*tbs, 0xa0);  // version
  auto serial = derElement(*tbs, 0x02);
  if (!serial || serial->empty()) return "?";
  std::string_view digits = *serial;
  while (digits.size() > 1 && digits[0] == 0) digits.remove_prefix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : digits) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Returns "" on any malformed step.
std::string CommonName(std::string_view der) {
  auto cert = derElement(der, 0x30);
  if (!cert) return "";
  auto tbs = derElement(*cert, 0x30);
  if (!tbs) return "";
  if (!tbs->empty() && static_cast<unsigned char>((*tbs)[0]) == 0xa0) derElement(*tbs, 0xa0);  // version
  // serial, signature algorithm, issuer, validity, then the subject.
  if (!derElement(*tbs, 0x02) || !derElement(*tbs, 0x30) || !derElement(*tbs, 0x30) || !derElement(*tbs, 0x30))
    return "";
  auto subject = derElement(*tbs, 0x30);
  if (!subject) return "";
  std::string cn;
  while (!subject->empty()) {
    auto rdn = derElement(*subject, 0x31);
    if (!rdn) return "";
    while (!rdn->empty()) {
      auto attribute = derElement(*rdn, 0x30);
      if (!attribute) return "";
      auto oid = derElement(*attribute, 0x06);
      // Only attributes whose OID is the three bytes shown are used. Others, or an attribute with
      // nothing after its OID, are skipped.
      if (!oid || *oid != std::string_view("\x55\x04\x03", 3) || attribute->empty()) continue;
      // UTF8String, PrintableString, IA5String, TeletexString: one byte a character for a host name.
      const unsigned char tag = static_cast<unsigned char>((*attribute)[0]);
      if (tag != 0x0c && tag != 0x13 && tag != 0x16 && tag != 0x14) continue;
      auto value = derElement(*attribute, tag);
      // Later matches overwrite earlier ones, across all RDNs of the subject.
      if (value) cn = std::string(*value);  // the last one, as openssl shows it
    }
  }
  return cn;
}

std::string NotAfter(std::string_view der) {
  auto cert = derElement(der, 0x30);
  if (!cert) return "";
  auto tbs = derElement(*cert, 0x30);
  if (!tbs) return "";
  if (!tbs->empty() && static_cast<unsigned char>((*tbs)[0]) == 0xa0) derElement(*tbs, 0xa0);  // version
  // serial, signature algorithm, issuer, then the validity: not before, not after.
  if (!derElement(*tbs, 0x02) || !derElement(*tbs, 0x30) || !derElement(*tbs, 0x30)) return "";
  auto validity = derElement(*tbs, 0x30);
  // Returns the second time as "YYYY-MM-DDTHH:MM:SSZ", or "" when it is not in one of the two
  // exact forms.
  if (!validity || validity->empty()) return "";
  for (int k = 0; k < 2; ++k) {
    if (validity->empty()) return "";
    const unsigned char tag = static_cast<unsigned char>((*validity)[0]);
    auto time = derElement(*validity, tag);
    if (!time) return "";
    // The first time (not before) is only consumed, and its tag is not checked.
    if (k == 0) continue;
    // UTCTime "YYMMDDHHMMSSZ" (a year below 50 is 20YY) or GeneralizedTime "YYYYMMDDHHMMSSZ".
    std::string_view t = *time;
    std::string year;
    if (tag == 0x17 && t.size() == 13) {
      // The two digits are compared as text. "491231235959Z" gives 2049, while "500101000000Z"
      // gives 1950.
      year = (t.substr(0, 2) < "50" ? "20" : "19") + std::string(t.substr(0, 2));
      t.remove_prefix(2);
    } else if (tag == 0x18 && t.size() == 15) {
      year = std::string(t.substr(0, 4));
      t.remove_prefix(4);
    } else {
      return "";
    }
    // t cannot be empty here, because its size was checked above.
    if (t.back() != 'Z') return "";
    // Only the year and the ten digits after it must be digits.
    for (char c : year + std::string(t.substr(0, 10))) {
      if (c < '0' || c > '9') return "";
    }
    return year + "-" + std::string(t.substr(0, 2)) + "-" + std::string(t.substr(2, 2)) + "T" +
           std::string(t.substr(4, 2)) + ":" + std::string(t.substr(6, 2)) + ":" + std::string(t.substr(8, 2)) + "Z";
  }
  return "";
}

// True only when der is one SEQUENCE with no trailing bytes; its contents are not checked.
bool WholeSequence(std::string_view der) {
  auto body = derElement(der, 0x30);
  return body.has_value() && der.empty();
}

std::optional<PublicKey> KeyOf(std::string_view der) {
  // SEQUENCE { SEQUENCE { algorithm OID, parameters }, BIT STRING key }
  auto info = derElement(der, 0x30);
  if (!info || !der.empty()) return std::nullopt;
  auto algorithm = derElement(*info, 0x30);
  if (!algorithm) return std::nullopt;
  auto oid = derElement(*algorithm, 0x06);
  auto key = derElement(*info, 0x03);
  // The BIT STRING's first byte is its count of unused bits, and it must be 0.
  if (!oid || !key || key->empty() || (*key)[0] != 0) return std::nullopt;
  key->remove_prefix(1);  // the count of unused bits, 0 for a key

  static constexpr std::string_view kRsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
  static constexpr std::string_view kEc("\x2a\x86\x48\xce\x3d\x02\x01", 7);
  if (*oid == kRsa) {
    // RSAPublicKey: SEQUENCE { INTEGER modulus, INTEGER exponent }
    std::string_view rest = *key;
    auto sequence = derElement(rest, 0x30);
    if (!sequence) return std::nullopt;
    auto modulus = derElement(*sequence, 0x02);
    if (!modulus) return std::nullopt;
    // The size is the modulus's significant bits, so a leading 00 sign byte does not count. A
    // 257-byte modulus 00 C0… gives 2048.
    return PublicKey{PublicKey::Algorithm::rsa, bitLength(*modulus)};
  }
  if (*oid == kEc) {
    // The parameters name the curve.
    auto curve = derElement(*algorithm, 0x06);
    // An EC key whose parameters are not an OID, or are an OID not in the table below, gets 0
    // bits.
    if (!curve) return PublicKey{PublicKey::Algorithm::ec, 0};
    static constexpr std::pair<std::string_view, int> kCurves[] = {
        {{"\x2a\x86\x48\xce\x3d\x03\x01\x07", 8}, 256},  // prime256v1
        {{"\x2b\x81\x04\x00\x22", 5}, 384},              // secp384r1
        {{"\x2b\x81\x04\x00\x23", 5}, 521},              // secp521r1
    };
    for (const auto& [name, bits] : kCurves)
      if (*curve == name) return PublicKey{PublicKey::Algorithm::ec, bits};
    return PublicKey{PublicKey::Algorithm::ec, 0};
  }
  // Any other algorithm gives a default-constructed PublicKey.
  return PublicKey{};
}

}  // namespace pem
