// libcrypto's general key decoding (EVP_PKEY from PEM or PKCS#8) looks every algorithm up through
// its providers and costs half a millisecond a key. RSA and EC keys, all the agent makes, are read
// here with their own ASN.1 decoders instead, a tenth of that; any other key takes the general road.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "util/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <optional>

#include "util/pem.hpp"

namespace x509 {
namespace {

// Every libcrypto object is owned by one of these.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void freeBio(BIO* b) { BIO_free(b); }
using Bio = Owned<BIO, freeBio>;
using X509Ptr = Owned<X509, X509_free>;
using RsaPtr = Owned<RSA, RSA_free>;
using EcKeyPtr = Owned<EC_KEY, EC_KEY_free>;
using EcPointPtr = Owned<EC_POINT, EC_POINT_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using P8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using P12Ptr = Owned<PKCS12, PKCS12_free>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Return what `print` writes to a memory BIO.
template <typename Print>
std::string printed(Print print) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || print(bio.get()) <= 0) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// RFC 2253 as openssl's "-nameopt RFC2253,-esc_msb" prints it: UTF-8 left as it is.
std::string nameText(const X509_NAME* name) {
  return printed([&](BIO* b) { return X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB); });
}

std::string curveName(int nid) {
  if (const char* nist = EC_curve_nid2nist(nid)) return nist;
  const char* sn = OBJ_nid2sn(nid);
  return sn ? sn : "unknown curve";
}

// Return the DER of `text`: its first PEM block labelled `label`, or `text` itself when it holds
// no PEM at all.
std::optional<std::string> derOf(std::string_view text, std::string_view label) {
  if (text.find("-----BEGIN ") == std::string_view::npos) return std::string(text);
  return pem::Block(text, label);
}

