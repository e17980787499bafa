// The content check of a task's certificate files: what counts as one or more PEM certificates,
// and which installations a problem fails, before their installer runs.
#include <gtest/gtest.h>

#include "app/certificates/certificates.hpp"
#include "app/manager/manager_internal.hpp"
#include "file_installer_test.hpp"
#include "util/pem.hpp"
#include "virtual_timer.hpp"

namespace {

using namespace files_test;

class ContentTest : public FileInstallerTest {
 protected:
  // `readAll` and `pki` come from `FileInstallerTest`.
  std::string a() const { return readAll(pki / "a.pem"); }
  std::string b() const { return readAll(pki / "b.pem"); }
  // Keeps everything after the BEGIN line up to the END marker. For "-----BEGIN
  // X-----\nAAAA\n-----END X-----\n" it returns "AAAA\n".
  std::string body(const std::string& pem) const {  // the Base64 lines alone
    auto first = pem.find('\n') + 1;
    return pem.substr(first, pem.find("-----END") - first);
  }
};

TEST_F(ContentTest, CertificatesAreOneOrMorePemCertificates) {
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\naGVsbG8sIEkgYW0gbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  // The DER of a certificate with one byte more after it.
  auto der = pem::Blocks(a()).front().der.value();
  // Re-encodes the DER plus one zero byte as a PEM block on a single Base64 line. The extra byte
  // must be rejected even though the bytes before it form a whole certificate.
  std::string trailing = "-----BEGIN CERTIFICATE-----\n";
  {
    // The standard Base64 alphabet.
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes = der + std::string(1, '\0');
    // Packs each group of up to three bytes into 24 bits and emits four 6-bit characters. A short
    // last group is padded: with two bytes left the fourth character is '=', with one byte the
    // last two are.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
      trailing += kB64[(v >> 18) & 63];
      trailing += kB64[(v >> 12) & 63];
      trailing += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
      trailing += i + 2 < bytes.size() ? kB64[v & 63] : '=';
    }
    trailing += "\n-----END CERTIFICATE-----\n";
  }
  const std::string key = readAll(pki / "a.key");
  const struct {
    std::string name, text;
    std::optional<std::string> problem;
  } cases[] = {
      {"one EC certificate", a(), std::nullopt},
      {"two, with text around and between them", "subject=CN = a.test\n" + a() + "issuer\r\n" + b() + "\n",
       std::nullopt},
      {"CRLF line ends",
       [&] {
         std::string t;
         // Turns every LF into CRLF, so the whole file, PEM lines included, uses Windows line
         // ends.
         for (char c : a()) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(),
       std::nullopt},
      {"plain text", "hello, I am not a certificate\n", "holds no PEM certificate"},
      {"Base64 without its PEM lines", body(a()), "holds no PEM certificate"},
      {"a PEM block of garbage", garbage, "certificate 1 is not an X.509 certificate"},
      {"a certificate with a byte after it", trailing, "certificate 1 is not an X.509 certificate"},
      {"a key after the certificate", a() + key, "PEM block 2 is \"PRIVATE KEY\", not \"CERTIFICATE\""},
      {"a second certificate without its end line", a() + b().substr(0, b().find("-----END")),
       "PEM block 2 is not Base64 or has no end line"},
      {"a character outside Base64", "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n",
       "PEM block 1 is not Base64 or has no end line"},
      {"a certificate cut short",
       "-----BEGIN CERTIFICATE-----\n" + body(a()).substr(0, 200) + "\n-----END CERTIFICATE-----\n",
       "certificate 1 is not an X.509 certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificates::CertificatesProblem(c.text), c.problem) << c.name;
  }
  // The first argument is the full chain and the second the certificate it must begin with; b()
  // before a() fails that order.
  EXPECT_EQ(certificates::FullChainProblem(a() + b(), a()), std::nullopt);
  EXPECT_EQ(certificates::FullChainProblem(b() + a(), a()), "does not begin with the certificate");
  EXPECT_EQ(certificates::FullChainProblem("hello", a()), "holds no PEM certificate");
  // A certificate that is itself wrong has its own problem; the full chain is not held against it.
  EXPECT_EQ(certificates::FullChainProblem(a() + b(), "hello"), std::nullopt);
}

// The installer table of the test: the `files` type's keys and a type that writes no file (as
// IIS imports the PFX), each recording the installations it ran.
struct Recording {
  // Installation IDs in the order their installer was called.
  std::vector<std::string> ran;
  std::vector<types::Type> rows() {
    auto fake = [this](const context::Context&, const config::Installation& inst,
                       const store::StoreLocation&) -> util::Result<std::string> {
      ran.push_back(inst.ID);
      return std::string();
    };
    // Both rows share `fake`, so `ran` records every installation of either type. The IIS row's
    // rule sets only its type, since that type writes no file.
    return {{files::kRule, fake, "files install failed: "}, {{.type = "iis"}, fake, "IIS install failed: "}};
  }
};

TEST_F(ContentTest, AProblemFailsEveryInstallationOfTheFileBeforeItsInstallerRunsAndNoOther) {
  // One PFX needs the password "secret" and one opens with an empty password, to test the
  // server-sent PFX case.
  const std::string pw = (root / "pw.pfx").string(), open = (root / "open.pfx").string();
  openssl({"pkcs12", "-export", "-in", (pki / "a.pem").string(), "-inkey", (pki / "a.key").string(), "-out", pw,
           "-passout", "pass:secret"});
  openssl({"pkcs12", "-export", "-in", (pki / "a.pem").string(), "-inkey", (pki / "a.key").string(), "-out", open,
           "-passout", "pass:"});
  // An empty key leaves the config empty, which suits the IIS installation. Every other
  // installation writes `<id>.pem` under `site`.
  auto installation = [&](std::string id, std::string type, std::string key) {
    config::Installation i{id, type, {}};
    if (!key.empty()) i.Config[key] = (site / (id + ".pem")).string();
    return i;
  };
  const config::CertificateConfig entry{
      61,
      {installation("cert", "files", "cert_path"), installation("chain", "files", "chain_path"),
       installation("full", "files", "fullchain_path"), installation("both", "files", "combined_path"),
       installation("key", "files", "key_path"), installation("pfx", "files", "pfx_path"),
       installation("iis", "iis", "")}};
  const std::string good = a() + b();
  const struct {
    std::string name;
    certificates::CertificateFiles files;
    std::string pfx;                   // the file of the PFX the server sent, if it sent one
    std::vector<std::string> refused;  // the installations that fail, with the problem's file
    std::string file, problem;
  } cases[] = {
      {"all good, the PFX built by the agent", {a(), b(), good, "", ""}, "", {}, "", ""},
      {"all good, the PFX from the server", {a(), b(), good, "PFX", ""}, open, {}, "", ""},
      {"the full chain",
       {a(), b(), "hello", "", ""},
       "",
       {"full", "both"},
       "fullchain.pem",
       "holds no PEM certificate"},
      {"the certificate",
       {"hello", b(), good, "", ""},
       "",
       {"cert", "key", "pfx", "iis"},
       "cert.pem",
       "holds no PEM certificate"},
      {"the chain, which the agent's PFX holds",
       {a(), "hello", good, "", ""},
       "",
       {"chain", "pfx", "iis"},
       "chain.pem",
       "holds no PEM certificate"},
      {"the chain beside the server's PFX",
       {a(), "hello", good, "PFX", ""},
       open,
       {"chain"},
       "chain.pem",
       "holds no PEM certificate"},
      {"the server's PFX with a password",
       {a(), b(), good, "PFX", ""},
       pw,
       {"pfx", "iis"},
       "cert.pfx",
       "the PFX does not open without a password (its integrity check fails)"},
      // Empty files are the validation's and each installer's business.
      {"nothing but the certificate", {a(), "", "", "", ""}, "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store writes the server's PFX as it came; the check reads what came.
    certificates::CertificateFiles files = c.files;
    // Replaces the "PFX" placeholder with the bytes of the real file, as the store would hold
    // them.
    if (!c.pfx.empty()) files.CertPFX = readAll(c.pfx);
    // Problems are worked out per file before any installer runs, then passed to `installAll`.
    const auto problems = manager::checkContent(files, location);
    Recording table;
    unit_test::VirtualTimer clock;
    stopping::Stop stop;
    const context::Context ctx{{}, stop, runner::ExecuteWithTimeout, runner::ExecuteShell, clock};
    auto report = manager::installAll(ctx, entry, {location, {}, problems, clock.now}, table.rows());
    std::vector<std::string> failed, ran;
    for (const auto& r : report.InstallationsResults) {
      // An empty message means the installation succeeded.
      if (r.Message.empty()) continue;
      failed.push_back(r.ID);
      const std::string prefix = r.Type == "iis" ? "IIS install failed: " : "files install failed: ";
      // The message names the stored file that has the problem, behind the row's own prefix.
      EXPECT_EQ(r.Message, prefix + (store / c.file).string() + ": " + c.problem) << r.ID;
    }
    // Failures come back in the entry's installation order, which is also the order of `refused`.
    EXPECT_EQ(failed, c.refused);
    // The installations expected to run are those not refused, kept in entry order.
    for (const auto& inst : entry.Installations) {
      if (std::find(c.refused.begin(), c.refused.end(), inst.ID) == c.refused.end()) ran.push_back(inst.ID);
    }
    EXPECT_EQ(table.ran, ran);  // a refused installation's installer never ran
  }
}

}  // namespace
