#pragma once

// The settings' interface: every key of the settings file, read at start.

#include <string>

namespace quillmere::interfaces {

// The settings read at start; read-only, safe from every thread.
class IEnv {
 public:
  virtual ~IEnv() = default;
  virtual const std::string& GetAdminEmail() const = 0;
  virtual const std::string& GetAdminPassword() const = 0;
  virtual const std::string& GetAdminUser() const = 0;
  virtual const std::string& GetAppPort() const = 0;
  virtual const std::string& GetDBHost() const = 0;
  virtual const std::string& GetDBName() const = 0;
  virtual const std::string& GetDBPassword() const = 0;
  virtual const std::string& GetDBPort() const = 0;
  virtual const std::string& GetDBUser() const = 0;
  virtual const std::string& GetSMTPHost() const = 0;
  virtual const std::string& GetSMTPPassword() const = 0;
  virtual const std::string& GetSMTPPort() const = 0;
  virtual const std::string& GetSMTPUser() const = 0;
  virtual const std::string& GetStaticVersion() const = 0;
  virtual bool IsGAEnabled() const = 0;
  // SITE_URL: the site's public address (scheme and host, no trailing slash
  // needed), used for absolute links in the feed, the sitemap and link
  // previews; empty when not set. Not one of the fifteen settings the server
  // started with, so settings that predate it need not provide it.
  virtual const std::string& GetSiteURL() const {
    static const std::string kUnset;
    return kUnset;
  }
  // CACHE_SYNC: "db" keeps the page caches of several instances over one
  // database right; empty (the default) for one instance. Optional like
  // SITE_URL.
  virtual const std::string& GetCacheSync() const {
    static const std::string kUnset;
    return kUnset;
  }
  // DB_REPLICAS: MariaDB replicas of the database (host:port, comma
  // separated) that page builds read from; empty (the default) for one
  // server. Optional like SITE_URL.
  virtual const std::string& GetDBReplicas() const {
    static const std::string kUnset;
    return kUnset;
  }
  // ARTICLE_EDITOR: "on" lets the administration area write articles;
  // empty or "off" (the default) keeps the article pages read-only.
  // Optional like SITE_URL.
  virtual const std::string& GetArticleEditor() const {
    static const std::string kUnset;
    return kUnset;
  }
  // MEDIA_DIR: the folder of uploaded images (editor only); empty for the
  // default. Optional like SITE_URL.
  virtual const std::string& GetMediaDir() const {
    static const std::string kUnset;
    return kUnset;
  }
  // SEARCH: "on" gives the readers a search over the articles; empty or
  // "off" (the default) leaves it out. Optional like SITE_URL.
  virtual const std::string& GetSearch() const {
    static const std::string kUnset;
    return kUnset;
  }
  // SEARCH_DIR: the folder of the search index; empty for the default.
  // Optional like SITE_URL.
  virtual const std::string& GetSearchDir() const {
    static const std::string kUnset;
    return kUnset;
  }
  // PAGE_SIZE: how many previews the main page and the tag pages show a
  // page (a whole number from 1 to 1000; the further pages at /page/2,
  // /tag/<url>/page/2, ...); empty (the default) shows every preview on one
  // page. Optional like SITE_URL.
  virtual const std::string& GetPageSize() const {
    static const std::string kUnset;
    return kUnset;
  }
  // TRUSTED_PROXIES: the addresses of the reverse proxies in front of the
  // blog (comma-separated), whose X-Real-IP and X-Forwarded-Proto headers
  // are believed; empty (the default) for none. Optional like SITE_URL.
  virtual const std::string& GetTrustedProxies() const {
    static const std::string kUnset;
    return kUnset;
  }
  // NGINX_CACHE_GENERATION_FILE: the file the blog keeps its page cache's
  // generation in for nginx's own cache (deploy/nginx/quillmere-cache.conf);
  // empty (the default) writes none and sends no generation. Optional like
  // SITE_URL.
  virtual const std::string& GetNginxCacheGenerationFile() const {
    static const std::string kUnset;
    return kUnset;
  }
  // MAX_CONNECTIONS_PER_ADDRESS: how many connections one client address
  // (an IPv6 client by its /64) may hold at once; empty for the default
  // (1024), 0 for no bound. Optional like SITE_URL.
  virtual const std::string& GetMaxConnectionsPerAddress() const {
    static const std::string kUnset;
    return kUnset;
  }
};

}  // namespace quillmere::interfaces
