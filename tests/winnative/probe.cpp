// The Windows side of the native installers' tests, independent of the agent's own code:
//   probe setup <service-exe> <service-log>
//     writes an SQL Server instance TEST (id MSSQL16.TEST) and a directory service's key into
//     the registry, and registers and starts the stand-in service MSSQL$TEST;
//   probe state <thumbprint>...
//     prints one JSON object: the Remote Desktop and SQL Server values, the thumbprints in the
//     machine's "My" store and the directory's registry store, and for each thumbprint given
//     whether its key container exists and signs data that the public key of the certificate in
//     "My" verifies.
#include <windows.h>
// After <windows.h>, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t* kSqlNames = L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
const wchar_t* kSqlNetLib = L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL16.TEST\\MSSQLServer\\SuperSocketNetLib";
const wchar_t* kRdp = L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
const wchar_t* kNtds = L"SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters";
const wchar_t* kNtdsStore = L"SOFTWARE\\Microsoft\\Cryptography\\Services\\NTDS\\SystemCertificates\\My";

std::string hex(const BYTE* p, DWORD n) {
  std::string out;
  char b[3];
  for (DWORD i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    out += b;
  }
  return out;
}

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The value as JSON: null when missing, a string of hex for binary data, else the text.
std::string value(const wchar_t* key, const wchar_t* name) {
  BYTE data[4096];
  DWORD size = sizeof data, type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS) return "null";
  if (type == REG_BINARY) return quoted(hex(data, size));
  return quoted(narrow(reinterpret_cast<const wchar_t*>(data)));
}

std::string thumbprints(HCERTSTORE store) {
  std::string out = "[";
  PCCERT_CONTEXT at = nullptr;
  while (store && (at = CertEnumCertificatesInStore(store, at)) != nullptr) {
    BYTE h[20];
    DWORD n = sizeof h;
    CertGetCertificateContextProperty(at, CERT_HASH_PROP_ID, h, &n);
    out += (out.size() > 1 ? "," : "") + quoted(hex(h, n));
  }
  return out + "]";
}

HCERTSTORE openMy() { return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My"); }

HCERTSTORE openNtds() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNtdsStore, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_REG, 0, 0, 0, key);
  RegCloseKey(key);
  return s;
}

// Sign with the key container `thumbprint` and verify with the public key of the certificate
// of that thumbprint in "My".
std::string signs(const std::string& thumbprint, bool& keyExists) {
  HCRYPTPROV prov = 0;
  keyExists = CryptAcquireContextW(&prov, widen(thumbprint).c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                   CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
  if (!keyExists) return "false";
  const BYTE data[] = "data the certificate's key signs";
  HCRYPTHASH hash = 0;
  std::vector<BYTE> sig(1024);
  DWORD sigLen = static_cast<DWORD>(sig.size());
  bool ok = CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) && CryptHashData(hash, data, sizeof data, 0) &&
            CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &sigLen);
  if (hash) CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  if (!ok) return "false";
  HCERTSTORE my = openMy();
  std::string raw;
  for (size_t i = 0; i < thumbprint.size(); i += 2)
    raw += static_cast<char>(std::stoi(thumbprint.substr(i, 2), nullptr, 16));
  CRYPT_HASH_BLOB blob{20, reinterpret_cast<BYTE*>(raw.data())};
  PCCERT_CONTEXT cert = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  HCRYPTPROV verify = 0;
  HCRYPTKEY pub = 0;
  ok = cert && CryptAcquireContextW(&verify, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
       CryptImportPublicKeyInfo(verify, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &pub) &&
       CryptCreateHash(verify, CALG_SHA_256, 0, 0, &hash) && CryptHashData(hash, data, sizeof data, 0) &&
       CryptVerifySignatureW(hash, sig.data(), sigLen, pub, nullptr, 0);
  if (cert) CertFreeCertificateContext(cert);
  if (my) CertCloseStore(my, 0);
  return ok ? "true" : "false";
}

int setup(const std::wstring& exe, const std::wstring& log) {
  HKEY k = nullptr;
  const wchar_t id[] = L"MSSQL16.TEST";
  for (const wchar_t* key : {kSqlNames, kSqlNetLib, kNtds}) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0) return 3;
    if (key == kSqlNames) RegSetValueExW(k, L"TEST", 0, REG_SZ, reinterpret_cast<const BYTE*>(id), sizeof id);
    RegCloseKey(k);
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return 4;
  std::wstring command = L"\"" + exe + L"\" \"" + log + L"\"";
  SC_HANDLE svc = CreateServiceW(scm, L"MSSQL$TEST", L"SQL Server (TEST) stand-in", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!svc && GetLastError() == ERROR_SERVICE_EXISTS) {
    // Left by an earlier run in this Wine prefix: stopped, and pointed at this run's log.
    svc = OpenServiceW(scm, L"MSSQL$TEST", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    if (svc && ControlService(svc, SERVICE_CONTROL_STOP, &status)) {
      for (int i = 0; i < 200 && QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i) {
        Sleep(100);
      }
    }
    if (svc && !ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, command.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return 7;
    }
  }
  if (!svc) return 5;
  bool started = StartServiceW(svc, 0, nullptr);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return started ? 0 : 6;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && std::wstring(argv[1]) == L"setup") return setup(argv[2], argv[3]);
  if (argc < 2 || std::wstring(argv[1]) != L"state") return 2;
  HCERTSTORE my = openMy(), ntds = openNtds();
  std::string out = "{\"rdp\":" + value(kRdp, L"SSLCertificateSHA1Hash") +
                    ",\"sql\":" + value(kSqlNetLib, L"Certificate") + ",\"my\":" + thumbprints(my) +
                    ",\"ntds\":" + thumbprints(ntds) + ",\"keys\":{";
  std::string signed_ = "{";
  for (int i = 2; i < argc; ++i) {
    const std::string t = narrow(argv[i]);
    bool exists = false;
    std::string s = signs(t, exists);
    out += (i > 2 ? "," : "") + quoted(t) + ":" + (exists ? "true" : "false");
    signed_ += (i > 2 ? "," : "") + quoted(t) + ":" + s;
  }
  out += "},\"signs\":" + signed_ + "}}";
  std::printf("%s\n", out.c_str());
  if (my) CertCloseStore(my, 0);
  if (ntds) CertCloseStore(ntds, 0);
  return 0;
}
