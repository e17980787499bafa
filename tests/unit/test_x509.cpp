// Certificates and keys made by the real openssl, read in the process, and compared with what the
// openssl program itself prints of them.
#include "util/x509.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/process.hpp"

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class X509Test : public testing::Test {
 protected:
  // Run openssl with `args`; return its standard output.
  std::string openssl(const std::vector<std::string>& args) {
    auto o = process::Run("/usr/bin/openssl", args, process::Output::collect);
    EXPECT_TRUE(o.status) << o.output;
    return o.output;
  }
  std::string path(const std::string& name) { return (root / name).string(); }

  // Make key `name`.key with genpkey's `algorithm` and `options`; return its file.
  std::string key(const std::string& name, const std::string& algorithm, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"genpkey", "-algorithm", algorithm, "-out", path(name + ".key")};
    for (auto& o : options) {
      args.push_back("-pkeyopt");
      args.push_back(o);
    }
    openssl(args);
    return path(name + ".key");
  }
  // Make a self-signed certificate `name`.pem for key file `keyFile` with `extra` arguments of req.
  std::string cert(const std::string& name, const std::string& keyFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"req", "-x509", "-key", keyFile, "-out", path(name + ".pem"), "-days", "30"};
    if (std::find(extra.begin(), extra.end(), "-subj") == extra.end()) extra.insert(extra.end(), {"-subj", "/CN=t"});
    args.insert(args.end(), extra.begin(), extra.end());
    openssl(args);
    return path(name + ".pem");
  }

  unit_test::TempDir temp{"x509"};
  std::filesystem::path root = temp.root();
};

