/*
 * Reads the server's certificate record from JSON and checks the PEM contents of issued files.
 * ReadCertificate parses the first JSON value of a body, keeping only the keys that
 * CertificateKeys lists, and FromJson maps them onto Certificate and its nested CertificateFiles.
 * ValidateFiles checks that the three required files are present; CertificatesProblem and
 * FullChainProblem check their content through pem::Blocks. Print and truncate show a record on
 * the console with file contents cut short.
 */
#include "app/certificates/certificates.hpp"

#include <vector>

#include "app/certificates/certificates_json.hpp"
#include "util/out.hpp"
#include "util/pem.hpp"
#include "util/text.hpp"

namespace certificates {

// The array is static, so the returned span stays valid after the call; it lists the nested
// "files" keys too, because the parser is given a single list.
std::span<const std::string_view> CertificateKeys() {
  static constexpr std::string_view keys[] = {
      "id",        "status",  "common_name", "cert_expiry_date_timestamp", "cert_expiry_days", "files", "cert", "chain",
      "fullchain", "certpfx", "privkey"};
  return keys;
}

util::Status FromJson(const json::Value& v, Certificate& out) {
  // The lambda captures this reference, so the nested reader fills out.Files in place.
  CertificateFiles& f = out.Files;
  return json::ReadObject(
      v, "Certificate",
      {json::IntField("id", out.ID), json::TextField("status", out.Status),
       json::TextField("common_name", out.CommonName),
       json::TextField("cert_expiry_date_timestamp", out.CertExpiryDate),
       json::IntField("cert_expiry_days", out.CertExpiryDays),
       json::Field{"files", [&f](const json::Value& files) {
                     return json::ReadObject(
                         files, "CertificateFiles",
                         {json::TextField("cert", f.Cert), json::TextField("chain", f.Chain),
                          json::TextField("fullchain", f.FullChain), json::TextField("certpfx", f.CertPFX),
                          json::TextField("privkey", f.PrivateKey)});
                   }}});
}

util::Status ReadCertificate(std::string_view body, Certificate& out) {
  json::Value v;
  TRY_ASSIGN(v, json::ParseFirst(body, CertificateKeys()));
  return FromJson(v, out);
}

util::Status ValidateFiles(const CertificateFiles& files) {
  std::vector<std::string> missing;
  if (files.Cert.empty()) missing.push_back("cert");
  if (files.Chain.empty()) missing.push_back("chain");
  if (files.FullChain.empty()) missing.push_back("fullchain");
  // Names are listed in a fixed order; an empty chain and fullchain give "missing required files:
  // [chain fullchain]".
  if (missing.empty()) return {};
  std::string list;
  for (const auto& name : missing) list += (list.empty() ? "" : " ") + name;
  return util::Fail("invalid certificate: missing required files: [" + list + "]");
}

std::optional<std::string> CertificatesProblem(std::string_view text) {
  const auto blocks = pem::Blocks(text);
  if (blocks.empty()) return "holds no PEM certificate";
  std::size_t n = 0;
  for (const auto& block : blocks) {
    // Blocks are counted from 1, and the first bad block ends the check, so one message names one
    // block.
    ++n;
    if (block.label != "CERTIFICATE") {
      // The label goes through text::Visible, so a control character in a bad label cannot garble
      // the message.
      return "PEM block " + std::to_string(n) + " is \"" + text::Visible(block.label) + "\", not \"CERTIFICATE\"";
    }
    if (!block.der) return "PEM block " + std::to_string(n) + " is not Base64 or has no end line";
    if (!pem::IsCertificate(*block.der)) return "certificate " + std::to_string(n) + " is not an X.509 certificate";
  }
  return std::nullopt;
}

std::optional<std::string> FullChainProblem(std::string_view fullchain, std::string_view cert) {
  if (auto problem = CertificatesProblem(fullchain)) return problem;
  // When this point is reached, both texts have passed CertificatesProblem, so each has at least
  // one block with DER and front() is defined.
  if (CertificatesProblem(cert)) return std::nullopt;
  // Comparing the decoded DER means a difference only in line wrapping or whitespace of the PEM
  // text is not a mismatch.
  if (pem::Blocks(fullchain).front().der != pem::Blocks(cert).front().der) return "does not begin with the certificate";
  return std::nullopt;
}

std::string truncate(std::string_view text) {
  if (text.empty()) return "(empty)";
  // For example, a 100-byte text shows its first 40 bytes followed by "...", 43 characters in all.
  if (text.size() > 40) return std::string(text.substr(0, 40)) + "...";
  return std::string(text);
}

void Print(const Certificate& cert) {
  std::string block;
  auto line = [&](std::string_view label, std::string_view value) {
    std::string l = "  " + std::string(label);
    // Pads the indented label to 16 columns so values line up; "  ID:" (5 characters) gets 11
    // spaces, and the longest label, "  Common Name:", is 14.
    l.resize(16, ' ');
    block += l;
    block += value;
    block += '\n';
  };
  block += "=== Certificate ===\n";
  line("ID:", std::to_string(cert.ID));
  line("Common Name:", cert.CommonName);
  line("Status:", cert.Status);
  line("Expiry Date:", cert.CertExpiryDate);
  line("Expiry Days:", std::to_string(cert.CertExpiryDays));
  block += "  --- Files ---\n";
  line("Cert:", truncate(cert.Files.Cert));
  line("Chain:", truncate(cert.Files.Chain));
  line("FullChain:", truncate(cert.Files.FullChain));
  line("CertPFX:", truncate(cert.Files.CertPFX));
  line("PrivateKey:", truncate(cert.Files.PrivateKey));
  block += "===================\n";
  // The display is built as one string and written with a single call.
  out::Raw(block);
}

}  // namespace certificates
