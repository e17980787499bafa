// The floor of the benchmarks: a program that does only the system work of the agent's tasks
// (the same HTTP requests on one kept-alive connection, the same programs started, the same
// files written, flushed and renamed), with nothing of the agent's own around it: no JSON
// reading, no checks, no messages. What the agent spends above this program's CPU is its own
// cost. It prints its own CPU per task in milliseconds (its children not counted): the total,
// then the user and the system part.
//
//   vastrel-floor csr URL N WORK [KEY] N CSR renewals (get-task, lookup, key, req, upload, report);
//                                      KEY is a key type of certificates.yaml, rsa2048 by default
//   vastrel-floor install URL N WORK   N installations into WORK/site (get-task, download, store
//                                      with the store's key check, the installer's key check, the
//                                      journal and the backups, copy, reload "sh -c true", report)
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vastrel-floor: %s\n", what.c_str());
  std::exit(1);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One connection for every request, as the agent keeps its own alive between them.
class Http {
 public:
  explicit Http(std::string base) : base_(std::move(base)), h_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "X-VT-AGENT-TOKEN: floor");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
  }
  ~Http() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  std::string Request(const char* method, const std::string& path, const std::string* body = nullptr) {
    std::string answer;
    std::string url = base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &answer);
    if (body) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    if (curl_easy_perform(h_) != CURLE_OK) die("request " + url + " failed");
    return answer;
  }

 private:
  std::string base_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
};

// Run `args` with its output discarded and wait for it, as the agent's runner does.
void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " " + args[1] + " failed");
}

std::string readFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

void syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Write `content` to `path` through a flushed temporary file in the same folder.
void writeAtomic(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    die("write " + tmp);
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + tmp);
  syncPath(stdfs::path(path).parent_path().string());
}

// Move `parent`/new to `parent`/backup and `parent`/staging to `parent`/new.
void promote(const std::string& parent) {
  stdfs::remove_all(parent + "/backup");
  if (stdfs::exists(parent + "/new")) stdfs::rename(parent + "/new", parent + "/backup");
  stdfs::rename(parent + "/staging", parent + "/new");
}

// Return `text` as a JSON string.
std::string jsonText(const std::string& text) {
  std::string q = "\"";
  for (char c : text) {
    if (c == '\n') {
      q += "\\n";
    } else {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
  }
  return q + "\"";
}

// Return the openssl arguments that make a key of type `type` at `key`, as the agent makes it.
std::vector<std::string> keyCommand(const std::string& type, const std::string& key) {
  if (type == "rsa2048" || type == "rsa3072" || type == "rsa4096")
    return {"openssl", "genrsa", "-out", key, type.substr(3)};
  if (type == "ec256" || type == "ec384") {
    return {"openssl",    "genpkey",
            "-algorithm", "EC",
            "-pkeyopt",   type == "ec256" ? "ec_paramgen_curve:P-256" : "ec_paramgen_curve:P-384",
            "-pkeyopt",   "ec_param_enc:named_curve",
            "-out",       key};
  }
  die("unknown key type " + type);
}

void csrTask(Http& http, int i, const std::string& work, const std::string& keyType) {
  http.Request("GET", "/get-task");
  http.Request("GET", "/certificates/7");
  const std::string keyDir = work + "/private/bench.example.com_7", csrDir = work + "/csr/bench.example.com_7";
  for (const auto& dir : {keyDir, csrDir}) {
    stdfs::remove_all(dir + "/staging");
    stdfs::create_directories(dir + "/staging");
    syncPath(dir);
  }
  const std::string key = keyDir + "/staging/key.key", csr = csrDir + "/staging/csr.csr";
  run(keyCommand(keyType, key));
  std::vector<std::string> req{"openssl", "req",  "-new", "-utf8", "-key",
                               key,       "-out", csr,    "-subj", "/CN=bench.example.com/O=Bench/C=ES/ST=M/L=M"};
  if (keyType != "rsa2048") req.push_back("-sha256");
  run(req);
  syncPath(key);
  syncPath(csr);
  std::string text = readFile(csr);
  promote(csrDir);
  syncPath(csrDir);
  promote(keyDir);
  syncPath(keyDir);
  std::string body = "{\"csr\":" + jsonText(text) + "}";
  http.Request("PATCH", "/certificates/7/csr", &body);
  std::string report = R"({"status":"completed","report":{"csr_result":{"duration_ms":1}}})";
  http.Request("POST", "/task/" + std::to_string(i) + "/report", &report);
}

// Return the JSON string value of `key` in `json` (the development server's answers only).
std::string field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  std::string value;
  for (size_t p = at + key.size() + 5; p < json.size() && json[p] != '"'; ++p) {
    if (json[p] == '\\' && p + 1 < json.size()) {
      ++p;
      value += json[p] == 'n' ? '\n' : json[p];
    } else {
      value += json[p];
    }
  }
  return value;
}