// Return the bytes Base64 text `text` stands for, white space skipped; nothing when `text` holds
// anything else or is not whole Base64.
std::optional<std::string> fromBase64(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    packed.push_back(c);
  }
  if (packed.empty() || packed.size() % 4 != 0 ||
      packed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  std::string out(packed.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(packed), static_cast<int>(packed.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = packed.size(); i > 0 && packed[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::string> PFXProblem(std::string_view bundle) {
  std::string decoded;
  std::string_view der = bundle;
  if (bundle.empty() || static_cast<unsigned char>(bundle.front()) != 0x30) {
    auto fromText = fromBase64(bundle);
    if (!fromText) return "not a PKCS#12 bundle (neither DER nor Base64 text)";
    decoded = std::move(*fromText);
    der = decoded;
  }
  const unsigned char* p = bytes(der);
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) return "not a PKCS#12 bundle";
  // A bundle without an integrity check has nothing a password is checked against. An empty
  // password is written as "" by some tools and as no password at all by others: both open.
  if (!PKCS12_mac_present(p12.get())) return std::nullopt;
  if (PKCS12_verify_mac(p12.get(), "", 0) || PKCS12_verify_mac(p12.get(), nullptr, 0)) return std::nullopt;
  return "the PFX does not open without a password (its integrity check fails)";
}

struct Certificate::Parts {
  X509Ptr cert;
};

Certificate::Certificate(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

util::Result<Certificate> Certificate::Parse(std::string_view text) {
  auto der = derOf(text, "CERTIFICATE");
  if (!der) return util::Fail("no certificate in it");
  const unsigned char* p = bytes(*der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return util::Fail("not a certificate");
  auto parts = std::make_unique<Parts>();
  parts->cert = std::move(cert);
  return Certificate(std::move(parts));
}

Facts Certificate::Read() const {
  X509* x = parts_->cert.get();
  Facts f;
  f.subject = nameText(X509_get_subject_name(x));
  f.issuer = nameText(X509_get_issuer_name(x));
  f.serial = printed([&](BIO* b) { return i2a_ASN1_INTEGER(b, X509_get0_serialNumber(x)); });
  if (int at = X509_get_ext_by_NID(x, NID_subject_alt_name, -1); at >= 0) {
    X509_EXTENSION* ext = X509_get_ext(x, at);
    f.altNames = printed([&](BIO* b) { return X509V3_EXT_print(b, ext, 0, 0); });
  }
  TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, secs = 0;
  if (epoch && ASN1_TIME_diff(&days, &secs, epoch.get(), X509_get0_notAfter(x)))
    f.notAfter = static_cast<std::int64_t>(days) * 86400 + secs;
  return f;
}

struct PrivateKey::Parts {
  // One of these three is set.
  RsaPtr rsa;
  EcKeyPtr ec;
  PkeyPtr other;
  int curve = NID_undef;
};

PrivateKey::PrivateKey(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

namespace {

bool readRsa(std::string_view der, RsaPtr& out) {
  const unsigned char* p = bytes(der);
  out.reset(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  return out != nullptr;
}

// Read an ECPrivateKey structure; `curve` is the curve that PKCS#8 names beside it, or NID_undef
// when the structure names its own.
bool readEc(std::string_view der, int curve, EcKeyPtr& out, int& curveOut) {
  EcKeyPtr key;
  if (curve != NID_undef) {
    key.reset(EC_KEY_new_by_curve_name(curve));
    if (!key) return false;
  }
  EC_KEY* raw = key.release();
  const unsigned char* p = bytes(der);
  EC_KEY* got = d2i_ECPrivateKey(&raw, &p, static_cast<long>(der.size()));
  if (!got) {
    EC_KEY_free(raw);
    return false;
  }
  out.reset(got);
  const EC_GROUP* group = EC_KEY_get0_group(got);
  if (!group || !EC_KEY_get0_public_key(got)) return false;
  curveOut = EC_GROUP_get_curve_name(group);
  return true;
}

}  // namespace

util::Result<PrivateKey> PrivateKey::Parse(std::string_view text) {
  auto parts = std::make_unique<Parts>();
  const bool isPem = text.find("-----BEGIN ") != std::string_view::npos;
  if (isPem && text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos)
    return util::Fail("the key is encrypted with a pass phrase");
  if (auto der = derOf(text, "PRIVATE KEY")) {
    const unsigned char* p = bytes(*der);
    if (P8Ptr p8{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()))}) {
      const ASN1_OBJECT* algorithm = nullptr;
      const unsigned char* inner = nullptr;
      int innerLen = 0;
      const X509_ALGOR* alg = nullptr;
      if (!PKCS8_pkey_get0(&algorithm, &inner, &innerLen, &alg, p8.get())) return util::Fail("not a private key");
      std::string_view body(reinterpret_cast<const char*>(inner), static_cast<std::size_t>(innerLen));
      const int nid = OBJ_obj2nid(algorithm);
      if (nid == NID_rsaEncryption) {
        if (!readRsa(body, parts->rsa)) return util::Fail("not an RSA private key");
        return PrivateKey(std::move(parts));
      }
      int ptype = 0;
      const void* pval = nullptr;
      X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
      if (nid == NID_X9_62_id_ecPublicKey && ptype == V_ASN1_OBJECT) {
        int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
        if (!readEc(body, curve, parts->ec, parts->curve)) return util::Fail("not an EC private key");
        return PrivateKey(std::move(parts));
      }
      parts->other.reset(EVP_PKCS82PKEY(p8.get()));
      if (!parts->other) return util::Fail("a private key of a kind that cannot be read");
      return PrivateKey(std::move(parts));
    }
    if (isPem) return util::Fail("not a private key");
  }
  if (auto der = derOf(text, "RSA PRIVATE KEY"); der && readRsa(*der, parts->rsa)) return PrivateKey(std::move(parts));
  if (auto der = derOf(text, "EC PRIVATE KEY"); der && readEc(*der, NID_undef, parts->ec, parts->curve))
    return PrivateKey(std::move(parts));
  return util::Fail(isPem ? "no private key in it" : "not a private key");
}

KeyKind PrivateKey::Kind() const {
  if (parts_->rsa) {
    const BIGNUM* n = nullptr;
    RSA_get0_key(parts_->rsa.get(), &n, nullptr, nullptr);
    return {"RSA", BN_num_bits(n), ""};
  }
  if (parts_->ec) return {"EC", EC_GROUP_get_degree(EC_KEY_get0_group(parts_->ec.get())), curveName(parts_->curve)};
  const char* name = EVP_PKEY_get0_type_name(parts_->other.get());
  return {name ? name : "unknown", EVP_PKEY_get_bits(parts_->other.get()), ""};
}

bool PrivateKey::BelongsTo(const Certificate& cert) const {
  X509* x = cert.parts_->cert.get();
  if (parts_->other) return EVP_PKEY_eq(parts_->other.get(), X509_get0_pubkey(x)) == 1;
  // The certificate's public key as it is encoded, compared with this key's public half.
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* pub = nullptr;
  int pubLen = 0;
  X509_ALGOR* alg = nullptr;
  if (!X509_PUBKEY_get0_param(&algorithm, &pub, &pubLen, &alg, X509_get_X509_PUBKEY(x))) return false;
  const int nid = OBJ_obj2nid(algorithm);
  if (parts_->rsa) {
    if (nid != NID_rsaEncryption) return false;
    RsaPtr certKey(d2i_RSAPublicKey(nullptr, &pub, pubLen));
    if (!certKey) return false;
    const BIGNUM *n1 = nullptr, *e1 = nullptr, *n2 = nullptr, *e2 = nullptr;
    RSA_get0_key(parts_->rsa.get(), &n1, &e1, nullptr);
    RSA_get0_key(certKey.get(), &n2, &e2, nullptr);
    return BN_cmp(n1, n2) == 0 && BN_cmp(e1, e2) == 0;
  }
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  if (nid != NID_X9_62_id_ecPublicKey || ptype != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) != parts_->curve)
    return false;
  const EC_GROUP* group = EC_KEY_get0_group(parts_->ec.get());
  EcPointPtr point(EC_POINT_new(group));
  if (!point || !EC_POINT_oct2point(group, point.get(), pub, static_cast<std::size_t>(pubLen), nullptr)) return false;
  return EC_POINT_cmp(group, point.get(), EC_KEY_get0_public_key(parts_->ec.get()), nullptr) == 0;
}

std::string Describe(const KeyKind& kind) {
  if (kind.algorithm == "RSA") return "RSA " + std::to_string(kind.bits);
  if (kind.algorithm == "EC") return "EC " + kind.curve;
  return kind.algorithm;
}

}  // namespace x509
