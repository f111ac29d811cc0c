#pragma once

// For tests: settings whose every value a test sets by hand.

#include <string>

#include "internal/interfaces/env.hpp"

namespace quillmere::env::testing {

// Settings for tests: every value is a public field, empty (or false) until
// the test fills it in.
struct Settings final : interfaces::IEnv {
  // Nothing checks or trims these values, so a test can also set ones that a settings file could
  // not produce, such as text with a line feed.
  std::string AppPort, DBHost, DBPort, DBName, DBUser, DBPassword;
  std::string SMTPHost, SMTPPort, SMTPUser, SMTPPassword;
  std::string StaticVersion, AdminEmail, AdminUser, AdminPassword;
  std::string SiteURL, CacheSync, ArticleEditor, MediaDir, DBReplicas, PageSize;
  bool GAEnabled = false;

  // The getters return references to the fields, so a later change to a field shows through a
  // reference taken earlier, and the object must outlive its users.
  const std::string& GetAdminEmail() const override { return AdminEmail; }
  const std::string& GetAdminPassword() const override { return AdminPassword; }
  const std::string& GetAdminUser() const override { return AdminUser; }
  const std::string& GetAppPort() const override { return AppPort; }
  const std::string& GetDBHost() const override { return DBHost; }
  const std::string& GetDBName() const override { return DBName; }
  const std::string& GetDBPassword() const override { return DBPassword; }
  const std::string& GetDBPort() const override { return DBPort; }
  const std::string& GetDBUser() const override { return DBUser; }
  const std::string& GetSMTPHost() const override { return SMTPHost; }
  const std::string& GetSMTPPassword() const override { return SMTPPassword; }
  const std::string& GetSMTPPort() const override { return SMTPPort; }
  const std::string& GetSMTPUser() const override { return SMTPUser; }
  const std::string& GetStaticVersion() const override { return StaticVersion; }
  bool IsGAEnabled() const override { return GAEnabled; }
  const std::string& GetSiteURL() const override { return SiteURL; }
  const std::string& GetCacheSync() const override { return CacheSync; }
  const std::string& GetDBReplicas() const override { return DBReplicas; }
  const std::string& GetArticleEditor() const override { return ArticleEditor; }
  const std::string& GetMediaDir() const override { return MediaDir; }
  // Getters that are not overridden here, such as GetSearch and GetTrustedProxies, answer with
  // what the interface itself returns; a test that needs to set them has to add a field and an
  // override.
  const std::string& GetPageSize() const override { return PageSize; }
};

// Settings with only the four mail server values filled in.
inline Settings Mail(std::string host, std::string port, std::string user, std::string password) {
  // Returned by value, so the test owns the settings and can still fill in other fields.
  Settings s;
  s.SMTPHost = std::move(host);
  s.SMTPPort = std::move(port);
  s.SMTPUser = std::move(user);
  s.SMTPPassword = std::move(password);
  return s;
}

}  // namespace quillmere::env::testing
