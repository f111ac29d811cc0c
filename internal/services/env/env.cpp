// The settings file: read line by line into the settings the blog runs
// with.

#include "internal/services/env/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/text.hpp"

namespace quillmere::env {
namespace {

// Filled through Apply while Parse runs, then handed out as a pointer to const, so readers see
// settings that no longer change.
class env final : public interfaces::IEnv {
 public:
  // The getters return references into this object, so a caller must keep the shared pointer for
  // as long as it uses one.
  const std::string& GetAdminEmail() const override { return adminEmail; }
  const std::string& GetAdminPassword() const override { return adminPassword; }
  const std::string& GetAdminUser() const override { return adminUser; }
  const std::string& GetAppPort() const override { return appPort; }
  const std::string& GetDBHost() const override { return dbHost; }
  const std::string& GetDBName() const override { return dbName; }
  const std::string& GetDBPassword() const override { return dbPassword; }
  const std::string& GetDBPort() const override { return dbPort; }
  const std::string& GetDBUser() const override { return dbUser; }
  const std::string& GetSMTPHost() const override { return smtpHost; }
  const std::string& GetSMTPPassword() const override { return smtpPassword; }
  const std::string& GetSMTPPort() const override { return smtpPort; }
  const std::string& GetSMTPUser() const override { return smtpUser; }
  const std::string& GetStaticVersion() const override { return staticVersion; }
  bool IsGAEnabled() const override { return gaEnabled; }
  const std::string& GetSiteURL() const override { return siteURL; }
  const std::string& GetCacheSync() const override { return cacheSync; }
  const std::string& GetDBReplicas() const override { return dbReplicas; }
  const std::string& GetArticleEditor() const override { return articleEditor; }
  const std::string& GetMediaDir() const override { return mediaDir; }
  const std::string& GetPageSize() const override { return pageSize; }
  const std::string& GetTrustedProxies() const override { return trustedProxies; }
  const std::string& GetSearch() const override { return search; }
  const std::string& GetSearchDir() const override { return searchDir; }
  const std::string& GetNginxCacheGenerationFile() const override {
    return nginxCacheGenerationFile;
  }
  const std::string& GetMaxConnectionsPerAddress() const override {
    return maxConnectionsPerAddress;
  }

  // Stores one setting. An unknown key is ignored without an error, and a key given twice keeps
  // its last value.
  void Apply(std::string_view key, std::string_view value) {
    struct Field {
      std::string_view key;
      // A pointer to member, which lets one table serve every string setting; it is applied to
      // this object in the loop below.
      std::string env::*field;
    };
    // A new string setting needs a row here besides its field and getter; without the row its line
    // in the file is silently ignored.
    static constexpr Field kFields[] = {
        {"APP_PORT", &env::appPort},
        {"DB_HOST", &env::dbHost},
        {"DB_PORT", &env::dbPort},
        {"DB_NAME", &env::dbName},
        {"DB_USER", &env::dbUser},
        {"DB_PASSWORD", &env::dbPassword},
        {"SMTP_HOST", &env::smtpHost},
        {"SMTP_PORT", &env::smtpPort},
        {"SMTP_USER", &env::smtpUser},
        {"SMTP_PASSWORD", &env::smtpPassword},
        {"STATIC_VERSION", &env::staticVersion},
        {"ADMIN_EMAIL", &env::adminEmail},
        {"ADMIN_USER", &env::adminUser},
        {"ADMIN_PASSWORD", &env::adminPassword},
        {"SITE_URL", &env::siteURL},
        {"CACHE_SYNC", &env::cacheSync},
        {"DB_REPLICAS", &env::dbReplicas},
        {"ARTICLE_EDITOR", &env::articleEditor},
        {"MEDIA_DIR", &env::mediaDir},
        {"PAGE_SIZE", &env::pageSize},
        {"TRUSTED_PROXIES", &env::trustedProxies},
        {"SEARCH", &env::search},
        {"SEARCH_DIR", &env::searchDir},
        {"MAX_CONNECTIONS_PER_ADDRESS", &env::maxConnectionsPerAddress},
        {"NGINX_CACHE_GENERATION_FILE", &env::nginxCacheGenerationFile},
    };
    // The one setting that is not a string, so it stays out of the table. The match is exact:
    // "true" turns it on, while "TRUE", "1" or an empty value turns it off.
    if (key == "GA_ENABLED") {
      gaEnabled = value == "true";
      return;
    }
    for (const Field& f : kFields) {
      if (f.key == key) {
        this->*f.field = std::string(value);
        return;
      }
    }
  }

