// The certificate stores through CryptoAPI. Keys are imported by hand into containers of their
// own: a PKCS#12 import would put every key into one shared container, where only the last one
// survives on some systems.
#include "util/wincompat.hpp"

#include <aclapi.h>

#include <cstdint>

#include "util/certstore.hpp"
#include "util/pem.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace certstore {
namespace {

// Both encodings are passed wherever a certificate is decoded or searched for, so every CryptoAPI
// certificate call here gets the same set.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The provider that holds every key the agent imports: it signs with SHA-256 and is the one
// Schannel, SQL Server and the directory service read legacy keys through.
constexpr const wchar_t* kProvider = MS_ENH_RSA_AES_PROV_W;
// This type goes with kProvider in every context this file opens and in the key link that Add
// writes, so the link names the same provider and container that ImportKey wrote.
constexpr DWORD kProviderType = PROV_RSA_AES;

// The default code is read when the call is made, so call this before anything else that can
// change the last error. Registry and ACL calls return their code instead of setting it, so their
// callers pass it explicitly.
util::Error lastError(std::string_view op, std::string_view what, DWORD code = GetLastError()) {
  return util::WindowsError(op, what, code);
}

// ASCII-only uppercasing, so a thumbprint given as "ab12…" or "AB12…" names the same key
// container.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Writes two uppercase digits per byte, high nibble first, so byte 0x3F gives "3F". A 20-byte hash
// gives the 40 characters that unhex demands.
std::string hex(const BYTE* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Accepts exactly 40 hex digits in either case and returns 20 raw bytes. Empty text, any other
// length or any non-hex character fails, and the text is quoted in the message.
util::Result<std::string> unhex(const std::string& text) {
  if (text.size() != 40) return util::Fail("not a certificate thumbprint: \"" + text + "\"");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return util::Fail("not a certificate thumbprint: \"" + text + "\"");
    // For example, "a7" gives 10 * 16 + 7 = 167.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Takes the CERTIFICATE block's DER and builds a certificate context from it. A missing block and
// undecodable DER fail with different messages.
util::Result<win::CertContext> certificate(std::string_view pem) {
  auto der = pem::Block(pem, "CERTIFICATE");
  if (!der) return util::Fail("no certificate in the PEM text");
  win::CertContext ctx(CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der->data()),
                                                    static_cast<DWORD>(der->size())));
  if (!ctx) return util::Fail(lastError("read certificate", ""));
  return ctx;
}

// The hash property is the certificate's SHA-1 hash. Any size other than 20 bytes is refused, so
// the result is always 40 uppercase hex digits.
util::Result<std::string> thumbprintOf(PCCERT_CONTEXT ctx) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(ctx, CERT_HASH_PROP_ID, hash, &size) || size != sizeof hash) {
    return util::Fail(lastError("compute certificate thumbprint", ""));
  }
  return hex(hash, size);
}

// A DER element: its tag and content.
struct Der {
  unsigned char tag = 0;
  std::string_view content;
};

// Return the element at the front of `in` and remove it from `in`.
util::Result<Der> next(std::string_view& in) {
  // At least a tag byte and a length byte are needed.
  if (in.size() < 2) return util::Fail("the key is cut short");
  Der d;
  d.tag = static_cast<unsigned char>(in[0]);
  std::size_t len = static_cast<unsigned char>(in[1]), head = 2;
  // Long form: the low seven bits count the length bytes that follow. One to four are accepted,
  // and zero (indefinite length) is refused. For example, 0x82 0x01 0x2C gives bytes = 2, len =
  // 300 and head = 4.
  if (len & 0x80) {
    const std::size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return util::Fail("the key is not DER");
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    head += bytes;
  }
  // head never exceeds in.size() here, because of the checks above, so this subtraction cannot
  // wrap.
  if (in.size() - head < len) return util::Fail("the key is cut short");
  d.content = in.substr(head, len);
  // Drops the whole element, so the next call on `in` reads its sibling.
  in.remove_prefix(head + len);
  return d;
}