// The fields are byte for byte what `openssl x509` prints of them, for names that need escaping,
// UTF-8, several values in one part, every kind of alternative name, and odd serials and dates.
TEST_F(X509Test, FactsAreWhatOpensslPrints) {
  const std::string k = key("k", "EC", {"ec_paramgen_curve:P-256"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", {"-subj", "/CN=a.example", "-addext", "subjectAltName=DNS:a.example,IP:127.0.0.1"}},
      {"escaped and UTF-8",
       {"-utf8", "-subj", "/C=ES/O=Ex, Inc.+OU=Ops/CN=Ünïcode \"x\"; <y>/emailAddress=a@b.example", "-addext",
        "subjectAltName=DNS:*.a.example,IP:::1,email:x@a.example,URI:https://a.example/p?q=1"}},
      {"no alternative names, serial zero", {"-subj", "/O=No CN", "-set_serial", "0"}},
      {"long serial, far expiry",
       {"-set_serial", "0x00FFEEDDCCBBAA99887766554433221100", "-days", "20000", "-subj", "/CN=far"}},
      {"negative serial", {"-set_serial", "-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.args;
    const std::string file = cert(std::string("c-") + std::to_string(&c - cases), k, extra);
    auto parsed = x509::Certificate::Parse(readAll(file));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const x509::Facts f = parsed->Read();
    auto line = [&](const std::string& opt) {
      std::string out = openssl({"x509", "-in", file, "-noout", opt, "-nameopt", "RFC2253,-esc_msb"});
      out = out.substr(out.find('=') + 1);
      return out.substr(0, out.find('\n'));
    };
    EXPECT_EQ(f.subject, line("-subject"));
    EXPECT_EQ(f.issuer, line("-issuer"));
    EXPECT_EQ(f.serial, line("-serial"));
    // openssl's date is the same second as the Unix time.
    const std::time_t t = static_cast<std::time_t>(f.notAfter);
    char date[64];
    std::strftime(date, sizeof date, "%b %e %H:%M:%S %Y GMT", std::gmtime(&t));
    EXPECT_EQ(date, line("-enddate"));
    std::string ext = openssl({"x509", "-in", file, "-noout", "-ext", "subjectAltName"});
    std::string want = ext.empty() ? "" : ext.substr(ext.find('\n') + 1);
    while (!want.empty() && (want.front() == ' ')) want.erase(0, 1);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(f.altNames, want);
  }
}

TEST_F(X509Test, ReadsPemAndDerAndRefusesWhatIsNoCertificate) {
  const std::string k = key("k", "RSA");
  const std::string pemFile = cert("c", k);
  const std::string derFile = path("c.der");
  openssl({"x509", "-in", pemFile, "-outform", "DER", "-out", derFile});
  auto fromPem = x509::Certificate::Parse("leading text\n" + readAll(pemFile) + readAll(pemFile));
  auto fromDer = x509::Certificate::Parse(readAll(derFile));
  ASSERT_TRUE(fromPem && fromDer);
  EXPECT_EQ(fromPem->Read().serial, fromDer->Read().serial);
  for (std::string bad : {std::string(), std::string("garbage"), readAll(k),
                          std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                          readAll(derFile).substr(0, 100)}) {
    EXPECT_FALSE(x509::Certificate::Parse(bad)) << bad.substr(0, 40);
  }
}

// Every kind of key the agent makes, in each form openssl writes it, with its kind and its
// certificate; a key never belongs to another key's certificate, of its kind or another.
TEST_F(X509Test, KeyKindsAndWhetherAKeyBelongsToACertificate) {
  struct Case {
    std::string name, algorithm;
    std::vector<std::string> options;
    std::string described;
    int bits;
  } cases[] = {
      {"rsa2048", "RSA", {"rsa_keygen_bits:2048"}, "RSA 2048", 2048},
      {"rsa3072", "RSA", {"rsa_keygen_bits:3072"}, "RSA 3072", 3072},
      {"rsa4096", "RSA", {"rsa_keygen_bits:4096"}, "RSA 4096", 4096},
      {"ec256", "EC", {"ec_paramgen_curve:P-256"}, "EC P-256", 256},
      {"ec384", "EC", {"ec_paramgen_curve:P-384"}, "EC P-384", 384},
      {"ed25519", "ED25519", {}, "ED25519", 256},
  };
  std::vector<std::string> certs;
  for (const auto& c : cases) certs.push_back(cert(c.name, key(c.name, c.algorithm, c.options)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string pkcs8 = readAll(path(c.name + ".key"));
    std::vector<std::pair<std::string, std::string>> forms = {{"PKCS#8", pkcs8}};
    if (c.algorithm != "ED25519") {
      // The older forms: "RSA PRIVATE KEY", "EC PRIVATE KEY", and DER.
      forms.push_back({"traditional", c.algorithm == "RSA"
                                          ? openssl({"rsa", "-in", path(c.name + ".key"), "-traditional"})
                                          : openssl({"ec", "-in", path(c.name + ".key")})});
      openssl({"pkey", "-in", path(c.name + ".key"), "-outform", "DER", "-out", path(c.name + ".der")});
      forms.push_back({"DER", readAll(path(c.name + ".der"))});
    }
    for (const auto& [form, text] : forms) {
      SCOPED_TRACE(form);
      auto k = x509::PrivateKey::Parse(text);
      ASSERT_TRUE(k) << k.error().message();
      EXPECT_EQ(x509::Describe(k->Kind()), c.described);
      EXPECT_EQ(k->Kind().bits, c.bits);
      for (size_t j = 0; j < certs.size(); ++j) {
        auto other = x509::Certificate::Parse(readAll(certs[j]));
        ASSERT_TRUE(other);
        EXPECT_EQ(k->BelongsTo(*other), i == j) << cases[j].name;
      }
    }
  }
  // ecparam writes the curve's parameters before the key.
  auto ecparam = x509::PrivateKey::Parse(openssl({"ecparam", "-genkey", "-name", "secp384r1"}));
  ASSERT_TRUE(ecparam) << ecparam.error().message();
  EXPECT_EQ(x509::Describe(ecparam->Kind()), "EC P-384");
}

TEST_F(X509Test, KeysThatCannotBeRead) {
  const std::string k = key("k", "RSA");
  const std::string encrypted =
      openssl({"pkey", "-in", k, "-aes-128-cbc", "-passout", "pass:secret"});  // ENCRYPTED PRIVATE KEY
  const std::string legacyEncrypted =
      openssl({"rsa", "-in", k, "-traditional", "-aes128", "-passout", "pass:secret"});  // Proc-Type header
  for (const std::string& bad : {encrypted, legacyEncrypted, std::string(), std::string("garbage"),
                                 readAll(cert("c", k)), readAll(k).substr(0, 200)}) {
    EXPECT_FALSE(x509::PrivateKey::Parse(bad)) << bad.substr(0, 40);
  }
}

}  // namespace

// A PFX opens when it is PKCS#12, as DER or as Base64 text of it, and its integrity check passes
// with the empty password: made by the real openssl in each form an administrator's tools make.
TEST_F(X509Test, APfxOpensWithTheEmptyPasswordOrSaysWhyNot) {
  const std::string k = key("p", "RSA", {"rsa_keygen_bits:2048"}), c = cert("p", k);
  auto pfx = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"pkcs12", "-export", "-in", c, "-inkey", k, "-out", path(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    openssl(args);
    return readAll(root / name);
  };
  const std::string open = pfx("open.pfx", {"-passout", "pass:"});
  const std::string base64 = openssl({"base64", "-in", path("open.pfx")});  // 64 columns, line feeds
  const std::string wrongPassword = "the PFX does not open without a password (its integrity check fails)";
  const struct {
    std::string name, bundle;
    std::optional<std::string> problem;
  } cases[] = {
      {"DER, empty password", open, std::nullopt},
      {"Base64 text with line breaks", base64, std::nullopt},
      {"Base64 text on one line with CRLF at its end",
       [&] {
         std::string t;
         for (char ch : base64)
           if (ch != '\n') t += ch;
         return t + "\r\n";
       }(),
       std::nullopt},
      {"legacy ciphers (RC2, 3DES)", pfx("legacy.pfx", {"-passout", "pass:", "-legacy"}), std::nullopt},
      {"no integrity check at all", pfx("nomac.pfx", {"-passout", "pass:", "-nomac"}), std::nullopt},
      {"a password", pfx("pw.pfx", {"-passout", "pass:secret"}), wrongPassword},
      {"Base64 of a bundle with a password", openssl({"base64", "-in", path("pw.pfx")}), wrongPassword},
      {"plain text", "PFX-BYTES", "not a PKCS#12 bundle (neither DER nor Base64 text)"},
      {"empty", "", "not a PKCS#12 bundle (neither DER nor Base64 text)"},
      {"Base64 of something else", "aGVsbG8sIHdvcmxk", "not a PKCS#12 bundle"},
      {"DER cut short", open.substr(0, open.size() / 2), "not a PKCS#12 bundle"},
      {"a certificate in PEM", readAll(c), "not a PKCS#12 bundle (neither DER nor Base64 text)"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(x509::PFXProblem(t.bundle), t.problem) << t.name;
  }
}