void installTask(Http& http, int i, const std::string& work) {
  http.Request("GET", "/get-task");
  std::string answer = http.Request("GET", "/certificates/7/files");
  const std::string keyDir = work + "/private/bench.example.com_7",
                    certDir = work + "/certificates/bench.example.com_7";
  // The sent key is stored only when it belongs to the certificate: both go to staging, and
  // openssl compares their public keys before the promotion.
  stdfs::remove_all(keyDir + "/staging");
  stdfs::create_directories(keyDir + "/staging");
  writeAtomic(keyDir + "/staging/key.key", field(answer, "privkey"), 0600);
  writeAtomic(keyDir + "/staging/certificate.pem", field(answer, "cert"), 0600);
  run({"openssl", "pkey", "-in", keyDir + "/staging/key.key", "-pubout", "-passin", "pass:"});
  run({"openssl", "x509", "-in", keyDir + "/staging/certificate.pem", "-noout", "-pubkey"});
  stdfs::remove(keyDir + "/staging/certificate.pem");
  // Each promotion is on disk before the task is reported: the key's, and the certificate
  // folder's move to backup with its new folder.
  promote(keyDir);
  syncPath(keyDir);
  stdfs::remove_all(certDir + "/backup");
  if (stdfs::exists(certDir + "/cert")) stdfs::rename(certDir + "/cert", certDir + "/backup");
  stdfs::create_directories(certDir + "/cert");
  syncPath(certDir);
  for (const char* name : {"cert", "chain", "fullchain", "certpfx"}) {
    std::string file = std::string(name) == "certpfx" ? "cert.pfx" : std::string(name) + ".pem";
    writeAtomic(certDir + "/cert/" + file, field(answer, name), 0600);
  }
  // The installer checks the key it is about to install against the certificate again: it may be
  // a key stored by an earlier task.
  const std::string key = keyDir + "/new/key.key", cert = certDir + "/cert/cert.pem";
  run({"openssl", "pkey", "-in", key, "-pubout", "-passin", "pass:"});
  run({"openssl", "x509", "-in", cert, "-noout", "-pubkey"});
  // The installation's journal is on disk before the first destination changes; each previous
  // file is kept under a second name, flushed with its folder, until the installation has ended.
  const std::string journal = work + "/journal/" + std::to_string(i) + ".journal";
  stdfs::create_directories(work + "/journal");
  writeAtomic(journal, std::string(600, 'j'), 0600);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cert.pem", cert}, {"chain.pem", certDir + "/cert/chain.pem"}, {"key.pem", key}};
  for (const auto& [name, source] : files) {
    const std::string target = work + "/site/" + name, backup = work + "/site/." + name + ".old";
    if (::link(target.c_str(), backup.c_str()) == 0) syncPath(work + "/site");
    writeAtomic(target, readFile(source), name == "key.pem" ? 0600 : 0644);
  }
  run({"sh", "-c", "true"});
  writeAtomic(journal, std::string(600, 'e'), 0600);
  for (const auto& [name, source] : files) ::unlink((work + "/site/." + name + ".old").c_str());
  ::unlink(journal.c_str());
  std::string report = R"({"status":"completed","report":{"summary":{"total":1,"success":1,"failed":0,)"
                       R"("duration_ms":1},"installations_results":[{"id":"web","type":"apache",)"
                       R"("duration_ms":1,"message":""}]}})";
  http.Request("POST", "/task/" + std::to_string(i) + "/report", &report);
}

// Return this process's own user and system CPU time in milliseconds.
std::pair<double, double> ownCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
          usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) die("usage: vastrel-floor csr|install URL N WORK [KEY]");
  const std::string mode = argv[1], work = argv[4], keyType = argc == 6 ? argv[5] : "rsa2048";
  const int n = std::atoi(argv[3]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Http http(argv[2]);
    stdfs::create_directories(work + "/site");
    // The first task warms what is loaded once (libraries, the connection), as the agent's start-up does.
    mode == "csr" ? csrTask(http, 1, work, keyType) : installTask(http, 1, work);
    const auto [user0, system0] = ownCpuMs();
    for (int i = 2; i <= n; ++i) mode == "csr" ? csrTask(http, i, work, keyType) : installTask(http, i, work);
    const auto [user, system] = ownCpuMs();
    std::printf("%.3f %.3f %.3f\n", (user - user0 + system - system0) / (n - 1), (user - user0) / (n - 1),
                (system - system0) / (n - 1));
  }
  curl_global_cleanup();
  return 0;
}