// The object identifiers of a PKCS#8 key's algorithm.
constexpr std::string_view kRsaOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
constexpr std::string_view kEcOid = "\x2a\x86\x48\xce\x3d\x02\x01";
constexpr const char* kEcRefused =
    "the private key is an EC key: the Windows certificate stores are given RSA keys only (issue the certificate "
    "with an RSA key)";

// Return the PKCS#1 RSAPrivateKey DER of PEM text `pem` (PKCS#8 or PKCS#1).
util::Result<std::string> rsaKey(std::string_view pem) {
  // A PKCS#1 block is already the wanted form and is returned unchanged.
  if (auto der = pem::Block(pem, "RSA PRIVATE KEY")) return *der;
  // EC and encrypted blocks are refused by name before the generic PRIVATE KEY block is looked at.
  if (pem::Block(pem, "EC PRIVATE KEY")) return util::Fail(kEcRefused);
  if (pem::Block(pem, "ENCRYPTED PRIVATE KEY")) return util::Fail("the private key is encrypted");
  auto der = pem::Block(pem, "PRIVATE KEY");
  if (!der) return util::Fail("no private key in the PEM text");
  // The PKCS#8 walk goes SEQUENCE { INTEGER version, SEQUENCE { OID … }, OCTET STRING key }. The
  // OCTET STRING's content is the PKCS#1 key. Tags are checked only after all five elements are
  // parsed.
  std::string_view in = *der;
  Der info, version, algorithm, oid, key;
  TRY_ASSIGN(info, next(in));
  std::string_view body = info.content;
  TRY_ASSIGN(version, next(body));
  TRY_ASSIGN(algorithm, next(body));
  std::string_view alg = algorithm.content;
  TRY_ASSIGN(oid, next(alg));
  TRY_ASSIGN(key, next(body));
  if (info.tag != 0x30 || version.tag != 0x02 || algorithm.tag != 0x30 || oid.tag != 0x06 || key.tag != 0x04) {
    return util::Fail("the private key is not a PKCS#8 key");
  }
  if (oid.content == kEcOid) return util::Fail(kEcRefused);
  if (oid.content != kRsaOid) return util::Fail("the private key is not an RSA key");
  return std::string(key.content);
}

// Every container name is the uppercased thumbprint, shared by openContainer, KeyExists, RemoveKey
// and the link Add writes.
std::wstring container(const std::string& thumbprint) { return utf16::Widen(upper(thumbprint)); }

// Open the key container `thumbprint` with `flags` (CRYPT_NEWKEYSET, or 0 for an existing one).
util::Result<win::Provider> openContainer(const std::string& thumbprint, DWORD flags) {
  win::Provider prov;
  // CRYPT_MACHINE_KEYSET puts the container in the machine key store, not the calling user's.
  if (!CryptAcquireContextW(prov.out(), container(thumbprint).c_str(), kProvider, kProviderType,
                            CRYPT_MACHINE_KEYSET | flags)) {
    return util::Fail(lastError("open key container", upper(thumbprint)));
  }
  return prov;
}

// Return the public part of `key` (its RSAPUBKEY and modulus), for comparing two keys.
util::Result<std::string> publicPart(HCRYPTKEY key) {
  // First call asks for the size, second fills the buffer. The second may report fewer bytes,
  // hence the resize.
  DWORD size = 0;
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) return util::Fail(lastError("export public key", ""));
  std::string blob(size, '\0');
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &size)) {
    return util::Fail(lastError("export public key", ""));
  }
  blob.resize(size);
  // Only the bytes after the BLOBHEADER are compared, so the header's fields need not match. A
  // blob no longer than the header gives empty text.
  return blob.size() > sizeof(BLOBHEADER) ? blob.substr(sizeof(BLOBHEADER)) : std::string();
}

