/*
 * Gives the certificate-store interface a body where there are no Windows stores. Available
 * reports false, and Name still maps each store to its label. Every other call ignores its
 * arguments and fails with kWindowsOnly.
 */
#include "util/certstore.hpp"

namespace certstore {

bool Available() { return false; }

// Any store other than machineMy is named NTDS\\My, the same as on Windows.
std::string Name(Store s) { return s == Store::machineMy ? "My" : "NTDS\\My"; }
util::Result<std::string> Thumbprint(std::string_view) { return util::Fail(kWindowsOnly); }
util::Status ImportKey(std::string_view, std::string_view, const std::string&) { return util::Fail(kWindowsOnly); }
util::Result<bool> KeyExists(const std::string&) { return util::Fail(kWindowsOnly); }
util::Status RemoveKey(const std::string&) { return util::Fail(kWindowsOnly); }
util::Status GrantKeyRead(const std::string&, const std::string&) { return util::Fail(kWindowsOnly); }
util::Result<std::string> Add(Store, std::string_view) { return util::Fail(kWindowsOnly); }
util::Result<std::vector<Entry>> List(Store) { return util::Fail(kWindowsOnly); }
util::Result<bool> Contains(Store, const std::string&) { return util::Fail(kWindowsOnly); }
util::Status Remove(Store, const std::string&) { return util::Fail(kWindowsOnly); }

}  // namespace certstore
