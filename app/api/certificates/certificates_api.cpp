/*
 * Calls the server's certificate endpoints below ApiUrl()/certificates/<id>. Download and
 * UpdateCSR use the shared client that start-up installs, while GetCertificate sends its own
 * request with the token read at call time. Any answer other than 200 becomes an error that
 * carries the status line. A 200 body is parsed by certificates::ReadCertificate into a
 * Certificate. Where an error names the URL, it goes through httpclient::Redact, so credentials
 * written in the URL stay out of messages.
 */
#include "app/api/certificates/certificates_api.hpp"

#include "app/httpclient/httpclient.hpp"
#include "app/httpclient/json.hpp"
#include "app/settings/settings.hpp"
#include "util/out.hpp"

namespace certificates_api {
namespace {

// Turns the reader's fill-in-place form into a Result, so callers can use TRY_ASSIGN.
util::Result<certificates::Certificate> readCertificate(const std::string& body) {
  certificates::Certificate cert;
  TRY(certificates::ReadCertificate(body, cert));
  return cert;
}

// For example, id 42 gives ApiUrl() + "/certificates/42"; every endpoint here appends to this.
std::string certificateUrl(std::int64_t id) { return settings::ApiUrl() + "/certificates/" + std::to_string(id); }

}  // namespace

// The text ends in a newline, so out::Raw writes it as one whole line.
std::string Display(const certificates::Certificate& c) {
  // The PFX and the private key are never shown, whatever they hold.
  return "Certificate: {ID:" + std::to_string(c.ID) + " Status:" + c.Status + " CommonName:" + c.CommonName +
         " CertExpiryDate:" + c.CertExpiryDate + " CertExpiryDays:" + std::to_string(c.CertExpiryDays) +
         " Files:{Cert:" + c.Files.Cert + " Chain:" + c.Files.Chain + " FullChain:" + c.Files.FullChain +
         " CertPFX: PrivateKey:}}\n";
}

util::Result<certificates::Certificate> Download(std::int64_t id) {
  std::string url = certificateUrl(id) + "/files";
  auto resp = httpclient::Default()->Request("GET", url, std::nullopt);
  // A transport failure keeps its cause as the inner error and adds the redacted URL.
  if (!resp) {
    return util::Fail(
        util::Error("URL PETICION: " + httpclient::Redact(url) + " | error: " + resp.error().message(), resp.error()));
  }
  // Every status other than 200 fails, including other 2xx codes.
  if (resp->StatusCode != 200)
    return util::Fail("URL PETICION: " + httpclient::Redact(url) + " | error: " + resp->Status);
  return readCertificate(resp->Body);
}

util::Result<certificates::Certificate> GetCertificate(std::int64_t id) {
  std::string url = certificateUrl(id);
  std::string token = settings::ApiToken();
  httpclient::Response resp;
  // The headers are given here instead of coming from the default client, so the token is whatever
  // settings holds at this moment.
  TRY_ASSIGN(resp, httpclient::Send("GET", url, {{"X-VT-AGENT-TOKEN", token}, {"Content-Type", "application/json"}},
                                    std::nullopt));
  if (resp.StatusCode != 200) return util::Fail("API error: " + resp.Status);
  certificates::Certificate cert;
  TRY_ASSIGN(cert, readCertificate(resp.Body));
  // Looking a certificate up also prints it, without its key material.
  out::Raw(Display(cert));
  return cert;
}

util::Status UpdateCSR(std::int64_t id, const std::string& csr) {
  std::string url = certificateUrl(id) + "/csr";
  httpclient::Response resp;
  // The body is the JSON object {"csr": csr}, sent with PATCH through the shared client.
  TRY_ASSIGN(resp, httpclient::Default()->Request("PATCH", url, json::EncodeMap({{"csr", csr}})));
  if (resp.StatusCode != 200)
    return util::Fail("URL PETICION: " + httpclient::Redact(url) + " | API error: " + resp.Status + "\n");
  certificates::Certificate cert;
  // Even after a 200, the upload counts as failed when the answer's body cannot be read as a
  // certificate; the ID and common name printed below come from that answer.
  TRY_ASSIGN(cert, readCertificate(resp.Body));
  out::Line("Se le ha actualizado el CSR al certificado: " + std::to_string(cert.ID) + ", con cn: " + cert.CommonName);
  return {};
}

}  // namespace certificates_api