util::Result<win::CertStore> open(Store s, bool create) {
  // Without create, a missing store is not an error: an empty CertStore is returned, and List,
  // Contains and Remove test for it.
  if (s == Store::machineMy) {
    win::CertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_LOCAL_MACHINE | (create ? 0 : CERT_STORE_OPEN_EXISTING_FLAG),
                                       L"My"));
    if (!store && !create && GetLastError() == ERROR_FILE_NOT_FOUND) return win::CertStore();
    if (!store) return util::Fail(lastError("open certificate store", Name(s)));
    return store;
  }
  // The other store is registry-backed under kDirectoryServiceKey. KEY_WOW64_64KEY reaches the
  // 64-bit view even from a 32-bit build.
  win::Key key;
  const std::wstring path = utf16::Widen(kDirectoryServiceKey);
  LSTATUS rc = create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key.out(), nullptr)
                      : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key.out());
  if (rc == ERROR_FILE_NOT_FOUND && !create) return win::CertStore();
  if (rc != ERROR_SUCCESS) return util::Fail(lastError("open certificate store", Name(s), static_cast<DWORD>(rc)));
  // The store keeps its own handle to the key.
  win::CertStore store(CertOpenStore(CERT_STORE_PROV_REG, 0, 0, 0, key.get()));
  if (!store) return util::Fail(lastError("open certificate store", Name(s)));
  return store;
}

// Return the certificate `thumbprint` of `store`, or none.
util::Result<win::CertContext> find(HCERTSTORE store, const std::string& thumbprint) {
  // A malformed thumbprint is an error, not "none". A well-formed one that matches nothing gives
  // an empty context.
  std::string raw;
  TRY_ASSIGN(raw, unhex(thumbprint));
  CRYPT_HASH_BLOB blob{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
  return win::CertContext(CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
}

// Make the store's changes visible to other processes before the handle goes.
util::Status commit(HCERTSTORE store, Store s) {
  // Stores that do not implement commit (ERROR_CALL_NOT_IMPLEMENTED or ERROR_NOT_SUPPORTED) count
  // as committed.
  if (!CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr) && GetLastError() != ERROR_CALL_NOT_IMPLEMENTED &&
      GetLastError() != ERROR_NOT_SUPPORTED) {
    return util::Fail(lastError("save certificate store", Name(s)));
  }
  return {};
}

// Return the security identifier of `account`; the service accounts the service manager names
// in its own words ("NT AUTHORITY\NetworkService") are known here by their well-known SIDs.
util::Result<std::string> sidOf(const std::string& account) {
  // Matching ignores ASCII case and accepts both spellings, with and without the space.
  const std::string lower = text::LowerAscii(account);
  WELL_KNOWN_SID_TYPE known = WinNullSid;
  if (lower == "nt authority\\networkservice" || lower == "nt authority\\network service") known = WinNetworkServiceSid;
  if (lower == "nt authority\\localservice" || lower == "nt authority\\local service") known = WinLocalServiceSid;
  // The buffer is the largest SID size and is never trimmed. Callers use only its data pointer.
  std::string sid(SECURITY_MAX_SID_SIZE, '\0');
  DWORD size = static_cast<DWORD>(sid.size());
  if (known != WinNullSid) {
    if (!CreateWellKnownSid(known, nullptr, sid.data(), &size))
      return util::Fail(lastError("look up account", account));
    return sid;
  }
  // A domain name longer than 256 characters makes the lookup fail; it is not retried with a
  // bigger buffer.
  wchar_t domain[256];
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, utf16::Widen(account).c_str(), sid.data(), &size, domain, &domainSize, &use)) {
    return util::Fail(lastError("look up account", account));
  }
  return sid;
}

}  // namespace

bool Available() { return true; }

std::string Name(Store s) { return s == Store::machineMy ? "My" : "NTDS\\My"; }