 private:
  // An empty string stands both for a key that is absent and for one set to nothing; the getters
  // do not tell these apart.
  std::string appPort, dbHost, dbPort, dbName, dbUser, dbPassword;
  std::string smtpHost, smtpPort, smtpUser, smtpPassword;
  std::string staticVersion;
  bool gaEnabled = false;
  std::string adminEmail, adminUser, adminPassword;
  std::string siteURL, cacheSync, trustedProxies, dbReplicas;
  std::string articleEditor, mediaDir, pageSize;
  std::string search, searchDir;
  std::string maxConnectionsPerAddress;
  std::string nginxCacheGenerationFile;
};

// Blank lines, comments and lines without "=" are skipped without an error. Trimming touches just
// the ends of the line, so in "DB_HOST = x" the key keeps its trailing space and matches no row.
void ApplyLine(env& e, std::string_view line) {
  line = platform::text::TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = line.substr(0, eq);
  std::string_view rest = line.substr(eq + 1);
  // The value ends at a second "=" if there is one: "A=b=c" gives the key "A" and the value "b".
  // Without a second one find returns npos and substr takes the whole rest.
  std::string_view value = rest.substr(0, rest.find('='));
  e.Apply(key, value);
}

}  // namespace

// Empty content is no error and gives settings with every string empty and GA off. The first
// overlong line ends the parse, and nothing read before it is returned.
platform::Result<std::shared_ptr<const interfaces::IEnv>> Parse(std::string_view content) {
  auto e = std::make_shared<env>();
  for (std::size_t number = 1; !content.empty(); ++number) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Checked before the carriage return is dropped, so a "\r" counts towards the limit: 65535
    // bytes pass, 65536 fail. The message gives the line's number and not its text, which may hold
    // a password.
    if (line.size() > kMaxLineLength) {
      return platform::Fail(platform::Error("line " + std::to_string(number) + " is longer than " +
                                            std::to_string(kMaxLineLength) + " bytes"));
    }
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ApplyLine(*e, line);
    // The last line may lack a line feed. Without this break npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return std::shared_ptr<const interfaces::IEnv>(std::move(e));
}

// Gathers the whole file before parsing, because a read may end in the middle of a line.
platform::Result<std::shared_ptr<const interfaces::IEnv>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return platform::Fail(platform::Error("open " + path + ": " + std::strerror(errno)));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, since close may change errno before the message is built.
      int err = errno;
      ::close(fd);
      return platform::Fail(platform::Error("read " + path + ": " + std::strerror(err)));
    }
    // Zero bytes is the end of the file; a short read is not, and the loop goes on.
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = Parse(content);
  // Puts the path in front of the parser's message, which knows just the line number.
  if (!parsed)
    return platform::Fail(platform::Error("read " + path + ": " + parsed.error().Text()));
  return parsed;
}

// A file that cannot be opened is an error for the caller; there is no fallback to empty settings
// or, when ENV_PATH names a file, to the default path.
platform::Result<std::shared_ptr<const interfaces::IEnv>> Init() {
  const char* from_env = std::getenv("ENV_PATH");
  std::string path = (from_env && *from_env) ? from_env : std::string(kDefaultPath);
  return ReadFile(path);
}

}  // namespace quillmere::env
