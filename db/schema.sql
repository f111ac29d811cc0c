-- Tables of the blog. Loaded once into an empty database by scripts/mariadb.
-- Every text column holds the full UTF-8 range (utf8mb4).

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS article (
  id BIGINT NOT NULL AUTO_INCREMENT,
  url VARCHAR(255) NOT NULL,
  publish_time DATETIME NOT NULL,
  title VARCHAR(255) NOT NULL,
  text LONGTEXT NOT NULL,
  preview_text TEXT NULL,
  image VARCHAR(255) NULL,
  meta_keywords VARCHAR(255) NULL,
  meta_desc VARCHAR(255) NULL,
  is_active TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY article_url (url),
  KEY article_active_time (is_active, publish_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The article editor (ARTICLE_EDITOR=on) keeps the Markdown source of an
-- article beside its HTML; NULL for an article written in HTML.
ALTER TABLE article ADD COLUMN IF NOT EXISTS text_markdown LONGTEXT NULL;

-- One article per URL. A database made before this key gains it here, but
-- only while no two of its articles share a URL: such rows are left as they
-- are, and the editor then refuses to start, naming the URL.
SET @article_url_unique = IF(
  EXISTS (SELECT 1 FROM information_schema.statistics WHERE table_schema = DATABASE()
          AND table_name = 'article' AND index_name = 'article_url_unique')
  OR EXISTS (SELECT 1 FROM article GROUP BY url HAVING COUNT(*) > 1),
  'DO 0', 'ALTER TABLE article ADD UNIQUE KEY article_url_unique (url)');
PREPARE article_url_unique FROM @article_url_unique;
EXECUTE article_url_unique;
DEALLOCATE PREPARE article_url_unique;

-- The editor also keeps, beside each article, the time of its last change
-- (NULL until it is changed through the editor: the publication time
-- stands for it) and the description of its cover image.
ALTER TABLE article ADD COLUMN IF NOT EXISTS updated_time DATETIME NULL;
ALTER TABLE article ADD COLUMN IF NOT EXISTS image_alt VARCHAR(255) NULL;

-- The texts an editor save replaced, with when and by whom they were
-- replaced; the last 50 per article. They go with their article.
CREATE TABLE IF NOT EXISTS article_revision (
  id BIGINT NOT NULL AUTO_INCREMENT,
  article_id BIGINT NOT NULL,
  replaced_time DATETIME NOT NULL,
  replaced_by VARCHAR(255) NOT NULL,
  title VARCHAR(255) NOT NULL,
  preview_text TEXT NULL,
  text LONGTEXT NOT NULL,
  text_markdown LONGTEXT NULL,
  PRIMARY KEY (id),
  KEY article_revision_article (article_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The addresses an article had before its current one: each answers a
-- permanent redirect to the article's address. They go with their article.
CREATE TABLE IF NOT EXISTS article_redirect (
  url VARCHAR(255) NOT NULL,
  article_id BIGINT NOT NULL,
  PRIMARY KEY (url),
  KEY article_redirect_article (article_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tag (
  id BIGINT NOT NULL AUTO_INCREMENT,
  tag VARCHAR(255) NOT NULL,
  url VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY tag_url (url)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS article_tag (
  article_id BIGINT NOT NULL,
  tag_id BIGINT NOT NULL,
  KEY article_tag_article (article_id),
  KEY article_tag_tag (tag_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row: a number that every instance of the blog reads once a second when
-- CACHE_SYNC=db. A tag change increments it, and each instance then empties
-- its page cache. Unused (and harmless) for a single instance.
CREATE TABLE IF NOT EXISTS cache_generation (
  id TINYINT NOT NULL,
  generation BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT IGNORE INTO cache_generation (id, generation) VALUES (1, 0);