// Returns the thumbprint as 40 uppercase hex digits, the form Add returns and containers are named
// by.
util::Result<std::string> Thumbprint(std::string_view pem) {
  win::CertContext ctx;
  TRY_ASSIGN(ctx, certificate(pem));
  return thumbprintOf(ctx.get());
}

// Decodes the key into a CryptoAPI private-key blob and checks it against the certificate's public
// key. Only then does it replace container `thumbprint` with a fresh one holding the key. Add
// links the certificate to that container, and GrantKeyRead needs it to exist.
util::Status ImportKey(std::string_view certPem, std::string_view keyPem, const std::string& thumbprint) {
  std::string der;
  TRY_ASSIGN(der, rsaKey(keyPem));
  win::Local blob;
  DWORD blobSize = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the blob, and `blob` owns that buffer.
  if (!CryptDecodeObjectEx(kEncoding, PKCS_RSA_PRIVATE_KEY, reinterpret_cast<const BYTE*>(der.data()),
                           static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, blob.out(), &blobSize)) {
    return util::Fail(lastError("decode private key", ""));
  }
  // The certificate's own public key, to compare before anything is written.
  win::CertContext cert;
  TRY_ASSIGN(cert, certificate(certPem));
  win::Provider verify;
  // A verify context has no stored container, so the trial import below leaves nothing behind.
  if (!CryptAcquireContextW(verify.out(), nullptr, kProvider, kProviderType, CRYPT_VERIFYCONTEXT)) {
    return util::Fail(lastError("open key provider", ""));
  }
  win::CryptKey certKey, ephemeral;
  if (!CryptImportPublicKeyInfo(verify.get(), kEncoding, &cert.get()->pCertInfo->SubjectPublicKeyInfo, certKey.out())) {
    return util::Fail(lastError("read the certificate's public key", ""));
  }
  if (!CryptImportKey(verify.get(), static_cast<const BYTE*>(blob.get()), blobSize, 0, 0, ephemeral.out())) {
    return util::Fail(lastError("import private key", ""));
  }
  std::string certPublic, keyPublic;
  TRY_ASSIGN(certPublic, publicPart(certKey.get()));
  TRY_ASSIGN(keyPublic, publicPart(ephemeral.get()));
  // On a mismatch, nothing has been written yet and any existing container is untouched.
  if (certPublic != keyPublic) return util::Fail("the private key does not belong to the certificate");

  // Clears an old container first so CRYPT_NEWKEYSET does not fail. RemoveKey succeeds when there
  // is none.
  TRY(RemoveKey(thumbprint));
  win::Provider prov;
  TRY_ASSIGN(prov, openContainer(thumbprint, CRYPT_NEWKEYSET));
  win::CryptKey key;
  // Flags 0 imports the key without CRYPT_EXPORTABLE.
  if (!CryptImportKey(prov.get(), static_cast<const BYTE*>(blob.get()), blobSize, 0, 0, key.out())) {
    // The error is captured first, since the releases and RemoveKey can overwrite the last error.
    // The handles are released before the half-made container is deleted.
    auto failure = lastError("import private key into container", upper(thumbprint));
    key.reset();
    prov.reset();
    (void)RemoveKey(thumbprint);
    return util::Fail(std::move(failure));
  }
  return {};
}

// CRYPT_SILENT prevents any prompt. NTE_BAD_KEYSET means no such container and gives false, and
// every other failure is an error.
util::Result<bool> KeyExists(const std::string& thumbprint) {
  win::Provider prov;
  if (CryptAcquireContextW(prov.out(), container(thumbprint).c_str(), kProvider, kProviderType,
                           CRYPT_MACHINE_KEYSET | CRYPT_SILENT)) {
    return true;
  }
  if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET)) return false;
  return util::Fail(lastError("open key container", upper(thumbprint)));
}

