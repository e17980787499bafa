// The certificate endpoints: download an issued certificate, look one up, upload a CSR.
#pragma once

#include <cstdint>
#include <string>

#include "app/certificates/certificates.hpp"
#include "util/error.hpp"

namespace certificates_api {

// Return the certificate `id` with its files, fetched through the shared client.
util::Result<certificates::Certificate> Download(std::int64_t id);

// Return the description of certificate `id`, fetched with a request of its own that carries
// the token API_TOKEN holds now; the record is shown on the console without key material.
util::Result<certificates::Certificate> GetCertificate(std::int64_t id);

// Upload `csr` for certificate `id`; return the failure, if any.
util::Status UpdateCSR(std::int64_t id, const std::string& csr);

// Return the one-line display of `cert` ("Certificate: {ID:… Files:{… CertPFX: PrivateKey:}}").
std::string Display(const certificates::Certificate& cert);

}  // namespace certificates_api