// A missing container (NTE_BAD_KEYSET) counts as removed, so repeated calls succeed.
util::Status RemoveKey(const std::string& thumbprint) {
  HCRYPTPROV none = 0;  // a deleting call hands no provider back
  if (CryptAcquireContextW(&none, container(thumbprint).c_str(), kProvider, kProviderType,
                           CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET)) {
    return {};
  }
  if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET)) return {};
  return util::Fail(lastError("remove key container", upper(thumbprint)));
}

util::Status GrantKeyRead(const std::string& thumbprint, const std::string& account) {
  const std::string lower = text::LowerAscii(account);
  // These spellings of LocalSystem return success without touching the container.
  if (lower == "localsystem" || lower == ".\\localsystem" || lower == "nt authority\\system") return {};
  std::string sid;
  TRY_ASSIGN(sid, sidOf(account));
  win::Provider prov;
  // Flags 0 opens an existing container only, so ImportKey must have run first.
  TRY_ASSIGN(prov, openContainer(thumbprint, 0));
  const std::string what = upper(thumbprint);
  EXPLICIT_ACCESS_W grant{};
  grant.grfAccessPermissions = GENERIC_READ;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = NO_INHERITANCE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  // The trustee points into `sid`, which must stay alive until the SetEntriesInAclW calls below
  // are done.
  grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  win::Local merged;
  DWORD size = 0;
  std::string sd;
  // The null-buffer call asks for the size. If either call fails, `sd` stays empty and the else
  // branch builds a list from scratch.
  if (CryptGetProvParam(prov.get(), PP_KEYSET_SEC_DESCR, nullptr, &size, DACL_SECURITY_INFORMATION)) {
    sd.resize(size);
    if (!CryptGetProvParam(prov.get(), PP_KEYSET_SEC_DESCR, reinterpret_cast<BYTE*>(sd.data()), &size,
                           DACL_SECURITY_INFORMATION)) {
      sd.clear();
    }
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!sd.empty() && GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted)) {
    // A key without an access list is open to everyone already: a list made of the one grant
    // would shut the system and the administrators out.
    if (!present || !dacl) return {};
    // Merges the read grant into the existing list. `merged` receives the new list that
    // SetEntriesInAclW allocates.
    DWORD rc = SetEntriesInAclW(1, &grant, dacl, reinterpret_cast<PACL*>(merged.out()));
    if (rc != ERROR_SUCCESS) return util::Fail(lastError("extend the access list of key container", what, rc));
  } else {
    // A provider that does not hand the list out: the one a new machine key gets (the system
    // and the administrators in full), and the grant. The container is the agent's own.
    std::string system(SECURITY_MAX_SID_SIZE, '\0'), admins(SECURITY_MAX_SID_SIZE, '\0');
    DWORD systemSize = static_cast<DWORD>(system.size()), adminsSize = static_cast<DWORD>(admins.size());
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &adminsSize)) {
      return util::Fail(lastError("build the access list of key container", what));
    }
    // All three start as the grant. The first two become full access for the system and the
    // administrators, and the third stays the account's read grant.
    EXPLICIT_ACCESS_W all[3] = {grant, grant, grant};
    for (int i = 0; i < 2; ++i) {
      all[i].grfAccessPermissions = GENERIC_ALL;
      all[i].grfAccessMode = SET_ACCESS;
      all[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(i == 0 ? system.data() : admins.data());
    }
    DWORD rc = SetEntriesInAclW(3, all, nullptr, reinterpret_cast<PACL*>(merged.out()));
    if (rc != ERROR_SUCCESS) return util::Fail(lastError("build the access list of key container", what, rc));
  }
  // An absolute descriptor holding only the new list. With DACL_SECURITY_INFORMATION only the list
  // is written.
  SECURITY_DESCRIPTOR updated;
  if (!InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&updated, TRUE, static_cast<PACL>(merged.get()), FALSE) ||
      !CryptSetProvParam(prov.get(), PP_KEYSET_SEC_DESCR, reinterpret_cast<const BYTE*>(&updated),
                         DACL_SECURITY_INFORMATION)) {
    return util::Fail(lastError("write the access list of key container", what));
  }
  return {};
}

// Gives the certificate a key-provider property naming the container ImportKey fills (machine
// keyset, same provider, exchange key). It then replaces any copy in the store and commits. The
// key need not exist for this to succeed; the property only names it. Returns the thumbprint.
util::Result<std::string> Add(Store s, std::string_view certPem) {
  win::CertContext ctx;
  TRY_ASSIGN(ctx, certificate(certPem));
  std::string thumbprint;
  TRY_ASSIGN(thumbprint, thumbprintOf(ctx.get()));
  std::wstring name = container(thumbprint);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name.data();
  info.pwszProvName = const_cast<wchar_t*>(kProvider);
  info.dwProvType = kProviderType;
  info.dwFlags = CRYPT_MACHINE_KEYSET;
  info.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    return util::Fail(lastError("tie the certificate to its key", thumbprint));
  }
  win::CertStore store;
  // create is true, so a missing store is made rather than reported.
  TRY_ASSIGN(store, open(s, true));
  // Replacing in place would keep the old copy's properties (its key among them): the old copy
  // goes first.
  win::CertContext present;
  TRY_ASSIGN(present, find(store.get(), thumbprint));
  // Deleting frees the context, so it is released from `present` to avoid a second free.
  if (present && !CertDeleteCertificateFromStore(present.release())) {
    return util::Fail(lastError("remove certificate " + thumbprint + " from store", Name(s)));
  }
  // ADD_ALWAYS is enough because any earlier copy was deleted above.
  if (!CertAddCertificateContextToStore(store.get(), ctx.get(), CERT_STORE_ADD_ALWAYS, nullptr)) {
    return util::Fail(lastError("add certificate " + thumbprint + " to store", Name(s)));
  }
  TRY(commit(store.get(), s));
  return thumbprint;
}

// A missing store gives an empty list. A certificate whose hash cannot be read is skipped without
// an error.
util::Result<std::vector<Entry>> List(Store s) {
  win::CertStore store;
  TRY_ASSIGN(store, open(s, false));
  std::vector<Entry> out;
  if (!store) return out;
  PCCERT_CONTEXT at = nullptr;
  // The enumeration frees the context it is given.
  while ((at = CertEnumCertificatesInStore(store.get(), at)) != nullptr) {
    Entry e;
    auto thumb = thumbprintOf(at);
    if (!thumb) continue;
    e.thumbprint = *thumb;
    // The subject is the common name read from the certificate's raw DER.
    e.subject = pem::CommonName(std::string_view(reinterpret_cast<const char*>(at->pbCertEncoded), at->cbCertEncoded));
    out.push_back(std::move(e));
  }
  return out;
}

// A missing store gives false, but a malformed thumbprint still fails in find.
util::Result<bool> Contains(Store s, const std::string& thumbprint) {
  win::CertStore store;
  TRY_ASSIGN(store, open(s, false));
  if (!store) return false;
  win::CertContext found;
  TRY_ASSIGN(found, find(store.get(), thumbprint));
  return static_cast<bool>(found);
}

// A missing store or certificate counts as removed. After a real delete, the store is committed so
// other processes see the change.
util::Status Remove(Store s, const std::string& thumbprint) {
  win::CertStore store;
  TRY_ASSIGN(store, open(s, false));
  if (!store) return {};
  win::CertContext found;
  TRY_ASSIGN(found, find(store.get(), thumbprint));
  if (!found) return {};
  // The context is released because deleting frees it.
  if (!CertDeleteCertificateFromStore(found.release())) {
    return util::Fail(lastError("remove certificate " + upper(thumbprint) + " from store", Name(s)));
  }
  return commit(store.get(), s);
}

}  // namespace certstore
